#include "Fault.h"

#include "DfuProtocol.h"

#include <array>
#include <cctype>
#include <utility>

namespace
{
const std::array<std::pair<const char*, Fault::Request>, 10> requestNames{{
    {"detach", Fault::Request::detach},
    {"dnload", Fault::Request::dnload},
    {"upload", Fault::Request::upload},
    {"getstatus", Fault::Request::getstatus},
    {"clrstatus", Fault::Request::clrstatus},
    {"getstate", Fault::Request::getstate},
    {"abort", Fault::Request::abort},
    {"get-descriptor", Fault::Request::getDescriptor},
    {"layout-string", Fault::Request::layoutString},
    {"any", Fault::Request::any},
}};

const std::array<std::pair<const char*, Fault::Operation>, 6> operationNames{{
    {"any", Fault::Operation::any},
    {"command", Fault::Operation::command},
    {"set-address", Fault::Operation::setAddress},
    {"erase", Fault::Operation::erase},
    {"mass-erase", Fault::Operation::massErase},
    {"block", Fault::Operation::block},
}};

// Splits "BODY@N" or "BODY@N+" and fills nth/andLater.
bool takeOccurrence(std::string& body, Fault& fault, std::string& error)
{
    const auto at = body.rfind('@');
    if (at == std::string::npos)
        return true;
    std::string when = body.substr(at + 1);
    body.resize(at);
    if (!when.empty() && when.back() == '+')
    {
        fault.andLater = true;
        when.pop_back();
    }
    const auto n = DfuProtocol::parseDecimal(when, 0xFFFFFFFFu);
    if (!n || *n == 0)
    {
        error = "expected a count of 1 or more after '@'";
        return false;
    }
    fault.nth = *n;
    return true;
}

template <typename T, std::size_t N>
std::optional<T> lookUp(const std::array<std::pair<const char*, T>, N>& table, const std::string& name)
{
    for (const auto& [text, value] : table)
        if (name == text)
            return value;
    return std::nullopt;
}
} // namespace

std::string Fault::requestName(Request request)
{
    for (const auto& [text, value] : requestNames)
        if (value == request)
            return text;
    return "?";
}

std::optional<Fault> Fault::parse(const std::string& text, std::string& error)
{
    Fault fault;
    std::string body = text;

    if (body.rfind("dev", 0) == 0)
    {
        const auto dot = body.find('.');
        // value_or rather than a test and *: g++ 12 at -Os (the Windows build) takes the
        // dereference for a read of an empty optional and warns.
        const auto number =
            dot == std::string::npos ? std::nullopt : DfuProtocol::parseDecimal(body.substr(3, dot - 3), 127);
        const auto device = number.value_or(0);
        if (device == 0)
        {
            error = "a device prefix is written devK. with K from 1";
            return std::nullopt;
        }
        fault.device = static_cast<int>(device);
        body = body.substr(dot + 1);
    }

    if (!takeOccurrence(body, fault, error))
        return std::nullopt;
    const bool hasOccurrence = text.find('@') != std::string::npos;

    const auto colon = body.find(':');
    const std::string name = body.substr(0, colon);
    const std::string argument = colon == std::string::npos ? "" : body.substr(colon + 1);
    const bool hasArgument = colon != std::string::npos;

    auto needRequest = [&](Kind kind) -> std::optional<Fault>
    {
        fault.kind = kind;
        const auto request = lookUp(requestNames, argument);
        if (!request)
        {
            error = "unknown request '" + argument
                    + "' (expected one of detach, dnload, upload, getstatus, "
                      "clrstatus, getstate, abort, get-descriptor, layout-string, any)";
            return std::nullopt;
        }
        fault.request = *request;
        return fault;
    };
    auto needMilliseconds = [&](Kind kind, std::uint32_t limit) -> std::optional<Fault>
    {
        fault.kind = kind;
        const auto ms = DfuProtocol::parseDecimal(argument, limit);
        if (!ms || hasOccurrence)
        {
            error = "'" + name + "' takes a number of milliseconds up to " + std::to_string(limit)
                    + " and no '@'";
            return std::nullopt;
        }
        fault.milliseconds = *ms;
        return fault;
    };
    auto plain = [&](Kind kind, bool occurrenceAllowed) -> std::optional<Fault>
    {
        fault.kind = kind;
        if (hasArgument || (hasOccurrence && !occurrenceAllowed))
        {
            error = "'" + name + "' takes no argument" + (occurrenceAllowed ? "" : " and no '@'");
            return std::nullopt;
        }
        return fault;
    };

    if (name == "stall")
        return needRequest(Kind::stall);
    if (name == "hang")
        return needRequest(Kind::hang);
    if (name == "unplug")
        return needRequest(Kind::unplug);
    if (name == "unplug-after")
        return needRequest(Kind::unplugAfter);
    if (name == "plug")
        return needRequest(Kind::plug);
    if (name == "plug-at")
        return needMilliseconds(Kind::plugAt, 24 * 3600 * 1000);
    if (name == "unplug-at")
        return needMilliseconds(Kind::unplugAt, 24 * 3600 * 1000);
    if (name == "absent")
        return plain(Kind::absent, false);
    if (name == "poll-timeout")
        return needMilliseconds(Kind::pollTimeout, 0xFFFFFF);
    if (name == "short-status")
        return plain(Kind::shortStatus, true);
    if (name == "stuck-busy")
        return plain(Kind::stuckBusy, true);
    if (name == "claim-busy")
        return plain(Kind::claimBusy, false);
    if (name == "set-interface-fails")
        return plain(Kind::setInterfaceFails, false);
    if (name == "open-denied")
        return plain(Kind::openDenied, false);
    if (name == "early-status-stalls")
        return plain(Kind::earlyStatusStalls, false);
    if (name == "leave-unanswered")
        return plain(Kind::leaveUnanswered, false);
    if (name == "leave-stalls")
        return plain(Kind::leaveStalls, false);
    if (name == "start")
    {
        fault.kind = Kind::startState;
        const auto second = argument.find(':');
        const std::string stateText = argument.substr(0, second);
        const auto state = DfuProtocol::parseState(stateText);
        if (!state || *state > DfuProtocol::dfuERROR || hasOccurrence)
        {
            error = "unknown DFU state '" + stateText + "' (expected appIDLE ... dfuERROR or 0 to 10)";
            return std::nullopt;
        }
        fault.value = *state;
        if (second != std::string::npos)
        {
            // Only dfuERROR carries a status other than OK.
            const auto status = DfuProtocol::parseStatus(argument.substr(second + 1));
            if (*state != DfuProtocol::dfuERROR || !status || *status == DfuProtocol::OK)
            {
                error = "a start status goes with dfuERROR only and is an error status (errTARGET ... "
                        "errSTALLEDPKT or 1 to 255)";
                return std::nullopt;
            }
            fault.startStatus = *status;
        }
        return fault;
    }
    if (name == "error")
    {
        fault.kind = Kind::errorStatus;
        const auto second = argument.find(':');
        const std::string statusText = argument.substr(0, second);
        const auto status = DfuProtocol::parseStatus(statusText);
        if (!status || *status == DfuProtocol::OK)
        {
            error = "unknown DFU error status '" + statusText
                    + "' (expected errTARGET ... errSTALLEDPKT or 1 to 255)";
            return std::nullopt;
        }
        fault.value = *status;
        if (second != std::string::npos)
        {
            const auto operation = lookUp(operationNames, argument.substr(second + 1));
            if (!operation)
            {
                error = "unknown operation '" + argument.substr(second + 1)
                        + "' (expected any, command, set-address, erase, mass-erase, block)";
                return std::nullopt;
            }
            fault.operation = *operation;
        }
        return fault;
    }
    error = "unknown fault '" + name + "'";
    return std::nullopt;
}

std::string Fault::grammar()
{
    return R"(Fault grammar (--fault is repeatable; each FAULT is one fault):

  FAULT = [devK.]KIND         devK. applies it to Korvel K only (1-based); without it, to every Korvel
  WHEN  = @N | @N+            the Nth request (or operation) of that kind on this device, counted from 1
                              since the device was plugged; N+ means the Nth and every later one;
                              without WHEN: @1

  KIND:
    stall:REQ[WHEN]           the request stalls (libusb: LIBUSB_ERROR_PIPE); a stalled DFU request
                              also moves the device to dfuERROR with errSTALLEDPKT
    hang:REQ[WHEN]            the request is never answered (libusb: LIBUSB_ERROR_TIMEOUT, or waits
                              for ever without a time-out)
    unplug:REQ[WHEN]          the device leaves the bus while that request is in flight
                              (libusb: LIBUSB_ERROR_NO_DEVICE)
    unplug-after:REQ[WHEN]    the device leaves the bus right after answering that request: no
                              later request is answered
    plug:REQ[WHEN]            the device is absent at start and is plugged once the bus (any device)
                              has answered that request
    plug-at:MS                the device is absent at start and is plugged MS milliseconds after start
    unplug-at:MS              the device is unplugged MS milliseconds after start
    absent                    the device is absent at start until plugged on command (the runner's
                              --control, or the test fixture's plug())
    short-status[WHEN]        that DFU_GETSTATUS is answered with only 3 bytes
    error:STATUS[:OP][WHEN]   that download operation ends in dfuERROR with STATUS instead of its own
                              result (nothing is erased or written)
    stuck-busy[WHEN]          that download operation never finishes: dfuDNBUSY for ever
    start:STATE[:STATUS]      the DFU state the device is in when it is plugged; in dfuERROR, with
                              STATUS (default errUNKNOWN), e.g. start:dfuERROR:errFIRMWARE as boot
                              loaders are often found after a reset
    poll-timeout:MS           every status reply reports bwPollTimeout MS (0 to 16777215); with
                              --timing realistic and MS below the flash times, a device whose poll
                              time-out is shorter than its erases and writes take
    early-status-stalls       a status request that comes while an erase or write still runs (with
                              --timing realistic) stalls; the operation goes on and a later status
                              request reports its outcome
    leave-unanswered          the status request that reports the leave (dfuMANIFEST, after a
                              download of no data) is never answered: the Korvel resets with it in
                              flight (libusb: LIBUSB_ERROR_NO_DEVICE)
    leave-stalls              that status request stalls; the Korvel resets all the same
    claim-busy                claiming the interface fails with EBUSY (LIBUSB_ERROR_BUSY)
    set-interface-fails       selecting an alternate setting fails (LIBUSB_ERROR_OTHER)
    open-denied               opening the device fails with EACCES (LIBUSB_ERROR_ACCESS)

  REQ    = detach | dnload | upload | getstatus | clrstatus | getstate | abort
         | get-descriptor (any standard GET_DESCRIPTOR)
         | layout-string  (GET_DESCRIPTOR of the alternate setting 0 layout string)
         | any            (every control request)
  OP     = any | command | set-address | erase | mass-erase | block       (default any)
  STATUS = errTARGET | errFILE | errWRITE | errERASE | errCHECK_ERASED | errPROG | errVERIFY
         | errADDRESS | errNOTDONE | errFIRMWARE | errVENDOR | errUSBR | errPOR | errUNKNOWN
         | errSTALLEDPKT | a number 1 to 255
  STATE  = appIDLE | appDETACH | dfuIDLE | dfuDNLOAD-SYNC | dfuDNBUSY | dfuDNLOAD-IDLE
         | dfuMANIFEST-SYNC | dfuMANIFEST | dfuMANIFEST-WAIT-RESET | dfuUPLOAD-IDLE | dfuERROR
         | a number 0 to 10

  Examples: stall:getstatus@3   hang:dnload@2   error:errWRITE:block@5   dev2.plug-at:1500
            unplug:dnload@10   start:dfuERROR:errFIRMWARE   poll-timeout:0   stall:getstatus@1+
)";
}
