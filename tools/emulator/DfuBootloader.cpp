/*
 * Emulates a DfuSe boot loader as a state machine driven by USB control requests, with flash and
 * option bytes behind it. control() counts each request, gives faults the chance to replace the
 * answer, and otherwise passes it to the DFU or the standard handling. A download with data is
 * only queued; the next GETSTATUS carries it out and enters dfuDNBUSY, and a GETSTATUS after the
 * busy time reports how it ended. Durations are measured with the clock passed in. plugged() sets
 * the starting state, both at construction and on each later plugging in.
 */
#include "DfuBootloader.h"

#include "DfuProtocol.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>

using namespace DfuProtocol;

namespace
{
// Needs four bytes from position at onwards; there is no range check. execute() passes 1 to skip
// the command byte.
std::uint32_t littleEndian32(const std::vector<std::uint8_t>& bytes, std::size_t at)
{
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8
           | static_cast<std::uint32_t>(bytes[at + 2]) << 16
           | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// A layout that cannot be parsed still gets a usable memory, while the descriptors go on showing
// the text as it was given.
FlashMemory flashFor(const std::string& layout)
{
    if (auto parsed = FlashMemory::fromLayout(layout))
        return std::move(*parsed);
    return FlashMemory::korvelDefault();
}

FlashMemory makeOptionBytes()
{
    auto memory = *FlashMemory::fromLayout(DescriptorSet::alt1Layout);
    // RDP level 0, no user options, no write protection, each byte with its complement.
    memory.load(memory.lowestAddress(), {0xAA, 0x55, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF,
                                         0x00, 0xFF, 0x00, 0xFF, 0x00});
    return memory;
}

std::string serialFor(const KorvelOptions& options, int number)
{
    if (!options.serial.empty())
        return options.serial;
    // Room for 12 characters and the terminator. The mask keeps the number to two hex digits:
    // number 10 ends in 0A, and numbers 256 apart get the same serial.
    char text[13];
    std::snprintf(text, sizeof text, "3553385C33%02X", number & 0xFF);
    return text;
}

constexpr std::uint16_t transferSize = DescriptorSet::dfuTransferSize;
constexpr double manifestMs = 10.0;
} // namespace

DfuBootloader::DfuBootloader(const KorvelOptions& korvelOptions, int korvelNumber, Clock clock)
    : UsbDeviceModel(DescriptorSet::korvel(korvelOptions.layout, serialFor(korvelOptions, korvelNumber),
                                           korvelOptions.descriptors, !korvelOptions.looksReal)),
      options(korvelOptions), number(korvelNumber), now(std::move(clock)),
      flashMemory(flashFor(korvelOptions.layout)), optionMemory(makeOptionBytes())
{
    // Must come before plugged(), which looks for a start state among the active faults.
    for (const auto& fault : options.faults)
        addFault(fault);
    flashMemory.load(flashMemory.lowestAddress(), options.flashImage);
    plugged();
}

void DfuBootloader::addFault(const Fault& fault)
{
    // Device 0 in a fault means every device; otherwise the fault is kept only by the one with
    // that number.
    if (fault.device != 0 && fault.device != number)
        return;
    activeFaults.push_back(fault);
    seen.watch(fault.target);
}

// The first fault of a kind wins, in the order they were added. The pointer refers into
// activeFaults, so it must not be kept across addFault().
const Fault* DfuBootloader::findFault(Fault::Kind kind) const
{
    for (const auto& fault : activeFaults)
        if (fault.kind == kind)
            return &fault;
    return nullptr;
}

bool DfuBootloader::hasFault(Fault::Kind kind) const
{
    return findFault(kind) != nullptr;
}

// Starts the protocol state afresh, but leaves the contents of both memories alone: what was
// programmed survives unplugging.
void DfuBootloader::plugged()
{
    UsbDeviceModel::plugged();
    const Fault* start = findFault(Fault::Kind::startState);
    dfuState = start ? start->value : static_cast<std::uint8_t>(dfuIDLE);
    dfuStatus = OK;
    // An error state needs a status that says so, hence errUNKNOWN when the fault names none.
    // start is not null here, because without such a fault the state is dfuIDLE.
    if (dfuState == dfuERROR)
        dfuStatus = start->startStatus != OK ? start->startStatus : static_cast<std::uint8_t>(errUNKNOWN);
    pointer = flashMemory.lowestAddress();
    alternateSetting = 0;
    pending.reset();
    running.reset();
    busyUntil = now();
    // Started in dfuDNBUSY, the device has no operation and no time left to wait, so without this
    // flag the first status request would already leave the busy state.
    reportBusyOnce = dfuState == dfuDNBUSY;
    stuck = false;
    seen.restart();
}

void DfuBootloader::reset()
{
    // A USB reset after DFU_DETACH is what takes a DFU-capable application into DFU mode.
    if (dfuState == appDETACH)
    {
        dfuState = dfuIDLE;
        dfuStatus = OK;
    }
}

int DfuBootloader::claimInterface(std::uint8_t interfaceNumber)
{
    if (hasFault(Fault::Kind::claimBusy))
        return EBUSY;
    return UsbDeviceModel::claimInterface(interfaceNumber);
}

int DfuBootloader::setInterface(std::uint8_t interfaceNumber, std::uint8_t alternate)
{
    // Returning before the base class is called leaves the selected alternate setting, and so the
    // selected memory, unchanged.
    if (hasFault(Fault::Kind::setInterfaceFails))
        return EPIPE; // as when the device stalls SET_INTERFACE
    const int result = UsbDeviceModel::setInterface(interfaceNumber, alternate);
    const auto dfu = set.dfuInterface();
    // Only the DFU interface chooses the memory. In the variant with DFU on interface 1, setting
    // interface 0 must not change it.
    if (result == 0 && dfu && dfu->interfaceNumber == interfaceNumber)
        alternateSetting = alternate;
    return result;
}

// Evaluated when an operation runs, not when it is queued. Both memories share one address
// pointer, which switching does not move.
FlashMemory& DfuBootloader::selectedMemory()
{
    return alternateSetting == 1 ? optionMemory : flashMemory;
}

ControlReply DfuBootloader::control(const SetupPacket& setup, const std::vector<std::uint8_t>& outData)
{
    // Counting comes first, so that the fault checks below already include this request.
    seen.count(requestKinds(setup, outData));
    if (auto faulty = requestFault(setup))
        return *faulty;
    // The mask drops the direction bit, so the class requests 0x21 (out) and 0xA1 (in) take the
    // same path.
    ControlReply reply =
        (setup.bmRequestType & 0x7F) == requestTypeOut ? dfuRequest(setup, outData) : standardRequest(setup);
    // Unlike the unplug fault, this one lets the request take full effect before the device goes.
    if (hitBy(Fault::Kind::unplugAfter))
        reply.leaveBusAfter = true;
    constexpr std::size_t shortStatusLength = 3;
    // A six-byte status reply keeps its status and the two lower timeout bytes, and loses the
    // state. Replies of three bytes or fewer pass unchanged.
    if (hitBy(Fault::Kind::shortStatus) && reply.data.size() > shortStatusLength)
        reply.data.resize(shortStatusLength);
    return reply;
}

const Fault* DfuBootloader::hitBy(Fault::Kind kind) const
{
    for (const auto& fault : activeFaults)
        if (fault.kind == kind && seen.hits(fault.target))
            return &fault;
    return nullptr;
}

std::optional<ControlReply> DfuBootloader::requestFault(const SetupPacket& setup)
{
    for (const auto& fault : activeFaults)
    {
        // Only these three kinds replace the whole request. The others are looked up where they
        // act, and if several match, the one added first decides.
        if ((fault.kind != Fault::Kind::stall && fault.kind != Fault::Kind::hang
             && fault.kind != Fault::Kind::unplug)
            || !seen.hits(fault.target))
            continue;
        switch (fault.kind)
        {
        case Fault::Kind::hang:
            return ControlReply::of(ControlReply::Kind::noAnswer);
        case Fault::Kind::unplug:
            return ControlReply::of(ControlReply::Kind::unplug);
        default:
            // A forced stall of a DFU request has the same effect on the state as a genuine one,
            // so the host has to clear dfuERROR afterwards. Other requests just stall.
            if ((setup.bmRequestType & 0x7F) == requestTypeOut && addressesDfuInterface(setup))
                return notAllowed();
            return ControlReply::stall();
        }
    }
    return std::nullopt;
}

bool DfuBootloader::addressesDfuInterface(const SetupPacket& setup) const
{
    const auto dfu = set.dfuInterface();
    // The configuration must be active too: with DFU in the second configuration, DFU requests
    // stall until the host selects configuration 2.
    return dfu && dfu->configurationValue == activeConfiguration
           && (setup.wIndex & 0xFF) == dfu->interfaceNumber;
}

ControlReply DfuBootloader::notAllowed()
{
    // DFU 1.1: an unexpected request stalls and, in DFU mode, leaves the device in dfuERROR.
    if (!inApplicationMode())
    {
        dfuState = dfuERROR;
        dfuStatus = errSTALLEDPKT;
        // Drops a queued or running operation, so that a later status request reports the error
        // instead of finishing the old work.
        pending.reset();
        running.reset();
    }
    return ControlReply::stall();
}

ControlReply DfuBootloader::dfuRequest(const SetupPacket& setup, const std::vector<std::uint8_t>& outData)
{
    // Stalls without entering dfuERROR, as the request was not for the DFU interface.
    if (!addressesDfuInterface(setup))
        return ControlReply::stall();

    const bool in = setup.isIn();
    const bool wantsIn =
        setup.bRequest == UPLOAD || setup.bRequest == GETSTATUS || setup.bRequest == GETSTATE;
    // Refuses request codes beyond the DFU range, and known ones sent in the wrong direction, such
    // as a GETSTATUS marked as host to device.
    if (in != wantsIn || setup.bRequest > ABORT)
        return notAllowed();

    const bool applicationRequest =
        setup.bRequest == DETACH || setup.bRequest == GETSTATUS || setup.bRequest == GETSTATE;
    if (inApplicationMode() && !applicationRequest)
        return notAllowed();

    switch (setup.bRequest)
    {
    case DETACH:
        // Accepted only in application mode. The state then waits in appDETACH for reset() to
        // enter dfuIDLE.
        if (dfuState != appIDLE)
            return notAllowed();
        dfuState = appDETACH;
        return {};
    case DNLOAD:
        return download(setup, outData);
    case UPLOAD:
        return upload(setup);
    case GETSTATUS:
    {
        auto reply = getStatus();
        if (reply.data.size() > setup.wLength)
            reply.data.resize(setup.wLength);
        return reply;
    }
    case CLRSTATUS:
        if (dfuState != dfuERROR)
            return notAllowed();
        // The request is acknowledged but the state stays dfuERROR, so a host that waits for
        // dfuIDLE has to give up by itself.
        if (hasFault(Fault::Kind::neverIdle))
            return {};
        dfuState = dfuIDLE;
        dfuStatus = OK;
        return {};
    case GETSTATE:
    {
        // Only reads the state. Unlike GETSTATUS it does not start a queued operation or end a
        // busy one, and a wLength of 0 gives an empty answer.
        ControlReply reply = ControlReply::answer({dfuState});
        reply.data.resize(std::min<std::size_t>(1, setup.wLength));
        return reply;
    }
    case ABORT:
        switch (dfuState)
        {
        case dfuIDLE:
        case dfuDNLOAD_SYNC:
        case dfuDNLOAD_IDLE:
        case dfuMANIFEST_SYNC:
        case dfuUPLOAD_IDLE:
            if (hasFault(Fault::Kind::neverIdle))
                return {};
            dfuState = dfuIDLE;
            dfuStatus = OK;
            // An operation that was queued but not yet started by GETSTATUS is discarded here and
            // never touches the memory.
            pending.reset();
            running.reset();
            return {};
        default:
            return notAllowed();
        }
    default:
        return notAllowed();
    }
}

ControlReply DfuBootloader::download(const SetupPacket& setup, const std::vector<std::uint8_t>& data)
{
    if ((dfuState != dfuIDLE && dfuState != dfuDNLOAD_IDLE) || setup.wLength > transferSize)
        return notAllowed();

    if (data.empty())
    {
        // DfuSe's leave request: block 2 of no data in dfuIDLE, or a download of no data that
        // ends a download (DFU 1.1's manifestation). The next status request reports it.
        if (dfuState != dfuDNLOAD_IDLE && setup.wValue != 2)
            return notAllowed();
        // Nothing happens yet; leave() does the work when the next GETSTATUS arrives.
        dfuState = dfuMANIFEST_SYNC;
        return {};
    }

    if (setup.wValue == 1)
        return notAllowed(); // DfuSe reserves block 1
    const auto kind = operationOf(setup, data).value_or(Fault::Operation::command);
    // Whatever was not recognised as another operation counts as a command, and of those only a
    // lone read-unprotect byte is let through.
    if (kind == Fault::Operation::command && (data[0] != readUnprotect || data.size() != 1))
        return notAllowed();
    Operation operation;
    operation.kind = kind;
    operation.blockNumber = setup.wValue;
    operation.data = data;
    // Faults are matched against the current request, so the result has to be stored now. By the
    // time the operation runs, the current request is the GETSTATUS.
    operation.stuck = hitBy(Fault::Kind::stuckBusy) != nullptr;
    if (const Fault* error = hitBy(Fault::Kind::errorStatus))
        operation.failWith = error->value;
    // The address is not checked here: a download to a bad address succeeds, and the error appears
    // in a later status reply.
    pending = operation;
    dfuState = dfuDNLOAD_SYNC;
    return {};
}

ControlReply DfuBootloader::upload(const SetupPacket& setup)
{
    if ((dfuState != dfuIDLE && dfuState != dfuUPLOAD_IDLE) || setup.wLength > transferSize
        || setup.wValue == 1)
        return notAllowed();

    std::vector<std::uint8_t> data;
    if (setup.wValue == 0)
    {
        // Block 0 returns the list of supported commands, not memory. A host asking for 4 bytes
        // gets a full frame and dfuUPLOAD_IDLE; one asking for 64 gets a short frame and dfuIDLE.
        data = {getCommands, setAddressPointer, erase, readUnprotect};
        data.resize(std::min<std::size_t>(data.size(), setup.wLength));
    }
    else
    {
        // DfuSe addresses a block by wTransferSize, whatever length the host asks for.
        const std::uint64_t address =
            pointer + static_cast<std::uint64_t>(setup.wValue - 2) * static_cast<std::uint64_t>(transferSize);
        // With the pointer at 0x08000000, block 3 reads from 0x08000000 + 1 * 2048 = 0x08000800.
        // The sum has 64 bits so that one beyond the 32-bit range is refused instead of wrapping
        // round to a low address.
        const auto result = address > 0xFFFFFFFFu ? FlashMemory::Result::outsideMemory
                                                  : selectedMemory().read(static_cast<std::uint32_t>(address),
                                                                          setup.wLength, data);
        if (result != FlashMemory::Result::ok)
        {
            // Called for its effect on the state. It sets a general status, so the more exact one
            // must be assigned after it.
            notAllowed();
            dfuStatus = result == FlashMemory::Result::notPermitted ? errVENDOR : errTARGET;
            return ControlReply::stall();
        }
    }
    // A short frame ends the upload.
    dfuState = data.size() < setup.wLength ? dfuIDLE : dfuUPLOAD_IDLE;
    return ControlReply::answer(data);
}

ControlReply DfuBootloader::getStatus()
{
    switch (dfuState)
    {
    case dfuDNLOAD_SYNC:
    {
        // A device plugged in dfuDNLOAD-SYNC was given nothing to carry out.
        const Operation operation = pending.value_or(Operation{});
        pending.reset();
        // Once set, stuck lasts until plugged(): later operations are not executed either, and
        // dfuDNBUSY does not end by itself.
        if (operation.stuck)
            stuck = true;
        Outcome outcome;
        // An injected error replaces the execution, so memory stays as it was.
        if (operation.failWith)
            outcome.status = *operation.failWith;
        else if (!stuck && !operation.data.empty())
            outcome = execute(operation);

        // The memory has already changed at this point; only the outcome is held back until the
        // busy time is over. This reply therefore still carries the earlier dfuStatus.
        running = outcome;
        // Fast timing removes the wait but not the dfuDNBUSY step, so a host sees the same
        // sequence of states.
        const double busyMs = options.timing == Timing::fast ? 0.0 : outcome.milliseconds;
        busyUntil = now() + std::chrono::microseconds(static_cast<long long>(busyMs * 1000.0));
        dfuState = dfuDNBUSY;
        ControlReply reply = statusReply(reportedPollTimeout(outcome.milliseconds), outcome.leaveBus);
        reply.resetsAfter = outcome.leaveBus;
        return reply;
    }
    case dfuDNBUSY:
    {
        const auto remaining = busyUntil - now();
        if (stuck || reportBusyOnce || remaining.count() > 0)
        {
            // Some boot loaders stall a status request that comes before the operation is done
            // (and carry the operation on); a host that honours bwPollTimeout never sees it.
            if (!stuck && !reportBusyOnce && hasFault(Fault::Kind::earlyStatusStalls))
                return ControlReply::stall();
            reportBusyOnce = false;
            // The remaining time can be negative when the device is stuck or reports busy once,
            // and must not reach the timeout that way.
            const double ms = std::max(0.0, std::chrono::duration<double, std::milli>(remaining).count());
            return statusReply(reportedPollTimeout(ms));
        }
        // The busy time is over, so the stored outcome decides between dfuDNLOAD_IDLE and
        // dfuERROR. A device plugged in while busy has none and takes a default one.
        const Outcome outcome = running.value_or(Outcome{});
        running.reset();
        dfuStatus = outcome.status;
        dfuState = outcome.status == OK ? dfuDNLOAD_IDLE : dfuERROR;
        return statusReply(reportedPollTimeout(0));
    }
    case dfuMANIFEST_SYNC:
        return leave();
    default:
        return statusReply(reportedPollTimeout(0));
    }
}

ControlReply DfuBootloader::leave()
{
    // The boot loader reports dfuMANIFEST and jumps to the address pointer. A Korvel held in its
    // boot loader (BOOT0) has nothing there that runs: it resets and comes back as a fresh boot
    // loader. The reset often overtakes this very reply.
    dfuState = dfuMANIFEST;
    ControlReply reply = statusReply(reportedPollTimeout(manifestMs), true);
    reply.resetsAfter = true;
    char jump[32];
    std::snprintf(jump, sizeof jump, "jump=0x%08x", static_cast<unsigned>(pointer));
    reply.note = jump;
    // These faults change only what the host receives; resetsAfter and the note stay set. If both
    // are active, the unanswered one wins.
    if (hasFault(Fault::Kind::leaveUnanswered))
    {
        reply.kind = ControlReply::Kind::unplug;
        reply.data.clear();
    }
    else if (hasFault(Fault::Kind::leaveStalls))
    {
        reply.kind = ControlReply::Kind::stall;
        reply.data.clear();
    }
    return reply;
}

// Applies a queued operation at once and returns its status, how long it is meant to take, and
// whether the device then leaves the bus. Failures have a duration too, so the host waits before
// it learns of them.
DfuBootloader::Outcome DfuBootloader::execute(const Operation& operation)
{
    FlashMemory& memory = selectedMemory();
    switch (operation.kind)
    {
    case Fault::Operation::setAddress:
    {
        const std::uint32_t address = littleEndian32(operation.data, 1);
        // The address must lie in the memory selected now. A refused one leaves the old pointer in
        // place.
        if (!memory.sectorAt(address))
            return {errTARGET, setAddressMs, false};
        pointer = address;
        return {OK, setAddressMs, false};
    }
    case Fault::Operation::erase:
        // A page outside flash, or one the layout does not let the host erase (a boot loader
        // that marks its own pages read-only), is an address the boot loader does not take.
        if (memory.erasePage(littleEndian32(operation.data, 1)) != FlashMemory::Result::ok)
            return {errTARGET, pageEraseMs, false};
        return {OK, pageEraseMs, false};
    case Fault::Operation::massErase:
        memory.massErase();
        return {OK, massEraseMs, false};
    case Fault::Operation::command: // read unprotect: mass erase, then the chip resets
        // Acts on flash whichever alternate setting is selected, unlike the mass erase above. The
        // true in the result makes the device leave the bus and reset after the busy reply.
        flashMemory.massErase();
        return {OK, massEraseMs, true};
    default:
        return programBlock(operation);
    }
}

DfuBootloader::Outcome DfuBootloader::programBlock(const Operation& operation)
{
    // Time grows with the length: 1024 bytes take half of programMsPer2KB.
    const double ms = programMsPer2KB * static_cast<double>(operation.data.size()) / 2048.0;
    const std::uint64_t address =
        pointer
        + static_cast<std::uint64_t>(operation.blockNumber - 2) * static_cast<std::uint64_t>(transferSize);
    if (address > 0xFFFFFFFFu)
        return {errTARGET, ms, false};
    // Each way of failing gets its own DFU status, so a host can tell a wrong address from a
    // protected page or one that was not erased first.
    switch (selectedMemory().program(static_cast<std::uint32_t>(address), operation.data))
    {
    case FlashMemory::Result::ok:
        return {OK, ms, false};
    case FlashMemory::Result::outsideMemory:
        return {errTARGET, ms, false};
    case FlashMemory::Result::notPermitted:
        return {errWRITE, ms, false};
    case FlashMemory::Result::notErased:
        return {errPROG, ms, false};
    }
    return {errUNKNOWN, ms, false};
}

std::uint32_t DfuBootloader::reportedPollTimeout(double milliseconds) const
{
    // Takes precedence over fast timing and changes only the reported number; busyUntil keeps the
    // real duration.
    if (const Fault* fault = findFault(Fault::Kind::pollTimeout))
        return fault->milliseconds;
    if (options.timing == Timing::fast)
        return 0;
    // Rounded up so that a host is not told to come back too early: 0.4 ms is reported as 1. The
    // limit is 2^24 - 1, the most that the three-byte field can hold.
    return static_cast<std::uint32_t>(std::min(std::ceil(milliseconds), 16777215.0));
}

ControlReply DfuBootloader::statusReply(std::uint32_t pollTimeout, bool leaveBusAfter)
{
    // Reads dfuStatus and dfuState as they are now, so callers must update them first. The timeout
    // goes low byte first: 300 ms is 0x2C, 0x01, 0x00.
    ControlReply reply =
        ControlReply::answer({dfuStatus, static_cast<std::uint8_t>(pollTimeout & 0xFF),
                              static_cast<std::uint8_t>(pollTimeout >> 8 & 0xFF),
                              static_cast<std::uint8_t>(pollTimeout >> 16 & 0xFF), dfuState, 0});
    reply.leaveBusAfter = leaveBusAfter;
    return reply;
}
