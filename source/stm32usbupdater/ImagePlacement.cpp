#include "ImagePlacement.h"

namespace
{
constexpr std::uint64_t addressSpaceEnd = std::uint64_t{1} << 32;
} // namespace

int ImagePlacement::regionIndex(const Regions& regions, std::uint32_t address)
{
    int index = static_cast<int>(regions.size()) - 1;
    while (index > 0 && address < regions[static_cast<std::size_t>(index)].address)
        --index;
    return index;
}

std::optional<ImagePlacement::Sector> ImagePlacement::sectorAt(const Regions& regions, std::uint32_t offset)
{
    if (regions.empty())
        return std::nullopt;

    // 64 bits throughout: a device's layout may describe regions that run past 0xFFFFFFFF.
    const std::uint64_t imageStart = regions.front().address;
    const std::uint64_t address = imageStart + offset;
    if (address >= addressSpaceEnd)
        return std::nullopt;

    const Updater::MemDesc& region =
        regions[static_cast<std::size_t>(regionIndex(regions, static_cast<std::uint32_t>(address)))];
    const std::uint64_t sectorSize = region.sectorSize;
    if (sectorSize == 0 || address < region.address)
        return std::nullopt;
    const std::uint64_t intoRegion = address - region.address;
    if (intoRegion >= region.numSectors * sectorSize)
        return std::nullopt;

    const std::uint64_t start = region.address + intoRegion / sectorSize * sectorSize;
    const std::uint64_t end = start + sectorSize;
    if (end > addressSpaceEnd)
        return std::nullopt;
    return Sector{static_cast<std::uint32_t>(start), region.sectorSize, end - imageStart};
}

bool ImagePlacement::fits(const Regions& regions, std::uint32_t imageSize)
{
    if (regions.empty())
        return false;

    // Each sector holds the byte it was asked for, so every step moves the offset on.
    for (std::uint64_t offset = 0; offset < imageSize;)
    {
        const std::optional<Sector> sector = sectorAt(regions, static_cast<std::uint32_t>(offset));
        if (!sector)
            return false;
        offset = sector->endOffset;
    }
    return true;
}
