#pragma once

#include "UIComponent.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

// The main window's content: a black 400 x 200 area that hosts the updater panel. Everything
// here runs on the message thread.
class MainContentComponent : public juce::Component
{
public:
    // makeUpdater gives the panel its updater; empty, the panel drives a Korvel on the USB bus.
    explicit MainContentComponent(const UIComponent::UpdaterFactory& makeUpdater = {});
    ~MainContentComponent() override;

    void paint(juce::Graphics& g) override;
    void resized() override;

private:
    std::unique_ptr<UIComponent> uiComponent;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(MainContentComponent)
};
