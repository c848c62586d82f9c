#include "STM32USBUpdater.h"

#include "DFUStatusReply.h"
#include "DiagnosticLog.h"
#include "EmulationMarker.h"
#include "UserTexts.h"

#include <libusb.h>

#include <algorithm>

// Finding the Korvel on the bus, the test build's rule on which devices it opens, and setting
// the DFU interface up until the device is idle.

namespace
{
constexpr std::uint8_t dfuInterfaceClass = 0xFE;
constexpr std::uint8_t dfuInterfaceSubClass = 0x01;
} // namespace

bool STM32USBUpdater::isDeviceConnected()
{
    return device != nullptr;
}

int STM32USBUpdater::pollDevice()
{
    int result = 0;
    libusb_device* candidate = nullptr;
    libusb_device** list = nullptr;

    // Without a library context nothing is enumerated: the bus looks empty.
    const ssize_t count = usbContext != nullptr ? libusb_get_device_list(usbContext, &list) : 0;

    for (ssize_t index = 0; index < count; ++index)
    {
        libusb_device_descriptor descriptor;
        const int described = libusb_get_device_descriptor(list[index], &descriptor);
        if (described < 0)
        {
            DiagnosticLog::libusbError("Failed to get device descriptor: ", described);
            continue;
        }
        if (descriptor.idVendor != korvelVendorId || descriptor.idProduct != korvelProductId)
            continue;

        if (candidate == nullptr)
        {
            candidate = list[index];
        }
        else
        {
            message = UserTexts::multipleDevices;
            DiagnosticLog::error("Multiple Korvels detected. Only one is supported");
            result = -1;
        }
    }

    // The held reference keeps its device object alive, so a re-plugged device (a new object)
    // can never share its address.
    if (result == 0 && candidate != device)
    {
        result = 1;
        if (device != nullptr)
        {
            DiagnosticLog::info("lost connection to Korvel");
            dropDevice();
        }
        if (candidate != nullptr)
            takeDevice(candidate);
    }

    if (list != nullptr)
        libusb_free_device_list(list, 1);
    return result;
}

void STM32USBUpdater::takeDevice(libusb_device* candidate)
{
    DiagnosticLog::info("found Korvel in DFU mode");
    device = libusb_ref_device(candidate);
    if (findDfuInterface(device) < 0)
    {
        DiagnosticLog::error("Found Korvel in DFU mode, but no DFU interface");
        dropDevice();
    }
}

void STM32USBUpdater::dropDevice()
{
    if (device == nullptr)
        return;
    libusb_unref_device(device);
    device = nullptr;
}

bool STM32USBUpdater::carriesEmulationMarker(libusb_device* candidate)
{
    libusb_device_descriptor descriptor;
    if (libusb_get_device_descriptor(candidate, &descriptor) < 0)
        return false;

    bool marked = false;
    for (std::uint8_t configIndex = 0; configIndex < descriptor.bNumConfigurations && !marked; ++configIndex)
    {
        libusb_config_descriptor* config = nullptr;
        if (libusb_get_config_descriptor(candidate, configIndex, &config) == 0 && config != nullptr)
            marked = EmulationMarker::isIn(config->extra, config->extra_length);
        libusb_free_config_descriptor(config);
    }
    return marked;
}

int STM32USBUpdater::findDfuInterface(libusb_device* candidate)
{
    int result = -1;
    libusb_device_descriptor descriptor;
    const int described = libusb_get_device_descriptor(candidate, &descriptor);
    if (described < 0)
    {
        DiagnosticLog::libusbError("Failed to get device descriptor: ", described);
        return -1;
    }

    for (std::uint8_t configIndex = 0; configIndex < descriptor.bNumConfigurations && result < 0;
         ++configIndex)
    {
        libusb_config_descriptor* config = nullptr;
        const int fetched = libusb_get_config_descriptor(candidate, configIndex, &config);
        if (fetched < 0)
        {
            DiagnosticLog::libusbError("Failed to get Korvel config descriptor: ", fetched);
        }
        else if (config == nullptr)
        {
            DiagnosticLog::error("Found NULL config descriptor");
        }
        else
        {
            for (std::uint8_t interfaceIndex = 0; interfaceIndex < config->bNumInterfaces && result < 0;
                 ++interfaceIndex)
            {
                const libusb_interface& candidateInterface = config->interface[interfaceIndex];
                if (candidateInterface.num_altsetting < 1)
                    continue;

                // Only alternate setting 0 counts; the boot loader's other settings are further
                // memories (option bytes and the like) on the same interface.
                const libusb_interface_descriptor& setting = candidateInterface.altsetting[0];
                if (setting.bInterfaceClass == dfuInterfaceClass
                    && setting.bInterfaceSubClass == dfuInterfaceSubClass)
                {
                    DiagnosticLog::info("found Korvel DFU interface - if:"
                                        + juce::String(setting.bInterfaceNumber) + " alt:0");
                    interfaceNumber = static_cast<std::int8_t>(setting.bInterfaceNumber);
                    stringIndex = setting.iInterface;
                    altSetting = 0;
                    result = 0;
                }
            }
        }
        libusb_free_config_descriptor(config);
    }
    return result;
}

int STM32USBUpdater::openDevice()
{
    DiagnosticLog::info("claiming & configuring DFU interface ...");
    jassert(handle == nullptr);

    // Decided from the descriptors the system already holds: a refused device is never opened
    // and never sees a request.
    if (device != nullptr && emulatedKorvelsOnly && !carriesEmulationMarker(device))
    {
        DiagnosticLog::error("not opening the Korvel: this test build carries the stand-in firmware "
                             "and updates emulated Korvels only");
        message = UserTexts::testBuildRefusesRealKorvel;
        return LIBUSB_ERROR_NOT_SUPPORTED;
    }

    // The update can be started in the very cycle in which the device was found gone: fail as
    // opening a vanished device would, without handing libusb a null device.
    int result = LIBUSB_ERROR_NO_DEVICE;
    libusb_device_handle* opened = nullptr;
    if (device != nullptr)
        result = libusb_open(device, &opened);
    if (result < 0)
    {
        DiagnosticLog::libusbError("failed to open Korvel in DFU mode: ", result);
        // Gone since the last look at the bus: no driver would have helped.
        message = result == LIBUSB_ERROR_NO_DEVICE ? UserTexts::korvelDisconnected : UserTexts::cannotOpen;
        return result;
    }
    handle = opened;

    result = libusb_claim_interface(handle, interfaceNumber);
    if (result < 0)
    {
        DiagnosticLog::libusbError("failed to claim the DFU interface: ", result);
        libusb_close(handle);
        handle = nullptr;
        message = UserTexts::claimFailed;
        return result;
    }

    result = libusb_set_interface_alt_setting(handle, interfaceNumber, altSetting);
    if (result < 0)
    {
        DiagnosticLog::libusbError("can't set interface settings", result);
        libusb_release_interface(handle, interfaceNumber);
        libusb_close(handle);
        handle = nullptr;
        message = UserTexts::setAltSettingFailed;
        return result;
    }

    DiagnosticLog::info("Korvel DFU interface claimed & configured, setting to IDLE state");
    return 0;
}

int STM32USBUpdater::setIdle()
{
    int result = -1;
    DiagnosticLog::info("setting DFU interface to IDLE");

    // A reply cut short says nothing of the state: acting on it would send requests for a
    // state the device may not be in, and end at 0x224 five requests later.
    if (const int read = getStatus(); !statusReplyWhole)
    {
        DiagnosticLog::error("getStatus() failed: "
                             + (read < 0 ? juce::String(libusb_strerror(read))
                                         : "a reply of " + juce::String(read) + " of "
                                               + juce::String(DFUStatusReply::size) + " bytes"));
        message = UserTexts::statusReadFailed;
        return -1;
    }

    switch (state)
    {
    case appIDLE:
    case appDETACH:
        DiagnosticLog::error("USB device in APP mode, not DFU mode: " + describeStatusRecord());
        message = UserTexts::deviceInAppMode;
        break;
    case dfuIDLE:
        result = idleWithStatusOK();
        break;
    case dfuDNLOAD_IDLE:
    case dfuUPLOAD_IDLE:
    case dfuERROR:
        result = leaveStateTowardsIdle();
        break;
    default:
        DiagnosticLog::error("unknown or unexpected DFU state: " + describeStatusRecord());
        message = UserTexts::unexpectedState;
        break;
    }

    // A device can ask for up to 4.6 hours here (24 bits of milliseconds), on every pass;
    // all passes together are granted no more than the bound on any one wait.
    const int wait = std::clamp(statusWaitLimit - idleWaitGranted, 0, std::max(pollTimeout, 0));
    idleWaitGranted += wait;
    sleepFor(wait);
    return result;
}

// DFU reports an error only in dfuERROR, and leaving dfuERROR clears it: a device idle with an
// error status is off its own rules, and an update started on it would rest on a device that
// says something failed.
int STM32USBUpdater::idleWithStatusOK()
{
    if (status != statusOK)
    {
        DiagnosticLog::error("DFU interface reports an error while idle: " + describeStatusRecord());
        message = UserTexts::unexpectedState;
        return -1;
    }
    DiagnosticLog::info("DFU interface is IDLE, proceeding ...");
    return 1;
}

// A finished transfer ends with an abort, an error with a clear-status; the next pass reads the
// state that follows. A device that accepts them and stays where it is would keep the update at
// "Initialising ..." for ever, so it gets a few and is then given up on.
int STM32USBUpdater::leaveStateTowardsIdle()
{
    if (idleRequestsSent >= maxIdleRequests)
        return giveUpOnIdle();
    ++idleRequestsSent;

    int result = 0;
    if (state == dfuERROR)
    {
        DiagnosticLog::info("DFU error - clearing status ...");
        result = clearStatus();
        if (result < 0)
        {
            DiagnosticLog::libusbError("DFU clear status failed, leaving " + describeStatusRecord() + ": ",
                                       result);
            message = UserTexts::clearStatusFailed;
        }
    }
    else
    {
        DiagnosticLog::info("DFU aborting previous transfer ...");
        result = abort();
        if (result < 0)
        {
            DiagnosticLog::libusbError("DFU abort failed, leaving " + describeStatusRecord() + ": ", result);
            message = UserTexts::abortFailed;
        }
    }
    return result;
}

int STM32USBUpdater::giveUpOnIdle()
{
    DiagnosticLog::error("DFU interface still in " + describeStatusRecord() + " after "
                         + juce::String(idleRequestsSent) + " requests to leave it, giving up");
    message = UserTexts::unexpectedState;
    return -1;
}
