/*
 * Wraps a UIComponent around a scripted FakeUpdater and watches it from two threads. The message
 * thread pumps JUCE's dispatch loop until a condition holds, while each stage call on the worker
 * first runs a hook that takes the message-manager lock and adds what the panel shows to a trace.
 * The final box and the quit request end in recorders that a test reads back afterwards. Because
 * the worker needs that lock to touch the panel, it gets no further than its next panel access
 * unless the test keeps pumping.
 */
#include "PanelRig.h"

#include "UIComponentProbe.h"

#include <gtest/gtest.h>

bool pumpUntil(const std::function<bool()>& done, int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
    // The condition is tested before the deadline, so one that already holds returns true without
    // dispatching a single message. It runs on the calling thread between slices of 5 ms, so it
    // may read components directly.
    while (!done())
    {
        if (juce::Time::getMillisecondCounterHiRes() > deadline)
            return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil(5);
    }
    return true;
}

void pumpFor(int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil(milliseconds);
}

std::ostream& operator<<(std::ostream& out, const Shown& shown)
{
    return out << "{\"" << shown.status << "\", " << (shown.buttonEnabled ? "enabled" : "disabled") << ", \""
               << shown.buttonText << "\"}";
}

UIComponent::FinalBoxPresenter FinalBoxRecorder::presenter()
{
    // The presenter captures this recorder by pointer, so the recorder must outlive the panel.
    // PanelRig declares box ahead of thePanel, which makes it the later one to be destroyed.
    return [this](const FinalBox& finalBox, std::function<void()> dismissed)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        box = finalBox;
        onDismissed = std::move(dismissed);
        ++count;
    };
}

std::optional<FinalBox> FinalBoxRecorder::shown() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return box;
}

int FinalBoxRecorder::timesShown() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return count;
}

void FinalBoxRecorder::dismiss()
{
    std::function<void()> callback;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        // Copied under the lock but called after its release: the mutex is not recursive, so a
        // callback that led back into this recorder would otherwise deadlock.
        callback = onDismissed;
    }
    // A failed assertion returns from dismiss() only; the calling test carries on.
    ASSERT_TRUE(callback) << "no final box is up";
    callback();
}

void QuitRecorder::systemRequestedQuit()
{
    if (numRequests++ == 0)
        firstRequestMs = juce::Time::getMillisecondCounterHiRes();
}

// JUCEApplicationBase expects to be created by a program's application factory; one is
// installed for as long as the stand-in application exists.
struct PanelRig::ApplicationInstanceFactory
{
    ApplicationInstanceFactory() : saved(juce::JUCEApplicationBase::createInstance)
    {
        // The factory only has to be set. The rig constructs its QuitRecorder itself, so nothing
        // needs to come out of here.
        juce::JUCEApplicationBase::createInstance = []() -> juce::JUCEApplicationBase*
        {
            return nullptr;
        };
    }
    ~ApplicationInstanceFactory() { juce::JUCEApplicationBase::createInstance = saved; }

    juce::JUCEApplicationBase::CreateInstanceFunction saved;
};

PanelRig::PanelRig(FakeUpdater::Script script)
    : factory(std::make_unique<ApplicationInstanceFactory>()), app(std::make_unique<QuitRecorder>())
{
    // The capture copies the script's own hook before the assignment replaces it, so that hook
    // still runs, after the trace entry is made.
    script.onCall = [this, hook = script.onCall](const std::string& operation)
    {
        // Polls are left out so that entry n of the trace belongs to stage call n.
        if (operation != "pollDevice")
        {
            auto* panel = observed.load();
            // Given the current thread, the lock attempt is abandoned once that thread is told to
            // exit. A plain lock could wait forever on a message thread that is itself waiting for
            // the worker to stop.
            const juce::MessageManagerLock lock(juce::Thread::getCurrentThread());
            if (panel != nullptr && lock.lockWasGained())
            {
                UIComponentProbe probe(*panel);
                const Shown now{probe.infoText().getText().toStdString(), probe.updateButton().isEnabled(),
                                probe.updateButton().getButtonText().toStdString()};
                const std::lock_guard<std::mutex> traceLock(traceMutex);
                trace.push_back(now);
            }
        }
        if (hook)
            hook(operation);
    };

    auto updater = std::make_unique<FakeUpdater>(std::move(script));
    // Both handles are taken before the updater moves into the panel. The raw pointer dies with
    // the panel, but the report is shared and stays readable afterwards.
    fake = updater.get();
    theReport = updater->report();
    thePanel = std::make_unique<UIComponent>(std::move(updater), box.presenter());
    observed = thePanel.get();
}

// A failed test leaves a picture of the panel as it was at the end.
static void saveSnapshotOfFailedTest(juce::Component& panel)
{
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const auto folder = juce::File(KORVEL_SCREENSHOT_DIR);
    folder.createDirectory();
    const auto file =
        folder.getChildFile(juce::String(test->test_suite_name()) + "." + test->name() + ".png");
    // FileOutputStream appends to an existing file, so a picture from an earlier run has to go
    // first.
    file.deleteFile();
    juce::FileOutputStream out(file);
    if (out.openedOk()
        && juce::PNGImageFormat().writeImageToStream(panel.createComponentSnapshot(panel.getLocalBounds()),
                                                     out))
        std::cerr << "snapshot of the panel: " << file.getFullPathName() << std::endl;
}

PanelRig::~PanelRig()
{
    if (thePanel != nullptr && ::testing::Test::HasFailure())
        saveSnapshotOfFailedTest(*thePanel);
    // The application outlives the panel because the worker may still request a quit while it is
    // being stopped.
    destroyPanel();
    app.reset();
}

Shown PanelRig::shown()
{
    UIComponentProbe probe(*thePanel);
    return {probe.infoText().getText().toStdString(), probe.updateButton().isEnabled(),
            probe.updateButton().getButtonText().toStdString()};
}

std::vector<Shown> PanelRig::shownAtStageCalls() const
{
    const std::lock_guard<std::mutex> lock(traceMutex);
    return trace;
}

bool PanelRig::waitUntilShown(const Shown& expected)
{
    return pumpUntil([&] { return shown() == expected; });
}

bool PanelRig::waitForPolls(int morePolls)
{
    // A poll opens a cycle, so seeing one more of them proves that the cycle running at the time
    // of the call has ended.
    const int target = theReport->polls + morePolls;
    return pumpUntil([&] { return theReport->polls >= target; });
}

void PanelRig::destroyPanel()
{
    // Cleared first, so stage calls that begin from here on skip the probe.
    observed = nullptr;
    thePanel.reset();
}

juce::Component* childNamed(juce::Component& parent, const juce::String& name)
{
    for (auto* child : parent.getChildren())
        if (child->getName() == name)
            return child;
    return nullptr;
}
