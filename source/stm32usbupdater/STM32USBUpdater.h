#pragma once

#include "DFUIF.h"
#include "Updater.h"

#include <cstdint>

struct libusb_context;
struct libusb_device;
struct libusb_device_handle;

// The updater for a Korvel in its STM32 system boot loader, over USB DFU 1.1 with the DfuSe
// extensions, through libusb-1.0. All operations after construction run on the worker thread.
class STM32USBUpdater : public DFUIF, public Updater
{
public:
    STM32USBUpdater();
    ~STM32USBUpdater() override;

    // DFUIF
    int detach(std::uint16_t timeout) override;
    int download(const std::uint8_t* data, std::uint16_t length, std::uint16_t blockNumber) override;
    int upload(std::uint8_t* data, std::uint16_t length, std::uint16_t blockNumber) override;
    int getStatus() override;
    int clearStatus() override;
    int getState() override;
    int abort() override;

    // Updater
    bool isDeviceConnected() override;
    int pollDevice() override;
    int initialise(double& progress) override;
    int erase(double& progress) override;
    int program(double& progress) override;
    int finish(double& progress) override;
    int getMemoryDescriptors() override;

protected:
    int controlRequest(int request, std::uint8_t* data, std::uint16_t length, std::uint16_t value);
    int findDfuInterface(libusb_device* candidate);
    int openDevice();
    int setIdle();
    int parseMemoryDescriptors(const char* text);

    int initStage = 0;
    libusb_context* usbContext = nullptr;
    libusb_device* device = nullptr;
    libusb_device_handle* handle = nullptr;
    unsigned int transferTimeout = 0;
    std::int8_t interfaceNumber = 0;
    std::int8_t altSetting = 0;
    std::uint8_t stringIndex = 0;
    std::uint8_t lastStatusString = 0;
};
