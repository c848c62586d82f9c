#include "FinalBox.h"

#include "UserTexts.h"

FinalBox FinalBox::forOutcome(bool succeeded, const juce::String& updaterMessage)
{
    FinalBox box;
    box.icon = juce::MessageBoxIconType::InfoIcon; // the same icon for both outcomes
    box.title = succeeded ? UserTexts::updateComplete : UserTexts::updateFailed;
    box.text = updaterMessage + UserTexts::pressOkToExit;
    box.buttonText = UserTexts::okButton;
    return box;
}

// The box is not shown with the blocking AlertWindow::showMessageBox from the worker: its nested
// modal loop on the message thread could swallow the wake-up of the quit request that follows,
// and on Linux the program then stayed up until the next X event arrived.
void FinalBox::showAsync(const FinalBox& box, std::function<void()> onDismissed)
{
    juce::MessageManager::callAsync(
        [box, onDismissed = std::move(onDismissed)]() mutable
        {
            juce::AlertWindow::showMessageBoxAsync(
                box.icon, box.title, box.text, box.buttonText, nullptr,
                juce::ModalCallbackFunction::create([onDismissed = std::move(onDismissed)](int)
                                                    { onDismissed(); }));
        });
}
