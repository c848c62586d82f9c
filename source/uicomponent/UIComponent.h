#pragma once

#include "FinalBox.h"
#include "Updater.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <functional>
#include <memory>

// The main window's whole content: the wordmark, a fixed line, the status line, a progress bar
// and the Update button. The panel owns the updater and is itself the worker thread
// "UpdaterThread" (run()) that watches for the device and drives the update one step per cycle.
//
// Threads: construction, destruction, paint, resized and buttonClicked run on the message
// thread; run() is the worker, the only thread that calls the updater after construction;
// setInfoText may be called from either. The worker changes components only while it holds the
// message-manager lock.
class UIComponent : public juce::Component, public juce::Button::Listener, public juce::Thread
{
public:
    using UpdaterFactory = std::function<std::unique_ptr<Updater>()>;

    // Called on the worker when the update has ended. It must show the box and return at once,
    // and call onDismissed (from any thread) when the user has dismissed it.
    using FinalBoxPresenter = std::function<void(const FinalBox& box, std::function<void()> onDismissed)>;

    // Drives a Korvel on the USB bus.
    UIComponent();

    // Drives the given updater; the panel owns it from now on.
    explicit UIComponent(std::unique_ptr<Updater> updaterToOwn,
                         FinalBoxPresenter presentFinalBox = &FinalBox::showAsync);

    ~UIComponent() override;

    void paint(juce::Graphics& g) override;
    void resized() override;
    void buttonClicked(juce::Button* button) override;

    void setInfoText(const juce::String& text);

    void run() override;

private:
    int step(int state);
    int watchDeviceAndTakeStartRequest();
    void giveUpdateButtonTheKeyboard();
    int runStage(int state);
    void showFinalBoxAndWaitForDismissal(bool succeeded);

    std::unique_ptr<Updater> updater;
    std::atomic<bool> updateRequested{false};
    double progress = -1.0;
    std::unique_ptr<juce::TextButton> updateButton;
    std::unique_ptr<juce::ProgressBar> progressBar;
    std::unique_ptr<juce::DrawableText> infoText;
    juce::Image logo;

    const FinalBoxPresenter presentFinalBox;

    friend class UIComponentProbe; // lets tests read the state the user cannot see directly

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(UIComponent)
};
