#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One control transfer as the emulated device saw it, with what became of it.
struct TransferRecord
{
    enum class Result
    {
        ok,       // answered; `data` holds what was sent (OUT) or returned (IN)
        stalled,  // the device stalled the request (libusb: LIBUSB_ERROR_PIPE)
        noAnswer, // the device never answered it
        unplugged // the device left the bus while it was in flight (LIBUSB_ERROR_NO_DEVICE)
    };

    int device = 0;          // the Korvel's number (1-based); 0 for other devices
    double milliseconds = 0; // since the bus was created
    std::uint8_t bmRequestType = 0;
    std::uint8_t bRequest = 0;
    std::uint16_t wValue = 0;
    std::uint16_t wIndex = 0;
    std::uint16_t wLength = 0;
    std::vector<std::uint8_t> data;
    Result result = Result::ok;
    std::string note; // what the device did besides answering (e.g. "jump=0x08000000"), or empty

    bool isIn() const { return (bmRequestType & 0x80) != 0; }

    // One line for the transfer-log file, e.g.
    // "12.345 dev1 OUT bmRequestType=0x21 bRequest=1(DFU_DNLOAD) wValue=0 wIndex=0 wLength=5 result=ok
    // data=2100000008", with the note, if any, at the end
    std::string line() const;
};
