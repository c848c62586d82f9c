#pragma once

#include "DescriptorSet.h"
#include "Fault.h"
#include "RequestCounter.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The 8-byte setup packet of a control transfer.
struct SetupPacket
{
    std::uint8_t bmRequestType = 0;
    std::uint8_t bRequest = 0;
    std::uint16_t wValue = 0;
    std::uint16_t wIndex = 0;
    std::uint16_t wLength = 0;

    static SetupPacket fromBytes(const std::uint8_t* bytes);
    bool isIn() const { return (bmRequestType & 0x80) != 0; }
};

// What the device does with one control transfer.
struct ControlReply
{
    enum class Kind
    {
        data,     // answered: IN data in `data`; an OUT transfer takes all its bytes
        stall,    // the pipe stalls
        noAnswer, // never completed (the host's time-out or cancel ends it)
        unplug    // the device leaves the bus with the transfer in flight
    };

    Kind kind = Kind::data;
    std::vector<std::uint8_t> data;
    bool leaveBusAfter = false; // the device drops off the bus once this reply is delivered
    // Having left the bus (after this reply, or with it in flight), the device resets and comes
    // back a moment later as a fresh power-up.
    bool resetsAfter = false;
    std::string note; // what the device did besides answering, for the transfer log

    static ControlReply answer(std::vector<std::uint8_t> bytes) { return of(Kind::data, std::move(bytes)); }
    static ControlReply stall() { return of(Kind::stall); }
    static ControlReply of(Kind kind, std::vector<std::uint8_t> bytes = {})
    {
        ControlReply reply;
        reply.kind = kind;
        reply.data = std::move(bytes);
        return reply;
    }
};

// A USB device as the usbfs layer sees it: control transfers on endpoint 0 plus the
// interface and configuration calls. Standard requests are answered here from the
// descriptors; subclasses add class requests and faults.
class UsbDeviceModel
{
public:
    explicit UsbDeviceModel(DescriptorSet descriptors);
    virtual ~UsbDeviceModel() = default;

    const DescriptorSet& descriptors() const { return set; }

    virtual ControlReply control(const SetupPacket& setup, const std::vector<std::uint8_t>& outData);

    // These return 0 or the errno the kernel would give.
    virtual int claimInterface(std::uint8_t interfaceNumber);
    virtual int releaseInterface(std::uint8_t interfaceNumber);
    virtual int setInterface(std::uint8_t interfaceNumber, std::uint8_t alternateSetting);
    virtual int setConfiguration(std::uint8_t configurationValue);
    virtual void reset() {}

    // Called each time the device is (re)plugged: a fresh power-up of the USB side.
    virtual void plugged() { activeConfiguration = 1; }

    // The kinds of request and operation that faults count for this transfer.
    RequestKinds requestKinds(const SetupPacket& setup, const std::vector<std::uint8_t>& outData) const;

    // The DfuSe operation a download carries, by its bytes alone (whether the device takes it
    // or not): a command (block number 0) or a data block (from 2 up). Nothing for any other
    // request, block number 1 and a download of no data.
    static std::optional<Fault::Operation> operationOf(const SetupPacket& setup,
                                                       const std::vector<std::uint8_t>& outData);

protected:
    ControlReply standardRequest(const SetupPacket& setup);

    DescriptorSet set;
    std::uint8_t activeConfiguration = 1;
};
