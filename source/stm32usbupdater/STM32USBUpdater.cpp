#include "STM32USBUpdater.h"

#include "DiagnosticLog.h"
#include "UserTexts.h"

#include <libusb.h>

// The updater's life and the stages that only sequence the others. Its other concerns live
// beside this file: the DFU requests (STM32USBUpdaterRequests.cpp), discovery and set-up
// (STM32USBUpdaterDiscovery.cpp), the memory layout (STM32USBUpdaterLayout.cpp) and erase and
// program (STM32USBUpdaterEraseProgram.cpp).

namespace
{
constexpr int libusbInfoLevel = 3;
} // namespace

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
