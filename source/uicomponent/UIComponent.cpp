#include "UIComponent.h"

#include "BinaryData.h"
#include "STM32USBUpdater.h"
#include "UserTexts.h"

namespace
{
// Indexed by isDeviceConnected(): no device held, a device in DFU mode held.
const juce::String statusTexts[] = {UserTexts::lookingForKorvel, UserTexts::korvelDetected};

// The four stages that the worker steps through, each until it returns its done code.
struct Stage
{
    int code;
    int (Updater::*operation)(double& progress);
    int doneCode;
    const char* textWhenDone;
};

constexpr Stage stages[] = {
    {Updater::stageInitialising, &Updater::initialise, Updater::stageErasing, UserTexts::erasing},
    {Updater::stageErasing, &Updater::erase, Updater::stageProgramming, UserTexts::programming},
    {Updater::stageProgramming, &Updater::program, Updater::stageTidyingUp, UserTexts::tidyingUp},
    {Updater::stageTidyingUp, &Updater::finish, Updater::stageSucceeded, UserTexts::finished},
};

// Wakes a wait on an event when a thread is asked to exit, so that the worker, while it waits
// for the user to dismiss the final box, still stops at once when the panel is destroyed.
class ExitSignalForwarder : public juce::Thread::Listener
{
public:
    ExitSignalForwarder(juce::Thread& threadToWatch, juce::WaitableEvent& eventToSignal)
        : thread(threadToWatch), event(eventToSignal)
    {
        thread.addListener(this);
    }

    ~ExitSignalForwarder() override { thread.removeListener(this); }

    void exitSignalSent() override { event.signal(); }

private:
    juce::Thread& thread;
    juce::WaitableEvent& event;
};
} // namespace

UIComponent::UIComponent() : UIComponent(std::make_unique<STM32USBUpdater>()) {}

UIComponent::UIComponent(std::unique_ptr<Updater> updaterToOwn, FinalBoxPresenter presentFinalBoxWith)
    : juce::Thread("UpdaterThread"), updater(std::move(updaterToOwn)),
      presentFinalBox(std::move(presentFinalBoxWith))
{
    jassert(updater != nullptr && presentFinalBox != nullptr);
    progress = -1.0;

    updateButton = std::make_unique<juce::TextButton>("Update Button");
    addAndMakeVisible(updateButton.get());
    updateButton->setButtonText(juce::translate(UserTexts::updateButton));
    updateButton->addListener(this);
    // Return presses a button that has the keyboard focus; Space is added for this one.
    updateButton->addShortcut(juce::KeyPress(juce::KeyPress::spaceKey));

    progressBar = std::make_unique<juce::ProgressBar>(progress);
    addAndMakeVisible(progressBar.get());
    progressBar->setName("Progress Bar");

    infoText = std::make_unique<juce::DrawableText>();
    addAndMakeVisible(infoText.get());
    infoText->setName("infoText");

    logo = juce::ImageCache::getFromMemory(BinaryData::wordmark_png, BinaryData::wordmark_pngSize);

    setSize(400, 200);

    updateButton->setEnabled(false);

    infoText->setText(statusTexts[0]);
    infoText->setJustification(juce::Justification::centred);
    infoText->setColour(juce::Colours::white);

    // Last, so that everything the worker touches exists when it starts.
    startThread();
}

UIComponent::~UIComponent()
{
    // Without a time-out: juce::Thread kills a thread that outlasts stopThread's time-out, and a
    // thread killed inside libusb leaves the library's locks held, so the updater could then
    // not be deleted safely. A stop request cuts the worker's wait short at once; only a stage
    // step already running is waited for, and every USB wait of a step is bounded.
    stopThread(-1);

    updater.reset();

    updateButton.reset();
    progressBar.reset();
    infoText.reset();
}

void UIComponent::paint(juce::Graphics& g)
{
    g.fillAll(juce::Colours::black);
    g.setColour(juce::Colours::black);
    g.drawImageWithin(logo, 0, 1, 400, 50, juce::RectanglePlacement::centred, false);

    g.setColour(juce::Colours::white);
    g.setFont(juce::Font(15.0f, juce::Font::plain));
    g.drawText(UserTexts::fixedLine(), 0, 65, 400, 20, juce::Justification::centred, true);
}

// Fixed positions: the window cannot be resized, so the panel's size is not consulted.
void UIComponent::resized()
{
    updateButton->setBounds(150, 165, 100, 24);
    progressBar->setBounds(40, 125, 320, 24);
    infoText->setBoundingBox(juce::Parallelogram<float>(juce::Rectangle<float>(0.0f, 90.0f, 400.0f, 20.0f)));
}

// The worker takes the request on its next cycle; nothing visible changes here.
void UIComponent::buttonClicked(juce::Button* button)
{
    if (button == updateButton.get())
        updateRequested = true;
}

void UIComponent::setInfoText(const juce::String& text)
{
    const juce::MessageManagerLock lock(juce::Thread::getCurrentThread());
    if (lock.lockWasGained())
        infoText->setText(text);
}

void UIComponent::run()
{
    int state = Updater::stageWaiting;

    while (!threadShouldExit())
    {
        state = step(state);
        wait(updater->getPollInterval());
    }

    // Also when the panel stopped the worker because the program is already shutting down: a
    // second quit request then changes nothing. Without an application object (a panel hosted
    // elsewhere) there is nobody to ask.
    if (auto* application = juce::JUCEApplication::getInstance())
        application->systemRequestedQuit();
}

int UIComponent::step(int state)
{
    switch (state)
    {
    case Updater::stageWaiting:
        return watchDeviceAndTakeStartRequest();

    case Updater::stageInitialising:
    case Updater::stageErasing:
    case Updater::stageProgramming:
    case Updater::stageTidyingUp:
        return runStage(state);

    case Updater::stageSucceeded:
    case Updater::stageFailed:
        showFinalBoxAndWaitForDismissal(state == Updater::stageSucceeded);
        signalThreadShouldExit();
        return state;

    default:
        jassertfalse; // no stage operation returns such a state
        return state;
    }
}

int UIComponent::watchDeviceAndTakeStartRequest()
{
    if (updater->pollDevice() != 0)
    {
        const juce::MessageManagerLock lock(juce::Thread::getCurrentThread());
        if (lock.lockWasGained())
        {
            infoText->setText(statusTexts[updater->isDeviceConnected() ? 1 : 0]);
            updateButton->setEnabled(updater->isDeviceConnected());
            if (updateButton->isEnabled())
                giveUpdateButtonTheKeyboard();
        }
    }

    // Taken whatever the poll found: a request that meets a device just removed still starts.
    if (updateRequested)
    {
        const juce::MessageManagerLock lock(juce::Thread::getCurrentThread());
        if (lock.lockWasGained())
        {
            infoText->setText(UserTexts::initialising);
            updateButton->setEnabled(false);
            updateButton->setButtonText(UserTexts::pleaseWait);
            updateRequested = false;
            return Updater::stageInitialising;
        }
    }

    return Updater::stageWaiting;
}

// So that Return or Space start the update. Only in a window that has the keyboard already: a
// Korvel plugged in must not take it away from another program. A window that is activated
// later hands it to the enabled button by itself (the main window takes none for itself).
void UIComponent::giveUpdateButtonTheKeyboard()
{
    if (auto* peer = getPeer(); peer != nullptr && peer->isFocused())
        updateButton->grabKeyboardFocus();
}

int UIComponent::runStage(int state)
{
    const auto& stage = stages[state - Updater::stageInitialising];
    jassert(stage.code == state);

    const int next = (updater.get()->*stage.operation)(progress);
    if (next == stage.doneCode)
    {
        setInfoText(stage.textWhenDone);
        progress = 0.0; // also when the lock was not gained
    }
    return next;
}

void UIComponent::showFinalBoxAndWaitForDismissal(bool succeeded)
{
    // Shared with the box's callback, which may run after the panel is gone.
    auto dismissed = std::make_shared<juce::WaitableEvent>();
    presentFinalBox(FinalBox::forOutcome(succeeded, updater->getMessage()),
                    [dismissed] { dismissed->signal(); });

    const ExitSignalForwarder stopRequestAlsoWakes(*this, *dismissed);
    if (!threadShouldExit())
        dismissed->wait(-1);
}
