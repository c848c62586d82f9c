#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// How the emulated 0483:df11 device lays out its descriptors. The boot loader itself is
// `standard`; the others are shapes a discovery routine must cope with.
enum class DescriptorVariant
{
    standard,         // one configuration, DFU on interface 0 (alternate settings 0 and 1)
    noDfuInterface,   // 0483:df11 with only a vendor-specific interface
    dfuOnInterface1,  // interface 0 is vendor-specific, DFU is interface 1
    dfuInSecondConfig // configuration 1 holds a vendor-specific interface, configuration 2 the DFU one
};

// Every descriptor of one emulated USB device, as a host reads them: the device descriptor,
// each configuration descriptor with its interfaces and class descriptors, and the strings.
class DescriptorSet
{
public:
    struct DfuInterface
    {
        std::uint8_t configurationValue = 1;
        std::uint8_t interfaceNumber = 0;
        std::uint8_t alt0StringIndex = 4;
    };

    // The STM32F0 ROM boot loader's descriptors. alt0Layout is the memory-layout string of
    // alternate setting 0; serial the 12-hex-digit serial number string. Every configuration
    // also carries the emulation marker (EmulationMarker.h) ahead of its interfaces, unless
    // markedAsEmulated is false: the descriptors are then exactly those of a real boot loader.
    static DescriptorSet korvel(const std::string& alt0Layout, const std::string& serial,
                                DescriptorVariant variant = DescriptorVariant::standard,
                                bool markedAsEmulated = true);

    // A device of another vendor, with one vendor-specific interface; index makes it distinct.
    static DescriptorSet unrelated(int index);

    static constexpr std::uint16_t dfuTransferSize = 2048;
    static constexpr const char* alt1Layout = "@Option Bytes  /0x1FFFF800/01*016 e";

    std::uint16_t vendorId() const;
    std::uint16_t productId() const;
    std::uint16_t bcdDevice() const;
    const std::vector<std::uint8_t>& device() const { return deviceDescriptor; }
    const std::vector<std::vector<std::uint8_t>>& configurations() const { return configs; }

    // The device descriptor followed by every configuration, as sysfs "descriptors" holds them.
    std::vector<std::uint8_t> sysfsDescriptors() const;

    // The string with the given index as its text, if there is one.
    std::optional<std::string> text(std::uint8_t index) const;

    // GET_DESCRIPTOR answers: index 0 of type string is the language list (US English).
    // Texts are sent one UTF-16 unit per byte; a text longer than a descriptor can hold is cut
    // at 255 bytes, so a 127-character text arrives with only the low byte of its last unit.
    std::optional<std::vector<std::uint8_t>> descriptor(std::uint8_t type, std::uint8_t index) const;

    // The DFU interface, when the device has one.
    std::optional<DfuInterface> dfuInterface() const { return dfu; }
    bool hasInterface(std::uint8_t configurationValue, std::uint8_t interfaceNumber) const;
    bool hasAlternateSetting(std::uint8_t configurationValue, std::uint8_t interfaceNumber,
                             std::uint8_t alternateSetting) const;

private:
    std::vector<std::uint8_t> deviceDescriptor;
    std::vector<std::vector<std::uint8_t>> configs;
    std::map<std::uint8_t, std::string> strings;
    std::optional<DfuInterface> dfu;
};
