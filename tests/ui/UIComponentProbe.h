#pragma once

#include "UIComponent.h"

// Reads the panel's state that the user cannot read off the screen directly. Use it on the
// message thread, or on the worker while holding the message-manager lock.
class UIComponentProbe
{
public:
    explicit UIComponentProbe(UIComponent& panelToRead) : panel(panelToRead) {}

    double progress() const { return panel.progress; }
    bool updateRequested() const { return panel.updateRequested; }
    juce::TextButton& updateButton() const { return *panel.updateButton; }
    juce::ProgressBar& progressBar() const { return *panel.progressBar; }
    juce::DrawableText& infoText() const { return *panel.infoText; }
    const juce::Image& logo() const { return panel.logo; }

private:
    UIComponent& panel;
};
