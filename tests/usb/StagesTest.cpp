// The status record, bringing the interface to idle, the initialise and finish stages and the
// layout parser's log, against a scripted device; and what the updater does without a device
// or without a library context.
#include "DFUStatusReply.h"
#include "DfuProtocol.h"
#include "LogCapture.h"
#include "ScriptedUpdater.h"
#include "UserTexts.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <map>
#include <string>
#include <vector>

namespace
{
using DfuProtocol::ABORT;
using DfuProtocol::CLRSTATUS;

using Lines = std::vector<std::string>;
using S = ScriptedUpdater;

// Takes the wording from libusb itself, so the expected lines do not depend on the text its
// installed release gives an error code.
std::string error(const std::string& prefix, int code)
{
    return "ERROR: " + prefix + libusb_strerror(code);
}

// A status record as the log names it, with status OK unless given.
std::string named(int state, int status = 0)
{
    // Both lookups can return null for a code without a name, and the brackets are then left out:
    // status 99 in dfuIDLE reads "state 2 (dfuIDLE), status 99".
    const char* stateName = DFUStatusReply::stateName(state);
    const char* statusName = DFUStatusReply::statusName(status);
    return "state " + std::to_string(state) + (stateName ? std::string(" (") + stateName + ")" : "")
           + ", status " + std::to_string(status) + (statusName ? std::string(" (") + statusName + ")" : "");
}
} // namespace

TEST(StatusRecord, StartsAsAnUnknownErrorWithASecondToWait)
{
    // These are the same values that a failed status read resets the record to, so an updater that
    // has read nothing yet cannot look idle.
    ScriptedUpdater updater;
    EXPECT_EQ(updater.pollTimeout, 1000);
    EXPECT_EQ(updater.status, 14);
    EXPECT_EQ(updater.state, 10);
    EXPECT_EQ(updater.transferTimeout, 5000u);
}

TEST(StatusRecord, FollowsFullRepliesAndResetsOnAnythingElse)
{
    struct Case
    {
        const char* why;
        S::Reply reply;
        // After a full reply getStatus returns the status byte, 10 for errFIRMWARE. Otherwise it
        // returns what the transfer gave: -9 for a stall, 3 for three bytes. The number alone does
        // not tell a short reply from a device status.
        int result;
        int status, pollTimeout, state, iString;
        Lines log;
    };
    S::Reply withString = S::statusReply(DFUIF::dfuIDLE, 0, 100);
    // The sixth byte is the string index. statusReply leaves it 0, so it is set here to show that
    // it reaches lastStatusString, and that the failing rows bring it back to 0.
    withString.bytes[5] = 7;
    // The expected states and statuses are plain numbers, so that a wrong constant in the updater
    // cannot agree with itself.
    const Case cases[] = {
        {"idle", withString, 0, 0, 100, 2, 7, {}},
        {"errFIRMWARE in dfuERROR", S::statusReply(DFUIF::dfuERROR, 0x0A), 10, 10, 0, 10, 0, {}},
        {"stall", {LIBUSB_ERROR_PIPE, {}}, -9, 14, 1000, 10, 0, {"ERROR: can't get interface status: -9"}},
        {"short reply",
         {3, {0, 0, 0, 0, 2, 0}},
         3,
         14,
         1000,
         10,
         0,
         {"ERROR: can't get interface status: 3"}},
    };

    for (const auto& c : cases)
    {
        ScriptedUpdater updater;
        // The first reply leaves state 5, status 0 and a 5 ms timeout in the record. None of the
        // rows expects that combination, so values left over from it would be noticed.
        updater.statusReplies = {S::statusReply(DFUIF::dfuDNLOAD_IDLE, 0, 5), c.reply};
        updater.getStatus(); // a different record first, so that the reset shows
        // Capturing starts after the preparatory read, so only the lines of the call under test
        // are compared.
        LogCapture log;

        EXPECT_EQ(updater.getStatus(), c.result) << c.why;
        EXPECT_EQ(updater.status, c.status) << c.why;
        EXPECT_EQ(updater.pollTimeout, c.pollTimeout) << c.why;
        EXPECT_EQ(updater.state, c.state) << c.why;
        EXPECT_EQ(updater.lastStatusString, c.iString) << c.why;
        EXPECT_EQ(log.lines(), c.log) << c.why;
    }
}

TEST(SetIdle, ActsOnEachStateAsTheTableSays)
{
    struct Case
    {
        int state;
        // 1 means idle and ready to go on, 0 means a request was accepted and setIdle must be
        // called again, and a negative value means failure.
        int result;
        // 0 can serve as "none" because the rows expect no request other than ABORT or CLRSTATUS.
        int requestSent;  // after the status read, or 0
        const char* text; // nullptr: the message stays the success text
        Lines log;        // after "INFO : setting DFU interface to IDLE"
        // Placed last with a default so that most rows can leave it out. The rows that set it show
        // that an error status turns dfuIDLE into a failure but does not change what is done in
        // states 5 and 10.
        int status = 0;
    };
    const char* unexpected = UserTexts::unexpectedState;
    const Case cases[] = {
        {0, -1, 0, UserTexts::deviceInAppMode, {"ERROR: USB device in APP mode, not DFU mode: " + named(0)}},
        {1, -1, 0, UserTexts::deviceInAppMode, {"ERROR: USB device in APP mode, not DFU mode: " + named(1)}},
        {2, 1, 0, nullptr, {"INFO : DFU interface is IDLE, proceeding ..."}},
        {3, -1, 0, unexpected, {"ERROR: unknown or unexpected DFU state: " + named(3)}},
        {4, -1, 0, unexpected, {"ERROR: unknown or unexpected DFU state: " + named(4)}},
        {5, 0, ABORT, nullptr, {"INFO : DFU aborting previous transfer ..."}},
        {6, -1, 0, unexpected, {"ERROR: unknown or unexpected DFU state: " + named(6)}},
        {7, -1, 0, unexpected, {"ERROR: unknown or unexpected DFU state: " + named(7)}},
        {8, -1, 0, unexpected, {"ERROR: unknown or unexpected DFU state: " + named(8)}},
        {9, 0, ABORT, nullptr, {"INFO : DFU aborting previous transfer ..."}},
        {10, 0, CLRSTATUS, nullptr, {"INFO : DFU error - clearing status ..."}},
        {11, -1, 0, unexpected, {"ERROR: unknown or unexpected DFU state: " + named(11)}},
        {255, -1, 0, unexpected, {"ERROR: unknown or unexpected DFU state: " + named(255)}},
        // Idle only with status OK: DFU keeps an error status to dfuERROR.
        {2,
         -1,
         0,
         unexpected,
         {"ERROR: DFU interface reports an error while idle: state 2 (dfuIDLE), status 10 (errFIRMWARE)"},
         0x0A},
        {2,
         -1,
         0,
         unexpected,
         {"ERROR: DFU interface reports an error while idle: state 2 (dfuIDLE), status 99"},
         99},
        // Leaving these states is checked on the next pass, which must find dfuIDLE and OK.
        {5, 0, ABORT, nullptr, {"INFO : DFU aborting previous transfer ..."}, 0x03},
        {10, 0, CLRSTATUS, nullptr, {"INFO : DFU error - clearing status ..."}, 0x0A},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE("status " + std::to_string(c.status));
        ScriptedUpdater updater;
        // One reply is enough because setIdle reads the status once per call. The 30 ms is what
        // the wait is checked against below.
        updater.statusReplies = {S::statusReply(c.state, c.status, 30)};
        LogCapture log;

        EXPECT_EQ(updater.setIdle(), c.result) << "state " << c.state;
        Lines expected{"INFO : setting DFU interface to IDLE"};
        expected.insert(expected.end(), c.log.begin(), c.log.end());
        EXPECT_EQ(log.lines(), expected);
        // An assertion, because requests[1] is read next and would be out of bounds if no second
        // request had been sent.
        ASSERT_EQ(updater.requests.size(), c.requestSent ? 2u : 1u) << "state " << c.state;
        if (c.requestSent)
        {
            EXPECT_EQ(updater.requests[1].request, c.requestSent) << "state " << c.state;
        }
        // A pass that returns 0 or 1 must leave the message alone, since the success text is what
        // the user would see at the end.
        EXPECT_EQ(updater.getMessage(), c.text ? juce::String(c.text) : UserTexts::success())
            << "state " << c.state;
        // The device's poll timeout is waited for once after a full reply, even when its state
        // then makes the call fail.
        EXPECT_EQ(updater.sleeps, std::vector<int>{30}) << "state " << c.state;
    }
}

TEST(SetIdle, FailedRequestsSetTheirTexts)
{
    struct Case
    {
        const char* why;
        int state;
        // A failed status read gives -1, whereas a failed abort or clear-status hands back the
        // libusb error code itself.
        int result;
        const char* text;
        Lines log;
        // Empty when no full reply came: the reset record holds 1000 ms, which the device never
        // asked for and which must not be waited for.
        std::vector<int> sleeps;
        int replyLength = 6; // else the status reply is cut short, and nothing fails
    };
    const int pipe = LIBUSB_ERROR_PIPE;
    const Case cases[] = {
        {"status read fails: no wait",
         DFUIF::dfuIDLE,
         -1,
         UserTexts::statusReadFailed,
         {"ERROR: can't get interface status: -9", error("getStatus() failed: ", pipe)},
         {}},
        // Says nothing of the device's state: no clear-status for a state it may not be in.
        {"status reply cut short: no request, no wait",
         DFUIF::dfuIDLE,
         -1,
         UserTexts::statusReadFailed,
         {"ERROR: can't get interface status: 3", "ERROR: getStatus() failed: a reply of 3 of 6 bytes"},
         {},
         3},
        {"abort fails",
         DFUIF::dfuDNLOAD_IDLE,
         pipe,
         UserTexts::abortFailed,
         {"INFO : DFU aborting previous transfer ...",
          error("DFU abort failed, leaving " + named(5) + ": ", pipe)},
         {30}},
        {"clear status fails",
         DFUIF::dfuERROR,
         pipe,
         UserTexts::clearStatusFailed,
         {"INFO : DFU error - clearing status ...",
          error("DFU clear status failed, leaving " + named(10) + ": ", pipe)},
         {30}},
    };

    for (const auto& c : cases)
    {
        ScriptedUpdater updater;
        S::Reply reply = S::statusReply(c.state, 0, 30);
        // With 3 here only the first three bytes reach the updater, and the transfer still counts
        // as successful on the libusb side.
        reply.result = c.replyLength;
        updater.statusReplies = {reply};
        // Failures are keyed by request number: 0 is the status read, 1 the abort or clear-status
        // after it. The short reply needs no entry, since its length alone must make setIdle fail.
        if (c.replyLength == 6)
            updater.failures[c.text == UserTexts::statusReadFailed ? 0 : 1] = pipe;
        LogCapture log;

        EXPECT_EQ(updater.setIdle(), c.result) << c.why;
        // Nothing may be sent after a status read that failed, because the device's state is then
        // unknown.
        EXPECT_EQ(updater.requests.size(), c.text == UserTexts::statusReadFailed ? 1u : 2u) << c.why;
        Lines expected{"INFO : setting DFU interface to IDLE"};
        expected.insert(expected.end(), c.log.begin(), c.log.end());
        EXPECT_EQ(log.lines(), expected) << c.why;
        EXPECT_EQ(updater.getMessage(), c.text) << c.why;
        EXPECT_EQ(updater.sleeps, c.sleeps) << c.why;
    }
}

// Every way bringing the interface to idle fails, as the worker meets it (initialise, pass after
// pass): the reply, the text the user sees, and the log's error lines, whose last is the
// failure's own: it names the request that failed, or the state and status the device reported.
TEST(SetIdle, EachFailureShowsItsTextWithItsOwnLogLine)
{
    struct Case
    {
        const char* why;
        // A status request that is listed in fails does not use up a reply, so the rows where
        // request 0 fails need none.
        std::vector<S::Reply> replies;    // to the status requests, in turn
        // The numbers run on over the passes. In the row where the clear-status stalls after an
        // accepted abort, the requests are status 0, abort 1, status 2 and clear-status 3, hence
        // the key 3.
        std::map<std::size_t, int> fails; // request number -> libusb error
        const char* text;
        Lines errors; // the log's error lines
    };
    const int pipe = LIBUSB_ERROR_PIPE;
    const int timeout = LIBUSB_ERROR_TIMEOUT;
    const int gone = LIBUSB_ERROR_NO_DEVICE;
    const S::Reply error10 = S::statusReply(DFUIF::dfuERROR, 0x0A);
    const S::Reply idle = S::statusReply(DFUIF::dfuIDLE);
    // Cuts an otherwise good idle reply. At 5 bytes the state byte still arrives and says dfuIDLE,
    // so an updater that ignored the length would go on instead of failing.
    const auto cut = [](int length)
    {
        S::Reply reply = S::statusReply(DFUIF::dfuIDLE);
        reply.result = length;
        return reply;
    };
    const char* unexpected = UserTexts::unexpectedState;
    // The last row needs one reply more than maxIdleRequests: five are each followed by an
    // accepted clear-status, and the sixth shows that the device is still in dfuERROR. Its "5
    // requests" is written out and has to change together with that constant.
    const Case cases[] = {
        {"status request stalls",
         {},
         {{0, pipe}},
         UserTexts::statusReadFailed,
         {"ERROR: can't get interface status: -9", error("getStatus() failed: ", pipe)}},
        {"status request times out",
         {},
         {{0, timeout}},
         UserTexts::statusReadFailed,
         {"ERROR: can't get interface status: -7", error("getStatus() failed: ", timeout)}},
        {"status reply of 5 bytes",
         {cut(5)},
         {},
         UserTexts::statusReadFailed,
         {"ERROR: can't get interface status: 5", "ERROR: getStatus() failed: a reply of 5 of 6 bytes"}},
        {"status reply of nothing after an accepted clear-status",
         {error10, cut(0)},
         {},
         UserTexts::statusReadFailed,
         {"ERROR: can't get interface status: 0", "ERROR: getStatus() failed: a reply of 0 of 6 bytes"}},
        {"appIDLE",
         {S::statusReply(DFUIF::appIDLE)},
         {},
         UserTexts::deviceInAppMode,
         {"ERROR: USB device in APP mode, not DFU mode: " + named(0)}},
        {"appDETACH",
         {S::statusReply(DFUIF::appDETACH)},
         {},
         UserTexts::deviceInAppMode,
         {"ERROR: USB device in APP mode, not DFU mode: " + named(1)}},
        {"abort stalls",
         {S::statusReply(DFUIF::dfuDNLOAD_IDLE)},
         {{1, pipe}},
         UserTexts::abortFailed,
         {error("DFU abort failed, leaving " + named(5) + ": ", pipe)}},
        {"abort finds the device gone, in dfuUPLOAD-IDLE with an error status",
         {S::statusReply(DFUIF::dfuUPLOAD_IDLE, 0x03)},
         {{1, gone}},
         UserTexts::abortFailed,
         {error("DFU abort failed, leaving " + named(9, 3) + ": ", gone)}},
        {"clear-status stalls",
         {error10},
         {{1, pipe}},
         UserTexts::clearStatusFailed,
         {error("DFU clear status failed, leaving " + named(10, 10) + ": ", pipe)}},
        {"clear-status stalls after an accepted abort",
         {S::statusReply(DFUIF::dfuDNLOAD_IDLE), S::statusReply(DFUIF::dfuERROR, 0x03)},
         {{3, pipe}},
         UserTexts::clearStatusFailed,
         {error("DFU clear status failed, leaving " + named(10, 3) + ": ", pipe)}},
        {"dfuDNBUSY",
         {S::statusReply(DFUIF::dfuDNBUSY)},
         {},
         unexpected,
         {"ERROR: unknown or unexpected DFU state: " + named(4)}},
        {"dfuMANIFEST-WAIT-RESET with an error status",
         {S::statusReply(8, 0x0E)},
         {},
         unexpected,
         {"ERROR: unknown or unexpected DFU state: " + named(8, 14)}},
        {"a state DFU does not define",
         {S::statusReply(11, 200)},
         {},
         unexpected,
         {"ERROR: unknown or unexpected DFU state: " + named(11, 200)}},
        {"dfuIDLE with an error status",
         {S::statusReply(DFUIF::dfuIDLE, 0x0A)},
         {},
         unexpected,
         {"ERROR: DFU interface reports an error while idle: " + named(2, 10)}},
        {"dfuIDLE with an error status after an accepted clear-status",
         {error10, S::statusReply(DFUIF::dfuIDLE, 0x02)},
         {},
         unexpected,
         {"ERROR: DFU interface reports an error while idle: " + named(2, 2)}},
        {"dfuERROR after every accepted clear-status",
         std::vector<S::Reply>(STM32USBUpdater::maxIdleRequests + 1, error10),
         {},
         unexpected,
         {"ERROR: DFU interface still in " + named(10, 10) + " after 5 requests to leave it, giving up"}},
    };

    for (const auto& c : cases)
    {
        ScriptedUpdater updater;
        updater.initStage = 1; // as if the open had succeeded
        // Copied through iterators because the table holds vectors and the updater takes its
        // replies from the front of a deque.
        updater.statusReplies = {c.replies.begin(), c.replies.end()};
        updater.failures = c.fails;
        // If the updater carried on after a failure, it would find the device idle and step
        // forward, and the result below would no longer be stageFailed.
        updater.statusReplies.push_back(idle); // whatever follows would be idle
        LogCapture log;

        double progress = 0.33;
        int result = Updater::stageInitialising;
        // Ends on failure or once initStage moves on, since a further pass would then try to read
        // the layout. The longest row takes six passes, so the limit of ten only stops a loop that
        // makes no progress.
        for (int pass = 0; pass < 10 && result == Updater::stageInitialising && updater.initStage == 1;
             ++pass)
            result = updater.initialise(progress);

        EXPECT_EQ(result, Updater::stageFailed) << c.why;
        EXPECT_EQ(updater.getMessage(), c.text) << c.why;
        Lines errors;
        // Progress lines are left out, so a row lists just the errors, in order. Comparing the
        // whole list also catches an extra error line logged before or after the expected one.
        for (const auto& line : log.lines())
            if (line.rfind("ERROR: ", 0) == 0)
                errors.push_back(line);
        EXPECT_EQ(errors, c.errors) << c.why;
    }
}

TEST(SetIdle, NeverWaitsLongerThanTheBound)
{
    ScriptedUpdater updater;
    updater.statusWaitLimit = 40;
    // 0xFFFFFF is the largest timeout the three bytes can hold, 16777215 ms or more than four and
    // a half hours. The limit of 40 ms has to cut it down without turning the idle state into a
    // failure.
    updater.statusReplies = {S::statusReply(DFUIF::dfuIDLE, 0, 0xFFFFFF)};

    EXPECT_EQ(updater.setIdle(), 1);
    EXPECT_EQ(updater.sleeps, std::vector<int>{40});
}

// Every abort or clear-status accepted, the state unchanged: a few requests, then 0x224 with the
// state named; the waits the device asks for are granted up to the bound, over all passes.
TEST(SetIdle, GivesUpOnADeviceThatStaysWhereItIs)
{
    struct Case
    {
        int state;
        // The request that should get the device out of this state, counted at the end by
        // requestsOfType.
        int request;
        const char* name;
    };
    const Case cases[] = {
        {DFUIF::dfuERROR, CLRSTATUS, "dfuERROR"},
        {DFUIF::dfuDNLOAD_IDLE, ABORT, "dfuDNLOAD-IDLE"},
        {DFUIF::dfuUPLOAD_IDLE, ABORT, "dfuUPLOAD-IDLE"},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ScriptedUpdater updater;
        // A budget for all passes together, not for one: with 30 ms asked for each time, it runs
        // out during the fourth.
        updater.statusWaitLimit = 100;
        // The loop runs to maxIdleRequests inclusive, giving one reply per accepted request and
        // one for the pass that gives up. With fewer, the scripted device would fall back to its
        // built-in dfuDNLOAD-IDLE answer and change the state halfway.
        for (int reply = 0; reply <= STM32USBUpdater::maxIdleRequests; ++reply)
            updater.statusReplies.push_back(S::statusReply(c.state, 0, 30));

        std::vector<int> results;
        for (int pass = 0; pass < STM32USBUpdater::maxIdleRequests; ++pass)
            results.push_back(updater.setIdle());
        // The passes up to the limit look like ordinary progress, so neither their result nor the
        // message may hint at a failure yet.
        EXPECT_EQ(results, std::vector<int>(STM32USBUpdater::maxIdleRequests, 0));
        EXPECT_EQ(updater.getMessage(), UserTexts::success());

        // Created only now, so that the comparison covers the pass that gives up and not the five
        // before it.
        LogCapture log;
        EXPECT_EQ(updater.setIdle(), -1);
        EXPECT_EQ(updater.getMessage(), UserTexts::unexpectedState);
        EXPECT_EQ(log.lines(),
                  (Lines{"INFO : setting DFU interface to IDLE",
                         "ERROR: DFU interface still in state " + std::to_string(c.state) + " (" + c.name
                             + "), status 0 (OK) after 5 requests to leave it, giving up"}));
        EXPECT_EQ(updater.requestsOfType(c.request).size(), 5u);
        // Six status reads and five requests make 11. A twelfth would mean that the limit is
        // checked after sending instead of before.
        EXPECT_EQ(updater.requests.size(), 11u) << "nothing is sent after the last status read";
        // Three full waits use 90 of the 100 ms, the fourth gets the remaining 10, and the last
        // two are recorded as 0 because waiting is still called for with nothing left.
        EXPECT_EQ(updater.sleeps, (std::vector<int>{30, 30, 30, 10, 0, 0}));
    }
}

TEST(Initialise, StepsThroughOpenIdleAndLayout)
{
    ScriptedUpdater updater;
    // A value no stage of this test sets, so finding it again after the failed open proves that
    // progress was not written.
    double progress = -0.5;

    // No device held: the open fails as for a vanished device, and nothing moves on.
    {
        LogCapture log;
        EXPECT_EQ(updater.initialise(progress), Updater::stageFailed);
        EXPECT_EQ(log.lines(), (Lines{"INFO : claiming & configuring DFU interface ...",
                                      error("failed to open Korvel in DFU mode: ", LIBUSB_ERROR_NO_DEVICE)}));
    }
    // The step stays at 0, so a later call would start with the open again.
    EXPECT_EQ(updater.initStage, 0);
    EXPECT_EQ(progress, -0.5);
    EXPECT_EQ(updater.getMessage(), UserTexts::korvelDisconnected);
    EXPECT_TRUE(updater.requests.empty());

    // As if the open had succeeded: setIdle returns 0 three times, then 1.
    updater.initStage = 1;
    progress = 0.33;
    // The replies lead to a clear-status, an abort, another clear-status and then idle. Three
    // requests stay below the limit of maxIdleRequests, so the updater does not give up on the
    // way.
    updater.statusReplies = {S::statusReply(DFUIF::dfuERROR), S::statusReply(DFUIF::dfuDNLOAD_IDLE),
                             S::statusReply(DFUIF::dfuERROR), S::statusReply(DFUIF::dfuIDLE)};
    for (int call = 0; call < 3; ++call)
    {
        // A 0 from setIdle keeps the worker in the same stage: the step and the progress only move
        // once idle is reached.
        EXPECT_EQ(updater.initialise(progress), Updater::stageInitialising);
        EXPECT_EQ(progress, 0.33);
        EXPECT_EQ(updater.initStage, 1);
    }
    // Reaching idle ends this call. The layout is left to the next one, which is why the stage is
    // still stageInitialising here.
    EXPECT_EQ(updater.initialise(progress), Updater::stageInitialising);
    EXPECT_EQ(progress, 0.67);
    EXPECT_EQ(updater.initStage, 2);

    // The layout cannot be read (there is no open handle): 0x231, nothing else moves.
    updater.imageOffset = 1234;
    {
        LogCapture log;
        // The string descriptor is not read through controlRequest, so the scripted replies do not
        // help and the missing handle shows as LIBUSB_ERROR_NO_DEVICE.
        EXPECT_EQ(updater.initialise(progress), Updater::stageFailed);
        EXPECT_EQ(log.lines(),
                  (Lines{"INFO : getting memory descriptors",
                         error("failed to read interface string descriptor: ", LIBUSB_ERROR_NO_DEVICE)}));
    }
    EXPECT_EQ(updater.getMessage(), UserTexts::layoutUnreadable);
    EXPECT_EQ(updater.imageOffset, 1234u);
    EXPECT_EQ(progress, 0.67);
    EXPECT_EQ(updater.initStage, 2);
}

TEST(Initialise, FailsWhenSetIdleFailsAndOnAStepOutOfRange)
{
    ScriptedUpdater updater;
    double progress = 0.33;
    updater.initStage = 1;
    // dfuMANIFEST is a state setIdle refuses to leave, so the first pass fails without sending
    // anything further.
    updater.statusReplies = {S::statusReply(DFUIF::dfuMANIFEST)};
    EXPECT_EQ(updater.initialise(progress), Updater::stageFailed);
    EXPECT_EQ(updater.initStage, 1);

    // The valid steps are 0 to 2; these values lie just beyond the upper end and below the lower
    // one.
    for (const int step : {3, -1})
    {
        // A fresh updater for each value, so that the message of the failed stage above cannot
        // pass for the one expected here.
        ScriptedUpdater outOfRange;
        outOfRange.initStage = step;
        LogCapture log;
        EXPECT_EQ(outOfRange.initialise(progress), Updater::stageFailed);
        EXPECT_EQ(outOfRange.getMessage(), UserTexts::initStageInvalid);
        EXPECT_TRUE(log.lines().empty());
    }
}

TEST(Finish, RunsTheProgressToItsEndInTenCalls)
{
    ScriptedUpdater updater;
    double progress = 0.0;
    std::vector<int> results;
    // The progress grows by a tenth per call and is kept by the caller, so the same variable has
    // to be passed in each time.
    for (int call = 0; call < 10; ++call)
    {
        results.push_back(updater.finish(progress));
        // With 100 ms between calls, the ten calls spread over about a second.
        EXPECT_EQ(updater.getPollInterval(), 100);
    }
    EXPECT_EQ(results, (std::vector<int>{4, 4, 4, 4, 4, 4, 4, 4, 4, 5}));
    // Adding 0.1 ten times in double arithmetic ends just short of 1, so the stage cannot wait for
    // progress to reach exactly 1.0. The exact comparison holds because the same rounding happens
    // on each run.
    EXPECT_EQ(progress, 0.9999999999999999);
    EXPECT_TRUE(updater.requests.empty());

    // One call from 0.9 is enough although ten have already been made: the end depends on the
    // progress passed in, not on a count of calls.
    progress = 0.9;
    EXPECT_EQ(updater.finish(progress), Updater::stageSucceeded);
}

TEST(Finish, SucceedsWithTheSuccessTextEvenAfterAMultipleDevicesWarning)
{
    ScriptedUpdater updater;
    // A warning left from an earlier stage. Without finish replacing it, a successful update would
    // end by showing it.
    updater.message = UserTexts::multipleDevices;
    double progress = 0.9;

    EXPECT_EQ(updater.finish(progress), Updater::stageSucceeded);
    EXPECT_EQ(updater.getMessage(), UserTexts::success());
}

TEST(ParseMemoryDescriptors, LogsThePrefixAndKeepsTheRegionsOfTypeG)
{
    struct Case
    {
        const char* text;
        int result;
        // Counted on failure too: the row with the lower-case k returns -1 but keeps the one
        // region read before it.
        std::size_t regions;
        Lines log;
    };
    // The error line appears only when the prefix is missing. A text with a good prefix and a bad
    // layout returns -1 after logging just the "found" line, so the log alone does not show that
    // failure.
    const Case cases[] = {
        {"@Internal Flash /0x08000000/64*002Kg",
         0,
         1,
         {"INFO : parsing memory descriptors",
          "INFO : found STM memory descriptor - parsing [@Internal Flash /0x08000000/64*002Kg] ..."}},
        {"@F/0x08000000/2*1Kg,4*1kg",
         -1,
         1,
         {"INFO : parsing memory descriptors",
          "INFO : found STM memory descriptor - parsing [@F/0x08000000/2*1Kg,4*1kg] ..."}},
        {"@Internal Flash  /",
         -1,
         0,
         {"INFO : parsing memory descriptors",
          "INFO : found STM memory descriptor - parsing [@Internal Flash  /] ..."}},
        {"", -1, 0, {"INFO : parsing memory descriptors", "ERROR: invalid ST Micro string descriptor"}},
        {"Internal Flash/0x08000000/64*2Kg",
         -1,
         0,
         {"INFO : parsing memory descriptors", "ERROR: invalid ST Micro string descriptor"}},
    };

    for (const auto& c : cases)
    {
        ScriptedUpdater updater;
        LogCapture log;
        // A new updater is made for each row, so regions kept from one text cannot be counted for
        // the next.
        EXPECT_EQ(updater.parseMemoryDescriptors(c.text), c.result) << c.text;
        EXPECT_EQ(updater.memDescs.size(), c.regions) << c.text;
        EXPECT_EQ(log.lines(), c.log) << c.text;
    }
}

TEST(NoLibraryContext, NothingUsesTheMissingContext)
{
    // As if libusb_init had failed: construction logged it and left no context.
    class WithoutContext : public ScriptedUpdater
    {
    public:
        WithoutContext()
        {
            // The base constructor has already created a context, so it is released before the
            // pointer is cleared; otherwise it would leak.
            libusb_exit(usbContext);
            usbContext = nullptr;
        }
    };

    WithoutContext updater;
    LogCapture log;
    // libusb takes a null context to mean its default one, so the updater has to check for null
    // itself and report that there is no device.
    EXPECT_EQ(updater.pollDevice(), 0);
    EXPECT_FALSE(updater.isDeviceConnected());
    EXPECT_EQ(updater.openDevice(), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(updater.getMessage(), UserTexts::korvelDisconnected);
    // Only the open logs anything. The poll and the connection check have to stay silent, as any
    // line from them would make this comparison fail.
    EXPECT_EQ(log.lines(), (Lines{"INFO : claiming & configuring DFU interface ...",
                                  error("failed to open Korvel in DFU mode: ", LIBUSB_ERROR_NO_DEVICE)}));
}
