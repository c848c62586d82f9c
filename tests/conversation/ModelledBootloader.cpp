/*
 * Plays the USB device that the updater talks to, on a virtual clock, and records each request
 * with its answer. dfuRequest and readString build a transfer, and transfer takes it along one
 * path: tag names the step of the update, applicable decides whether the planned deviation can
 * happen there, answer fabricates a reply or asks the emulated device, and deliver turns the reply
 * into a libusb result, changed where the deviation says so. A request's index is the size of the
 * log when it starts, so each transfer must add exactly one entry, failed ones included.
 */
#include "ModelledBootloader.h"

#include "DfuProtocol.h"

#include <libusb.h>

#include <algorithm>
#include <cstdio>

using Kind = ConversationScenario::Deviation::Kind;

namespace
{
constexpr std::uint8_t getDescriptor = 6;
constexpr std::uint16_t stringDescriptors = 0x0300;
constexpr std::uint8_t typeString = 3;
constexpr std::uint8_t dfuInterface = 0;
constexpr std::size_t statusLength = 6;
// What libusb_get_string_descriptor gives each of its transfers.
constexpr unsigned int descriptorTimeoutMs = 1000;

KorvelOptions optionsFor(const ConversationScenario& scenario)
{
    KorvelOptions options;
    options.layout = scenario.layout();
    options.timing =
        (scenario.quirks & ConversationScenario::realisticTiming) ? Timing::realistic : Timing::fast;
    // The returned reference points into options.faults and may dangle once the next add grows the
    // vector, so each fault is filled in before another is added.
    const auto add = [&options](Fault::Kind kind) -> Fault&
    {
        options.faults.emplace_back();
        options.faults.back().kind = kind;
        return options.faults.back();
    };
    if (scenario.startState() != DfuProtocol::dfuIDLE)
    {
        Fault& start = add(Fault::Kind::startState);
        start.value = scenario.startState();
        start.startStatus = scenario.startStatus();
    }
    if (scenario.quirks & ConversationScenario::neverIdle)
        add(Fault::Kind::neverIdle);
    if (scenario.quirks & ConversationScenario::earlyStatusStalls)
        add(Fault::Kind::earlyStatusStalls);
    if (scenario.devicePollTimeout != 0)
        add(Fault::Kind::pollTimeout).milliseconds = scenario.devicePollTimeout;
    return options;
}

// The order is that of a DFU status reply: status, poll time-out in three bytes with the lowest
// first, state, iString. 500 ms, 0x0001F4, is sent as F4 01 00. State and status are passed
// separately because a timing deviation leaves those fields at 0.
ControlReply statusReply(std::uint8_t state, std::uint8_t status, const ConversationScenario::Deviation& made)
{
    return ControlReply::answer({status, static_cast<std::uint8_t>(made.pollTimeout & 0xFF),
                                 static_cast<std::uint8_t>(made.pollTimeout >> 8 & 0xFF),
                                 static_cast<std::uint8_t>(made.pollTimeout >> 16 & 0xFF), state,
                                 made.iString});
}

// In DfuSe block 0 carries commands and data blocks count from 2, so the number and the first byte
// tell the steps apart. A command with an address has five bytes, its code and four of address. An
// empty download, or one of block 1, falls to other.
ModelledBootloader::Site downloadSite(std::uint16_t blockNumber, const std::vector<std::uint8_t>& data)
{
    using Site = ModelledBootloader::Site;
    if (blockNumber >= 2 && !data.empty())
        return Site::blockDownload;
    if (blockNumber == 0 && data.size() == 5 && data[0] == DfuProtocol::erase)
        return Site::erase;
    if (blockNumber == 0 && data.size() == 5 && data[0] == DfuProtocol::setAddressPointer)
        return Site::setAddress;
    return Site::other;
}

std::string bytesText(const std::vector<std::uint8_t>& bytes, std::size_t shown)
{
    std::string text;
    char hex[4];
    for (std::size_t i = 0; i < std::min(bytes.size(), shown); ++i)
    {
        std::snprintf(hex, sizeof hex, " %02x", bytes[i]);
        text += hex;
    }
    if (bytes.size() > shown)
        text += " ... (" + std::to_string(bytes.size()) + " bytes)";
    return text;
}
} // namespace

const char* ModelledBootloader::siteName(Site site)
{
    switch (site)
    {
    case Site::idle:
        return "idle";
    case Site::layout:
        return "layout";
    case Site::erase:
        return "erase";
    case Site::setAddress:
        return "set-address";
    case Site::blockDownload:
        return "block download";
    case Site::blockStatus:
        return "block status";
    case Site::other:
        break;
    }
    return "other";
}

std::string ModelledBootloader::Exchange::describe() const
{
    std::string text = "#" + std::to_string(index) + " @" + std::to_string(atMs) + "ms "
                       + (standard ? "GET_DESCRIPTOR" : DfuProtocol::requestName(request))
                       + " value=" + std::to_string(value) + " length=" + std::to_string(length) + " ["
                       + siteName(site) + " " + std::to_string(operation) + "]";
    if (!sent.empty())
        text += " sent" + bytesText(sent, 8);
    text += " -> " + std::to_string(result);
    if (!received.empty())
        text += ":" + bytesText(received, 8);
    if (deviation.kind != Kind::honest)
        text += "   <- " + deviation.describe();
    return text;
}

ModelledBootloader::ModelledBootloader(const ConversationScenario& scenario)
    : scenario(scenario), model(optionsFor(scenario), 1, [this] { return virtualNow; })
{
    // Each sector gets old data before the update begins, so that in a check of the flash a sector
    // left alone, one erased and one written do not look the same.
    for (const auto& run : model.flash().regions())
        for (std::uint64_t sector = 0; sector < run.numSectors; ++sector)
            model.flash().load(static_cast<std::uint32_t>(run.address + sector * run.sectorSize),
                               oldContents(run, sector * run.sectorSize, run.sectorSize));
}

// The contents follow from the run's address and the offset within it alone, so any stretch can be
// worked out again later. Values lie from 64 to 212, which leaves out 0xFF, the value of erased
// flash. A run at 0x08000000 begins with 0x52, 0x5F.
std::vector<std::uint8_t> ModelledBootloader::oldContents(const FlashMemory::Region& run,
                                                          std::uint64_t offset, std::uint32_t length)
{
    constexpr std::uint64_t period = 149;
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < std::min<std::size_t>(period, length); ++i)
        bytes[i] = static_cast<std::uint8_t>(0x40 + ((offset + i) * 13 + run.address) % period);
    // The pattern repeats: the rest is copied.
    for (std::size_t filled = period; filled < length; filled *= 2)
        std::copy_n(bytes.begin(), std::min<std::size_t>(filled, length - filled),
                    bytes.begin() + static_cast<std::ptrdiff_t>(filled));
    return bytes;
}

int ModelledBootloader::dfuRequest(int request, std::uint8_t* data, std::uint16_t length, std::uint16_t value,
                                   unsigned int timeoutMs)
{
    const bool in = request == DfuProtocol::UPLOAD || request == DfuProtocol::GETSTATUS
                    || request == DfuProtocol::GETSTATE;
    Transfer dfu;
    dfu.setup.bmRequestType = in ? DfuProtocol::requestTypeIn : DfuProtocol::requestTypeOut;
    dfu.setup.bRequest = static_cast<std::uint8_t>(request);
    dfu.setup.wValue = value;
    dfu.setup.wIndex = dfuInterface;
    dfu.setup.wLength = length;
    dfu.data = data;
    dfu.timeoutMs = timeoutMs;
    return transfer(dfu);
}

// Follows libusb's ASCII string read: one transfer for the language list, then one for the string
// in the first language. Both count as requests, so a deviation can hit either. capacity must be
// at least 1, as the terminating 0 is written even when no character fits.
int ModelledBootloader::readString(std::uint8_t index, unsigned char* text, int capacity)
{
    if (index == 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    std::uint8_t buffer[255] = {};
    Transfer read;
    read.standard = true;
    read.setup.bmRequestType = 0x80;
    read.setup.bRequest = getDescriptor;
    read.setup.wValue = stringDescriptors;
    read.setup.wLength = 4;
    read.data = buffer;
    read.timeoutMs = descriptorTimeoutMs;
    int result = transfer(read);
    if (result < 0)
        return result;
    if (result != 4 || buffer[0] < 4 || buffer[1] != typeString)
        return LIBUSB_ERROR_IO;

    read.setup.wValue = static_cast<std::uint16_t>(stringDescriptors | index);
    read.setup.wIndex = static_cast<std::uint16_t>(buffer[2] | buffer[3] << 8);
    read.setup.wLength = sizeof buffer;
    result = transfer(read);
    if (result < 0)
        return result;
    // buffer[0] is the length the descriptor claims; if it exceeds what arrived, the reply was
    // cut. The buffer still holds the first reply, so with fewer than two bytes received its old
    // header would be taken for the new one.
    if (result < 2 || buffer[0] > result || buffer[1] != typeString)
        return LIBUSB_ERROR_IO;
    int characters = 0;
    for (int at = 2; at < buffer[0] && characters < capacity - 1; at += 2)
    {
        const unsigned unit = buffer[at] | (at + 1 < result ? buffer[at + 1] << 8 : 0);
        text[characters++] = static_cast<unsigned char>(unit < 0x80 ? unit : '?');
    }
    text[characters] = 0;
    return characters;
}

void ModelledBootloader::updaterWaits(int milliseconds)
{
    // Recorded before the clock moves, with the index of the request that comes next, so that a
    // check can set the wait against the poll time-out asked for just before it.
    updaterWaitLog.push_back({elapsedMs, milliseconds, log.size()});
    advance(milliseconds);
}

void ModelledBootloader::workerWaits(int milliseconds)
{
    advance(milliseconds);
}

void ModelledBootloader::advance(int milliseconds)
{
    if (milliseconds <= 0)
        return;
    // Both clocks must move together: elapsedMs stamps the log, and virtualNow is the time the
    // model is given.
    elapsedMs += static_cast<std::uint64_t>(milliseconds);
    virtualNow += std::chrono::milliseconds(milliseconds);
}

int ModelledBootloader::transfer(const Transfer& transfer)
{
    Exchange exchange;
    exchange.index = log.size();
    exchange.standard = transfer.standard;
    exchange.request = transfer.setup.bRequest;
    exchange.value = transfer.setup.wValue;
    exchange.length = transfer.setup.wLength;
    exchange.atMs = elapsedMs;
    if (!transfer.setup.isIn() && transfer.data != nullptr)
        exchange.sent.assign(transfer.data, transfer.data + transfer.setup.wLength);
    // Must come before the count below: on a download tag sets that count back to 0, so the
    // download is counted as the first request of its own operation.
    tag(exchange, exchange.sent);

    // On a virtual clock an updater that polls without end would not be stopped by time. Past the
    // limit its requests fail as if the device had left, and a new download does not lift that.
    if (++requestsInOperation > maxRequestsPerOperation)
        runaway = true;
    if (gone || runaway)
    {
        exchange.result = LIBUSB_ERROR_NO_DEVICE;
    }
    else
    {
        exchange.deviation = applicable(exchange, transfer.setup);
        // Kept for later requests: applicable then prefers it, for status requests, to whatever is
        // planted at their own index.
        if (exchange.deviation.kind == Kind::staysBusy)
            busyFromHere = exchange.deviation;
        exchange.result =
            deliver(answer(exchange.deviation, transfer.setup, exchange.sent), transfer, exchange);
    }
    if (exchange.result == LIBUSB_ERROR_TIMEOUT)
        advance(static_cast<int>(transfer.timeoutMs));
    log.push_back(exchange);
    return exchange.result;
}

void ModelledBootloader::tag(Exchange& exchange, const std::vector<std::uint8_t>& sent)
{
    if (exchange.standard)
    {
        exchange.site = Site::layout;
    }
    else
    {
        switch (exchange.request)
        {
        case DfuProtocol::DNLOAD:
            ++operations;
            requestsInOperation = 0;
            openDownload = downloadSite(exchange.value, sent);
            exchange.site = openDownload;
            break;
        case DfuProtocol::GETSTATUS:
        case DfuProtocol::GETSTATE:
            // A status request belongs to the last download sent. For a data block it gets a site
            // of its own, so that a check can tell the block's transfer from the polling after it.
            exchange.site = openDownload == Site::blockDownload ? Site::blockStatus : openDownload;
            break;
        case DfuProtocol::ABORT:
        case DfuProtocol::CLRSTATUS:
            exchange.site = Site::idle;
            break;
        default:
            exchange.site = Site::other;
            break;
        }
    }
    exchange.operation = operations;
}

// The scenario's deviation for this request, where it can happen at all; a reply that would be
// exactly the one that says the request succeeded is no deviation (nothing could tell it from
// the truth) beyond the time it asks for, and one that says busy is the timing deviation it is.
ModelledBootloader::Deviation ModelledBootloader::applicable(const Exchange& exchange,
                                                             const SetupPacket& setup) const
{
    const bool statusRequest = !exchange.standard && exchange.request == DfuProtocol::GETSTATUS;
    Deviation deviation;
    if (busyFromHere && statusRequest)
        deviation = *busyFromHere;
    else if (const auto planted = scenario.deviations.find(exchange.index);
             planted != scenario.deviations.end())
        deviation = planted->second;

    switch (deviation.kind)
    {
    case Kind::cutShort:
        return setup.isIn() ? deviation : Deviation{};
    case Kind::offPath:
    {
        if (!statusRequest)
            return {};
        // Which state means success depends on the step. After an erase, a planted dfuDNLOAD-IDLE
        // with OK and 200 ms becomes slow with 200 ms, and the request does reach the device; with
        // 0 ms it becomes honest.
        const std::uint8_t success =
            exchange.site == Site::idle ? DfuProtocol::dfuIDLE : DfuProtocol::dfuDNLOAD_IDLE;
        if (deviation.status == DfuProtocol::OK && deviation.state == success)
            return deviation.pollTimeout != 0 ? Deviation::timing(Kind::slow, deviation.pollTimeout)
                                              : Deviation{};
        if (deviation.status == DfuProtocol::OK && deviation.state == DfuProtocol::dfuDNBUSY)
            return Deviation::timing(Kind::busy, deviation.pollTimeout, deviation.iString);
        return deviation;
    }
    case Kind::busy:
    case Kind::slow:
    case Kind::staysBusy:
        return statusRequest ? deviation : Deviation{};
    default:
        return deviation;
    }
}

ControlReply ModelledBootloader::answer(const Deviation& deviation, const SetupPacket& setup,
                                        const std::vector<std::uint8_t>& sent)
{
    switch (deviation.kind)
    {
    case Kind::offPath:
        // Fabricated replies return before the model is asked, so its state does not move and
        // requestsTaken stays as it is.
        return statusReply(deviation.state, deviation.status, deviation);
    case Kind::busy:
    case Kind::staysBusy:
        return statusReply(DfuProtocol::dfuDNBUSY, DfuProtocol::OK, deviation);
    case Kind::stall:
        plantOnNextRequest(Fault::Kind::stall);
        break;
    case Kind::timeOut:
        plantOnNextRequest(Fault::Kind::hang);
        break;
    case Kind::gone:
        plantOnNextRequest(Fault::Kind::unplug);
        break;
    default:
        break;
    }
    ++requestsTaken;
    return model.control(setup, sent);
}

// The emulator's own fault, on the request it is about to see: it stalls (with what DFU does to
// its state then), never answers or leaves the bus exactly as it does on the bus.
void ModelledBootloader::plantOnNextRequest(Fault::Kind kind)
{
    Fault fault;
    fault.kind = kind;
    fault.target.request = Fault::Request::any;
    // The model sees fewer requests than the log holds when replies are fabricated, so its own
    // count is used. If two of the first five were fabricated, requestsTaken is 3 and the sixth
    // request is the model's fourth. answer must plant before it raises the count.
    fault.target.which.nth = requestsTaken + 1;
    model.addFault(fault);
}

int ModelledBootloader::deliver(const ControlReply& reply, const Transfer& transfer, Exchange& exchange)
{
    int result = 0;
    switch (reply.kind)
    {
    case ControlReply::Kind::data:
        if (transfer.setup.isIn())
        {
            // wLength is the most the host accepts, and the caller's buffer is taken to be that
            // large, so a longer reply is clipped to it.
            exchange.received.assign(reply.data.begin(),
                                     reply.data.begin()
                                         + static_cast<std::ptrdiff_t>(std::min<std::size_t>(
                                             reply.data.size(), transfer.setup.wLength)));
            result = static_cast<int>(exchange.received.size());
        }
        else
        {
            result = transfer.setup.wLength;
        }
        break;
    case ControlReply::Kind::stall:
        result = LIBUSB_ERROR_PIPE;
        break;
    case ControlReply::Kind::noAnswer:
        result = LIBUSB_ERROR_TIMEOUT;
        break;
    case ControlReply::Kind::unplug:
        result = LIBUSB_ERROR_NO_DEVICE;
        gone = true;
        break;
    }
    if (reply.leaveBusAfter)
        gone = true;

    exchange.result = result;
    // Comes before the copy so that the caller's buffer and the log hold the same changed bytes.
    applyAfterReply(exchange.deviation, exchange);
    if (transfer.data != nullptr && exchange.result > 0 && transfer.setup.isIn())
        std::copy(exchange.received.begin(), exchange.received.end(), transfer.data);
    return exchange.result;
}

void ModelledBootloader::applyAfterReply(const Deviation& deviation, Exchange& exchange)
{
    switch (deviation.kind)
    {
    case Kind::ioError:
        // The model has handled the request by now; just the host's view of it turns into an
        // error. A result that is an error already keeps its own code.
        if (exchange.result >= 0)
        {
            exchange.result = LIBUSB_ERROR_IO;
            exchange.received.clear();
        }
        break;
    case Kind::cutShort:
        if (exchange.result > 0)
        {
            // The remainder is less than the whole reply, whatever length was planted: 200 on a
            // status reply of six bytes leaves 200 % 6 = 2, and 6 leaves none. The test above
            // keeps the divisor from being 0 or an error code.
            exchange.result = deviation.length % exchange.result;
            exchange.received.resize(static_cast<std::size_t>(exchange.result));
        }
        break;
    case Kind::slow:
        // Longer than the device would have asked for, never shorter.
        if (auto& bytes = exchange.received; bytes.size() == statusLength)
        {
            // If the device asks for 100 ms, a planted 50 leaves 100, and a planted 300 gives 300,
            // written as 2C 01 00.
            const std::uint32_t asked = bytes[1] | bytes[2] << 8 | bytes[3] << 16;
            const std::uint32_t longer = std::max<std::uint32_t>(asked, deviation.pollTimeout);
            bytes[1] = static_cast<std::uint8_t>(longer & 0xFF);
            bytes[2] = static_cast<std::uint8_t>(longer >> 8 & 0xFF);
            bytes[3] = static_cast<std::uint8_t>(longer >> 16 & 0xFF);
        }
        break;
    default:
        break;
    }
}
