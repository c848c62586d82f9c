// Every single deviation at every request of an honest update: for each request that an update
// of an emulated boot loader sends, and each kind of deviation its reply can have, one run of
// the real updater in process, with every property of a correct update checked afterwards
// (ConversationProperties). Deterministic: the updater's waits, and the time it bounds them by,
// are on the model's virtual clock, so a run goes the same way on a fast or a loaded machine.
#include "ConversationProperties.h"
#include "ConversationRun.h"
#include "DfuProtocol.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace
{
using Deviation = ConversationScenario::Deviation;
using Kind = Deviation::Kind;
using Exchange = ModelledBootloader::Exchange;

// Whether a sweep also has a device stay busy for good without asking for any wait: the updater
// then sends about 30,000 status requests (its bound holds by their count, a millisecond
// apiece, with no time asked for), which costs about a tenth of a second a run in a Debug build,
// so only one sweep has it.
enum class EndlessBusyWithoutWaits
{
    left,
    swept
};

// The kinds a reply to this request can have: any transfer can fail; an IN transfer can come back
// short (of nothing, of a few bytes, of all but one of a status reply); a status reply can say
// anything, or ask for more time, up to the most its 24 bits can ask for, or for none while busy.
std::vector<Deviation> deviationsFor(const Exchange& exchange, EndlessBusyWithoutWaits endlessBusy)
{
    std::vector<Deviation> kinds = {Deviation::failing(Kind::stall), Deviation::failing(Kind::timeOut),
                                    Deviation::failing(Kind::gone), Deviation::failing(Kind::ioError)};
    const bool in = exchange.standard || exchange.request == DfuProtocol::GETSTATUS;
    if (in)
        kinds.insert(kinds.end(), {Deviation::cutTo(0), Deviation::cutTo(3), Deviation::cutTo(5)});
    if (exchange.standard || exchange.request != DfuProtocol::GETSTATUS)
        return kinds;
    using namespace DfuProtocol;
    constexpr std::uint32_t longest = ConversationScenario::longestPollTimeout;
    kinds.insert(kinds.end(),
                 {Deviation::reply(dfuIDLE, OK), Deviation::reply(dfuIDLE, errFILE),
                  Deviation::reply(dfuDNLOAD_SYNC, OK), Deviation::reply(dfuMANIFEST, OK),
                  Deviation::reply(appIDLE, OK), Deviation::reply(11, OK), Deviation::reply(255, OK),
                  Deviation::reply(dfuDNLOAD_IDLE, errWRITE), Deviation::reply(dfuDNBUSY, errPROG),
                  Deviation::reply(dfuERROR, errTARGET), Deviation::reply(dfuERROR, errVENDOR, longest, 4),
                  Deviation::reply(dfuUPLOAD_IDLE, OK), Deviation::timing(Kind::busy, 100),
                  Deviation::timing(Kind::busy, longest, 7), Deviation::timing(Kind::slow, 20000),
                  Deviation::timing(Kind::slow, ConversationProperties::waitLimitMs),
                  Deviation::timing(Kind::staysBusy, 250), Deviation::timing(Kind::busy, 0)});
    if (endlessBusy == EndlessBusyWithoutWaits::swept)
        kinds.push_back(Deviation::timing(Kind::staysBusy, 0));
    return kinds;
}

struct Sweep
{
    int runs = 0;
    std::vector<std::string> failures;
    // How often each property broke, by the kind and site of the deviation planted.
    std::map<std::string, int> brokenByKind;
};

std::string kindAndSite(const ConversationRun& run, std::size_t index)
{
    const auto& exchanges = run.device().exchanges();
    if (index >= exchanges.size())
        return "?";
    const Exchange& hit = exchanges[index];
    std::string kind = hit.deviation.describe();
    kind = kind.substr(0, kind.find_first_of("0123456789"));
    return kind + " at " + ModelledBootloader::siteName(hit.site);
}

// One run per request of the honest update and deviation kind. The honest, fast update is the
// reference of every run whose deviation was only timing.
Sweep sweep(const ConversationScenario& honestScenario, EndlessBusyWithoutWaits endlessBusy)
{
    Sweep result;
    const ConversationRun honest(honestScenario);
    if (const auto broken = ConversationProperties::check(honest); !honest.succeeded() || !broken.empty())
    {
        result.failures.push_back("the honest update failed or broke a property:\n"
                                  + ConversationProperties::report(honest, broken, true));
        return result;
    }
    for (const auto& exchange : honest.device().exchanges())
    {
        for (const auto& planted : deviationsFor(exchange, endlessBusy))
        {
            ConversationScenario scenario = honestScenario;
            scenario.deviations[exchange.index] = planted;
            // A report's replay line must give this very run.
            const auto bytes = scenario.encode();
            if (ConversationScenario::decode(bytes.data(), bytes.size()).deviations != scenario.deviations)
                result.failures.push_back("the bytes of " + scenario.describe() + " do not replay it");
            const ConversationRun run(scenario);
            const bool timingOnly = ConversationProperties::onlyTimingDiffered(run);
            const auto broken = ConversationProperties::check(run, timingOnly ? &honest : nullptr);
            ++result.runs;
            if (broken.empty())
                continue;
            result.failures.push_back(
                ConversationProperties::report(run, broken, result.failures.size() < 3));
            for (const auto& property : broken)
                ++result.brokenByKind[property.substr(0, property.find(':')) + " <- "
                                      + kindAndSite(run, exchange.index)];
        }
    }
    return result;
}

void expectEveryRunHolds(const ConversationScenario& scenario,
                         EndlessBusyWithoutWaits endlessBusy = EndlessBusyWithoutWaits::left)
{
    const auto started = std::chrono::steady_clock::now();
    const Sweep result = sweep(scenario, endlessBusy);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    std::printf("%d runs in %.1f s\n", result.runs, took.count());
    for (const auto& [what, count] : result.brokenByKind)
        std::printf("%5d broken: %s\n", count, what.c_str());

    EXPECT_TRUE(result.failures.empty())
        << result.failures.size() << " of " << result.runs << " runs broke a property; the first:\n"
        << result.failures.front();
    for (std::size_t i = 1; i < std::min<std::size_t>(result.failures.size(), 20); ++i)
        ADD_FAILURE() << result.failures[i];
}
} // namespace

// The Korvel as its owner finds it: an F072 in dfuERROR (errFIRMWARE) at the first status
// request, 2 KB pages, an image of two whole blocks and a short one. Here alone a device also
// stays busy for good without asking for a wait, at each status request.
TEST(ConversationSweep, KorvelFoundInError)
{
    ConversationScenario scenario;
    scenario.startChoice = 1;
    expectEveryRunHolds(scenario, EndlessBusyWithoutWaits::swept);
}

// An image of odd length, so that its last block is odd-sized and ends in the middle of a flash
// word (the other swept images are all whole words); found in dfuUPLOAD-IDLE.
TEST(ConversationSweep, OddLengthImage)
{
    ConversationScenario scenario;
    scenario.imageSizeChoice = 3001; // a block of 2048 bytes, then one of 953
    scenario.startChoice = 3;
    ASSERT_EQ(scenario.image().size() % 4, 1u);
    expectEveryRunHolds(scenario);
}

// Sectors of 16 KB, as an F4's first four: one erase covers eight blocks. (Only these four: a
// whole F4's megabyte of flash at each of a thousand runs would take most of the sweep's time.)
TEST(ConversationSweep, LargeSectors)
{
    ConversationScenario scenario;
    scenario.layoutChoice = static_cast<std::uint8_t>(ConversationScenario::tableLayouts().size());
    scenario.layoutShape = {0, 3, 7}; // at 0x08000000, one run: 4 sectors of 16 KB, writable
    ASSERT_EQ(scenario.layout(), "@Internal Flash  /0x08000000/004*0016Kg");
    scenario.imageSizeChoice = 20000;
    expectEveryRunHolds(scenario);
}

// Pages of 1 KB, so blocks of 1 KB; found in dfuDNLOAD-IDLE, from a transfer cut short.
TEST(ConversationSweep, SmallPagesAfterAnInterruptedTransfer)
{
    ConversationScenario scenario;
    scenario.layoutChoice = 1;
    scenario.imageSizeChoice = 2500;
    scenario.startChoice = 2;
    expectEveryRunHolds(scenario);
}

// An image that ends the address space: the flash's last byte is 0xFFFFFFFF, and so is the
// image's. No address past the image exists, and none may be computed by wrapping round.
TEST(ConversationSweep, ImageEndingTheAddressSpace)
{
    ConversationScenario scenario;
    scenario.layoutChoice = static_cast<std::uint8_t>(ConversationScenario::tableLayouts().size());
    scenario.layoutShape = {3, 3, 4}; // one run where the runs end the address space: 4 pages of 2 KB
    ASSERT_EQ(scenario.layout(), "@Internal Flash  /0xFFFFE000/004*0002Kg");
    scenario.imageSizeChoice = 8192;
    expectEveryRunHolds(scenario);
}
