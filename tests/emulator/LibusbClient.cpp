/*
 * Drives one DFU device through libusb's blocking calls. The constructor makes a context of its
 * own, and open() stores the handle that the later calls share, so the order is open, claim,
 * select the alternate setting, then transfers; openAndClaim() does the first three. Failures come
 * back as libusb's negative codes.
 */
#include "LibusbClient.h"

#include <gtest/gtest.h>

#include <stdexcept>

LibusbClient::LibusbClient()
{
    if (libusb_init(&ctx) != 0)
        throw std::runtime_error("libusb_init failed");
    libusb_set_option(ctx, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_NONE);
}

// The handle belongs to the context and has to be closed before it.
LibusbClient::~LibusbClient()
{
    if (deviceHandle != nullptr)
        libusb_close(deviceHandle);
    libusb_exit(ctx);
}

int LibusbClient::countKorvels() const
{
    libusb_device** list = nullptr;
    // Negative on failure: the loop is skipped, nothing is freed and the result is 0.
    const ssize_t count = libusb_get_device_list(ctx, &list);
    int korvels = 0;
    for (ssize_t i = 0; i < count; ++i)
    {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(list[i], &descriptor) == 0 && descriptor.idVendor == 0x0483
            && descriptor.idProduct == 0xDF11)
            ++korvels;
    }
    if (count >= 0)
        libusb_free_device_list(list, 1);
    return korvels;
}

int LibusbClient::open()
{
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(ctx, &list);
    int result = LIBUSB_ERROR_NOT_FOUND;
    // Stops at the first matching device even if opening it fails, so an error such as access
    // denied reaches the caller.
    for (ssize_t i = 0; i < count && result == LIBUSB_ERROR_NOT_FOUND; ++i)
    {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(list[i], &descriptor) == 0 && descriptor.idVendor == 0x0483
            && descriptor.idProduct == 0xDF11)
            result = libusb_open(list[i], &deviceHandle);
    }
    // The 1 also drops the list's device references; an open handle keeps its own.
    if (count >= 0)
        libusb_free_device_list(list, 1);
    return result;
}

int LibusbClient::claim(int interfaceNumber)
{
    return libusb_claim_interface(deviceHandle, interfaceNumber);
}

int LibusbClient::selectAlternate(int alternateSetting, int interfaceNumber)
{
    return libusb_set_interface_alt_setting(deviceHandle, interfaceNumber, alternateSetting);
}

// A failed ASSERT leaves just this function, so the caller runs on.
void LibusbClient::openAndClaim()
{
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(claim(), 0);
    ASSERT_EQ(selectAlternate(0), 0);
}

int LibusbClient::out(std::uint8_t request, std::uint16_t value, const std::vector<std::uint8_t>& data,
                      unsigned timeoutMs)
{
    // libusb takes a non-const buffer.
    auto copy = data;
    return libusb_control_transfer(deviceHandle, 0x21, request, value, 0, copy.data(),
                                   static_cast<std::uint16_t>(copy.size()), timeoutMs);
}

int LibusbClient::in(std::uint8_t request, std::uint16_t value, std::uint16_t length,
                     std::vector<std::uint8_t>& data, unsigned timeoutMs)
{
    data.assign(length, 0);
    const int result =
        libusb_control_transfer(deviceHandle, 0xA1, request, value, 0, data.data(), length, timeoutMs);
    // Leaves the bytes received, or none on failure.
    data.resize(result > 0 ? static_cast<std::size_t>(result) : 0);
    return result;
}

LibusbClient::Status LibusbClient::getStatus(unsigned timeoutMs)
{
    std::vector<std::uint8_t> reply;
    Status status;
    status.result = in(3, 0, 6, reply, timeoutMs);
    if (reply.size() == 6)
    {
        status.status = reply[0];
        // Little-endian, 24 bits: 0x64, 0x01, 0x00 give 356.
        status.pollTimeout = static_cast<std::uint32_t>(reply[1] | reply[2] << 8 | reply[3] << 16);
        status.state = reply[4];
    }
    return status;
}
