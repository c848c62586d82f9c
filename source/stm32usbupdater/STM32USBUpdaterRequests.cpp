/*
 * Sends each DFU request as a libusb control transfer on the open handle and hands back a byte
 * count or a negative libusb error. getStatus differs: it also stores the decoded reply in the
 * updater's status fields, which describeStatusRecord puts into words. getWholeStatus builds on it
 * for callers that must not act on a partial reply.
 */
#include "STM32USBUpdater.h"

#include "DFUStatusReply.h"
#include "DiagnosticLog.h"

#include <libusb.h>

// The DFU 1.1 class requests, all sent by the one transfer routine.

namespace
{
enum Request : int
{
    DFU_DETACH = 0,
    DFU_DNLOAD = 1,
    DFU_UPLOAD = 2,
    DFU_GETSTATUS = 3,
    DFU_CLRSTATUS = 4,
    DFU_GETSTATE = 5,
    DFU_ABORT = 6
};

// bmRequestType by request code: class requests to the interface, 0x21 host to device,
// 0xA1 device to host.
constexpr std::uint8_t requestTypes[7] = {0x21, 0x21, 0xA1, 0xA1, 0x21, 0xA1, 0x21};
} // namespace

int STM32USBUpdater::controlRequest(int request, std::uint8_t* data, std::uint16_t length,
                                    std::uint16_t value)
{
    // The code indexes the seven-entry table below, so it must lie in 0 to 6; DFU_UPLOAD (2), for
    // example, picks 0xA1, a read from the device.
    jassert(request >= DFU_DETACH && request <= DFU_ABORT);
    if (handle == nullptr)
        return LIBUSB_ERROR_NO_DEVICE;

    return libusb_control_transfer(
        handle, requestTypes[request], /* bRequest */ static_cast<std::uint8_t>(request),
        /* wValue */ value,
        /* wIndex */ static_cast<std::uint16_t>(static_cast<std::int16_t>(interfaceNumber)), data,
        /* wLength */ length, transferTimeout);
}

// The timeout travels to the device in wValue; the transfer itself is still bounded by
// transferTimeout.
int STM32USBUpdater::detach(std::uint16_t timeout)
{
    return controlRequest(DFU_DETACH, nullptr, 0, timeout);
}

int STM32USBUpdater::download(const std::uint8_t* data, std::uint16_t length, std::uint16_t blockNumber)
{
    // libusb takes one buffer for both directions; an OUT transfer only reads it.
    return controlRequest(DFU_DNLOAD, const_cast<std::uint8_t*>(data), length, blockNumber);
}

int STM32USBUpdater::upload(std::uint8_t* data, std::uint16_t length, std::uint16_t blockNumber)
{
    return controlRequest(DFU_UPLOAD, data, length, blockNumber);
}

int STM32USBUpdater::getStatus()
{
    std::uint8_t reply[DFUStatusReply::size] = {};
    const int result = controlRequest(DFU_GETSTATUS, reply, DFUStatusReply::size, 0);
    // A short reply is not negative, so only this flag tells it from a whole one.
    statusReplyWhole = result == DFUStatusReply::size;
    if (statusReplyWhole)
    {
        const DFUStatusReply decoded = DFUStatusReply::decode(reply);
        status = decoded.status;
        pollTimeout = decoded.pollTimeout;
        state = decoded.state;
        lastStatusString = decoded.iString;
        // The device's status code, not the byte count.
        return decoded.status;
    }

    DiagnosticLog::error("can't get interface status: " + juce::String(result));
    // Overwrites the previous reply's values, so that a failed or short read leaves an error on
    // record instead of an outdated state.
    pollTimeout = defaultPollTimeout;
    status = errUNKNOWN;
    state = dfuERROR;
    lastStatusString = 0;
    return result;
}

// A reply cut to 3 bytes makes getStatus return 3, which reads like a status code; here it becomes
// LIBUSB_ERROR_IO. Negative results pass unchanged.
int STM32USBUpdater::getWholeStatus()
{
    const int result = getStatus();
    return statusReplyWhole || result < 0 ? result : LIBUSB_ERROR_IO;
}

juce::String STM32USBUpdater::describeStatusRecord() const
{
    // A value without a name is shown as its number alone.
    const auto named = [](const char* kind, int value, const char* name)
    {
        return juce::String(kind) + " " + juce::String(value)
               + (name != nullptr ? juce::String(" (") + name + ")" : "");
    };
    return named("state", state, DFUStatusReply::stateName(state)) + ", "
           + named("status", status, DFUStatusReply::statusName(status));
}

int STM32USBUpdater::clearStatus()
{
    return controlRequest(DFU_CLRSTATUS, nullptr, 0, 0);
}

// Leaves the stored status record as getStatus last set it.
int STM32USBUpdater::getState()
{
    std::uint8_t reply = 0;
    const int result = controlRequest(DFU_GETSTATE, &reply, 1, 0);
    if (result == 1)
        return reply;

    DiagnosticLog::error("can't get interface state: " + juce::String(result));
    return result;
}

int STM32USBUpdater::abort()
{
    return controlRequest(DFU_ABORT, nullptr, 0, 0);
}
