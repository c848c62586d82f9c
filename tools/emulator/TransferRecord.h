#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One control transfer as the emulated device saw it, with what became of it; or one claim or
// release of an interface, which the usbfs layer answers for the device.
struct TransferRecord
{
    enum class Kind
    {
        control,
        claimInterface,  // USBDEVFS_CLAIMINTERFACE: the interface is in wIndex
        releaseInterface // USBDEVFS_RELEASEINTERFACE: the same
    };

    enum class Result
    {
        ok,        // answered; `data` holds what was sent (OUT) or returned (IN)
        stalled,   // the device stalled the request (libusb: LIBUSB_ERROR_PIPE)
        noAnswer,  // the device never answered it
        unplugged, // the device left the bus while it was in flight (LIBUSB_ERROR_NO_DEVICE)
        refused    // usbfs refused it before the device saw it (`error`: EBUSY when another open
                   // file holds the interface it is addressed to; libusb: LIBUSB_ERROR_IO)
    };

    Kind kind = Kind::control;
    int device = 0; // the Korvel's number (1-based); 0 for other devices
    // The open file of the device node it came through, numbered from 1 in the order in which
    // files first reach the device in one plugging: two programs, or two handles, never share one.
    int file = 0;
    double milliseconds = 0; // since the bus was created
    std::uint8_t bmRequestType = 0;
    std::uint8_t bRequest = 0;
    std::uint16_t wValue = 0;
    std::uint16_t wIndex = 0;
    std::uint16_t wLength = 0;
    std::vector<std::uint8_t> data;
    Result result = Result::ok;
    std::string note; // what the device did besides answering (e.g. "jump=0x08000000"), or empty
    int error = 0;    // a claim, release or refused request: the errno the kernel gives (EBUSY ...), or 0

    bool isIn() const { return (bmRequestType & 0x80) != 0; }

    // One line for the transfer-log file, e.g.
    // "12.345 dev1 file1 OUT bmRequestType=0x21 bRequest=1(DFU_DNLOAD) wValue=0 wIndex=0 wLength=5
    // result=ok length=5 data=2100000008", with the note, if any, at the end; or for a claim
    // "12.345 dev1 file2 CLAIMINTERFACE interface=0 result=EBUSY"
    std::string line() const;
};
