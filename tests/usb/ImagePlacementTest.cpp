// Whether the image fits the device's flash as erase will step through it: checked before
// anything is erased, so that a device with too little flash keeps its firmware.
#include "ImagePlacement.h"

#include <gtest/gtest.h>

namespace
{
constexpr std::uint32_t flashStart = 0x08000000;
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
    };

    for (const auto& c : cases)
        EXPECT_EQ(ImagePlacement::fits(c.regions, c.imageSize), c.fits) << c.why;
}
