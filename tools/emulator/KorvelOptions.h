#pragma once

#include "DescriptorSet.h"
#include "Fault.h"

#include <cstdint>
#include <string>
#include <vector>

// How fast the emulated boot loader carries out erase and write operations.
enum class Timing
{
    fast,     // at once; status replies report bwPollTimeout 0 (for tests)
    realistic // page erase ~30 ms, ~55 ms per 2 KB written; bwPollTimeout reported to match
};

// Everything that makes one emulated Korvel (in its boot loader) what it is.
struct KorvelOptions
{
    static constexpr const char* defaultLayout = "@Internal Flash  /0x08000000/064*0002Kg";

    std::string layout = defaultLayout; // the alternate setting 0 string, sent as it is
    std::string serial;                 // empty: made from the Korvel's number
    DescriptorVariant descriptors = DescriptorVariant::standard;
    bool looksReal = false; // without the emulation marker: the descriptors of a real boot loader
    Timing timing = Timing::fast;
    std::vector<Fault> faults;
    std::vector<std::uint8_t> flashImage; // loaded at the start of flash when the Korvel is made
};
