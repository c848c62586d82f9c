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

void fakeStatus(std::uint8_t* reply, std::uint8_t status, std::uint8_t state)
{
    const std::uint8_t bytes[statusLength] = {status, 0, 0, 0, state, 0};
    std::copy(std::begin(bytes), std::end(bytes), reply);
}

// Never sends the image's last block, and answers its status requests itself: done.
class SwallowsTheLastBlock : public ModelledUpdater
{
public:
    using ModelledUpdater::ModelledUpdater;

protected:
    int controlRequest(int request, std::uint8_t* data, std::uint16_t length, std::uint16_t value) override
    {
        if (request == DfuProtocol::DNLOAD)
            swallowing = value >= 2 && data + length == image + imageSize;
        if (!swallowing)
            return ModelledUpdater::controlRequest(request, data, length, value);
        if (request != DfuProtocol::GETSTATUS)
            return length;
        fakeStatus(data, DfuProtocol::OK, DfuProtocol::dfuDNLOAD_IDLE);
        return statusLength;
    }

private:
    bool swallowing = false;
};

// Sends the image's last block one byte short.
class ShortensTheLastBlock : public ModelledUpdater
{
public:
    using ModelledUpdater::ModelledUpdater;

protected:
    int controlRequest(int request, std::uint8_t* data, std::uint16_t length, std::uint16_t value) override
    {
        const bool last = request == DfuProtocol::DNLOAD && value >= 2 && data + length == image + imageSize;
        return ModelledUpdater::controlRequest(request, data, last ? length - 1 : length, value);
    }
};

// Once the image is written, erases the page after it.
class ErasesThePageAfterTheImage : public ModelledUpdater
{
public:
    using ModelledUpdater::ModelledUpdater;

protected:
    int finish(double& progress) override
    {
        constexpr std::uint32_t pageSize = 2048;
        if (!erased)
            sendDfuSeCommand(DfuSeCommand(DfuSeCommand::erasePage,
                                          (loadAddress + imageSize + pageSize - 1) / pageSize * pageSize));
        erased = true;
        return ModelledUpdater::finish(progress);
    }

private:
    bool erased = false;
};

// Takes a download that failed for one that was sent.
class IgnoresAFailedDownload : public ModelledUpdater
{
public:
    using ModelledUpdater::ModelledUpdater;

protected:
    int controlRequest(int request, std::uint8_t* data, std::uint16_t length, std::uint16_t value) override
    {
        const int result = ModelledUpdater::controlRequest(request, data, length, value);
        return request == DfuProtocol::DNLOAD && result < 0 ? length : result;
    }
};

// Shows the success text when it fails to start.
class ClaimsSuccessOnFailure : public ModelledUpdater
{
public:
    using ModelledUpdater::ModelledUpdater;

protected:
    int initialise(double& progress) override
    {
        const int next = ModelledUpdater::initialise(progress);
        if (next == stageFailed)
            message = UserTexts::success();
        return next;
    }
};

// Waits 31 s whenever it is to wait at all.
class WaitsTooLong : public ModelledUpdater
{
public:
    using ModelledUpdater::ModelledUpdater;

protected:
    void sleepFor(int milliseconds) override { ModelledUpdater::sleepFor(milliseconds > 0 ? 31000 : 0); }
};

// Never leaves the last stage.
class NeverEnds : public ModelledUpdater
{
public:
    using ModelledUpdater::ModelledUpdater;

protected:
    int finish(double&) override { return stageTidyingUp; }
};

// Asks for the status again and again before it takes a reply.
class AsksForTheStatusWithoutEnd : public ModelledUpdater
{
public:
    using ModelledUpdater::ModelledUpdater;

protected:
    int controlRequest(int request, std::uint8_t* data, std::uint16_t length, std::uint16_t value) override
    {
        if (request == DfuProtocol::GETSTATUS)
            for (std::size_t i = 0; i < ModelledBootloader::maxRequestsPerOperation; ++i)
                ModelledUpdater::controlRequest(request, data, length, value);
        return ModelledUpdater::controlRequest(request, data, length, value);
    }
};

// Waits half of what the device asked for.
class WaitsHalfThePollTimeout : public ModelledUpdater
{
public:
    using ModelledUpdater::ModelledUpdater;

protected:
    void sleepFor(int milliseconds) override { ModelledUpdater::sleepFor(milliseconds / 2); }
};

// After each wait of 10 ms or more, also asks for the state: its requests follow the device's
// timing.
class AsksForTheStateAfterLongWaits : public ModelledUpdater
{
public:
    using ModelledUpdater::ModelledUpdater;

protected:
    void sleepFor(int milliseconds) override
    {
        ModelledUpdater::sleepFor(milliseconds);
        std::uint8_t state = 0;
        if (milliseconds >= 10)
            ModelledUpdater::controlRequest(DfuProtocol::GETSTATE, &state, 1, 0);
    }
};

// Reads the first status reply that says a command was done as a refusal.
class RefusesTheFirstDoneCommand : public ModelledUpdater
{
public:
    using ModelledUpdater::ModelledUpdater;

protected:
    int controlRequest(int request, std::uint8_t* data, std::uint16_t length, std::uint16_t value) override
    {
        const int result = ModelledUpdater::controlRequest(request, data, length, value);
        if (!refused && request == DfuProtocol::GETSTATUS && result == statusLength
            && data[4] == DfuProtocol::dfuDNLOAD_IDLE)
        {
            fakeStatus(data, DfuProtocol::errTARGET, DfuProtocol::dfuERROR);
            refused = true;
        }
        return result;
    }

private:
    bool refused = false;
};

template <class Double> ConversationRun::MakeUpdater make()
{
    return [](ModelledBootloader& device, const std::vector<std::uint8_t>& image, std::uint32_t loadAddress)
    {
        return std::make_unique<Double>(device, image, loadAddress);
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

struct Misbehaviour
{
    const char* what;
    ConversationScenario scenario;
    ConversationRun::MakeUpdater updater;
    const char* breaks; // the property's name
};
} // namespace

TEST(ConversationProperties, EachBreaksWhenTheUpdaterOffendsIt)
{
    const Misbehaviour cases[] = {
        {"swallows the last block and fakes its status", korvel(), make<SwallowsTheLastBlock>(),
         "no false success"},
        {"erases the page after the image", korvel(), make<ErasesThePageAfterTheImage>(),
         "nothing outside the image's sectors changed"},
        {"takes a stalled block download for a sent one", withDeviation(secondBlockDownload, Kind::stall),
         make<IgnoresAFailedDownload>(), "honest failure"},
        {"shows the success text when it fails", imageTooLargeForASmallF0(), make<ClaimsSuccessOnFailure>(),
         "honest failure"},
        {"waits 31 s at once", korvel(), make<WaitsTooLong>(), "termination"},
        {"never ends", korvel(), make<NeverEnds>(), "termination"},
        {"asks for the status without end", korvel(), make<AsksForTheStatusWithoutEnd>(), "termination"},
        {"polls a busy device before its poll time-out", everyReplyAsksFor100Ms(),
         make<WaitsHalfThePollTimeout>(), "legal requests"},
        {"sends the last block one byte short", korvel(), make<ShortensTheLastBlock>(), "legal requests"},
        {"asks for the state after long waits", realisticTiming(), make<AsksForTheStateAfterLongWaits>(),
         "timing independence"},
        {"takes an erase for refused", imageEndingTheAddressSpace(), make<RefusesTheFirstDoneCommand>(),
         "completes"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(ConversationProperties::checkWithReference(ConversationRun(c.scenario)),
                  std::vector<std::string>())
            << c.what << ": the real updater on the same device";

        const ConversationRun run(c.scenario, c.updater);
        const auto broken = ConversationProperties::checkWithReference(run);
        const std::string named = std::string(c.breaks) + ": ";
        EXPECT_TRUE(std::any_of(broken.begin(), broken.end(),
                                [&named](const std::string& line) { return line.rfind(named, 0) == 0; }))
            << c.what << " breaks no \"" << c.breaks << "\"\n"
            << ConversationProperties::report(run, broken, false);
    }
}
