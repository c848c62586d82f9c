#include "DFUFirmwareUpdaterApplication.h"

#include "BuildKind.h"
#include "MainContentComponent.h"
#include "UserTexts.h"
#include "WindowIcon.h"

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

juce::String DFUFirmwareUpdaterApplication::windowTitle()
{
    return juce::String(applicationName) + (BuildKind::testBuild ? UserTexts::testBuildMark : "");
}

void DFUFirmwareUpdaterApplication::initialise(const juce::String&)
{
    mainWindow = std::make_unique<MainWindow>(windowTitle(), makeUpdater);
    wineRepaints = WineRepaintTimer::startIfUnderWine();
}

void DFUFirmwareUpdaterApplication::shutdown()
{
    wineRepaints.reset();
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
    : DocumentWindow(name, juce::Colours::lightgrey, DocumentWindow::closeButton, false)
{
    setUsingNativeTitleBar(true);
    // When the window is activated the keyboard focus goes to the first control that takes it
    // (the Update button, once enabled), not to the window itself.
    setWantsKeyboardFocus(false);
    setContentOwned(new MainContentComponent(makeUpdater), true);
    centreWithSize(getWidth(), getHeight());

    // Only now, at its final size and place: a native window created earlier gets resized and
    // moved after its creation, and on X11 the window manager's late replies to those requests
    // could leave it at its first size (128 x 128) in the screen's corner.
    addToDesktop();
    WindowIcon::applyTo(*this);
    setVisible(true);
}

DFUFirmwareUpdaterApplication::MainWindow::~MainWindow() = default;

void DFUFirmwareUpdaterApplication::MainWindow::closeButtonPressed()
{
    juce::JUCEApplication::getInstance()->systemRequestedQuit();
}
