#pragma once

#include <cstdint>
#include <vector>

// Parses the DfuSe memory-layout text that an STM32 boot loader reports as its DFU interface's
// string, for example "@Internal Flash  /0x08000000/064*0002Kg".
//
// The grammar is exactly what the scanning patterns "@%*[^/]/%n", "0x%x/%n" and
// "%hu*%u%c%c%*[,/]%n" accept when applied one after the other: '@', a name, '/', then address
// groups ("0x", hex digits, '/') each followed by runs ("count*size", a multiplier B/K/M and a
// type letter) separated by any mix of ',' and '/'. Numbers may have blanks in front of them,
// leading zeros and a sign, as sscanf allows.
//
// The text comes from the device and is untrusted. The parser reads nothing past the
// terminating NUL, and where sscanf's result would be undefined it gives a defined one:
// - a number that does not fit its field (count over 65535, size or address over 0xFFFFFFFF,
//   or a minus sign in front of a non-zero number, which sscanf turns into a huge unsigned
//   value) makes the whole parse fail, like a bad multiplier;
// - a "0x" in front of the hexadecimal digits of an address with no digit after it is not a
//   number (the C standard's reading; glibc would take it as 0).
// Multiplying a size by its multiplier and advancing the address wrap in 32 bits.
class MemoryLayoutParser
{
public:
    struct Region
    {
        std::uint32_t address = 0;
        std::uint32_t sectorSize = 0; // multiplier applied
        std::uint16_t numSectors = 0;
        std::uint8_t type = 0;

        bool operator==(const Region& other) const
        {
            return address == other.address && sectorSize == other.sectorSize
                   && numSectors == other.numSectors && type == other.type;
        }
    };

    struct Result
    {
        bool hasPrefix = false;      // the text begins with '@', a name of at least one character, '/'
        bool succeeded = false;      // at least one run was read and nothing was malformed
        std::vector<Region> regions; // the runs of type 'g' read before the parse ended, in order
    };

    static constexpr std::uint8_t writableType = 'g';

    static Result parse(const char* text);
};
