#pragma once

#include <cstdint>

// One DfuSe command as it travels in a DFU_DNLOAD with block number 0: the command code,
// then (for the codes that take one) a 32-bit device address, least significant byte first.
class DfuSeCommand
{
public:
    static constexpr std::uint8_t setAddressPointer = 0x21;
    static constexpr std::uint8_t erasePage = 0x41;

    // code must be below 0xC0: its two top bits select the command's length.
    DfuSeCommand(int code, std::uint32_t address);

    const std::uint8_t* getPayload() const { return payload; }
    std::uint8_t getLength() const { return length; }

private:
    std::uint8_t payload[5] = {};
    std::uint8_t length = 0;
};
