// The emulator's flash geometry from DfuSe layout texts, and its erase/program rules.
#include "FlashMemory.h"

#include <gtest/gtest.h>

// Each layout must give exactly the listed runs, in order. A run after a comma has no address of
// its own and starts where the one before it ends.
TEST(FlashMemoryLayout, ParsesBootLoaderStyleTexts)
{
    struct Case
    {
        const char* layout;
        std::vector<FlashMemory::Region> regions;
    };
    // Regions list address, sector size, sector count and type. "064*0002Kg" is 64 sectors of 2 *
    // 1024 = 2048 bytes. Numbers are decimal despite leading zeros, so "016" is 16. K and M
    // multiply by 1024 and 1048576; a space or nothing leaves bytes. In the third text, 4 * 16384
    // = 0x10000 puts the second run at 0x08010000, and its 65536 bytes put the third at
    // 0x08020000.
    const std::vector<Case> cases{
        {"@Internal Flash  /0x08000000/064*0002Kg", {{0x08000000, 2048, 64, 'g'}}},
        {"@Option Bytes  /0x1FFFF800/01*016 e", {{0x1FFFF800, 16, 1, 'e'}}},
        {"@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg",
         {{0x08000000, 16384, 4, 'g'}, {0x08010000, 65536, 1, 'g'}, {0x08020000, 131072, 7, 'g'}}},
        {"@Two/0x08000000/2*1Ka/0x20000000/1*1Mg",
         {{0x08000000, 1024, 2, 'a'}, {0x20000000, 1048576, 1, 'g'}}},
        {"@Internal Flash /0x08000000/1536*128g", {{0x08000000, 128, 1536, 'g'}}}, // L0: no multiplier
        {"@Internal Flash  /0x08000000/008*002Ka,056*002Kg",
         {{0x08000000, 2048, 8, 'a'}, {0x08004000, 2048, 56, 'g'}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.layout);
        const auto memory = FlashMemory::fromLayout(c.layout);
        ASSERT_TRUE(memory.has_value());
        // The loop below indexes both lists, so a difference in length has to stop the test here.
        ASSERT_EQ(memory->regions().size(), c.regions.size());
        for (std::size_t i = 0; i < c.regions.size(); ++i)
        {
            EXPECT_EQ(memory->regions()[i].address, c.regions[i].address);
            EXPECT_EQ(memory->regions()[i].sectorSize, c.regions[i].sectorSize);
            EXPECT_EQ(memory->regions()[i].numSectors, c.regions[i].numSectors);
            EXPECT_EQ(memory->regions()[i].type, c.regions[i].type);
        }
    }
}

// Refused are a missing "@", a text without runs, a zero count or size, an unknown multiplier or
// type letter, and a run without a type. Overlaps fail too: two sectors of 1 KB from 0x08000000
// reach 0x080007FF, past the second address 0x08000400. So do runs beyond 32 bits, as 0xFFFFF000 +
// 4 * 2048 = 0x100001000. "64*2Mg" is refused although its end, 0x10000000, would still fit.
TEST(FlashMemoryLayout, RejectsTextsThatDescribeNoUsableMemory)
{
    for (const char* layout :
         {"", "Internal Flash /0x08000000/64*2Kg", "@Internal Flash", "@Name/0x08000000/",
          "@Name/0x08000000/64*2kg", "@Name/0x08000000/0*2Kg", "@Name/0x08000000/4*0Kg",
          "@Name/0x08000000/64*2Mg", "@Name/0xFFFFF000/4*2Kg", "@Name/0xFFFFF000/1*128Kg",
          "@Name/0x08000000/1*1Kg,1*4294967295Bg", "@Overlap/0x08000000/2*1Kg/0x08000400/1*1Kg",
          "@Name/0x08000000/4*2Kz", "@Name/0x123456789/1*1Kg", "@No type/0x00000010/3*100B"})
        EXPECT_FALSE(FlashMemory::fromLayout(layout).has_value()) << layout;
}

TEST(FlashMemoryRules, ProgramOnlyErasedBytesInsideMemory)
{
    FlashMemory flash = FlashMemory::korvelDefault();
    EXPECT_EQ(flash.contents(0x08000000, 4), std::vector<std::uint8_t>(4, 0xFF));
    EXPECT_EQ(flash.program(0x08000000, {1, 2}), FlashMemory::Result::ok);
    // This byte already holds 2 from the write above, and the refusal must leave it so.
    EXPECT_EQ(flash.program(0x08000001, {9}), FlashMemory::Result::notErased);
    EXPECT_EQ(flash.contents(0x08000000, 2), (std::vector<std::uint8_t>{1, 2}));
    // The default memory ends at 0x0801FFFF, so the second byte falls outside. The whole range has
    // to be checked before the first byte is stored.
    EXPECT_EQ(flash.program(0x0801FFFF, {1, 2}), FlashMemory::Result::outsideMemory);
    EXPECT_EQ(flash.contents(0x0801FFFF, 1), std::vector<std::uint8_t>{0xFF})
        << "nothing of a failed write lands";
    // The last address of the first 2048-byte page, to show that an erase takes the whole page,
    // including the bytes written at its start.
    EXPECT_EQ(flash.erasePage(0x080007FF), FlashMemory::Result::ok);
    EXPECT_EQ(flash.contents(0x08000000, 2), std::vector<std::uint8_t>(2, 0xFF));
    EXPECT_EQ(flash.erasePage(0x07FFFFFF), FlashMemory::Result::outsideMemory);
}

// Loading and reading ignore sector types, skip what no run holds (a gap between runs, the end of
// memory, past 0xFFFFFFFF) and read it as erased.
TEST(FlashMemoryRules, LoadAndContentsSpanRunsGapsAndTheEndOfTheAddressSpace)
{
    // Held are offsets 0 to 0x3FF and 0x800 to 0xBFF, with a gap between them and nothing from
    // 0xC00 on.
    FlashMemory two = *FlashMemory::fromLayout("@Two/0x08000000/1*1Ka/0x08000800/1*1Kg");
    std::vector<std::uint8_t> bytes(0x1000);
    // The pattern never reaches 0xFF, so loaded bytes differ from erased ones. Its period of 251
    // also exposes a shift: offset 0x800 holds 40, but 0x400 holds 20, which would turn up at
    // 0x800 if the gap were closed up.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i % 251);
    two.load(0x08000000, bytes);
    const auto read = two.contents(0x08000000, 0x1000);
    for (std::size_t i = 0; i < read.size(); ++i)
    {
        const bool held = i < 0x400 || (i >= 0x800 && i < 0xC00);
        ASSERT_EQ(read[i], held ? bytes[i] : 0xFF) << "offset " << i;
    }

    FlashMemory top = *FlashMemory::fromLayout("@Top/0xFFFFFC00/1*1Kg");
    // 1 and 2 take the last two addresses. 3 would belong at 0x100000000 and is dropped.
    top.load(0xFFFFFFFE, {1, 2, 3});
    EXPECT_EQ(top.contents(0xFFFFFFFD, 4), (std::vector<std::uint8_t>{0xFF, 1, 2, 0xFF}));
}

// Boot loaders of other STM32 parts: an erase takes exactly the sector of the layout that holds
// the address, whatever its size, and nothing on either side of it.
TEST(FlashMemoryRules, EraseTakesTheLayoutsSectorThatHoldsTheAddress)
{
    constexpr const char* f072 = "@Internal Flash  /0x08000000/064*0002Kg";
    constexpr const char* smallF0 = "@Internal Flash  /0x08000000/032*0001Kg";
    constexpr const char* f4 = "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg";
    constexpr const char* f7 = "@Internal Flash  /0x08000000/04*032Kg,01*128Kg,03*256Kg";
    constexpr const char* l0 = "@Internal Flash /0x08000000/1536*128g";
    struct Case
    {
        const char* layout;
        std::uint32_t address;
        std::uint32_t sectorStart;
        std::uint32_t sectorSize;
    };
    // In f4 the four 16 KB sectors end at 0x08010000, so 0x0801FFFF is the last byte of the 64 KB
    // sector. The last of the seven 128 KB sectors starts at 0x08020000 + 6 * 0x20000 =
    // 0x080E0000, which holds 0x080FFFFF.
    const Case cases[] = {
        {f072, 0x08000805, 0x08000800, 2048},    {f072, 0x0801FFFF, 0x0801F800, 2048},
        {smallF0, 0x08000400, 0x08000400, 1024}, {smallF0, 0x08007FFF, 0x08007C00, 1024},
        {f4, 0x0800C123, 0x0800C000, 16384},     {f4, 0x08010000, 0x08010000, 65536},
        {f4, 0x0801FFFF, 0x08010000, 65536},     {f4, 0x080FFFFF, 0x080E0000, 131072},
        {f7, 0x08018000, 0x08018000, 32768},     {f7, 0x08020001, 0x08020000, 131072},
        {f7, 0x08040000, 0x08040000, 262144},    {l0, 0x080000FF, 0x08000080, 128},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.layout) + " at " + std::to_string(c.address));
        auto flash = *FlashMemory::fromLayout(c.layout);
        // Zeros everywhere make the erased 0xFF bytes stand out. These layouts have no gaps, so
        // the total size from the lowest address covers all of the memory.
        flash.load(flash.lowestAddress(), std::vector<std::uint8_t>(flash.totalSize(), 0x00));
        ASSERT_EQ(flash.erasePage(c.address), FlashMemory::Result::ok);
        EXPECT_EQ(flash.contents(c.sectorStart, c.sectorSize), std::vector<std::uint8_t>(c.sectorSize, 0xFF));
        const std::uint32_t before = c.sectorStart - 1;
        const std::uint32_t after = c.sectorStart + c.sectorSize;
        if (flash.sectorAt(before))
        {
            EXPECT_EQ(flash.contents(before, 1)[0], 0x00) << "the sector before";
        }
        // An address outside the memory reads as 0xFF and would fail the check. That is the case
        // after the last sector, as for f072: 0x0801F800 + 2048 = 0x08020000.
        if (flash.sectorAt(after))
        {
            EXPECT_EQ(flash.contents(after, 1)[0], 0x00) << "the sector after";
        }
    }
}

// What a run's type letter does not allow, its sectors refuse, and they keep their bytes: also
// a write that starts in a writeable sector and runs into such a one lands nowhere.
TEST(FlashMemoryRules, SectorsRefuseWhatTheirTypeDoesNotAllow)
{
    using R = FlashMemory::Result;
    // Pages of 1 KB from 0x08000000: 'a' read-only, 'c' readable and erasable, 'e' readable
    // and writeable, 'g' everything.
    constexpr const char* layout = "@Mixed /0x08000000/1*1Ka,1*1Kc,1*1Ke,1*1Kg";
    struct Case
    {
        std::uint32_t address;
        std::uint32_t length; // of the write
        // The erase concerns just the sector that holds the address, the write every sector its
        // range touches. So 0x08000BFE, with two bytes in 'e' and two in 'g', may be written but
        // not erased.
        R erase;
        R write;
    };
    const Case cases[] = {
        {0x08000000, 4, R::notPermitted, R::notPermitted}, // 'a'
        {0x08000400, 4, R::ok, R::notPermitted},           // 'c'
        {0x08000800, 4, R::notPermitted, R::ok},           // 'e': still erased
        {0x08000C00, 4, R::ok, R::ok},                     // 'g'
        {0x08000BFE, 4, R::notPermitted, R::ok},           // 'e' into 'g'
        {0x080003FE, 4, R::notPermitted, R::notPermitted}, // 'a' into 'c'
        {0x08000FFE, 4, R::ok, R::outsideMemory},          // past the end
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.address);
        // A new memory for each case, so no case sees the bytes of another.
        auto flash = *FlashMemory::fromLayout(layout);
        const std::vector<std::uint8_t> old(4096, 0x00);
        flash.load(0x08000000, old);
        EXPECT_EQ(flash.erasePage(c.address), c.erase);
        if (c.erase != R::ok)
        {
            EXPECT_EQ(flash.contents(), old) << "a refused erase changes nothing";
        }

        // Makes every sector erased again, whatever the erase above did, so that a refused write
        // is due to the type or the range and not to old bytes.
        flash.load(0x08000000, std::vector<std::uint8_t>(4096, 0xFF));
        const std::vector<std::uint8_t> bytes(c.length, 0x5A);
        EXPECT_EQ(flash.program(c.address, bytes), c.write);
        const auto written = flash.contents(c.address, c.length);
        if (c.write == R::ok)
        {
            EXPECT_EQ(written, bytes);
        }
        else
        {
            EXPECT_EQ(flash.contents(), std::vector<std::uint8_t>(4096, 0xFF))
                << "a refused write lands nowhere";
        }
    }
}
