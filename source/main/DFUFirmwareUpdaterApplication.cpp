#include "DFUFirmwareUpdaterApplication.h"

#include "MainContentComponent.h"

DFUFirmwareUpdaterApplication::DFUFirmwareUpdaterApplication(UIComponent::UpdaterFactory makeUpdaterWith)
    : makeUpdater(std::move(makeUpdaterWith))
{
}

DFUFirmwareUpdaterApplication::~DFUFirmwareUpdaterApplication() = default;

const juce::String DFUFirmwareUpdaterApplication::getApplicationName()
{
    return applicationName;
}

const juce::String DFUFirmwareUpdaterApplication::getApplicationVersion()
{
    return applicationVersion;
}

bool DFUFirmwareUpdaterApplication::moreThanOneInstanceAllowed()
{
    return true;
}

void DFUFirmwareUpdaterApplication::initialise(const juce::String&)
{
    mainWindow = std::make_unique<MainWindow>(getApplicationName(), makeUpdater);
}

void DFUFirmwareUpdaterApplication::shutdown()
{
    mainWindow.reset();
}

void DFUFirmwareUpdaterApplication::anotherInstanceStarted(const juce::String&) {}

// Also reached from the update worker thread: quit() only posts a request to the message loop.
void DFUFirmwareUpdaterApplication::systemRequestedQuit()
{
    quit();
}

DFUFirmwareUpdaterApplication::MainWindow::MainWindow(const juce::String& name,
                                                      const UIComponent::UpdaterFactory& makeUpdater)
    : DocumentWindow(name, juce::Colours::lightgrey, DocumentWindow::closeButton, true)
{
    setUsingNativeTitleBar(true);
    setContentOwned(new MainContentComponent(makeUpdater), true);
    centreWithSize(getWidth(), getHeight());
    setVisible(true);
}

DFUFirmwareUpdaterApplication::MainWindow::~MainWindow() = default;

void DFUFirmwareUpdaterApplication::MainWindow::closeButtonPressed()
{
    juce::JUCEApplication::getInstance()->systemRequestedQuit();
}
