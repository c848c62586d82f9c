/*
 * Steps through the flash layout to list erase offsets, and divides an image size into equal
 * blocks plus a remainder.
 */
#include "ImageGeometry.h"

#include <algorithm>
#include <cstdio>

namespace ImageGeometry
{
std::vector<std::uint32_t> erasedSectors(std::uint32_t imageSize, const std::vector<Updater::MemDesc>& layout)
{
    std::vector<std::uint32_t> offsets;
    if (layout.empty())
        return offsets;
    for (std::uint32_t offset = 0; offset < imageSize;)
    {
        const std::uint32_t address = layout.front().address + offset;
        // The sector at an address is one of the last region that starts at or below it.
        auto region = layout.rbegin();
        while (region + 1 != layout.rend() && address < region->address)
            ++region;
        offsets.push_back(offset);
        // A zero sector size would never advance the offset, so the walk ends after this one
        // entry.
        if (region->sectorSize == 0)
            break;
        offset += region->sectorSize;
    }
    return offsets;
}

Blocks blocks(std::uint32_t imageSize, std::uint32_t sectorSize)
{
    Blocks result;
    result.length = std::min(sectorSize, largestBlock);
    // Rounds up: 5000 bytes on 4096-byte sectors give length 2048, count 3 and last 904.
    result.count = (imageSize + result.length - 1) / result.length;
    result.last = imageSize - result.lastOffset();
    return result;
}

std::string hexAddress(std::uint32_t address)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%x", static_cast<unsigned>(address));
    return text;
}
} // namespace ImageGeometry
