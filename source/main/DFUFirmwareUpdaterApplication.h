#pragma once

#include "ReleaseInfo.h"
#include "UIComponent.h"
#include "WineRepaintTimer.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

// The application object: opens the one main window and quits when it is closed or when the
// update worker asks to. Every callback runs on the message thread, except that the worker
// thread calls systemRequestedQuit() when it ends.
class DFUFirmwareUpdaterApplication : public juce::JUCEApplication
{
public:
    static constexpr const char* applicationName = "Korvel Firmware Updater";
    static constexpr const char* applicationVersion = ReleaseInfo::programVersion;

    DFUFirmwareUpdaterApplication() = default;

    // Gives the panel its updater from makeUpdater instead of the USB one, so that the whole
    // application can be run against a stand-in device.
    explicit DFUFirmwareUpdaterApplication(UIComponent::UpdaterFactory makeUpdater);

    ~DFUFirmwareUpdaterApplication() override;

    // The main window's title: the application's name, marked as such in a test build.
    static juce::String windowTitle();

    const juce::String getApplicationName() override;
    const juce::String getApplicationVersion() override;
    bool moreThanOneInstanceAllowed() override;
    void initialise(const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted(const juce::String& commandLine) override;
    void systemRequestedQuit() override;

    class MainWindow : public juce::DocumentWindow
    {
    public:
        explicit MainWindow(const juce::String& name, const UIComponent::UpdaterFactory& makeUpdater = {});
        ~MainWindow() override;

        void closeButtonPressed() override;

    private:
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(MainWindow)
    };

private:
    std::unique_ptr<MainWindow> mainWindow;
    const UIComponent::UpdaterFactory makeUpdater;  // empty: the USB updater
    std::unique_ptr<WineRepaintTimer> wineRepaints; // null unless running under Wine
};
