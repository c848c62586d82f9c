#include "STM32USBUpdater.h"

#include "DFUStatusReply.h"
#include "DiagnosticLog.h"
#include "EmulationMarker.h"
#include "ImagePlacement.h"
#include "MemoryLayoutParser.h"
#include "UserTexts.h"

#include <libusb.h>

#include <algorithm>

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

constexpr std::uint8_t dfuInterfaceClass = 0xFE;
constexpr std::uint8_t dfuInterfaceSubClass = 0x01;
constexpr int libusbInfoLevel = 3;

// DfuSe writes a block numbered 2 at the address pointer itself.
constexpr std::uint16_t dfuseFirstDataBlock = 2;
constexpr std::uint16_t dfuseCommandBlock = 0;

double fractionOfImage(std::uint32_t offset, std::uint32_t size)
{
    return std::min(1.0, static_cast<double>(offset) / static_cast<double>(size));
}

// "0x<first> - 0x<last>"; an empty range ends one below its start.
juce::String addressRange(std::uint32_t first, std::uint32_t length)
{
    return "0x" + DiagnosticLog::hex(first) + " - 0x" + DiagnosticLog::hex(first + length - 1);
}
} // namespace

// ---------------------------------------------------------------------------------------------
// Construction and destruction

STM32USBUpdater::STM32USBUpdater()
{
    libusb_context* context = nullptr;
    if (libusb_init(&context) < 0)
    {
        DiagnosticLog::error("libusb_init() failed");
        return;
    }
    usbContext = context;
    // libusb_set_debug() is deprecated since libusb 1.0.22; this option is its replacement.
    libusb_set_option(usbContext, LIBUSB_OPTION_LOG_LEVEL, libusbInfoLevel);
}

STM32USBUpdater::~STM32USBUpdater()
{
    // Everything taken from the context goes back before the context itself ends.
    if (handle != nullptr)
    {
        libusb_release_interface(handle, interfaceNumber);
        libusb_close(handle);
        handle = nullptr;
    }
    dropDevice();
    if (usbContext != nullptr)
    {
        libusb_exit(usbContext);
        usbContext = nullptr;
    }
}

// ---------------------------------------------------------------------------------------------
// DFU class requests

int STM32USBUpdater::controlRequest(int request, std::uint8_t* data, std::uint16_t length,
                                    std::uint16_t value)
{
    jassert(request >= DFU_DETACH && request <= DFU_ABORT);
    if (handle == nullptr)
        return LIBUSB_ERROR_NO_DEVICE;

    return libusb_control_transfer(
        handle, requestTypes[request], /* bRequest */ static_cast<std::uint8_t>(request),
        /* wValue */ value,
        /* wIndex */ static_cast<std::uint16_t>(static_cast<std::int16_t>(interfaceNumber)), data,
        /* wLength */ length, transferTimeout);
}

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
    if (result == DFUStatusReply::size)
    {
        const DFUStatusReply decoded = DFUStatusReply::decode(reply);
        status = decoded.status;
        pollTimeout = decoded.pollTimeout;
        state = decoded.state;
        lastStatusString = decoded.iString;
        return decoded.status;
    }

    DiagnosticLog::error("can't get interface status: " + juce::String(result));
    pollTimeout = defaultPollTimeout;
    status = errUNKNOWN;
    state = dfuERROR;
    lastStatusString = 0;
    return result;
}

int STM32USBUpdater::clearStatus()
{
    return controlRequest(DFU_CLRSTATUS, nullptr, 0, 0);
}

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

// ---------------------------------------------------------------------------------------------
// Device discovery and interface set-up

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
        message = UserTexts::cannotOpen;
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

    if (getStatus() < 0)
    {
        DiagnosticLog::error("getStatus() failed");
        message = UserTexts::statusReadFailed;
        return -1;
    }

    switch (state)
    {
    case appIDLE:
    case appDETACH:
        DiagnosticLog::error("USB device in APP mode, not DFU mode");
        message = UserTexts::deviceInAppMode;
        break;
    case dfuIDLE:
        DiagnosticLog::info("DFU interface is IDLE, proceeding ...");
        result = 1;
        break;
    case dfuDNLOAD_IDLE:
    case dfuUPLOAD_IDLE:
        DiagnosticLog::info("DFU aborting previous transfer ...");
        result = abort();
        if (result < 0)
        {
            DiagnosticLog::libusbError("DFU abort failed: ", result);
            message = UserTexts::abortFailed;
        }
        break;
    case dfuERROR:
        DiagnosticLog::info("DFU error - clearing status ...");
        result = clearStatus();
        if (result < 0)
        {
            DiagnosticLog::libusbError("DFU clear status failed: ", result);
            message = UserTexts::clearStatusFailed;
        }
        break;
    default:
        DiagnosticLog::error("unknown or unexpected DFU state: " + juce::String(state));
        message = UserTexts::unexpectedState;
        break;
    }

    // A device can ask for up to 4.6 hours here (24 bits of milliseconds); grant it no more
    // than the bound on any one wait.
    sleepFor(std::min(pollTimeout, statusWaitLimit));
    return result;
}

// On the worker thread the wait is on the thread's own event, which the panel's stop request
// signals: a program that is quitting does not sit out a wait the device asked for.
void STM32USBUpdater::sleepFor(int milliseconds)
{
    if (milliseconds <= 0)
        return;
    if (auto* worker = juce::Thread::getCurrentThread())
    {
        if (!worker->threadShouldExit())
            worker->wait(milliseconds);
    }
    else
    {
        juce::Thread::sleep(milliseconds);
    }
}

bool STM32USBUpdater::stopRequested()
{
    return juce::Thread::currentThreadShouldExit();
}

// ---------------------------------------------------------------------------------------------
// DfuSe memory layout

int STM32USBUpdater::getMemoryDescriptors()
{
    DiagnosticLog::info("getting memory descriptors");

    // The library writes at most 127 characters and a NUL.
    unsigned char text[128] = {};
    int result = -1;

    const int read = handle != nullptr
                         ? libusb_get_string_descriptor_ascii(handle, stringIndex, text, sizeof(text))
                         : LIBUSB_ERROR_NO_DEVICE;
    if (read < 0)
    {
        DiagnosticLog::libusbError("failed to read interface string descriptor: ", read);
        message = UserTexts::layoutUnreadable;
    }
    else
    {
        result = parseMemoryDescriptors(reinterpret_cast<const char*>(text));
        if (result == 0)
        {
            DiagnosticLog::info("parsed STM string descriptor successfully");
        }
        else
        {
            DiagnosticLog::error("failed to parse interface string descriptor");
            message = UserTexts::layoutUnparsable;
        }
    }

    for (const auto& memDesc : memDescs)
        memDesc.dump();

    // Erase and program step through the regions by their sector size, starting at the first:
    // without a writable region, or with an empty sector, they could not make progress.
    if (result == 0 && !hasUsableLayout())
    {
        DiagnosticLog::error("memory layout has no usable flash region");
        message = UserTexts::layoutUnusable;
        result = -1;
    }
    // Checked before anything is erased: a device with too little flash keeps its firmware.
    else if (result == 0 && !ImagePlacement::fits(memDescs, imageSize))
    {
        DiagnosticLog::error("image of " + juce::String(imageSize) + " bytes does not fit the flash from 0x"
                             + DiagnosticLog::hex(memDescs.front().address));
        message = UserTexts::imageDoesNotFit;
        result = -1;
    }
    return result;
}

int STM32USBUpdater::parseMemoryDescriptors(const char* text)
{
    DiagnosticLog::info("parsing memory descriptors");

    const MemoryLayoutParser::Result parsed = MemoryLayoutParser::parse(text);
    if (!parsed.hasPrefix)
    {
        DiagnosticLog::error("invalid ST Micro string descriptor");
        return -1;
    }

    DiagnosticLog::info("found STM memory descriptor - parsing [" + juce::String::fromUTF8(text) + "] ...");
    for (const auto& region : parsed.regions)
        memDescs.push_back({region.address, region.sectorSize, region.numSectors, region.type});
    return parsed.succeeded ? 0 : -1;
}

bool STM32USBUpdater::hasUsableLayout() const
{
    return !memDescs.empty()
           && std::none_of(memDescs.begin(), memDescs.end(),
                           [](const MemDesc& memDesc) { return memDesc.sectorSize == 0; });
}

// ---------------------------------------------------------------------------------------------
// Erase and program

int STM32USBUpdater::findMemDescIndex(std::uint32_t address) const
{
    return ImagePlacement::regionIndex(memDescs, address);
}

std::uint32_t STM32USBUpdater::imageAddress() const
{
    return memDescs.empty() ? imageOffset : memDescs.front().address + imageOffset;
}

// 0 when no region holds the address or its sectors are empty: erase and program could not
// move on from there.
std::uint32_t STM32USBUpdater::sectorSizeAt(std::uint32_t address) const
{
    const int index = findMemDescIndex(address);
    return index < 0 ? 0 : getMemDesc(static_cast<unsigned int>(index)).sectorSize;
}

int STM32USBUpdater::sendDfuSeCommand(const DfuSeCommand& command)
{
    int result = download(command.getPayload(), command.getLength(), dfuseCommandBlock);
    if (result < 0)
    {
        DiagnosticLog::libusbError("command failed to download: ", result);
        return result;
    }

    // The boot loader carries a command out only when this status request arrives, and
    // reports dfuDNBUSY while it works.
    result = getStatus();
    if (result < 0 || state != dfuDNBUSY)
    {
        DiagnosticLog::libusbError("getStatus() failure or invalid state: ", result);
        return result;
    }

    const Clock::time_point waitStarted = Clock::now();
    do
    {
        if (const int waited = waitBeforeNextStatus(waitStarted); waited < 0)
            return waited;
        result = getStatus();
    } while (result >= 0 && state == dfuDNBUSY);
    return result;
}

int STM32USBUpdater::waitBeforeNextStatus(Clock::time_point waitStarted)
{
    // Asking again before the device's poll time-out has passed can make it stall the request,
    // so the wait is never shortened; a device that keeps asking past the bound is given up on.
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - waitStarted);
    if (waited.count() + pollTimeout > statusWaitLimit)
    {
        DiagnosticLog::error("device still busy after " + juce::String(waited.count()) + " ms, giving up");
        return LIBUSB_ERROR_TIMEOUT;
    }
    // Only a stop request cuts the wait short, and then nothing more is asked of the device.
    sleepFor(pollTimeout);
    if (stopRequested())
    {
        DiagnosticLog::error("stopped waiting for the device: the program is quitting");
        return LIBUSB_ERROR_INTERRUPTED;
    }
    return 0;
}

int STM32USBUpdater::failWithoutSector(const char* stage, std::uint32_t address, const char* text)
{
    DiagnosticLog::error(juce::String("no flash sector to ") + stage + " at 0x"
                         + DiagnosticLog::hex(address));
    message = text;
    return stageFailed;
}

int STM32USBUpdater::erase(double& progress)
{
    int result = stageErasing;
    const std::uint32_t address = imageAddress();
    const std::uint32_t sectorSize = sectorSizeAt(address);
    if (sectorSize == 0)
        return failWithoutSector("erase", address, UserTexts::eraseNoRegion);

    DiagnosticLog::info("erasing " + addressRange(address, sectorSize));
    imageOffset += sectorSize;
    progress = fractionOfImage(imageOffset, imageSize);

    const int sent = sendDfuSeCommand(DfuSeCommand(DfuSeCommand::erasePage, address));
    if (sent < 0)
    {
        DiagnosticLog::libusbError("erase page cmd failed: ", sent);
        message = UserTexts::eraseFailed;
        return stageFailed;
    }

    // Ends as soon as the erased sectors cover the image: the sectors after it keep what the
    // firmware stores there, and an image that fills the flash names no address past its end.
    if (imageOffset >= imageSize)
    {
        imageOffset = 0;
        result = stageProgramming;
    }
    return result;
}

int STM32USBUpdater::program(double& progress)
{
    // A download of no data is DfuSe's request to leave the boot loader: nothing is left to
    // write once the image is written (only an empty image gets here).
    if (imageOffset >= imageSize)
        return stageTidyingUp;

    int result = stageProgramming;
    const std::uint32_t address = imageAddress();
    const std::uint32_t sectorSize = sectorSizeAt(address);
    if (sectorSize == 0)
        return failWithoutSector("program", address, UserTexts::programNoRegion);

    auto blockLength = static_cast<std::uint16_t>(std::min<std::uint32_t>(sectorSize, maxBlockLength));
    // The block that reaches the image's end is the last, so that no empty block follows an
    // image of whole blocks.
    if (blockLength + imageOffset >= imageSize)
    {
        blockLength = static_cast<std::uint16_t>(imageSize - imageOffset);
        result = stageTidyingUp;
    }

    DiagnosticLog::info("programming " + addressRange(address, blockLength));

    int sent = sendDfuSeCommand(DfuSeCommand(DfuSeCommand::setAddressPointer, address));
    if (sent < 0)
    {
        DiagnosticLog::libusbError("set address cmd failed: ", sent);
        message = UserTexts::setAddressFailed;
        return stageFailed;
    }

    sent = download(image + imageOffset, blockLength, dfuseFirstDataBlock);
    if (sent < 0)
    {
        DiagnosticLog::libusbError("download cmd failed: ", sent);
        message = UserTexts::blockDownloadFailed;
        return stageFailed;
    }

    const int polled = pollStatusAfterBlock();
    if (polled < 0 || status != statusOK)
    {
        DiagnosticLog::libusbError("get status cmd failed: ", polled);
        message = UserTexts::blockStatusFailed;
        return stageFailed;
    }

    progress = fractionOfImage(imageOffset, imageSize);
    imageOffset += blockLength;
    return result;
}

int STM32USBUpdater::pollStatusAfterBlock()
{
    const Clock::time_point waitStarted = Clock::now();
    int result = getStatus();
    while (result >= 0 && state != dfuDNLOAD_IDLE && state != dfuERROR && state != dfuMANIFEST)
    {
        if (const int waited = waitBeforeNextStatus(waitStarted); waited < 0)
            return waited;
        result = getStatus();
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Initialise and finish

int STM32USBUpdater::initialise(double& progress)
{
    int result = stageFailed;
    switch (initStage)
    {
    case 0:
        if (openDevice() == 0)
        {
            initStage = 1;
            progress = 0.33;
            result = stageInitialising;
        }
        break;
    case 1:
    {
        const int idle = setIdle();
        if (idle == 0)
        {
            result = stageInitialising;
        }
        else if (idle == 1)
        {
            progress = 0.67;
            initStage = 2;
            result = stageInitialising;
        }
        break;
    }
    case 2:
        if (getMemoryDescriptors() == 0)
        {
            imageOffset = 0;
            progress = 1.0;
            result = stageErasing;
        }
        break;
    default:
        message = UserTexts::initStageInvalid;
        break;
    }
    return result;
}

int STM32USBUpdater::finish(double& progress)
{
    pollInterval = 100;
    progress += 0.1;
    if (progress < 0.95)
        return stageTidyingUp;

    // A multiple-devices warning stored while waiting must not stand in the success box.
    message = UserTexts::success();
    return stageSucceeded;
}
