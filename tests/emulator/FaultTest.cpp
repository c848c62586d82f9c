// The fault text grammar shared by scripts/emulate --fault and the test fixture.
#include "Fault.h"
#include "DfuProtocol.h"

#include <gtest/gtest.h>

#include <sstream>

namespace
{
using K = Fault::Kind;
using R = Fault::Request;
using O = Fault::Operation;

// What a parsed target aims at, written back as a comparable value.
struct Aim
{
    // Empty when the target aims at an operation's download instead of a request. The defaults of
    // all five fields together are what a fault without a target must yield, written {} in the
    // table below.
    std::optional<R> request;
    O operation = O::any;
    std::uint32_t nth = 1;
    bool andLater = false;
    std::optional<std::pair<O, std::uint32_t>> after;

    // Compares every field. Two empty optionals are equal, an empty and a filled one are not, so a
    // request the parser sets without need is noticed too.
    bool operator==(const Aim& other) const
    {
        return request == other.request && operation == other.operation && nth == other.nth
               && andLater == other.andLater && after == other.after;
    }
};

// Flattens the nested occurrence into plain fields, and reduces the origin of an "-after:" part to
// its operation and count. It stays empty when the text has no such part.
Aim aimOf(const Fault::Target& target)
{
    Aim aim{target.request, target.operation, target.which.nth, target.which.andLater, std::nullopt};
    if (target.after)
        aim.after = std::make_pair(target.after->operation, target.after->nth);
    return aim;
}

// Expected aim for a request. The operation stays at any, so the comparison also demands that the
// parser left it there.
Aim request(R r, std::uint32_t nth = 1, bool andLater = false)
{
    return {r, O::any, nth, andLater, std::nullopt};
}

// Expected aim for an operation's download, with the request left empty. R::any is not the same as
// that: "stall:any" expects a request, "stuck-busy" an operation.
Aim operation(O o, std::uint32_t nth = 1, bool andLater = false)
{
    return {std::nullopt, o, nth, andLater, std::nullopt};
}

// Adds an origin to a copy of the aim, so calls nest: after(request(R::getstatus, 2), O::erase, 1)
// stands for the second getstatus counted from the first erase.
Aim after(Aim aim, O origin, std::uint32_t originNth)
{
    aim.after = std::make_pair(origin, originNth);
    return aim;
}
} // namespace

// Each row pairs a text with the whole fault it must give. Fields that a kind does not use are
// compared as well and must stay at zero or at the default aim, so a value parsed into the wrong
// field fails the row.
TEST(FaultText, ParsesEveryKindAndEveryFormOfTarget)
{
    struct Case
    {
        const char* text;
        K kind;
        // The number of a "devN." prefix, or 0 when the text has none.
        int device;
        Aim aim;
        // The status code of an error fault or the state number of a start fault, otherwise 0.
        std::uint8_t value;
        // Set by plug-at, unplug-at and poll-timeout, otherwise 0.
        std::uint32_t milliseconds;
    };
    // "@3" means the third occurrence, "@3+" the third and later ones, and no "@" the first.
    // Without a target, short-status falls back to getstatus, while error and stuck-busy fall back
    // to any operation. Codes may be names or numbers, as in "error:0x0b" and "start:10". State
    // names match in any case and with "_" for "-", as "dfuupload_idle" shows. The poll timeout
    // 16777215 is 0xFFFFFF, the most that the three bytes of a DFU status reply can hold.
    const std::vector<Case> cases{
        // Requests, counted from plugging.
        {"stall:getstatus@3", K::stall, 0, request(R::getstatus, 3), 0, 0},
        {"stall:getstatus@1+", K::stall, 0, request(R::getstatus, 1, true), 0, 0},
        {"hang:dnload", K::hang, 0, request(R::dnload), 0, 0},
        {"dev2.unplug:dnload@10", K::unplug, 2, request(R::dnload, 10), 0, 0},
        {"unplug-after:getstatus@7", K::unplugAfter, 0, request(R::getstatus, 7), 0, 0},
        {"plug:layout-string@2", K::plug, 0, request(R::layoutString, 2), 0, 0},
        {"stall:any", K::stall, 0, request(R::any), 0, 0},
        // The downloads that carry an operation.
        {"stall:block@5", K::stall, 0, operation(O::block, 5), 0, 0},
        {"unplug:erase@10+", K::unplug, 0, operation(O::erase, 10, true), 0, 0},
        {"dev2.plug:set-address@3", K::plug, 2, operation(O::setAddress, 3), 0, 0},
        {"hang:mass-erase", K::hang, 0, operation(O::massErase), 0, 0},
        {"stall:command@2", K::stall, 0, operation(O::command, 2), 0, 0},
        // Requests counted from an operation's download.
        {"stall:getstatus@2-after:erase@1", K::stall, 0, after(request(R::getstatus, 2), O::erase, 1), 0, 0},
        {"unplug-after:getstatus-after:block@36", K::unplugAfter, 0,
         after(request(R::getstatus), O::block, 36), 0, 0},
        {"hang:any@1+-after:block@11", K::hang, 0, after(request(R::any, 1, true), O::block, 11), 0, 0},
        {"stall:dnload-after:mass-erase", K::stall, 0, after(request(R::dnload), O::massErase, 1), 0, 0},
        {"stall:getstatus-after:any@4", K::stall, 0, after(request(R::getstatus), O::any, 4), 0, 0},
        // Kinds with a target of their own.
        {"short-status", K::shortStatus, 0, request(R::getstatus), 0, 0},
        {"short-status@4", K::shortStatus, 0, request(R::getstatus, 4), 0, 0},
        {"short-status:getstatus@2-after:block@1", K::shortStatus, 0,
         after(request(R::getstatus, 2), O::block, 1), 0, 0},
        {"error:errWRITE:block@5", K::errorStatus, 0, operation(O::block, 5), DfuProtocol::errWRITE, 0},
        {"error:errTARGET:set-address", K::errorStatus, 0, operation(O::setAddress), DfuProtocol::errTARGET,
         0},
        {"error:0x0b", K::errorStatus, 0, operation(O::any), DfuProtocol::errVENDOR, 0},
        {"error:errVERIFY@3+", K::errorStatus, 0, operation(O::any, 3, true), DfuProtocol::errVERIFY, 0},
        {"stuck-busy", K::stuckBusy, 0, operation(O::any), 0, 0},
        {"stuck-busy@2", K::stuckBusy, 0, operation(O::any, 2), 0, 0},
        {"stuck-busy:erase@3", K::stuckBusy, 0, operation(O::erase, 3), 0, 0},
        // Kinds without a target.
        {"dev3.plug-at:1500", K::plugAt, 3, {}, 0, 1500},
        {"unplug-at:0", K::unplugAt, 0, {}, 0, 0},
        {"dev2.absent", K::absent, 2, {}, 0, 0},
        {"start:dfuDNLOAD-IDLE", K::startState, 0, {}, DfuProtocol::dfuDNLOAD_IDLE, 0},
        {"start:appidle", K::startState, 0, {}, DfuProtocol::appIDLE, 0},
        {"start:dfuupload_idle", K::startState, 0, {}, DfuProtocol::dfuUPLOAD_IDLE, 0},
        {"start:10", K::startState, 0, {}, DfuProtocol::dfuERROR, 0},
        {"poll-timeout:16777215", K::pollTimeout, 0, {}, 0, 16777215},
        {"claim-busy", K::claimBusy, 0, {}, 0, 0},
        {"set-interface-fails", K::setInterfaceFails, 0, {}, 0, 0},
        {"open-denied", K::openDenied, 0, {}, 0, 0},
        {"dev2.unplug:open", K::unplugAtOpen, 2, {}, 0, 0},
        {"never-idle", K::neverIdle, 0, {}, 0, 0},
        {"early-status-stalls", K::earlyStatusStalls, 0, {}, 0, 0},
        {"dev2.leave-unanswered", K::leaveUnanswered, 2, {}, 0, 0},
        {"leave-stalls", K::leaveStalls, 0, {}, 0, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        std::string error;
        const auto fault = Fault::parse(c.text, error);
        // Must be an ASSERT, since the lines below dereference the optional. A text that does not
        // parse therefore ends the test, and later rows go unchecked.
        ASSERT_TRUE(fault.has_value()) << error;
        EXPECT_EQ(fault->kind, c.kind);
        EXPECT_EQ(fault->device, c.device);
        // A mismatch prints no fields, so the trace above is what tells which text failed.
        EXPECT_TRUE(aimOf(fault->target) == c.aim);
        EXPECT_EQ(fault->value, c.value);
        EXPECT_EQ(fault->milliseconds, c.milliseconds);
    }
    std::string error;
    // The table has no column for startStatus, so the form with a status behind dfuERROR is
    // checked here.
    EXPECT_EQ(Fault::parse("start:dfuERROR:errFIRMWARE", error)->startStatus, DfuProtocol::errFIRMWARE);
}

// A refusal has two parts, an empty result and a message in `error`, and every text must give
// both.
TEST(FaultText, RejectsWhatItCannotMeanAndSaysWhy)
{
    // Counts start at 1, so "@0" is refused, and so is "dev0". An origin after "-after:" must be
    // an operation with a plain count, and only a request can be counted from it, which rules out
    // "erase-after:block@2". 16777216 is one above the largest poll timeout, and 11 one above
    // dfuERROR, the state number 10. A start status goes with dfuERROR alone and may not be OK.
    // "open" is a target for unplug without a count, but not for stall.
    for (const char* text : {"",
                             "stall",
                             "stall:",
                             "stall:bogus",
                             "stall:getstatus@0",
                             "stall:getstatus@x",
                             "stall:getstatus@2@3",
                             "hang:dnload@",
                             "stall:block@0",
                             "stall:getstatus-after:",
                             "stall:getstatus-after:bogus",
                             "stall:getstatus-after:block@5+",
                             "stall:getstatus-after:getstatus",
                             "stall:erase-after:block@2",
                             "dev0.stall:any",
                             "devx.stall:any",
                             "dev2stall:any",
                             "poll-timeout:16777216",
                             "poll-timeout:-1",
                             "plug-at:5@2",
                             "start:dfuNOWHERE",
                             "start:11",
                             "start:dfuIDLE@2",
                             "start:dfuIDLE:errFIRMWARE",
                             "start:dfuERROR:OK",
                             "start:dfuERROR:errNOWHERE",
                             "short-status:block@3",
                             "short-status:dnload",
                             "short-status@0",
                             "error",
                             "error@3",
                             "error:OK",
                             "error:errWRITE:",
                             "error:errWRITE:somewhere",
                             "error:errWRITE:getstatus",
                             "stuck-busy:",
                             "stuck-busy:getstatus",
                             "claim-busy:1",
                             "open-denied@2",
                             "unplug:open@2",
                             "unplug:opens",
                             "stall:open",
                             "never-idle:dfuERROR",
                             "absent:1",
                             "explode"})
    {
        // A fresh string for each text, so a message left from the one before cannot satisfy the
        // check below.
        std::string error;
        EXPECT_FALSE(Fault::parse(text, error).has_value()) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
}

// matches() takes the number of the occurrence: "@3" holds at 3 but not at 2 or 4, while "@3+"
// still holds at 4.
TEST(FaultText, OccurrenceMatching)
{
    std::string error;
    // `auto` copies the occurrence out of the temporary parse result. A reference would dangle
    // once this statement ends.
    const auto once = Fault::parse("stall:any@3", error)->target.which;
    const auto onwards = Fault::parse("stall:any@3+", error)->target.which;
    EXPECT_FALSE(once.matches(2));
    EXPECT_TRUE(once.matches(3));
    EXPECT_FALSE(once.matches(4));
    EXPECT_FALSE(onwards.matches(2));
    EXPECT_TRUE(onwards.matches(4));
}

// The help comes from the same table as the parser; its examples are what a reader copies.
TEST(FaultText, EveryExampleOfTheHelpParses)
{
    const std::string help = Fault::grammar();
    // With an empty list the loop below would pass without checking anything.
    ASSERT_FALSE(Fault::examples().empty());
    for (const auto& example : Fault::examples())
    {
        std::string error;
        EXPECT_TRUE(Fault::parse(example, error).has_value()) << example << ": " << error;
        // The help must show each example after four spaces and with a space behind it. The
        // closing space keeps "stall:any@3" from being found inside "stall:any@3+".
        EXPECT_NE(help.find("    " + example + " "), std::string::npos) << example;
    }
    // No line of the help may exceed 100 characters. getline drops the line break, so it is not
    // counted.
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);)
        EXPECT_LE(line.size(), 100u) << line;
}
