#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

// The descriptor by which the project's emulated Korvel tells itself apart from a real one.
//
// The emulator puts it into its configuration descriptor, ahead of the first interface, where
// libusb hands it over as the configuration's `extra` bytes. A real Korvel's STM32 system boot
// loader keeps its descriptors in ROM, and its configuration holds nothing but the DFU
// interface's alternate settings and the DFU functional descriptor: it cannot carry this, and
// no firmware on the Korvel can change that. The host reads it from the descriptors it read
// when the device arrived (sysfs on Linux), so checking it neither opens the device nor sends
// it a request.
class EmulationMarker
{
public:
    // Vendor-specific: no USB or DFU class descriptor uses this type.
    static constexpr std::uint8_t descriptorType = 0xFF;
    static constexpr const char* text = "emulated Korvel boot loader";

    // The whole descriptor as the emulator sends it: bLength, bDescriptorType, then the text
    // without its terminating NUL.
    static std::vector<std::uint8_t> descriptor()
    {
        // Made at its whole length: g++ 12 at -O3 mistakes the growth of a two-byte vector for
        // accesses out of its bounds where this is inlined (-Warray-bounds).
        const std::size_t textLength = std::strlen(text);
        std::vector<std::uint8_t> bytes(2 + textLength);
        bytes[0] = static_cast<std::uint8_t>(bytes.size());
        bytes[1] = descriptorType;
        std::memcpy(bytes.data() + 2, text, textLength);
        return bytes;
    }

    // True when the run of descriptors in `bytes` (such as a configuration's `extra`) holds the
    // marker. A descriptor whose length is below 2 or runs past the end stops the search.
    static bool isIn(const unsigned char* bytes, int length);
};
