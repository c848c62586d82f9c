// The emulator's flash geometry from DfuSe layout texts, and its erase/program rules.
#include "FlashMemory.h"

#include <gtest/gtest.h>

TEST(FlashMemoryLayout, ParsesBootLoaderStyleTexts)
{
    struct Case
    {
        const char* layout;
        std::vector<FlashMemory::Region> regions;
    };
    const std::vector<Case> cases{
        {"@Internal Flash  /0x08000000/064*0002Kg", {{0x08000000, 2048, 64, 'g'}}},
        {"@Option Bytes  /0x1FFFF800/01*016 e", {{0x1FFFF800, 16, 1, 'e'}}},
        {"@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg",
         {{0x08000000, 16384, 4, 'g'}, {0x08010000, 65536, 1, 'g'}, {0x08020000, 131072, 7, 'g'}}},
        {"@Two/0x08000000/2*1Ka/0x20000000/1*1Mg",
         {{0x08000000, 1024, 2, 'a'}, {0x20000000, 1048576, 1, 'g'}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.layout);
        const auto memory = FlashMemory::fromLayout(c.layout);
        ASSERT_TRUE(memory.has_value());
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
    EXPECT_EQ(flash.program(0x08000001, {9}), FlashMemory::Result::notErased);
    EXPECT_EQ(flash.contents(0x08000000, 2), (std::vector<std::uint8_t>{1, 2}));
    EXPECT_EQ(flash.program(0x0801FFFF, {1, 2}), FlashMemory::Result::outsideMemory);
    EXPECT_EQ(flash.contents(0x0801FFFF, 1), std::vector<std::uint8_t>{0xFF})
        << "nothing of a failed write lands";
    EXPECT_EQ(flash.erasePage(0x080007FF), FlashMemory::Result::ok);
    EXPECT_EQ(flash.contents(0x08000000, 2), std::vector<std::uint8_t>(2, 0xFF));
    EXPECT_EQ(flash.erasePage(0x07FFFFFF), FlashMemory::Result::outsideMemory);
}
