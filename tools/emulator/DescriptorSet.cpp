/*
 * Builds the descriptor bytes of an emulated USB device and answers lookups in them. The factories
 * korvel() and unrelated() assemble a device descriptor, configurations and a string table from
 * the small builders below, and the const methods then only read the result. Interface checks walk
 * the same bytes a host receives, so the two cannot disagree. Strings are stored as plain text and
 * encoded only when descriptor() is asked for one.
 */
#include "DescriptorSet.h"

#include "EmulationMarker.h"

#include <algorithm>

namespace
{
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t typeDevice = 1;
constexpr std::uint8_t typeConfiguration = 2;
constexpr std::uint8_t typeString = 3;
constexpr std::uint8_t typeInterface = 4;
constexpr std::uint8_t typeDfuFunctional = 0x21;

// These indices link the descriptor bytes to the keys of the strings map, so both sides must use
// the same constants. stringAlt0 also equals the default of DfuInterface::alt0StringIndex.
constexpr std::uint8_t stringManufacturer = 1;
constexpr std::uint8_t stringProduct = 2;
constexpr std::uint8_t stringSerial = 3;
constexpr std::uint8_t stringAlt0 = 4;
constexpr std::uint8_t stringAlt1 = 5;

// USB sends 16-bit fields low byte first: 0x0483 becomes 0x83, 0x04.
std::uint8_t low(std::uint16_t v)
{
    return static_cast<std::uint8_t>(v & 0xFF);
}
std::uint8_t high(std::uint16_t v)
{
    return static_cast<std::uint8_t>(v >> 8);
}

Bytes makeDeviceDescriptor(std::uint16_t vendor, std::uint16_t product, std::uint16_t release,
                           std::uint8_t numConfigs)
{
    // The positions matter beyond the host: vendorId(), productId() and bcdDevice() read bytes 8
    // to 13 back out of this array.
    return {18,
            typeDevice,
            0x00,
            0x02, // bcdUSB 2.00
            0x00,
            0x00,
            0x00,
            64, // class, subclass, protocol, bMaxPacketSize0
            low(vendor),
            high(vendor),
            low(product),
            high(product),
            low(release),
            high(release),
            stringManufacturer,
            stringProduct,
            stringSerial,
            numConfigs};
}

Bytes interfaceDescriptor(std::uint8_t number, std::uint8_t alternate, std::uint8_t cls,
                          std::uint8_t subclass, std::uint8_t protocol, std::uint8_t stringIndex)
{
    // The 0 after the alternate setting is the endpoint count: these interfaces use only the
    // control endpoint.
    return {9, typeInterface, number, alternate, 0, cls, subclass, protocol, stringIndex};
}

Bytes dfuFunctionalDescriptor()
{
    const std::uint16_t detachTimeout = 255;
    const std::uint16_t transferSize = DescriptorSet::dfuTransferSize;
    const std::uint16_t bcdDfu = 0x011A; // DfuSe
    // The 16-bit values go out low byte first, so a transfer size of 2048 (0x0800) is sent as
    // 0x00, 0x08.
    return {9,
            typeDfuFunctional,
            0x0B, // can download, can upload, will detach
            low(detachTimeout),
            high(detachTimeout),
            low(transferSize),
            high(transferSize),
            low(bcdDfu),
            high(bcdDfu)};
}

Bytes dfuInterfaceDescriptors(std::uint8_t number)
{
    // Two alternate settings of one interface, followed by a single functional descriptor for
    // both: 27 bytes in all. As they share a number, callers count them as one interface.
    Bytes result = interfaceDescriptor(number, 0, 0xFE, 0x01, 0x02, stringAlt0);
    const Bytes alt1 = interfaceDescriptor(number, 1, 0xFE, 0x01, 0x02, stringAlt1);
    const Bytes functional = dfuFunctionalDescriptor();
    result.insert(result.end(), alt1.begin(), alt1.end());
    result.insert(result.end(), functional.begin(), functional.end());
    return result;
}

Bytes vendorInterface(std::uint8_t number)
{
    return interfaceDescriptor(number, 0, 0xFF, 0x00, 0x00, 0);
}

// `own` are descriptors of the configuration itself, which come before its first interface.
Bytes configuration(std::uint8_t value, std::uint8_t numInterfaces, const Bytes& body, const Bytes& own = {})
{
    // The header states the length of everything that follows it too. A standard DFU configuration
    // without a marker has 9 + 0 + 27 = 36 bytes, sent as 0x24, 0x00.
    const auto total = static_cast<std::uint16_t>(9 + own.size() + body.size());
    const Bytes header{9,    typeConfiguration, low(total), high(total), numInterfaces, value, 0,
                       0x80, // bus powered
                       50};  // 100 mA
    // Copied into a vector of the whole length: g++ 12 at -O3 takes the reallocation in
    // inserting behind the 9-byte header for an access beyond it (-Warray-bounds).
    Bytes result(header.size() + own.size() + body.size());
    // std::copy returns the position behind the last byte written, which is where the next part
    // starts: header, then own, then body.
    const auto afterOwn = std::copy(header.begin(), header.end(), result.begin());
    std::copy(body.begin(), body.end(), std::copy(own.begin(), own.end(), afterOwn));
    return result;
}

Bytes concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
} // namespace

DescriptorSet DescriptorSet::korvel(const std::string& alt0Layout, const std::string& serial,
                                    DescriptorVariant variant, bool markedAsEmulated)
{
    DescriptorSet set;
    const bool twoConfigs = variant == DescriptorVariant::dfuInSecondConfig;
    // The count given here must match the number of configurations the switch below adds.
    set.deviceDescriptor = makeDeviceDescriptor(0x0483, 0xDF11, 0x2200, twoConfigs ? 2 : 1);
    set.strings = {{stringManufacturer, "STMicroelectronics"},
                   {stringProduct, "STM32  BOOTLOADER"},
                   {stringSerial, serial}};

    // An empty marker adds no bytes, so the configurations need no separate unmarked form.
    const Bytes marker = markedAsEmulated ? EmulationMarker::descriptor() : Bytes{};
    switch (variant)
    {
    case DescriptorVariant::standard:
        set.configs.push_back(configuration(1, 1, dfuInterfaceDescriptors(0), marker));
        set.dfu = DfuInterface{1, 0, stringAlt0};
        break;
    case DescriptorVariant::noDfuInterface:
        set.configs.push_back(configuration(1, 1, vendorInterface(0), marker));
        break;
    case DescriptorVariant::dfuOnInterface1:
        // The interface number passed to each builder must fit its place: vendor-specific 0 first,
        // DFU 1 second, and a count of 2 although there are three interface descriptors.
        set.configs.push_back(
            configuration(1, 2, concat(vendorInterface(0), dfuInterfaceDescriptors(1)), marker));
        set.dfu = DfuInterface{1, 1, stringAlt0};
        break;
    case DescriptorVariant::dfuInSecondConfig:
        set.configs.push_back(configuration(1, 1, vendorInterface(0), marker));
        set.configs.push_back(configuration(2, 1, dfuInterfaceDescriptors(0), marker));
        set.dfu = DfuInterface{2, 0, stringAlt0};
        break;
    }
    // Without a DFU interface the layout strings are left out, so asking for index 4 or 5 finds
    // nothing.
    if (set.dfu)
    {
        set.strings[stringAlt0] = alt0Layout;
        set.strings[stringAlt1] = alt1Layout;
    }
    return set;
}

DescriptorSet DescriptorSet::unrelated(int index)
{
    DescriptorSet set;
    // Index 0 gives product ID 0x0001, "Unrelated device 1" and serial "U1", so different small
    // indices give devices that can be told apart.
    set.deviceDescriptor =
        makeDeviceDescriptor(0x1209, static_cast<std::uint16_t>(0x0001 + index), 0x0100, 1);
    set.strings = {{stringManufacturer, "Emulated"},
                   {stringProduct, "Unrelated device " + std::to_string(index + 1)},
                   {stringSerial, "U" + std::to_string(index + 1)}};
    set.configs.push_back(configuration(1, 1, vendorInterface(0)));
    return set;
}

std::uint16_t DescriptorSet::vendorId() const
{
    // The shift binds tighter than the or: 0x83 | (0x04 << 8) is 0x0483.
    return static_cast<std::uint16_t>(deviceDescriptor[8] | deviceDescriptor[9] << 8);
}

std::uint16_t DescriptorSet::productId() const
{
    return static_cast<std::uint16_t>(deviceDescriptor[10] | deviceDescriptor[11] << 8);
}

std::uint16_t DescriptorSet::bcdDevice() const
{
    return static_cast<std::uint16_t>(deviceDescriptor[12] | deviceDescriptor[13] << 8);
}

std::vector<std::uint8_t> DescriptorSet::sysfsDescriptors() const
{
    Bytes result = deviceDescriptor;
    for (const auto& config : configs)
        result.insert(result.end(), config.begin(), config.end());
    return result;
}

std::optional<std::string> DescriptorSet::text(std::uint8_t index) const
{
    const auto it = strings.find(index);
    if (it == strings.end())
        return std::nullopt;
    return it->second;
}

std::optional<std::vector<std::uint8_t>> DescriptorSet::descriptor(std::uint8_t type,
                                                                   std::uint8_t index) const
{
    switch (type)
    {
    case typeDevice:
        return deviceDescriptor;
    case typeConfiguration:
        // The index is a position counted from 0, not the configuration value: index 1 returns the
        // configuration whose value is 2.
        if (index < configs.size())
            return configs[index];
        return std::nullopt;
    case typeString:
    {
        if (index == 0)
            return Bytes{4, typeString, 0x09, 0x04};
        const auto found = text(index);
        if (!found)
            return std::nullopt;
        // The leading 0 holds the place of the length, which is known only after the text is added
        // and cut.
        Bytes result{0, typeString};
        for (const char c : *found)
        {
            result.push_back(static_cast<std::uint8_t>(c));
            result.push_back(0);
        }
        // The length field is a single byte. A text of 127 characters needs 2 + 254 = 256 bytes,
        // which would be stored as length 0 without the cut.
        result.resize(std::min<std::size_t>(result.size(), 255));
        result[0] = static_cast<std::uint8_t>(result.size());
        return result;
    }
    default:
        return std::nullopt;
    }
}

bool DescriptorSet::hasInterface(std::uint8_t configurationValue, std::uint8_t interfaceNumber) const
{
    // Asking for setting 0 is enough, since every interface built here has one.
    return hasAlternateSetting(configurationValue, interfaceNumber, 0);
}

bool DescriptorSet::hasAlternateSetting(std::uint8_t configurationValue, std::uint8_t interfaceNumber,
                                        std::uint8_t alternateSetting) const
{
    for (const auto& config : configs)
    {
        // Byte 5 of a configuration descriptor is its configuration value.
        if (config[5] != configurationValue)
            continue;
        // Each descriptor begins with its own length, so the walk steps over the header, a marker
        // and functional descriptors without knowing them. A length of 0 ends the walk, which
        // would otherwise never advance.
        for (std::size_t at = 0; at + 1 < config.size() && config[at] > 0; at += config[at])
            if (config[at + 1] == typeInterface && at + 3 < config.size() && config[at + 2] == interfaceNumber
                && config[at + 3] == alternateSetting)
                return true;
    }
    return false;
}
