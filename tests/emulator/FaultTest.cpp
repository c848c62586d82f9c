// The fault text grammar shared by scripts/emulate --fault and the test fixture.
#include "Fault.h"
#include "DfuProtocol.h"

#include <gtest/gtest.h>

TEST(FaultText, ParsesEveryKind)
{
    using K = Fault::Kind;
    using R = Fault::Request;
    struct Case
    {
        const char* text;
        K kind;
        int device;
        R request;
        std::uint32_t nth;
        bool andLater;
        std::uint8_t value;
        std::uint32_t milliseconds;
    };
    const std::vector<Case> cases{
        {"stall:getstatus@3", K::stall, 0, R::getstatus, 3, false, 0, 0},
        {"stall:getstatus@1+", K::stall, 0, R::getstatus, 1, true, 0, 0},
        {"hang:dnload", K::hang, 0, R::dnload, 1, false, 0, 0},
        {"dev2.unplug:dnload@10", K::unplug, 2, R::dnload, 10, false, 0, 0},
        {"unplug-after:getstatus@7", K::unplugAfter, 0, R::getstatus, 7, false, 0, 0},
        {"plug:layout-string@2", K::plug, 0, R::layoutString, 2, false, 0, 0},
        {"dev3.plug-at:1500", K::plugAt, 3, R::any, 1, false, 0, 1500},
        {"unplug-at:0", K::unplugAt, 0, R::any, 1, false, 0, 0},
        {"dev2.absent", K::absent, 2, R::any, 1, false, 0, 0},
        {"short-status@4", K::shortStatus, 0, R::any, 4, false, 0, 0},
        {"error:errWRITE:block@5", K::errorStatus, 0, R::any, 5, false, DfuProtocol::errWRITE, 0},
        {"error:0x0b", K::errorStatus, 0, R::any, 1, false, DfuProtocol::errVENDOR, 0},
        {"stuck-busy", K::stuckBusy, 0, R::any, 1, false, 0, 0},
        {"start:dfuDNLOAD-IDLE", K::startState, 0, R::any, 1, false, DfuProtocol::dfuDNLOAD_IDLE, 0},
        {"start:appidle", K::startState, 0, R::any, 1, false, DfuProtocol::appIDLE, 0},
        {"start:dfuupload_idle", K::startState, 0, R::any, 1, false, DfuProtocol::dfuUPLOAD_IDLE, 0},
        {"start:10", K::startState, 0, R::any, 1, false, DfuProtocol::dfuERROR, 0},
        {"poll-timeout:16777215", K::pollTimeout, 0, R::any, 1, false, 0, 16777215},
        {"claim-busy", K::claimBusy, 0, R::any, 1, false, 0, 0},
        {"set-interface-fails", K::setInterfaceFails, 0, R::any, 1, false, 0, 0},
        {"open-denied", K::openDenied, 0, R::any, 1, false, 0, 0},
        {"early-status-stalls", K::earlyStatusStalls, 0, R::any, 1, false, 0, 0},
        {"dev2.leave-unanswered", K::leaveUnanswered, 2, R::any, 1, false, 0, 0},
        {"leave-stalls", K::leaveStalls, 0, R::any, 1, false, 0, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        std::string error;
        const auto fault = Fault::parse(c.text, error);
        ASSERT_TRUE(fault.has_value()) << error;
        EXPECT_EQ(fault->kind, c.kind);
        EXPECT_EQ(fault->device, c.device);
        EXPECT_EQ(fault->request, c.request);
        EXPECT_EQ(fault->nth, c.nth);
        EXPECT_EQ(fault->andLater, c.andLater);
        EXPECT_EQ(fault->value, c.value);
        EXPECT_EQ(fault->milliseconds, c.milliseconds);
    }
    std::string error;
    EXPECT_EQ(Fault::parse("error:errTARGET:set-address", error)->operation, Fault::Operation::setAddress);
}

TEST(FaultText, RejectsWhatItCannotMeanAndSaysWhy)
{
    for (const char* text : {"",
                             "stall",
                             "stall:",
                             "stall:bogus",
                             "stall:getstatus@0",
                             "stall:getstatus@x",
                             "hang:dnload@",
                             "dev0.stall:any",
                             "devx.stall:any",
                             "dev2stall:any",
                             "poll-timeout:16777216",
                             "poll-timeout:-1",
                             "plug-at:5@2",
                             "start:dfuNOWHERE",
                             "start:11",
                             "start:dfuIDLE:errFIRMWARE",
                             "start:dfuERROR:OK",
                             "start:dfuERROR:errNOWHERE",
                             "error:OK",
                             "error:errWRITE:somewhere",
                             "claim-busy:1",
                             "open-denied@2",
                             "absent:1",
                             "explode"})
    {
        std::string error;
        EXPECT_FALSE(Fault::parse(text, error).has_value()) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
}

TEST(FaultText, OccurrenceMatching)
{
    std::string error;
    const auto once = *Fault::parse("stall:any@3", error);
    const auto onwards = *Fault::parse("stall:any@3+", error);
    EXPECT_FALSE(once.matches(2));
    EXPECT_TRUE(once.matches(3));
    EXPECT_FALSE(once.matches(4));
    EXPECT_TRUE(onwards.matches(4));
}
