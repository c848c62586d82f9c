/*
 * Checks the layout parser against hand-written texts and the exact regions they must give. A
 * table covers real boot loaders, run types, number limits and malformed input, and one loop
 * reports the prefix flag, the success flag and the regions separately. Two further tests build
 * their own buffers to pin down where reading ends: at the last of 127 characters, and at a NUL
 * with more runs behind it.
 */
#include "MemoryLayoutParser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

using Region = MemoryLayoutParser::Region;

// GoogleTest finds this overload by argument-dependent lookup and uses it when a comparison of
// regions fails. The switch back to std::dec is needed because std::hex sticks to the stream and
// would print the sizes in hex.
static void PrintTo(const Region& region, std::ostream* out)
{
    *out << std::hex << "{0x" << region.address << ", " << std::dec << region.sectorSize << "B x "
         << region.numSectors << ", '" << static_cast<char>(region.type) << "'}";
}

namespace
{
// The two flags are independent: a text can have a valid prefix and still fail later. The regions
// are those expected even on failure, because runs read before the bad one are kept.
struct LayoutCase
{
    const char* why;
    // A std::string rather than a pointer, because the row with a hundred digits is put together
    // at run time.
    std::string text;
    bool hasPrefix;
    bool succeeded;
    std::vector<Region> regions;
};

constexpr std::uint8_t g = 'g';

// A run starts where the one before it ended, whether or not that one is reported. Four sectors of
// 16384 bytes fill 0x10000, so the next run of the STM32F4 row starts at 0x08010000. The six 1 KiB
// runs of types a to f fill 0x1800, which puts the g run at 0x08001800. Sizes wrap in 32 bits as
// well: 4194305 * 1024 is 2^32 + 1024, leaving 1024.
const LayoutCase layoutCases[] = {
    // Real boot loaders.
    {"STM32F07x flash", "@Internal Flash  /0x08000000/064*0002Kg", true, true, {{0x08000000, 2048, 64, g}}},
    {"smaller STM32F0", "@Internal Flash  /0x08000000/032*0001Kg", true, true, {{0x08000000, 1024, 32, g}}},
    {"F0 option bytes: blank as multiplier", "@Option Bytes  /0x1FFFF800/01*016 e", true, false, {}},
    {"STM32F4 sectors",
     "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg",
     true,
     true,
     {{0x08000000, 16384, 4, g}, {0x08010000, 65536, 1, g}, {0x08020000, 131072, 7, g}}},
    {"two address groups",
     "@Internal Flash  /0x08000000/04*016Kg/0x08100000/02*128Kg",
     true,
     true,
     {{0x08000000, 16384, 4, g}, {0x08100000, 131072, 2, g}}},

    // Runs and their types.
    {"types a-f hold their place",
     "@F/0x08000000/1*1Ka,1*1Kb,1*1Kc,1*1Kd,1*1Ke,1*1Kf,2*1Kg",
     true,
     true,
     {{0x08001800, 1024, 2, g}}},
    {"only read-only runs", "@F/0x08000000/4*16Ka,1*64Ke", true, true, {}},
    {"M multiplier", "@F/0x08000000/2*1Mg", true, true, {{0x08000000, 1048576, 2, g}}},
    {"B multiplier", "@F/0x20000000/3*512Bg", true, true, {{0x20000000, 512, 3, g}}},
    {"lower-case k fails, earlier runs stay",
     "@F/0x08000000/2*1Kg,4*1kg",
     true,
     false,
     {{0x08000000, 1024, 2, g}}},
    {"blank multiplier fails", "@F/0x08000000/2*1 g", true, false, {}},
    {"separators in any mix",
     "@F/0x08000000/1*1Kg,,//,1*1Kg",
     true,
     true,
     {{0x08000000, 1024, 1, g}, {0x08000400, 1024, 1, g}}},
    {"another character ends the text", "@F/0x08000000/1*1Kg;1*1Kg", true, true, {{0x08000000, 1024, 1, g}}},
    {"addresses wrap in 32 bits",
     "@F/0xFFFFFC00/1*1Kg,1*1Kg",
     true,
     true,
     {{0xFFFFFC00, 1024, 1, g}, {0x00000000, 1024, 1, g}}},

    // Numbers as sscanf reads them.
    {"blanks before numbers, leading zeros",
     "@F/0x \t0008000000/ 064*\n0002Kg",
     true,
     true,
     {{0x08000000, 2048, 64, g}}},
    {"blank before '*'", "@F/0x08000000/64 *2Kg", true, false, {}},
    {"blank before '/'", "@F/0x08000000 /64*2Kg", true, false, {}},
    {"plus sign", "@F/0x+8000000/+2*+1Kg", true, true, {{0x08000000, 1024, 2, g}}},
    {"0x inside the hex number", "@F/0x0x08000000/1*1Kg", true, true, {{0x08000000, 1024, 1, g}}},
    {"upper-case hex digits", "@F/0x1FFFF800/1*16Bg", true, true, {{0x1FFFF800, 16, 1, g}}},

    // Numbers that do not fit their field.
    {"count 65535 fits", "@F/0x08000000/65535*1Bg", true, true, {{0x08000000, 1, 65535, g}}},
    {"count 65536 fails", "@F/0x08000000/65536*1Bg", true, false, {}},
    {"size 4294967295 fits", "@F/0x0/1*4294967295Bg", true, true, {{0x0, 4294967295u, 1, g}}},
    {"size 4294967296 fails", "@F/0x0/1*4294967296Bg", true, false, {}},
    {"address 0xFFFFFFFF fits", "@F/0xFFFFFFFF/1*1Bg", true, true, {{0xFFFFFFFF, 1, 1, g}}},
    {"address 0x100000000 fails", "@F/0x100000000/1*1Bg", true, false, {}},
    {"endless digits fail", "@F/0x0/1*" + std::string(100, '9') + "Bg", true, false, {}},
    {"minus on a count fails", "@F/0x08000000/-1*1Kg", true, false, {}},
    {"minus zero is zero",
     "@F/0x08000000/-0*1Kg,1*1Kg",
     true,
     true,
     {{0x08000000, 1024, 0, g}, {0x08000000, 1024, 1, g}}},
    {"size wraps with its multiplier", "@F/0x0/1*4194305Kg", true, true, {{0x0, 1024, 1, g}}},

    // Malformed.
    {"empty text", "", false, false, {}},
    {"no '@'", "Internal Flash  /0x08000000/64*2Kg", false, false, {}},
    {"empty name", "@/0x08000000/64*2Kg", false, false, {}},
    {"no '/' after the name", "@Internal Flash", false, false, {}},
    {"prefix without a group", "@Internal Flash  /", true, false, {}},
    {"upper-case 0X", "@F/0X08000000/64*2Kg", true, false, {}},
    {"address without '/'", "@F/0x08000000", true, false, {}},
    {"address without a run", "@F/0x08000000/", true, false, {}},
    {"bare 0x is no number", "@F/0x0x/1*1Kg", true, false, {}},
    {"run cut short", "@F/0x08000000/64*2K", true, false, {}},
};

} // namespace

TEST(MemoryLayoutParser, GivesTheRegionsOfTypeGAsTheScanningPatternsRead)
{
    for (const auto& c : layoutCases)
    {
        const auto result = MemoryLayoutParser::parse(c.text.c_str());

        // Expectations instead of assertions, so one bad row does not hide the rows after it.
        EXPECT_EQ(result.hasPrefix, c.hasPrefix) << c.why;
        EXPECT_EQ(result.succeeded, c.succeeded) << c.why;
        EXPECT_EQ(result.regions, c.regions) << c.why;
    }
}

TEST(MemoryLayoutParser, ReadsA127CharacterTextToItsEnd)
{
    // The longest text the device can hand over; its last run ends at character 127.
    std::string text = "@Internal Flash";
    // The tail appended next is 36 characters long and the name 15, so 76 blanks bring the text to
    // 127. Changing the tail means changing the 36; the assertion below catches a mismatch.
    text += std::string(127 - text.size() - 36, ' ');
    text += "/0x08000000/1*1Kg,1*1Kg,1*1Kg,03*2Kg";
    ASSERT_EQ(text.size(), 127u);

    // Exactly the text and its NUL, with no spare byte behind the terminator.
    char buffer[128];
    std::memcpy(buffer, text.c_str(), 128);
    const auto result = MemoryLayoutParser::parse(buffer);

    ASSERT_TRUE(result.succeeded);
    ASSERT_EQ(result.regions.size(), 4u);
    // Three runs of 1 KiB precede this one, hence 0xC00 above the base. Losing the last character
    // would drop the type and fail the run.
    EXPECT_EQ(result.regions.back(), (Region{0x08000C00, 2048, 3, g}));
}

TEST(MemoryLayoutParser, StopsAtTheNulEvenWhenMoreRunsFollowInMemory)
{
    // The literal is split after \0 because the digit 1 following directly would be read as part
    // of the octal escape, giving character 1 instead of a NUL.
    const char buffer[] = "@F/0x08000000/1*1Kg,\0"
                          "1*1Kg,1*1Kg";
    const auto result = MemoryLayoutParser::parse(buffer);

    // The comma left before the NUL does no harm: separators without a run behind them still end
    // in success.
    EXPECT_TRUE(result.succeeded);
    EXPECT_EQ(result.regions, (std::vector<Region>{{0x08000000, 1024, 1, g}}));
}
