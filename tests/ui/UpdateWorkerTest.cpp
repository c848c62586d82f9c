// The panel's worker driven by a fake updater: the device watch, the start request, the
// stages as the user sees them, the final box, the quit request, and stopping the worker.
#include "LogCapture.h"
#include "PanelRig.h"
#include "UIComponentProbe.h"

#include <gtest/gtest.h>

#include <thread>

namespace
{
// Shown compares its strings exactly, so the blank at the end of this status counts.
const Shown looking{"Looking for Korvel ... ", false, "Update"};
const Shown detected{"Korvel detected - click Update to start...", true, "Update"};
const char* const successText =
    "Korvel firmware successfully updated to version " KORVEL_FIRMWARE_VERSION ".\n"
    "Switch the Korvel off and on again to complete the Update.";
const char* const pressOk = "\n\n\n\tPress OK to exit";

FakeUpdater::Script withDevice()
{
    FakeUpdater::Script script;
    script.devicePresentAtStart = true;
    return script;
}

// Attaches the device, clicks Update and runs the message loop until the final box is up.
void startUpdateAndWaitForTheBox(PanelRig& rig)
{
    // A failed assertion leaves only this helper, not the test that called it; callers therefore
    // check that the box has a value before reading it.
    ASSERT_TRUE(rig.waitUntilShown(detected));
    // triggerClick() posts the click as a message, so it takes effect only in the pumping that
    // follows.
    UIComponentProbe(rig.panel()).updateButton().triggerClick();
    ASSERT_TRUE(pumpUntil([&] { return rig.box.timesShown() > 0; }));
}

double elapsedMs(double sinceMs)
{
    return juce::Time::getMillisecondCounterHiRes() - sinceMs;
}
} // namespace

TEST(UpdateWorker, PollResultsRefreshTheStatusLineAndTheButtonOnlyWhenTheyReportAChange)
{
    struct Case
    {
        int pollResult;
        bool connected;
        Shown expected;
    };
    // The rows share one panel, so each begins with what the row before left. In the fifth, a
    // result of 0 keeps the "Looking" line although the device is connected; in the last, 0 keeps
    // the "detected" line although it is not.
    const Case cases[] = {
        {1, true, detected},  {1, false, looking},  // attached, removed
        {-1, true, detected}, {-1, false, looking}, // several devices: refreshed the same way
        {0, true, looking},                         // no change reported: nothing refreshed
        {1, true, detected},  {0, false, detected},
    };

    PanelRig rig({});
    int taken = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "poll " << c.pollResult << ", connected " << c.connected);
        rig.updater().queuePoll(c.pollResult, c.connected);
        ++taken;
        // This relies on the call log holding the queued polls but not the idle ones in between,
        // which only raise the polls counter. If idle polls were logged, the count would run past
        // taken.
        ASSERT_TRUE(pumpUntil([&] { return rig.report().numCalls("pollDevice") == taken; }));
        ASSERT_TRUE(rig.waitForPolls(1)); // the cycle that took the result has ended
        EXPECT_EQ(rig.shown(), c.expected);
    }
    EXPECT_EQ(rig.report().numCalls("pollDevice"), static_cast<int>(std::size(cases)));
}

TEST(UpdateWorker, ASuccessfulUpdateShowsEachStageThenTheCompleteBoxThenQuits)
{
    PanelRig rig(withDevice());
    startUpdateAndWaitForTheBox(rig);

    // Each stage call as it started: what the user saw and the progress value handed to it.
    const Shown initialising{"Initialising ...", false, "Please wait"};
    const Shown erasing{"Erasing ...", false, "Please wait"};
    const Shown programming{"Programming ...", false, "Please wait"};
    const Shown tidyingUp{"Tidying up ...", false, "Please wait"};
    // The number is what a call receives, not what it leaves behind: a stage of three calls shows
    // 0, 1/3 and 2/3 but never 1. The first initialise call still gets the -1.0 of the device
    // search, while the later stages start from 0.
    const std::vector<std::tuple<std::string, Shown, double>> expected{
        {"initialise", initialising, -1.0},
        {"initialise", initialising, 1.0 / 3},
        {"initialise", initialising, 2.0 / 3},
        {"erase", erasing, 0.0},
        {"erase", erasing, 0.5},
        {"program", programming, 0.0},
        {"program", programming, 1.0 / 3},
        {"program", programming, 2.0 / 3},
        {"finish", tidyingUp, 0.0},
        {"finish", tidyingUp, 0.5},
    };
    std::vector<std::tuple<std::string, Shown, double>> seen;
    const auto shownAtCalls = rig.shownAtStageCalls();
    for (const auto& call : rig.report().calls())
        if (call.operation != "pollDevice")
            seen.emplace_back(call.operation, shownAtCalls.at(seen.size()), call.progressOnEntry);
    // Fatal on purpose, since the loop below indexes both vectors up to the expected size.
    ASSERT_EQ(seen.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(std::get<0>(seen[i]), std::get<0>(expected[i]));
        EXPECT_EQ(std::get<1>(seen[i]), std::get<1>(expected[i]));
        EXPECT_DOUBLE_EQ(std::get<2>(seen[i]), std::get<2>(expected[i]));
    }

    // While the box is up.
    const auto box = rig.box.shown();
    ASSERT_TRUE(box.has_value());
    EXPECT_EQ(box->icon, juce::MessageBoxIconType::InfoIcon);
    EXPECT_EQ(box->title, "Update Complete");
    EXPECT_EQ(box->text, juce::String(successText) + pressOk);
    EXPECT_EQ(box->buttonText, "OK");
    EXPECT_EQ(rig.shown(), (Shown{"Finished", false, "Please wait"}));
    // Progress is back at 0 rather than standing at the value of the last finish call.
    EXPECT_EQ(UIComponentProbe(rig.panel()).progress(), 0.0);

    // About three poll intervals, long enough for a worker that did not wait for the dismissal to
    // have requested its quit.
    pumpFor(300);
    EXPECT_EQ(rig.application().requests(), 0) << "the worker waits for the box to be dismissed";
    EXPECT_TRUE(rig.panel().isThreadRunning());
    EXPECT_EQ(rig.box.timesShown(), 1);

    // Dismissed: about one poll interval (now 100 ms) later the worker asks to quit and ends.
    const double dismissedAt = juce::Time::getMillisecondCounterHiRes();
    rig.box.dismiss();
    // Once the thread has ended no further request can come from it, so the count checked next is
    // final.
    ASSERT_TRUE(pumpUntil([&] { return !rig.panel().isThreadRunning(); }));
    EXPECT_EQ(rig.application().requests(), 1);
    // The lower limit leaves 10 ms of slack for timer granularity below the 100 ms interval; the
    // upper one is wide to tolerate a loaded machine.
    EXPECT_GE(rig.application().firstRequestAtMs() - dismissedAt, 90.0);
    EXPECT_LT(rig.application().firstRequestAtMs() - dismissedAt, 5000.0);
    // Ten stage calls plus the one poll that reported the device make 11.
    EXPECT_EQ(rig.report().calls().size(), expected.size() + 1) << "no updater call after the last stage";
}

TEST(UpdateWorker, AFailedStageKeepsWhatWasShownAndEndsInTheFailedBox)
{
    struct Case
    {
        const char* name;
        // One result per call in order, naming the stage to go to next. An empty erase or program
        // list keeps the script's default for that stage.
        std::vector<int> initialise, erase, program;
        Shown shownInBox;
        double progressInBox;
    };
    using U = Updater;
    // In the second row, initialise hands over to erase, the first erase call stays in its stage
    // and moves progress from 0 to 0.5, and the second fails, so 0.5 remains on show. In the first
    // row no step completes and the -1.0 of the device search is still there.
    const Case cases[] = {
        {"initialise fails at once",
         {U::stageFailed},
         {},
         {},
         {"Initialising ...", false, "Please wait"},
         -1.0},
        {"erase fails on its second call",
         {U::stageErasing},
         {U::stageErasing, U::stageFailed},
         {},
         {"Erasing ...", false, "Please wait"},
         0.5},
        {"program fails at once",
         {U::stageErasing},
         {U::stageProgramming},
         {U::stageFailed},
         {"Programming ...", false, "Please wait"},
         0.0},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        FakeUpdater::Script script = withDevice();
        script.initialise = c.initialise;
        if (!c.erase.empty())
            script.erase = c.erase;
        if (!c.program.empty())
            script.program = c.program;
        script.failureText = "Guru meditation 0x300.";

        // Each case needs its own rig, because a failed update ends the worker for good.
        PanelRig rig(std::move(script));
        startUpdateAndWaitForTheBox(rig);

        const auto box = rig.box.shown();
        ASSERT_TRUE(box.has_value());
        EXPECT_EQ(box->icon, juce::MessageBoxIconType::InfoIcon);
        EXPECT_EQ(box->title, "Update Failed");
        EXPECT_EQ(box->text, juce::String("Guru meditation 0x300.") + pressOk);
        EXPECT_EQ(box->buttonText, "OK");
        EXPECT_EQ(rig.shown(), c.shownInBox);
        EXPECT_DOUBLE_EQ(UIComponentProbe(rig.panel()).progress(), c.progressInBox);

        const auto calls = rig.report().calls();
        // The failure has to be the last entry in the log, which rules out a later stage or a
        // retry while the box is up.
        EXPECT_EQ(calls.back().result, Updater::stageFailed) << "nothing is called after the failure";

        rig.box.dismiss();
        ASSERT_TRUE(pumpUntil([&] { return !rig.panel().isThreadRunning(); }));
        EXPECT_EQ(rig.application().requests(), 1);
        // Compared with the count taken while the box was up: dismissing it must not set off
        // another updater call.
        EXPECT_EQ(rig.report().calls().size(), calls.size());
    }
}

TEST(UpdateWorker, AStartRequestIsTakenEvenInTheCycleThatFindsTheDeviceGone)
{
    FakeUpdater::Script script = withDevice();
    // Failing at the first call brings the box up straight away, so the run is short once the
    // request has been taken.
    script.initialise = {Updater::stageFailed};
    PanelRig rig(std::move(script));
    ASSERT_TRUE(rig.waitUntilShown(detected));

    // Both before the worker's next cycle, which cannot change anything while the message
    // thread is busy here.
    rig.updater().detach();
    // The handler is called directly because triggerClick() would only post a message, and the
    // worker could then see the missing device in an earlier cycle than the request.
    rig.panel().buttonClicked(&UIComponentProbe(rig.panel()).updateButton());

    ASSERT_TRUE(pumpUntil([&] { return rig.box.timesShown() > 0; }));
    EXPECT_EQ(rig.report().numCalls("initialise"), 1);
    // The status has moved on to the first stage and has not fallen back to the "Looking" line of
    // a removed device.
    EXPECT_EQ(rig.shown(), (Shown{"Initialising ...", false, "Please wait"}));
}

TEST(UpdateWorker, AnImpossibleStateChangesNothingAndCallsNothingMore)
{
    FakeUpdater::Script script = withDevice();
    // The first initialise call returns 9 as the next state, which matches none of the stages.
    script.initialise = {9};
    PanelRig rig(std::move(script));
    ASSERT_TRUE(rig.waitUntilShown(detected));
    UIComponentProbe(rig.panel()).updateButton().triggerClick();
    ASSERT_TRUE(pumpUntil([&] { return rig.report().numCalls("initialise") == 1; }));

    // A worker that treated the value as some stage, or as a failure, would have logged another
    // call or shown the box within this time.
    pumpFor(300); // several cycles
    EXPECT_EQ(rig.report().calls().size(), 2u) << "the attach poll and the one initialise call";
    EXPECT_EQ(rig.box.timesShown(), 0);
    EXPECT_EQ(rig.shown(), (Shown{"Initialising ...", false, "Please wait"}));
    EXPECT_TRUE(rig.panel().isThreadRunning());
}

TEST(UpdateWorker, DestroyingThePanelWhileTheWorkerWaitsDoesNotWaitOutThePollInterval)
{
    FakeUpdater::Script script;
    // The interval is four times the 5000 ms limit below, so the test can pass only if the stop
    // request interrupts the wait.
    script.pollInterval = 20000;
    PanelRig rig(std::move(script));
    // A poll opens the cycle, so after the first one only the short pump below is needed for the
    // worker to reach its wait.
    ASSERT_TRUE(pumpUntil([&] { return rig.report().polls > 0; }));
    pumpFor(50); // the worker is now in its long wait

    const double start = juce::Time::getMillisecondCounterHiRes();
    rig.destroyPanel();
    EXPECT_LT(elapsedMs(start), 5000.0);

    // The report is shared with the rig, so it can still be read after the updater has been
    // deleted along with the panel.
    EXPECT_TRUE(rig.report().deleted);
    EXPECT_FALSE(rig.report().workerRunningWhenDeleted) << "the updater went before the worker ended";
    EXPECT_EQ(rig.report().callsInFlightWhenDeleted, 0);
    EXPECT_EQ(rig.application().requests(), 1) << "the worker asks to quit on its way out too";
}

TEST(UpdateWorker, AStepThatOutlastsTheStopTimeOutIsWaitedForNotKilled)
{
    const int stepMs = 600; // well beyond the 150 ms that the panel first allows
    juce::WaitableEvent stepStarted;
    FakeUpdater::Script script = withDevice();
    // The hook captures locals by reference. They are declared before the rig and so outlive its
    // worker. The rig releases the message-manager lock before calling this hook, so the sleep
    // does not hold up the message thread.
    script.onCall = [&](const std::string& operation)
    {
        if (operation == "erase")
        {
            stepStarted.signal();
            std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
        }
    };
    PanelRig rig(std::move(script));
    ASSERT_TRUE(rig.waitUntilShown(detected));
    UIComponentProbe(rig.panel()).updateButton().triggerClick();
    // wait(0) only tests the event. A blocking wait here would stop the message loop, and the
    // worker needs that loop to get as far as the erase stage.
    ASSERT_TRUE(pumpUntil([&] { return stepStarted.wait(0); }));

    LogCapture log;
    const double start = juce::Time::getMillisecondCounterHiRes();
    rig.destroyPanel();
    const double took = elapsedMs(start);

    // Part of the 600 ms sleep may have passed before the clock started, so only half is demanded.
    // That is 300 ms, still twice the 150 ms first allowed.
    EXPECT_GE(took, stepMs / 2.0) << "the panel waited for the step to end";
    EXPECT_FALSE(rig.report().workerRunningWhenDeleted);
    EXPECT_EQ(rig.report().callsInFlightWhenDeleted, 0);
    // In the successful run erase takes two calls, so a count of 1 shows that the second was never
    // made.
    EXPECT_EQ(rig.report().numCalls("erase"), 1) << "no further step after the stop request";
    // JUCE logs a message with these words when it ends a thread by force.
    EXPECT_EQ(log.everything().find("killing thread"), std::string::npos);
}

TEST(UpdateWorker, DestroyingThePanelWhileTheFinalBoxIsUpEndsTheWorkerAtOnce)
{
    FakeUpdater::Script script = withDevice();
    script.initialise = {Updater::stageFailed};
    PanelRig rig(std::move(script));
    startUpdateAndWaitForTheBox(rig);
    // Set only once the box is up, so the steps leading to it still run at the short interval.
    rig.updater().setPollInterval(20000); // the stop request must cut the cycle's wait short too

    const double start = juce::Time::getMillisecondCounterHiRes();
    rig.destroyPanel();
    EXPECT_LT(elapsedMs(start), 5000.0);
    EXPECT_FALSE(rig.report().workerRunningWhenDeleted);

    rig.box.dismiss(); // the user's OK arrives after the panel is gone: harmless
    // The recorder still holds its copy of the callback, so the late OK really calls it. The
    // single request is the one the worker made while stopping, and the callback adds none.
    EXPECT_EQ(rig.application().requests(), 1);
}
