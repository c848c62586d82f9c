// The properties of a correct update fire: updaters that misbehave on purpose, each at the level
// of the transfers or of what the updater shows, run against an honest boot loader model, and
// each must break the property it offends. The same scenario with the real updater breaks none,
// so that what breaks comes from the misbehaviour alone.
#include "ConversationProperties.h"
#include "ConversationRun.h"
#include "DfuProtocol.h"
#include "ModelledUpdater.h"
#include "UserTexts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace
{
using Deviation = ConversationScenario::Deviation;
using Kind = Deviation::Kind;

constexpr int statusLength = 6;

// The real updater, misbehaving in one way on purpose: in what it sends or takes from a
// transfer, in how long it waits, or in what it shows.
class MisbehavingUpdater : public ModelledUpdater
{
public:
    enum class Misbehaviour
    {
        swallowsTheLastBlock,          // never sends it, and answers its status requests itself: done
        shortensTheLastBlock,          // sends it one byte short
        erasesThePageAfterTheImage,    // once the image is written
        ignoresAFailedDownload,        // takes it for one that was sent
        asksForTheStatusWithoutEnd,    // again and again before it takes a reply
        refusesTheFirstDoneCommand,    // reads the first status reply that says done as a refusal
        waitsTooLong,                  // 31 s whenever it is to wait at all
        waitsHalfThePollTimeout,       // of what the device asked for
        asksForTheStateAfterLongWaits, // of 10 ms or more: its requests follow the device's timing
        claimsSuccessOnFailure,        // shows the success text when it fails to start
        takesAnAcceptedRequestForIdle, // an accepted abort or clear-status, without a status reply
        ignoresTheStatusWhenIdle,      // reads dfuIDLE with an error status as dfuIDLE with OK
        neverEnds                      // never leaves the last stage
    };

    MisbehavingUpdater(Misbehaviour how, ModelledBootloader& device, const std::vector<std::uint8_t>& image,
                       std::uint32_t loadAddress)
        : ModelledUpdater(device, image, loadAddress), how(how)
    {
    }

protected:
    int controlRequest(int request, std::uint8_t* data, std::uint16_t length, std::uint16_t value) override
    {
        const bool lastBlock =
            request == DfuProtocol::DNLOAD && value >= 2 && data + length == image + imageSize;
        switch (how)
        {
        case Misbehaviour::swallowsTheLastBlock:
            if (request == DfuProtocol::DNLOAD)
                swallowing = lastBlock;
            if (swallowing && request == DfuProtocol::GETSTATUS)
                return fakeStatus(data, DfuProtocol::OK, DfuProtocol::dfuDNLOAD_IDLE);
            if (swallowing)
                return length;
            break;
        case Misbehaviour::shortensTheLastBlock:
            if (lastBlock)
                --length;
            break;
        case Misbehaviour::ignoresAFailedDownload:
            if (const int result = ModelledUpdater::controlRequest(request, data, length, value);
                request != DfuProtocol::DNLOAD || result >= 0)
                return result;
            return length;
        case Misbehaviour::asksForTheStatusWithoutEnd:
            for (std::size_t i = 0;
                 request == DfuProtocol::GETSTATUS && i < ModelledBootloader::maxRequestsPerOperation; ++i)
                ModelledUpdater::controlRequest(request, data, length, value);
            break;
        case Misbehaviour::ignoresTheStatusWhenIdle:
            if (const int result = ModelledUpdater::controlRequest(request, data, length, value);
                initStage != 1 || request != DfuProtocol::GETSTATUS || result != statusLength
                || data[4] != DfuProtocol::dfuIDLE)
                return result;
            return fakeStatus(data, DfuProtocol::OK, DfuProtocol::dfuIDLE);
        case Misbehaviour::refusesTheFirstDoneCommand:
            if (const int result = ModelledUpdater::controlRequest(request, data, length, value);
                refused || request != DfuProtocol::GETSTATUS || result != statusLength
                || data[4] != DfuProtocol::dfuDNLOAD_IDLE)
                return result;
            refused = true;
            return fakeStatus(data, DfuProtocol::errTARGET, DfuProtocol::dfuERROR);
        default:
            break;
        }
        return ModelledUpdater::controlRequest(request, data, length, value);
    }

    void sleepFor(int milliseconds) override
    {
        switch (how)
        {
        case Misbehaviour::waitsTooLong:
            ModelledUpdater::sleepFor(milliseconds > 0 ? 31000 : 0);
            break;
        case Misbehaviour::waitsHalfThePollTimeout:
            ModelledUpdater::sleepFor(milliseconds / 2);
            break;
        case Misbehaviour::asksForTheStateAfterLongWaits:
        {
            ModelledUpdater::sleepFor(milliseconds);
            std::uint8_t state = 0;
            if (milliseconds >= 10)
                ModelledUpdater::controlRequest(DfuProtocol::GETSTATE, &state, 1, 0);
            break;
        }
        default:
            ModelledUpdater::sleepFor(milliseconds);
            break;
        }
    }

    int initialise(double& progress) override
    {
        const bool bringingToIdle = initStage == 1;
        const int next = ModelledUpdater::initialise(progress);
        if (how == Misbehaviour::claimsSuccessOnFailure && next == stageFailed)
            message = UserTexts::success();
        if (how == Misbehaviour::takesAnAcceptedRequestForIdle && bringingToIdle && next == stageInitialising)
            initStage = 2;
        return next;
    }

    int finish(double& progress) override
    {
        constexpr std::uint32_t pageSize = 2048;
        if (how == Misbehaviour::neverEnds)
            return stageTidyingUp;
        if (how == Misbehaviour::erasesThePageAfterTheImage && !erased)
            sendDfuSeCommand(DfuSeCommand(DfuSeCommand::erasePage,
                                          (loadAddress + imageSize + pageSize - 1) / pageSize * pageSize));
        erased = true;
        return ModelledUpdater::finish(progress);
    }

private:
    static int fakeStatus(std::uint8_t* reply, std::uint8_t status, std::uint8_t state)
    {
        const std::uint8_t bytes[statusLength] = {status, 0, 0, 0, state, 0};
        std::copy(std::begin(bytes), std::end(bytes), reply);
        return statusLength;
    }

    Misbehaviour how;
    bool swallowing = false;
    bool refused = false;
    bool erased = false;
};

using Misbehaviour = MisbehavingUpdater::Misbehaviour;

ConversationRun::MakeUpdater misbehaving(Misbehaviour how)
{
    return
        [how](ModelledBootloader& device, const std::vector<std::uint8_t>& image, std::uint32_t loadAddress)
    {
        return std::make_unique<MisbehavingUpdater>(how, device, image, loadAddress);
    };
}

ConversationScenario korvel()
{
    return {};
}

ConversationScenario withDeviation(std::size_t index, Kind kind)
{
    ConversationScenario scenario;
    scenario.deviations[index].kind = kind;
    return scenario;
}

// Found in dfuERROR with errFIRMWARE, as the Korvel often is: a clear-status brings it to idle.
ConversationScenario korvelFoundInError()
{
    ConversationScenario scenario;
    scenario.startChoice = 1;
    return scenario;
}

// Its first status reply says dfuIDLE, but with an error status.
ConversationScenario idleWithAnErrorStatus()
{
    ConversationScenario scenario;
    scenario.deviations[0] = Deviation::reply(DfuProtocol::dfuIDLE, DfuProtocol::errFILE);
    return scenario;
}

ConversationScenario realisticTiming()
{
    ConversationScenario scenario;
    scenario.quirks = ConversationScenario::realisticTiming;
    return scenario;
}

ConversationScenario everyReplyAsksFor100Ms()
{
    ConversationScenario scenario;
    scenario.devicePollTimeout = 100;
    return scenario;
}

ConversationScenario imageTooLargeForASmallF0()
{
    ConversationScenario scenario;
    scenario.layoutChoice = 1;
    scenario.imageSizeChoice = 40000;
    return scenario;
}

// Four pages of 2 KB that end the address space, and an image that fills them.
ConversationScenario imageEndingTheAddressSpace()
{
    ConversationScenario scenario;
    scenario.layoutChoice = static_cast<std::uint8_t>(ConversationScenario::tableLayouts().size());
    scenario.layoutShape = {3, 3, 4};
    scenario.imageSizeChoice = 8192;
    return scenario;
}

// The request an honest Korvel's update (an image of two whole blocks and a short one) sends as
// the download of its second block.
constexpr std::size_t secondBlockDownload = 15;

struct Offence
{
    const char* what;
    ConversationScenario scenario;
    Misbehaviour how;
    const char* breaks; // the property's name
};
} // namespace

TEST(ConversationProperties, EachBreaksWhenTheUpdaterOffendsIt)
{
    const Offence cases[] = {
        {"swallows the last block and fakes its status", korvel(), Misbehaviour::swallowsTheLastBlock,
         "no false success"},
        {"erases the page after the image", korvel(), Misbehaviour::erasesThePageAfterTheImage,
         "nothing outside the image's sectors changed"},
        {"takes a stalled block download for a sent one", withDeviation(secondBlockDownload, Kind::stall),
         Misbehaviour::ignoresAFailedDownload, "honest failure"},
        {"shows the success text when it fails", imageTooLargeForASmallF0(),
         Misbehaviour::claimsSuccessOnFailure, "honest failure"},
        {"waits 31 s at once", korvel(), Misbehaviour::waitsTooLong, "termination"},
        {"never ends", korvel(), Misbehaviour::neverEnds, "termination"},
        {"asks for the status without end", korvel(), Misbehaviour::asksForTheStatusWithoutEnd,
         "termination"},
        {"polls a busy device before its poll time-out", everyReplyAsksFor100Ms(),
         Misbehaviour::waitsHalfThePollTimeout, "legal requests"},
        {"sends the last block one byte short", korvel(), Misbehaviour::shortensTheLastBlock,
         "legal requests"},
        {"asks for the state after long waits", realisticTiming(),
         Misbehaviour::asksForTheStateAfterLongWaits, "timing independence"},
        {"erases after an accepted clear-status, without a status reply", korvelFoundInError(),
         Misbehaviour::takesAnAcceptedRequestForIdle, "legal requests"},
        {"erases on dfuIDLE with an error status", idleWithAnErrorStatus(),
         Misbehaviour::ignoresTheStatusWhenIdle, "legal requests"},
        {"takes an erase for refused", imageEndingTheAddressSpace(), Misbehaviour::refusesTheFirstDoneCommand,
         "completes"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(ConversationProperties::checkWithReference(ConversationRun(c.scenario)),
                  std::vector<std::string>())
            << c.what << ": the real updater on the same device";

        const ConversationRun run(c.scenario, misbehaving(c.how));
        const auto broken = ConversationProperties::checkWithReference(run);
        const std::string named = std::string(c.breaks) + ": ";
        EXPECT_TRUE(std::any_of(broken.begin(), broken.end(),
                                [&named](const std::string& line) { return line.rfind(named, 0) == 0; }))
            << c.what << " breaks no \"" << c.breaks << "\"\n"
            << ConversationProperties::report(run, broken, false);
    }
}
