#include "STM32USBUpdater.h"

#include <libusb.h>

// Placeholder until the USB back end lands: a complete object that never finds a device.

STM32USBUpdater::STM32USBUpdater() = default;
STM32USBUpdater::~STM32USBUpdater() = default;

int STM32USBUpdater::detach(std::uint16_t)
{
    return LIBUSB_ERROR_NOT_SUPPORTED;
}
int STM32USBUpdater::download(const std::uint8_t*, std::uint16_t, std::uint16_t)
{
    return LIBUSB_ERROR_NOT_SUPPORTED;
}
int STM32USBUpdater::upload(std::uint8_t*, std::uint16_t, std::uint16_t)
{
    return LIBUSB_ERROR_NOT_SUPPORTED;
}
int STM32USBUpdater::getStatus()
{
    return LIBUSB_ERROR_NOT_SUPPORTED;
}
int STM32USBUpdater::clearStatus()
{
    return LIBUSB_ERROR_NOT_SUPPORTED;
}
int STM32USBUpdater::getState()
{
    return LIBUSB_ERROR_NOT_SUPPORTED;
}
int STM32USBUpdater::abort()
{
    return LIBUSB_ERROR_NOT_SUPPORTED;
}

bool STM32USBUpdater::isDeviceConnected()
{
    return false;
}
int STM32USBUpdater::pollDevice()
{
    return 0;
}
int STM32USBUpdater::initialise(double&)
{
    return stageFailed;
}
int STM32USBUpdater::erase(double&)
{
    return stageFailed;
}
int STM32USBUpdater::program(double&)
{
    return stageFailed;
}
int STM32USBUpdater::finish(double&)
{
    return stageFailed;
}
int STM32USBUpdater::getMemoryDescriptors()
{
    return -1;
}

int STM32USBUpdater::controlRequest(int, std::uint8_t*, std::uint16_t, std::uint16_t)
{
    return LIBUSB_ERROR_NOT_SUPPORTED;
}
int STM32USBUpdater::findDfuInterface(libusb_device*)
{
    return -1;
}
int STM32USBUpdater::openDevice()
{
    return LIBUSB_ERROR_NOT_SUPPORTED;
}
int STM32USBUpdater::setIdle()
{
    return -1;
}
int STM32USBUpdater::parseMemoryDescriptors(const char*)
{
    return -1;
}
