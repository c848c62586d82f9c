// The DFU class requests on the wire, the status record as the device fills it, and bringing
// the interface to dfuIDLE, against the emulated boot loader through the real libusb.
#include "BusAndUpdater.h"
#include "DfuProtocol.h"
#include "LogCapture.h"
#include "UserTexts.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <chrono>
#include <string>
#include <vector>

namespace
{
using Lines = std::vector<std::string>;

// The emulator's request numbers: a wrong one in the updater must not pass unseen.
using DfuProtocol::ABORT;
using DfuProtocol::CLRSTATUS;
using DfuProtocol::DETACH;
using DfuProtocol::DNLOAD;
using DfuProtocol::GETSTATE;
using DfuProtocol::GETSTATUS;
using DfuProtocol::UPLOAD;

std::vector<int> requestCodes(const std::vector<TransferRecord>& transfers)
{
    std::vector<int> codes;
    for (const auto& transfer : transfers)
        codes.push_back(transfer.bRequest);
    return codes;
}
} // namespace

TEST(DfuRequests, EachGoesOutWithItsSetup)
{
    BusAndUpdater setup(EmulatedBus::korvel());
    ASSERT_TRUE(setup.holdAndOpen());
    ExposedUpdater& updater = *setup.updater;

    std::vector<std::uint8_t> block(2048);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<std::uint8_t>(i * 7);
    std::uint8_t uploaded[16] = {};

    // Only the setup packets matter here, not whether the device accepts each request.
    updater.getStatus();
    updater.getState();
    updater.upload(uploaded, sizeof(uploaded), 0);
    updater.download(block.data(), 2048, 2);
    updater.clearStatus();
    updater.abort();
    updater.detach(1000);

    struct Setup
    {
        int bmRequestType, bRequest, wValue, wLength;
    };
    const Setup expected[] = {
        {0xA1, GETSTATUS, 0, 6}, {0xA1, GETSTATE, 0, 1}, {0xA1, UPLOAD, 0, 16},   {0x21, DNLOAD, 2, 2048},
        {0x21, CLRSTATUS, 0, 0}, {0x21, ABORT, 0, 0},    {0x21, DETACH, 1000, 0},
    };
    const auto sent = setup.bus.dfuRequests();
    ASSERT_EQ(sent.size(), std::size(expected));
    for (std::size_t i = 0; i < sent.size(); ++i)
    {
        EXPECT_EQ(sent[i].bmRequestType, expected[i].bmRequestType) << "request " << i;
        EXPECT_EQ(sent[i].bRequest, expected[i].bRequest) << "request " << i;
        EXPECT_EQ(sent[i].wValue, expected[i].wValue) << "request " << i;
        EXPECT_EQ(sent[i].wIndex, 0) << "request " << i;
        EXPECT_EQ(sent[i].wLength, expected[i].wLength) << "request " << i;
    }
    EXPECT_EQ(sent[3].data, block);
}

TEST(DfuRequests, StatusRecordFollowsTheDevicesReplies)
{
    // The first status requests after plugging, straight from getStatus: the set-up sends none.
    BusAndUpdater setup(EmulatedBus::korvel({"stall:getstatus@2", "short-status@3"}));
    ASSERT_TRUE(setup.holdAndOpen());
    ExposedUpdater& updater = *setup.updater;

    struct Expected
    {
        const char* reply;
        int result, status, pollTimeout, state;
        Lines log;
    };
    const Expected replies[] = {
        {"full", 0, 0, 0, DFUIF::dfuIDLE, {}},
        {"stalled", LIBUSB_ERROR_PIPE, 14, 1000, DFUIF::dfuERROR, {"ERROR: can't get interface status: -9"}},
        {"3 bytes", 3, 14, 1000, DFUIF::dfuERROR, {"ERROR: can't get interface status: 3"}},
    };
    for (const auto& expected : replies)
    {
        updater.status = updater.pollTimeout = updater.state = 77;
        LogCapture log;
        EXPECT_EQ(updater.getStatus(), expected.result) << expected.reply;
        EXPECT_EQ(updater.status, expected.status) << expected.reply;
        EXPECT_EQ(updater.pollTimeout, expected.pollTimeout) << expected.reply;
        EXPECT_EQ(updater.state, expected.state) << expected.reply;
        EXPECT_EQ(updater.lastStatusString, 0) << expected.reply;
        EXPECT_EQ(log.lines(), expected.log) << expected.reply;
    }
}

TEST(DfuRequests, GetStateReturnsTheStateAndLeavesTheRecord)
{
    BusAndUpdater setup(EmulatedBus::korvel());
    ASSERT_TRUE(setup.holdAndOpen());
    ExposedUpdater& updater = *setup.updater;
    ASSERT_GE(updater.sendDfuSeCommand(DfuSeCommand(DfuSeCommand::setAddressPointer, 0x08000000)), 0);
    ASSERT_EQ(setup.bus.dfuState(), DFUIF::dfuDNLOAD_IDLE);

    updater.state = DFUIF::dfuIDLE;
    EXPECT_EQ(updater.getState(), DFUIF::dfuDNLOAD_IDLE);
    EXPECT_EQ(updater.state, DFUIF::dfuIDLE);
}

TEST(DfuRequests, ADeviceThatNeverAnswersFailsWithinTheTransferTimeout)
{
    BusAndUpdater setup(EmulatedBus::korvel({"hang:getstatus@1+"}));
    ASSERT_TRUE(setup.holdAndOpen());
    ExposedUpdater& updater = *setup.updater;

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(updater.getStatus(), LIBUSB_ERROR_TIMEOUT);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(4900));
    EXPECT_LT(waited, std::chrono::seconds(30)); // 5 s, with room for a slow machine

    // setIdle takes the failure path: its own text, and no wait for the reset record's second.
    updater.transferTimeout = 100;
    LogCapture log;
    EXPECT_EQ(updater.setIdle(), -1);
    EXPECT_EQ(log.lines(),
              (Lines{"INFO : setting DFU interface to IDLE", "ERROR: can't get interface status: -7",
                     std::string("ERROR: getStatus() failed: ") + libusb_strerror(LIBUSB_ERROR_TIMEOUT)}));
    EXPECT_EQ(updater.getMessage(), UserTexts::statusReadFailed);
    EXPECT_TRUE(updater.sleeps.empty());
}

TEST(SetIdle, BringsTheDeviceToIdleFromEachState)
{
    struct Case
    {
        const char* start;
        std::vector<int> results;  // of the calls until 1 or a failure
        std::vector<int> requests; // on the wire
        const char* text;          // nullptr: the success text stays
    };
    const char* unexpected = UserTexts::unexpectedState;
    const Case cases[] = {
        {"dfuIDLE", {1}, {GETSTATUS}, nullptr},
        {"dfuERROR", {0, 1}, {GETSTATUS, CLRSTATUS, GETSTATUS}, nullptr},
        {"dfuDNLOAD-IDLE", {0, 1}, {GETSTATUS, ABORT, GETSTATUS}, nullptr},
        {"dfuUPLOAD-IDLE", {0, 1}, {GETSTATUS, ABORT, GETSTATUS}, nullptr},
        {"dfuDNBUSY", {-1}, {GETSTATUS}, unexpected},
        {"dfuMANIFEST", {-1}, {GETSTATUS}, unexpected},
        {"appIDLE", {-1}, {GETSTATUS}, UserTexts::deviceInAppMode},
    };

    BusAndUpdater setup(
        korvelPerCase(cases,
                      [](const Case& c) {
                          return EmulatedBus::korvel({std::string("start:") + c.start, "poll-timeout:20"});
                      }));

    for (std::size_t k = 0; k < std::size(cases); ++k)
    {
        const Case& c = cases[k];
        setup.switchTo(k);
        ASSERT_TRUE(setup.holdAndOpen(k)) << c.start;
        ExposedUpdater& updater = *setup.updater;

        std::vector<int> results;
        do
            results.push_back(updater.setIdle());
        while (results.back() == 0 && results.size() < 5);

        EXPECT_EQ(results, c.results) << c.start;
        EXPECT_EQ(requestCodes(setup.bus.dfuRequests(k)), c.requests) << c.start;
        EXPECT_EQ(updater.getMessage(), c.text ? juce::String(c.text) : UserTexts::success()) << c.start;
        EXPECT_EQ(updater.sleeps, std::vector<int>(results.size(), 20)) << c.start;
    }
}

// A boot loader that accepts every abort or clear-status and stays where it is: initialise, called
// as the worker calls it, gives up after a few requests instead of "Initialising ..." for ever,
// and the log names the state the device stayed in.
TEST(SetIdle, GivesUpOnABootLoaderThatNeverReachesIdle)
{
    struct Case
    {
        const char* start;
        int request;
        const char* lastLine;
    };
    const Case cases[] = {
        {"start:dfuERROR:errFIRMWARE", CLRSTATUS,
         "ERROR: DFU interface still in state 10 (dfuERROR), status 10 (errFIRMWARE) after 5 requests to "
         "leave it, "
         "giving up"},
        {"start:dfuDNLOAD-IDLE", ABORT,
         "ERROR: DFU interface still in state 5 (dfuDNLOAD-IDLE), status 0 (OK) after 5 requests to leave "
         "it, "
         "giving up"},
    };

    BusAndUpdater setup(
        korvelPerCase(cases,
                      [](const Case& c) {
                          return EmulatedBus::korvel({c.start, "never-idle", "poll-timeout:20"});
                      }));

    for (std::size_t k = 0; k < std::size(cases); ++k)
    {
        const Case& c = cases[k];
        SCOPED_TRACE(c.start);
        setup.switchTo(k);
        ExposedUpdater& updater = *setup.updater;
        ASSERT_EQ(updater.pollDevice(), 1);
        LogCapture log;

        std::vector<int> results;
        double progress = 0;
        do
            results.push_back(updater.initialise(progress));
        while (results.back() == Updater::stageInitialising && results.size() < 100);

        // The open, five passes that each send a request, and the pass that gives up.
        EXPECT_EQ(results, (std::vector<int>{1, 1, 1, 1, 1, 1, Updater::stageFailed}));
        EXPECT_EQ(updater.getMessage(), UserTexts::unexpectedState);
        EXPECT_EQ(log.lines().back(), c.lastLine);
        std::vector<int> expected;
        for (int pass = 0; pass < 5; ++pass)
            expected.insert(expected.end(), {GETSTATUS, c.request});
        expected.push_back(GETSTATUS);
        EXPECT_EQ(requestCodes(setup.bus.dfuRequests(k)), expected);
        EXPECT_EQ(progress, 0.33);
    }
}
