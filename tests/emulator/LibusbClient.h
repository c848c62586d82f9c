#pragma once

#include <libusb.h>

#include <cstdint>
#include <vector>

// A bare libusb client for talking to the emulated device in tests: its own context, the
// first 0483:df11 device opened with interface 0 claimed, and DFU requests as plain control
// transfers.
class LibusbClient
{
public:
    LibusbClient();
    ~LibusbClient();

    LibusbClient(const LibusbClient&) = delete;
    LibusbClient& operator=(const LibusbClient&) = delete;

    libusb_context* context() const { return ctx; }
    libusb_device_handle* handle() const { return deviceHandle; }

    // How many 0483:df11 devices libusb_get_device_list() shows now.
    int countKorvels() const;

    // Opens the first Korvel; returns the libusb result (0 on success).
    int open();
    int claim(int interfaceNumber = 0);
    int selectAlternate(int alternateSetting, int interfaceNumber = 0);
    // open + claim + alternate setting 0; fails the test on error.
    void openAndClaim();

    // A DFU class request; returns libusb's result. in: data received; out: data sent.
    int out(std::uint8_t request, std::uint16_t value, const std::vector<std::uint8_t>& data = {},
            unsigned timeoutMs = 2000);
    int in(std::uint8_t request, std::uint16_t value, std::uint16_t length, std::vector<std::uint8_t>& data,
           unsigned timeoutMs = 2000);

    struct Status
    {
        int result = 0; // libusb's result
        std::uint8_t status = 0;
        std::uint32_t pollTimeout = 0;
        std::uint8_t state = 0;
    };
    Status getStatus(unsigned timeoutMs = 2000);

private:
    libusb_context* ctx = nullptr;
    libusb_device_handle* deviceHandle = nullptr;
};
