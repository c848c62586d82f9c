#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// The main window's content: a black 400 x 200 area that hosts the updater panel.
class MainContentComponent : public juce::Component
{
public:
    MainContentComponent();
    ~MainContentComponent() override;

    void paint(juce::Graphics& g) override;
    void resized() override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(MainContentComponent)
};
