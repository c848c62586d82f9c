#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

// The message box that ends an update: the outcome as its title, the updater's message and the
// one button that ends the program.
struct FinalBox
{
    static FinalBox forOutcome(bool succeeded, const juce::String& updaterMessage);

    // Shows the box on the message thread and returns at once; callable from any thread.
    // onDismissed runs on the message thread once the user has dismissed the box. It is never
    // called if the message loop has ended before the box could be shown.
    static void showAsync(const FinalBox& box, std::function<void()> onDismissed);

    juce::MessageBoxIconType icon = juce::MessageBoxIconType::InfoIcon;
    juce::String title;
    juce::String text;
    juce::String buttonText;
};
