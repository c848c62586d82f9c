#include "ImagePlacement.h"

int ImagePlacement::regionIndex(const Regions& regions, std::uint32_t address)
{
    int index = static_cast<int>(regions.size()) - 1;
    while (index > 0 && address < regions[static_cast<std::size_t>(index)].address)
        --index;
    return index;
}

bool ImagePlacement::fits(const Regions& regions, std::uint32_t imageSize)
{
    if (regions.empty())
        return false;

    // 64 bits: a sector that would end past 0xFFFFFFFF does not exist.
    const std::uint64_t start = regions.front().address;
    for (std::uint64_t offset = 0; offset < imageSize;)
    {
        const std::uint64_t address = start + offset;
        if (address > 0xFFFFFFFFu)
            return false;
        const Updater::MemDesc& region =
            regions[static_cast<std::size_t>(regionIndex(regions, static_cast<std::uint32_t>(address)))];
        const std::uint64_t regionEnd =
            region.address + static_cast<std::uint64_t>(region.numSectors) * region.sectorSize;
        if (region.sectorSize == 0 || address < region.address || address + region.sectorSize > regionEnd)
            return false;
        offset += region.sectorSize;
    }
    return true;
}
