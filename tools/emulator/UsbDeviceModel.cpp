/*
 * Answers the standard control requests of an emulated USB device from its descriptor set, and
 * keeps the active configuration against which interfaces are checked. Separately, requestKinds
 * classifies a setup packet and its data into the kinds that fault targets count, using
 * operationOf to recognise DfuSe downloads. Classifying changes no state.
 */
#include "UsbDeviceModel.h"

#include "DfuProtocol.h"

#include <cerrno>

namespace
{
constexpr std::uint8_t getStatus = 0;
constexpr std::uint8_t getDescriptor = 6;
constexpr std::uint8_t getConfiguration = 8;
constexpr std::uint8_t typeString = 3;
} // namespace

// Reads eight bytes, which the caller must provide. The 16-bit fields are little-endian on the
// wire: 0x00 0x08 becomes 0x0800.
SetupPacket SetupPacket::fromBytes(const std::uint8_t* bytes)
{
    SetupPacket setup;
    setup.bmRequestType = bytes[0];
    setup.bRequest = bytes[1];
    setup.wValue = static_cast<std::uint16_t>(bytes[2] | bytes[3] << 8);
    setup.wIndex = static_cast<std::uint16_t>(bytes[4] | bytes[5] << 8);
    setup.wLength = static_cast<std::uint16_t>(bytes[6] | bytes[7] << 8);
    return setup;
}

UsbDeviceModel::UsbDeviceModel(DescriptorSet descriptors) : set(std::move(descriptors)) {}

ControlReply UsbDeviceModel::control(const SetupPacket& setup, const std::vector<std::uint8_t>&)
{
    return standardRequest(setup);
}

ControlReply UsbDeviceModel::standardRequest(const SetupPacket& setup)
{
    // Only device-to-host requests of the standard type are answered here; class and vendor
    // requests stall, as do standard OUT requests.
    if ((setup.bmRequestType & 0x60) != 0 || !setup.isIn())
        return ControlReply::stall();

    std::vector<std::uint8_t> data;
    switch (setup.bRequest)
    {
    case getStatus:
        data = {0, 0};
        break;
    case getConfiguration:
        data = {activeConfiguration};
        break;
    case getDescriptor:
    {
        // The high byte of wValue is the descriptor type and the low byte its index: 0x0302 asks
        // for string 2.
        const auto found = set.descriptor(static_cast<std::uint8_t>(setup.wValue >> 8),
                                          static_cast<std::uint8_t>(setup.wValue & 0xFF));
        if (!found)
            return ControlReply::stall();
        data = *found;
        break;
    }
    default:
        return ControlReply::stall();
    }
    // The host may ask for less than there is: an 18-byte descriptor with wLength 8 returns its
    // first 8 bytes. A shorter answer is not padded.
    if (data.size() > setup.wLength)
        data.resize(setup.wLength);
    return ControlReply::answer(data);
}

int UsbDeviceModel::claimInterface(std::uint8_t interfaceNumber)
{
    // An unknown interface gives ENOENT here but EINVAL on release.
    return set.hasInterface(activeConfiguration, interfaceNumber) ? 0 : ENOENT;
}

int UsbDeviceModel::releaseInterface(std::uint8_t interfaceNumber)
{
    return set.hasInterface(activeConfiguration, interfaceNumber) ? 0 : EINVAL;
}

int UsbDeviceModel::setInterface(std::uint8_t interfaceNumber, std::uint8_t alternateSetting)
{
    return set.hasAlternateSetting(activeConfiguration, interfaceNumber, alternateSetting) ? 0 : EINVAL;
}

int UsbDeviceModel::setConfiguration(std::uint8_t configurationValue)
{
    // Byte 5 of a configuration descriptor is bConfigurationValue. An unknown value leaves the
    // active configuration as it was.
    for (const auto& config : set.configurations())
        if (config[5] == configurationValue)
        {
            activeConfiguration = configurationValue;
            return 0;
        }
    return EINVAL;
}

RequestKinds UsbDeviceModel::requestKinds(const SetupPacket& setup,
                                          const std::vector<std::uint8_t>& outData) const
{
    RequestKinds kinds{{Fault::Request::any}, {}};
    const unsigned type = setup.bmRequestType & 0x60u;
    // The cast relies on Fault::Request numbering the DFU requests as bRequest does.
    if (type == 0x20 && setup.bRequest <= DfuProtocol::ABORT)
        kinds.requests.push_back(static_cast<Fault::Request>(setup.bRequest));
    if (type == 0x00 && setup.bRequest == getDescriptor)
    {
        kinds.requests.push_back(Fault::Request::getDescriptor);
        const auto dfu = set.dfuInterface();
        // Reading the string of the DFU interface's alternate setting 0 counts both as
        // getDescriptor and as layoutString.
        if (dfu && (setup.wValue >> 8) == typeString && (setup.wValue & 0xFF) == dfu->alt0StringIndex)
            kinds.requests.push_back(Fault::Request::layoutString);
    }
    if (const auto operation = operationOf(setup, outData))
    {
        kinds.operations.push_back(Fault::Operation::any);
        // The two tests keep each kind from being listed twice: an erase yields any, command and
        // erase; a data block any and block; an unrecognised command any and command.
        if (*operation != Fault::Operation::block)
            kinds.operations.push_back(Fault::Operation::command);
        if (*operation != Fault::Operation::command)
            kinds.operations.push_back(*operation);
    }
    return kinds;
}

std::optional<Fault::Operation> UsbDeviceModel::operationOf(const SetupPacket& setup,
                                                            const std::vector<std::uint8_t>& outData)
{
    // Block number 1 carries neither a command nor data in DfuSe, and an empty download ends the
    // transfer, so neither is an operation.
    if ((setup.bmRequestType & 0x60u) != 0x20 || setup.isIn() || setup.bRequest != DfuProtocol::DNLOAD
        || outData.empty() || setup.wValue == 1)
        return std::nullopt;
    if (setup.wValue != 0)
        return Fault::Operation::block;
    // One command byte plus a four-byte address. The length also separates a page erase (5 bytes)
    // from a mass erase (1 byte); other lengths fall through to a plain command.
    const bool withAddress = outData.size() == 5;
    if (outData[0] == DfuProtocol::setAddressPointer && withAddress)
        return Fault::Operation::setAddress;
    if (outData[0] == DfuProtocol::erase && withAddress)
        return Fault::Operation::erase;
    if (outData[0] == DfuProtocol::erase && outData.size() == 1)
        return Fault::Operation::massErase;
    return Fault::Operation::command;
}
