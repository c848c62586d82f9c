#include "ConversationProperties.h"

#include "DfuProtocol.h"
#include "Updater.h"
#include "UserTexts.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>

namespace
{
using Exchange = ModelledBootloader::Exchange;
using Site = ModelledBootloader::Site;
using Kind = ConversationScenario::Deviation::Kind;

constexpr std::size_t statusLength = 6;
constexpr std::uint64_t transferSize = 2048;

const char* const noFalseSuccess = "no false success";
const char* const untouchedOutside = "nothing outside the image's sectors changed";
const char* const honestFailure = "honest failure";
const char* const termination = "termination";
const char* const legalRequests = "legal requests";
const char* const timingIndependence = "timing independence";
const char* const completes = "completes";

std::string hex(std::uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

struct StatusReply
{
    std::uint8_t status = 0;
    std::uint32_t pollTimeout = 0;
    std::uint8_t state = 0;
};

std::optional<StatusReply> wholeStatusReply(const Exchange& exchange)
{
    if (exchange.standard || exchange.request != DfuProtocol::GETSTATUS
        || exchange.result != static_cast<int>(statusLength) || exchange.received.size() != statusLength)
        return std::nullopt;
    const auto& bytes = exchange.received;
    return StatusReply{bytes[0], static_cast<std::uint32_t>(bytes[1] | bytes[2] << 8 | bytes[3] << 16),
                       bytes[4]};
}

// What a reply does to the operation it answers.
enum class Effect
{
    none,           // honest
    timing,         // later, or busy for longer: the operation must still go as it would have
    mayLeaveUndone, // something bringing the device to idle can handle, or a wait near the bound
    leavesUndone    // the operation was not done: the update must fail right there
};

Effect effectOfDeviation(const Exchange& exchange)
{
    const auto& deviation = exchange.deviation;
    switch (deviation.kind)
    {
    case Kind::honest:
        return Effect::none;
    case Kind::slow:
        return Effect::timing;
    case Kind::busy:
        return exchange.site == Site::idle ? Effect::leavesUndone : Effect::timing;
    case Kind::offPath:
    {
        // Bringing the interface to idle takes a device out of these with an abort or a
        // clear-status, and the device decides whether that works.
        const bool leavable = deviation.state == DfuProtocol::dfuDNLOAD_IDLE
                              || deviation.state == DfuProtocol::dfuUPLOAD_IDLE
                              || deviation.state == DfuProtocol::dfuERROR;
        return exchange.site == Site::idle && leavable ? Effect::mayLeaveUndone : Effect::leavesUndone;
    }
    default:
        return Effect::leavesUndone;
    }
}

// Each exchange's effect, with the waits a busy device asked for counted per operation: more
// than the bound in all leaves the operation undone; more once every status request counts as
// at least a millisecond may.
std::vector<Effect> effects(const std::vector<Exchange>& exchanges)
{
    std::vector<Effect> result;
    std::map<int, std::pair<std::uint64_t, std::uint64_t>> askedFor; // by operation: as asked, at least 1 ms
    for (const auto& exchange : exchanges)
    {
        Effect effect = effectOfDeviation(exchange);
        const auto reply = wholeStatusReply(exchange);
        if (exchange.site != Site::idle && reply && reply->state == DfuProtocol::dfuDNBUSY)
        {
            auto& [asked, atLeast] = askedFor[exchange.operation];
            asked += reply->pollTimeout;
            atLeast += std::max<std::uint32_t>(reply->pollTimeout, 1);
            if (asked > ConversationProperties::waitLimitMs)
                effect = Effect::leavesUndone;
            else if (atLeast > ConversationProperties::waitLimitMs)
                effect = std::max(effect, Effect::mayLeaveUndone);
        }
        result.push_back(effect);
    }
    return result;
}

// A data block's download and the status requests after it are one operation.
bool sameOperation(const Exchange& a, const Exchange& b)
{
    const auto group = [](Site site)
    {
        return site == Site::blockStatus ? Site::blockDownload : site;
    };
    return a.operation == b.operation && group(a.site) == group(b.site);
}

struct SiteFailure
{
    std::vector<const char*> texts;
    std::vector<const char*> lastErrors; // how the last error line of the log begins
};

const SiteFailure& failureAt(Site site)
{
    static const std::map<Site, SiteFailure> failures = {
        {Site::idle,
         {{UserTexts::statusReadFailed, UserTexts::deviceInAppMode, UserTexts::abortFailed,
           UserTexts::clearStatusFailed, UserTexts::unexpectedState},
          {"ERROR: getStatus() failed", "ERROR: USB device in APP mode", "ERROR: DFU abort failed",
           "ERROR: DFU clear status failed", "ERROR: unknown or unexpected DFU state",
           "ERROR: DFU interface still in state", "ERROR: DFU interface reports an error while idle"}}},
        {Site::layout,
         {{UserTexts::layoutUnreadable}, {"ERROR: failed to read interface string descriptor"}}},
        {Site::erase, {{UserTexts::eraseFailed}, {"ERROR: erase page cmd failed"}}},
        {Site::setAddress, {{UserTexts::setAddressFailed}, {"ERROR: set address cmd failed"}}},
        {Site::blockDownload, {{UserTexts::blockDownloadFailed}, {"ERROR: download cmd failed"}}},
        {Site::blockStatus, {{UserTexts::blockStatusFailed}, {"ERROR: get status cmd failed"}}},
        {Site::other, {{}, {}}},
    };
    return failures.at(site);
}

bool isFailureText(const std::string& message)
{
    static const std::set<std::string> texts = {
        UserTexts::multipleDevices,    UserTexts::cannotOpen,
        UserTexts::korvelDisconnected, UserTexts::testBuildRefusesRealKorvel,
        UserTexts::claimFailed,        UserTexts::setAltSettingFailed,
        UserTexts::statusReadFailed,   UserTexts::deviceInAppMode,
        UserTexts::abortFailed,        UserTexts::clearStatusFailed,
        UserTexts::unexpectedState,    UserTexts::layoutUnreadable,
        UserTexts::layoutUnparsable,   UserTexts::layoutUnusable,
        UserTexts::imageDoesNotFit,    UserTexts::flashNotWritableWhereImageRuns,
        UserTexts::initStageInvalid,   UserTexts::eraseFailed,
        UserTexts::eraseNoRegion,      UserTexts::blockStatusFailed,
        UserTexts::programNoRegion,    UserTexts::setAddressFailed,
        UserTexts::blockDownloadFailed};
    return texts.count(message) != 0;
}

bool startsWithAny(const std::string& line, const std::vector<const char*>& prefixes)
{
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&line](const char* prefix) { return line.rfind(prefix, 0) == 0; });
}

std::string withNames(std::optional<std::uint8_t> state)
{
    return state ? DfuProtocol::stateName(*state) : "an unknown state";
}

class Checker
{
public:
    Checker(const ConversationRun& run)
        : run(run), exchanges(run.device().exchanges()), flash(run.device().flash()),
          imageStart(run.loadAddress()), imageEnd(std::uint64_t{run.loadAddress()} + run.image().size())
    {
    }

    std::vector<std::string> broken;

    void checkOutcome();
    void checkFlashOutsideImage();
    void checkHonestFailure();
    void checkTermination();
    void checkRequests();
    void checkAgainst(const ConversationRun& reference);
    void checkCompletes();

private:
    void fail(const char* property, const std::string& what)
    {
        broken.push_back(std::string(property) + ": " + what);
    }
    bool sectorHoldsImage(std::uint64_t sectorStart, std::uint64_t sectorSize) const
    {
        return sectorStart < imageEnd && imageStart < sectorStart + sectorSize;
    }
    std::string illegalDownload(const Exchange& exchange);
    std::string illegalCommand(const Exchange& exchange);
    std::string illegalBlock(const Exchange& exchange);

    const ConversationRun& run;
    const std::vector<Exchange>& exchanges;
    const FlashMemory& flash; // after the update
    std::uint64_t imageStart;
    std::uint64_t imageEnd;
    // What the updater has told the device so far, for the legality of what follows.
    std::optional<std::uint32_t> addressPointer;
    std::set<std::uint32_t> erasedSectors;
    std::uint64_t nextBlock = 0; // where the image's next block begins
};

void Checker::checkOutcome()
{
    if (run.finalStage() != Updater::stageSucceeded && run.finalStage() != Updater::stageFailed)
    {
        fail(termination,
             "the update had not ended after " + std::to_string(run.stageCalls()) + " stage calls");
        return;
    }
    if (!run.succeeded())
    {
        if (!isFailureText(run.message()))
            fail(honestFailure, "the failed update's box says \"" + run.message() + "\", not a failure text");
        return;
    }
    if (run.message() != UserTexts::success().toStdString())
        fail(honestFailure, "the successful update's box says \"" + run.message() + "\"");

    const auto written = flash.contents(run.loadAddress(), static_cast<std::uint32_t>(run.image().size()));
    const auto differs = std::mismatch(written.begin(), written.end(), run.image().begin());
    if (differs.first != written.end())
    {
        const auto offset = static_cast<std::uint64_t>(differs.first - written.begin());
        fail(noFalseSuccess, "the update succeeded, but the flash at " + hex(imageStart + offset) + " holds "
                                 + hex(*differs.first) + " where the image has " + hex(*differs.second));
    }
}

void Checker::checkFlashOutsideImage()
{
    for (const auto& region : flash.regions())
    {
        for (std::uint64_t offset = 0; offset < std::uint64_t{region.sectorSize} * region.numSectors;
             offset += region.sectorSize)
        {
            const std::uint64_t sector = region.address + offset;
            if (sectorHoldsImage(sector, region.sectorSize))
                continue;
            if (flash.contents(static_cast<std::uint32_t>(sector), region.sectorSize)
                != ModelledBootloader::oldContents(region, offset, region.sectorSize))
            {
                fail(untouchedOutside, "the sector at " + hex(sector) + " changed; the image spans "
                                           + hex(imageStart) + " - " + hex(imageEnd - 1));
                return;
            }
        }
    }
}

void Checker::checkHonestFailure()
{
    if (run.device().ranAway())
        return; // reported as not terminating; what followed was forced
    const std::vector<Effect> effect = effects(exchanges);
    const auto undone = std::find(effect.begin(), effect.end(), Effect::leavesUndone);
    if (undone == effect.end())
        return;
    const Exchange& hit = exchanges[static_cast<std::size_t>(undone - effect.begin())];
    const std::string what = "#" + std::to_string(hit.index) + " (" + ModelledBootloader::siteName(hit.site)
                             + ", " + hit.deviation.describe() + ")";
    if (run.succeeded())
    {
        fail(honestFailure, "the update succeeded although " + what + " left its operation undone");
        return;
    }
    const auto wentOn = std::find_if(exchanges.begin() + (undone - effect.begin()), exchanges.end(),
                                     [&hit](const Exchange& later) { return !sameOperation(later, hit); });
    if (wentOn != exchanges.end())
        fail(honestFailure, "after " + what + " the updater went on to #" + std::to_string(wentOn->index)
                                + " (" + ModelledBootloader::siteName(wentOn->site) + ")");

    const SiteFailure& expected = failureAt(hit.site);
    if (hit.site == Site::other)
        return;
    if (std::find(expected.texts.begin(), expected.texts.end(), run.message()) == expected.texts.end())
        fail(honestFailure, "after " + what + " the box says \"" + run.message()
                                + "\", not a failure text of " + ModelledBootloader::siteName(hit.site));
    const auto& log = run.log();
    const auto lastError = std::find_if(
        log.rbegin(), log.rend(), [](const std::string& line) { return line.rfind("ERROR: ", 0) == 0; });
    if (lastError == log.rend() || !startsWithAny(*lastError, expected.lastErrors))
        fail(honestFailure, "after " + what + " the log's last error is \""
                                + (lastError == log.rend() ? std::string("none") : *lastError)
                                + "\", not one of " + ModelledBootloader::siteName(hit.site));
}

void Checker::checkTermination()
{
    std::map<int, std::uint64_t> waitedFor; // by operation; bringing to idle and the layout under -1
    for (const auto& wait : run.device().waits())
    {
        if (wait.milliseconds < 0
            || static_cast<std::uint64_t>(wait.milliseconds) > ConversationProperties::waitLimitMs)
            fail(termination, "a wait of " + std::to_string(wait.milliseconds) + " ms after #"
                                  + std::to_string(wait.afterExchange - 1));
        const Exchange* last = wait.afterExchange > 0 ? &exchanges[wait.afterExchange - 1] : nullptr;
        const int operation =
            last == nullptr || last->site == Site::idle || last->site == Site::layout ? -1 : last->operation;
        waitedFor[operation] += static_cast<std::uint64_t>(std::max(wait.milliseconds, 0));
    }
    for (const auto& [operation, total] : waitedFor)
        if (total > ConversationProperties::waitLimitMs)
            fail(termination, std::to_string(total) + " ms of waits for "
                                  + (operation < 0 ? std::string("bringing the interface to idle")
                                                   : "operation " + std::to_string(operation)));
    if (run.device().ranAway())
        fail(termination, "more than " + std::to_string(ModelledBootloader::maxRequestsPerOperation)
                              + " requests for one operation");
}

// Judged by what the updater knew: the replies it was given and the states its own requests
// lead to under DFU's rules, never the model's own state. A request is legal when it is right
// for what the device told the updater; a device that said something else than it did deviated,
// and the other properties judge what follows from that.
void Checker::checkRequests()
{
    nextBlock = imageStart;
    std::optional<std::uint8_t> told; // the state the device last reported, or followed from a request
    std::uint64_t busyUntil = 0;
    // Bringing the interface to idle succeeds only on the device's word for it: until the first
    // download, what the last status reply (with no abort or clear-status after it) showed.
    bool downloaded = false;
    std::string idleEvidence = "no status reply";
    for (const auto& exchange : exchanges)
    {
        std::string illegal;
        // A standard request (the layout string) changes no DFU state.
        if (!exchange.standard)
        {
            switch (exchange.request)
            {
            case DfuProtocol::GETSTATUS:
                if (told == DfuProtocol::dfuDNBUSY && exchange.atMs < busyUntil)
                    illegal = "a status request " + std::to_string(busyUntil - exchange.atMs)
                              + " ms before the busy device's poll time-out had passed";
                if (const auto reply = wholeStatusReply(exchange))
                {
                    told = reply->state;
                    busyUntil = exchange.atMs + reply->pollTimeout;
                    idleEvidence = reply->state == DfuProtocol::dfuIDLE && reply->status == DfuProtocol::OK
                                       ? ""
                                       : "a status reply in " + DfuProtocol::stateName(reply->state)
                                             + " with status " + DfuProtocol::statusName(reply->status);
                }
                else
                {
                    told.reset();
                    idleEvidence = "a status reply cut short or failed";
                }
                break;
            case DfuProtocol::GETSTATE:
                break;
            case DfuProtocol::DNLOAD:
                if (!downloaded && !idleEvidence.empty())
                    illegal =
                        "the first download follows " + idleEvidence + ", not one in dfuIDLE with status OK";
                else if (told != DfuProtocol::dfuIDLE && told != DfuProtocol::dfuDNLOAD_IDLE)
                    illegal = "a download to a device in " + withNames(told);
                else
                    illegal = illegalDownload(exchange);
                downloaded = true;
                told = exchange.result >= 0 ? std::optional<std::uint8_t>(DfuProtocol::dfuDNLOAD_SYNC)
                                            : std::nullopt;
                break;
            case DfuProtocol::ABORT:
                if (told != DfuProtocol::dfuIDLE && told != DfuProtocol::dfuDNLOAD_IDLE
                    && told != DfuProtocol::dfuUPLOAD_IDLE)
                    illegal = "an abort to a device in " + withNames(told);
                told =
                    exchange.result >= 0 ? std::optional<std::uint8_t>(DfuProtocol::dfuIDLE) : std::nullopt;
                idleEvidence = "an abort whose outcome no status reply showed";
                break;
            case DfuProtocol::CLRSTATUS:
                if (told != DfuProtocol::dfuERROR)
                    illegal = "a clear-status to a device in " + withNames(told);
                told =
                    exchange.result >= 0 ? std::optional<std::uint8_t>(DfuProtocol::dfuIDLE) : std::nullopt;
                idleEvidence = "a clear-status whose outcome no status reply showed";
                break;
            default:
                illegal = "an update sends no " + DfuProtocol::requestName(exchange.request);
                break;
            }
        }
        if (!illegal.empty())
        {
            fail(legalRequests, "#" + std::to_string(exchange.index) + ": " + illegal);
            return;
        }
    }
}

std::string Checker::illegalDownload(const Exchange& exchange)
{
    if (exchange.sent.empty())
        return "a download of no data: DfuSe's request to leave the boot loader";
    if (exchange.value == 0)
        return illegalCommand(exchange);
    if (exchange.value == 1)
        return "a download with block number 1, which DfuSe reserves";
    return illegalBlock(exchange);
}

std::string Checker::illegalCommand(const Exchange& exchange)
{
    const auto& bytes = exchange.sent;
    if (bytes.size() != 5 || (bytes[0] != DfuProtocol::erase && bytes[0] != DfuProtocol::setAddressPointer))
        return "a DfuSe command an update does not send (code " + hex(bytes[0]) + ", "
               + std::to_string(bytes.size()) + " bytes)";
    const std::uint32_t address = static_cast<std::uint32_t>(bytes[1] | bytes[2] << 8 | bytes[3] << 16)
                                  | static_cast<std::uint32_t>(bytes[4]) << 24;
    if (bytes[0] == DfuProtocol::setAddressPointer)
    {
        addressPointer = address;
        return address >= imageStart && address < imageEnd
                   ? ""
                   : "a set-address to " + hex(address) + ", outside the image";
    }
    const auto sector = flash.sectorAt(address);
    if (!sector || sector->address != address || !sectorHoldsImage(sector->address, sector->sectorSize))
        return "an erase at " + hex(address) + ", which is not the start of one of the image's sectors";
    erasedSectors.insert(address);
    return "";
}

std::string Checker::illegalBlock(const Exchange& exchange)
{
    if (!addressPointer)
        return "a data block before any set-address";
    const std::uint64_t address = *addressPointer + (exchange.value - 2u) * transferSize;
    const std::uint64_t length = exchange.sent.size();
    if (length > transferSize || address < imageStart || address + length > imageEnd)
        return "a block of " + std::to_string(length) + " bytes at " + hex(address) + ", outside the image";
    if (address != nextBlock)
        return "a block at " + hex(address) + " where the image's next block begins at " + hex(nextBlock);
    const auto& image = run.image();
    if (!std::equal(exchange.sent.begin(), exchange.sent.end(),
                    image.begin() + static_cast<std::ptrdiff_t>(address - imageStart)))
        return "a block at " + hex(address) + " that is not the image's bytes there";
    const auto sector = flash.sectorAt(static_cast<std::uint32_t>(address));
    if (!sector)
        return "a block at " + hex(address) + " outside the flash";
    // As much of the image as one transfer takes, within the block's sector.
    const std::uint64_t sectorEnd = std::uint64_t{sector->address} + sector->sectorSize;
    const std::uint64_t whole = std::min({transferSize, sectorEnd - address, imageEnd - address});
    if (length != whole)
        return "a block of " + std::to_string(length) + " bytes at " + hex(address)
               + " where the layout gives " + std::to_string(whole);
    if (erasedSectors.count(sector->address) == 0)
        return "a block at " + hex(address) + " over a sector not erased";
    nextBlock = address + length;
    return "";
}

// Whether the image can go where it must as the boot loader's flash itself says, not as the
// updater reads the layout: from a sector's first byte at the load address, every byte in
// flash that can be read, erased and written (type 'g'; the updater writes no other), and
// nothing past 0xFFFFFFFF.
bool imageFits(const FlashMemory& flash, std::uint64_t imageStart, std::uint64_t imageEnd)
{
    if (imageEnd > std::uint64_t{1} << 32)
        return false;
    for (std::uint64_t at = imageStart; at < imageEnd;)
    {
        const auto sector = flash.sectorAt(static_cast<std::uint32_t>(at));
        if (!sector || sector->type != 'g' || (at == imageStart && sector->address != imageStart))
            return false;
        at = std::uint64_t{sector->address} + sector->sectorSize;
    }
    return true;
}

// Whether the boot loader can be brought to dfuIDLE from the state it is found in: from the
// states an abort or a clear-status leaves, unless it ignores them.
bool leavableStart(const ConversationScenario& scenario)
{
    const std::uint8_t start = scenario.startState();
    if (start == DfuProtocol::dfuIDLE)
        return true;
    return (scenario.quirks & ConversationScenario::neverIdle) == 0
           && (start == DfuProtocol::dfuERROR || start == DfuProtocol::dfuDNLOAD_IDLE
               || start == DfuProtocol::dfuUPLOAD_IDLE);
}

// Whether nothing in the run kept an operation from being done: no deviation but legal timing.
// (A device that stalls status requests that come early, and asks for less time than it needs or
// answers busy where it is not, has no legal timing.)
bool onlyLegalTiming(const ConversationRun& run)
{
    const ConversationScenario& scenario = run.scenario();
    const auto& exchanges = run.device().exchanges();
    const bool deviated = std::any_of(exchanges.begin(), exchanges.end(),
                                      [](const Exchange& e) { return e.deviation.kind != Kind::honest; });
    if (run.device().ranAway()
        || ((scenario.quirks & ConversationScenario::earlyStatusStalls)
            && (deviated || scenario.devicePollTimeout != 0)))
        return false;
    const std::vector<Effect> effect = effects(exchanges);
    return std::all_of(effect.begin(), effect.end(),
                       [](Effect e) { return e == Effect::none || e == Effect::timing; });
}

// An honest device with legal timing, which can be brought to idle, whose layout can be read and
// whose flash holds the image where it must go: the update must succeed. Without this, an
// updater that refuses what it should do would break no property.
void Checker::checkCompletes()
{
    if (run.succeeded() || !onlyLegalTiming(run) || !leavableStart(run.scenario())
        || !run.scenario().layoutFollowsGrammar() || !imageFits(flash, imageStart, imageEnd))
        return;
    fail(completes, "the update ended in stage " + std::to_string(run.finalStage()) + " (\"" + run.message()
                        + "\") on a device that answered honestly, with legal timing, and whose flash "
                        + "holds the image from " + hex(imageStart) + " to " + hex(imageEnd - 1));
}

// What the updater asked of the device, without the status requests a device's timing adds.
std::vector<std::string> requestsBesidesStatus(const ConversationRun& run)
{
    std::vector<std::string> requests;
    for (const auto& exchange : run.device().exchanges())
    {
        if (exchange.standard || exchange.request != DfuProtocol::GETSTATUS)
        {
            std::string request = std::to_string(exchange.standard) + "/" + std::to_string(exchange.request)
                                  + "/" + std::to_string(exchange.value) + ":";
            request.append(exchange.sent.begin(), exchange.sent.end());
            requests.push_back(request);
        }
    }
    return requests;
}

void Checker::checkAgainst(const ConversationRun& reference)
{
    if (run.finalStage() != reference.finalStage() || run.message() != reference.message())
        fail(timingIndependence, "the update ended in stage " + std::to_string(run.finalStage()) + " (\""
                                     + run.message() + "\"), with the honest, fast device in stage "
                                     + std::to_string(reference.finalStage()) + " (\"" + reference.message()
                                     + "\")");
    if (flash.contents() != reference.device().flash().contents())
        fail(timingIndependence, "the flash differs from the one the honest, fast device ends with");
    if (requestsBesidesStatus(run) != requestsBesidesStatus(reference))
        fail(timingIndependence,
             "the requests (status requests aside) differ from those to the honest, fast device");
}
} // namespace

std::vector<std::string> ConversationProperties::check(const ConversationRun& run,
                                                       const ConversationRun* honestReference)
{
    Checker checker(run);
    checker.checkOutcome();
    checker.checkFlashOutsideImage();
    checker.checkHonestFailure();
    checker.checkTermination();
    checker.checkRequests();
    checker.checkCompletes();
    if (honestReference != nullptr)
        checker.checkAgainst(*honestReference);
    return checker.broken;
}

std::vector<std::string> ConversationProperties::checkWithReference(const ConversationRun& run)
{
    std::optional<ConversationRun> reference;
    if (onlyTimingDiffered(run))
        reference.emplace(run.scenario().honestAndFast(), run.updaterMaker());
    return check(run, reference ? &*reference : nullptr);
}

std::string ConversationProperties::verify(const ConversationScenario& scenario)
{
    const ConversationRun run(scenario);
    const auto broken = checkWithReference(run);
    return broken.empty() ? std::string() : report(run, broken, true);
}

std::string ConversationProperties::report(const ConversationRun& run, const std::vector<std::string>& broken,
                                           bool withTranscript)
{
    std::string text;
    for (const auto& property : broken)
        text += "broken: " + property + "\n";
    // The bytes as octal escapes, which the printf of any POSIX shell takes.
    text += "scenario: " + run.scenario().describe() + "\nreplay: printf '";
    char byte[8];
    for (const std::uint8_t value : run.scenario().encode())
    {
        std::snprintf(byte, sizeof byte, "\\%03o", value);
        text += byte;
    }
    text += "' >input && build/fuzz/conversation_fuzzer input\n";
    if (withTranscript)
        text += run.transcript();
    return text;
}

bool ConversationProperties::onlyTimingDiffered(const ConversationRun& run)
{
    const ConversationScenario& scenario = run.scenario();
    const auto& exchanges = run.device().exchanges();
    const bool deviated = std::any_of(exchanges.begin(), exchanges.end(),
                                      [](const Exchange& e) { return e.deviation.kind != Kind::honest; });
    const bool timingQuirks =
        (scenario.quirks & ~ConversationScenario::neverIdle) != 0 || scenario.devicePollTimeout != 0;
    return (deviated || timingQuirks) && onlyLegalTiming(run);
}
