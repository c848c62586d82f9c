// The flash sector that erase and program take for each image byte, and whether the image fits
// the device's flash as erase will step through it: checked before anything is erased, so that
// a device with too little flash, flash that is not writable where the firmware must run, or a
// layout that runs past 0xFFFFFFFF, keeps its firmware.
#include "ImagePlacement.h"
#include "MemoryLayoutParser.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace
{
constexpr std::uint32_t flashStart = 0x08000000;

// The two tables below place the image at the first region's address, to check the sector
// arithmetic over every kind of layout; the last one places it at the firmware's load address.
std::uint32_t firstAddress(const ImagePlacement::Regions& regions)
{
    return regions.empty() ? flashStart : regions.front().address;
}
} // namespace

TEST(ImagePlacement, TheImageFitsWhenEverySectorItTouchesExists)
{
    struct Case
    {
        const char* why;
        ImagePlacement::Regions regions;
        std::uint32_t imageSize;
        bool fits;
    };
    const Case cases[] = {
        {"F072: 64 pages of 2 KB", {{flashStart, 2048, 64, 'g'}}, 71868, true},
        {"64 KB of flash for a bigger image", {{flashStart, 2048, 32, 'g'}}, 71868, false},
        {"an image of exactly the flash's size", {{flashStart, 2048, 32, 'g'}}, 65536, true},
        {"one byte more than the flash", {{flashStart, 2048, 32, 'g'}}, 65537, false},
        {"1 KB pages", {{flashStart, 1024, 70, 'g'}}, 71680, true},
        {"1 KB pages, one short", {{flashStart, 1024, 70, 'g'}}, 71681, false},
        {"sectors of 16 KB then 64 KB",
         {{flashStart, 16384, 4, 'g'}, {flashStart + 0x10000, 65536, 1, 'g'}},
         71868,
         true},
        {"a gap between the regions",
         {{flashStart, 16384, 4, 'g'}, {flashStart + 0x20000, 65536, 1, 'g'}},
         71868,
         false},
        {"the image ends just before the gap",
         {{flashStart, 16384, 4, 'g'}, {flashStart + 0x20000, 65536, 1, 'g'}},
         65536,
         true},
        {"a region with sectors of 0 bytes on the way",
         {{flashStart, 2048, 2, 'g'}, {flashStart + 4096, 0, 64, 'g'}},
         8192,
         false},
        {"no region", {}, 71868, false},
        {"bytes as sectors", {{flashStart, 1, 65535, 'g'}}, 65535, true},
        {"the last page of the address space", {{0xFFFFF800, 2048, 1, 'g'}}, 2048, true},
        {"past the end of the address space", {{0xFFFFF800, 2048, 2, 'g'}}, 2049, false},
        {"a sector that starts below 0xFFFFFFFF and ends past it",
         {{0xFFFFF000, 131072, 1, 'g'}},
         71868,
         false},
        {"a sector size that wraps the next address round",
         {{flashStart, 1024, 1, 'g'}, {flashStart + 1024, 0xFFFFFFFF, 1, 'g'}},
         71868,
         false},
        {"a sector count that runs far past the top", {{0xFFFF0000, 2048, 65535, 'g'}}, 71868, false},
        {"the same, the image in the sectors below the top", {{0xFFFF0000, 2048, 65535, 'g'}}, 65536, true},
        {"a region past the top, the image's sector below it",
         {{flashStart, 0x80000000, 2, 'g'}},
         71868,
         true},
        {"the image up to the very last byte", {{0, 0x80000000, 2, 'g'}}, 0xFFFFFFFF, true},
    };

    for (const auto& c : cases)
        EXPECT_EQ(ImagePlacement::check(c.regions, firstAddress(c.regions), c.imageSize).fit
                      == ImagePlacement::Fit::fits,
                  c.fits)
            << c.why;
}

TEST(ImagePlacement, SectorAtGivesTheSectorHoldingAnImageByteOrNone)
{
    using Sector = ImagePlacement::Sector;
    struct Case
    {
        const char* why;
        ImagePlacement::Regions regions;
        std::uint32_t offset;
        std::optional<Sector> sector;
    };
    const ImagePlacement::Regions f4{{flashStart, 16384, 4, 'g'}, {0x08010000, 65536, 1, 'g'}};
    const Case cases[] = {
        {"the first page", {{flashStart, 2048, 64, 'g'}}, 0, Sector{flashStart, 2048, 2048}},
        {"a byte inside a page", {{flashStart, 2048, 64, 'g'}}, 5000, Sector{0x08001000, 2048, 6144}},
        {"the last byte of the last page",
         {{flashStart, 2048, 64, 'g'}},
         131071,
         Sector{0x0801F800, 2048, 131072}},
        {"past the last page", {{flashStart, 2048, 64, 'g'}}, 131072, std::nullopt},
        {"inside the second region", f4, 70000, Sector{0x08010000, 65536, 131072}},
        {"no region", {}, 0, std::nullopt},
        {"sectors of 0 bytes", {{flashStart, 0, 64, 'g'}}, 0, std::nullopt},
        {"no sectors", {{flashStart, 2048, 0, 'g'}}, 0, std::nullopt},
        {"the address below its region (a later region starts lower)",
         {{0x08010000, 2048, 8, 'g'}, {flashStart, 2048, 8, 'g'}},
         0,
         std::nullopt},
        {"a sector ending at 0xFFFFFFFF", {{0xFFFFF800, 2048, 1, 'g'}}, 2047, Sector{0xFFFFF800, 2048, 2048}},
        {"a sector ending past 0xFFFFFFFF", {{0xFFFFF800, 4096, 1, 'g'}}, 0, std::nullopt},
        {"the byte's address past 0xFFFFFFFF", {{0xFFFFF800, 2048, 9, 'g'}}, 2048, std::nullopt},
        {"a sector size that wraps",
         {{flashStart, 1024, 1, 'g'}, {0x08000400, 0xFFFFFFFF, 1, 'g'}},
         1024,
         std::nullopt},
        {"the last sector of the address space, from 0",
         {{0, 0x80000000, 2, 'g'}},
         0xFFFFFFFF,
         Sector{0x80000000, 0x80000000, std::uint64_t{1} << 32}},
    };

    for (const auto& c : cases)
    {
        const auto sector = ImagePlacement::sectorAt(c.regions, firstAddress(c.regions), c.offset);
        ASSERT_EQ(sector.has_value(), c.sector.has_value()) << c.why;
        if (!sector)
            continue;
        EXPECT_EQ(sector->address, c.sector->address) << c.why;
        EXPECT_EQ(sector->size, c.sector->size) << c.why;
        EXPECT_EQ(sector->endOffset, c.sector->endOffset) << c.why;
    }
}

// The boot loaders that share the Korvel's USB identity, by the layouts they report: the image
// lies from the firmware's load address on, in writable sectors, the first of them starting
// there; otherwise the verdict says whether the flash is too small or something the image may
// not overwrite is in its way, and where.
TEST(ImagePlacement, TheImageGoesWhereItIsLinkedToRunOrNowhere)
{
    using Fit = ImagePlacement::Fit;
    struct Case
    {
        const char* why;
        const char* layout;
        Fit fit;
        std::uint64_t address;   // where it fails; or, when it fits, where the last sector starts
        std::size_t sectors = 0; // when it fits
        std::uint32_t loadAddress = flashStart;
    };
    const Case cases[] = {
        {"F072", "@Internal Flash  /0x08000000/064*0002Kg", Fit::fits, 0x08011800, 36},
        {"F0, 1 KB pages", "@Internal Flash  /0x08000000/128*0001Kg", Fit::fits, 0x08011800, 71},
        {"small F0: 32 KB", "@Internal Flash  /0x08000000/032*0001Kg", Fit::flashTooSmall, 0x08008000},
        {"F4", "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg", Fit::fits, 0x08010000, 5},
        {"F7", "@Internal Flash  /0x08000000/04*032Kg,01*128Kg,03*256Kg", Fit::fits, 0x08010000, 3},
        {"self-protecting: read-only leading pages", "@Internal Flash /0x08000000/008*002Ka,056*002Kg",
         Fit::notWritableWhereImageRuns, 0x08000000},
        {"one page short", "@Internal Flash  /0x08000000/035*0002Kg", Fit::flashTooSmall, 0x08011800},
        {"a read-only run in the middle", "@Internal Flash  /0x08000000/016*0002Kg,004*0002Ka,044*0002Kg",
         Fit::notWritableWhereImageRuns, 0x08008000},
        {"a hole between two groups", "@Internal Flash  /0x08000000/016*0002Kg/0x08010000/032*0002Kg",
         Fit::notWritableWhereImageRuns, 0x08008000},
        {"the load address below the flash", "@Internal Flash  /0x08000000/064*0002Kg",
         Fit::notWritableWhereImageRuns, 0x07FFF000, 0, 0x07FFF000},
        {"the load address above the flash", "@Internal Flash  /0x08000000/064*0002Kg",
         Fit::notWritableWhereImageRuns, 0x08020000, 0, 0x08020000},
        {"the load address inside a page, whose erase would take what lies below it",
         "@Internal Flash  /0x08000000/064*0002Kg", Fit::notWritableWhereImageRuns, 0x08000000, 0,
         0x08000400},
        {"firmware linked higher up, on the same flash", "@Internal Flash  /0x08000000/064*0002Kg", Fit::fits,
         0x08015800, 36, 0x08004000},
    };

    constexpr std::uint32_t imageSize = 71868;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.why);
        ImagePlacement::Regions regions;
        for (const auto& region : MemoryLayoutParser::parse(c.layout).regions)
            regions.push_back({region.address, region.sectorSize, region.numSectors, region.type});

        const ImagePlacement::Verdict verdict = ImagePlacement::check(regions, c.loadAddress, imageSize);
        EXPECT_EQ(verdict.fit, c.fit);
        if (c.fit != Fit::fits)
        {
            EXPECT_EQ(verdict.address, c.address);
            continue;
        }

        // The sectors erase steps through, from the load address on.
        std::vector<std::uint32_t> sectors;
        for (std::uint64_t offset = 0; offset < imageSize;)
        {
            const auto sector =
                ImagePlacement::sectorAt(regions, c.loadAddress, static_cast<std::uint32_t>(offset));
            ASSERT_TRUE(sector.has_value());
            sectors.push_back(sector->address);
            offset = sector->endOffset;
        }
        ASSERT_EQ(sectors.size(), c.sectors);
        EXPECT_EQ(sectors.front(), c.loadAddress);
        EXPECT_EQ(sectors.back(), c.address);
    }
}
