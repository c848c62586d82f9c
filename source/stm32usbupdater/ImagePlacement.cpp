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

std::optional<ImagePlacement::Sector>
ImagePlacement::sectorAt(const Regions& regions, std::uint32_t loadAddress, std::uint32_t offset)
{
    if (regions.empty())
        return std::nullopt;

    // 64 bits throughout: a device's layout may describe regions that run past 0xFFFFFFFF.
    const std::uint64_t imageStart = loadAddress;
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

ImagePlacement::Verdict ImagePlacement::check(const Regions& regions, std::uint32_t loadAddress,
                                              std::uint32_t imageSize)
{
    // Each sector holds the byte it was asked for, so every step moves the offset on.
    for (std::uint64_t offset = 0; offset < imageSize;)
    {
        const std::optional<Sector> sector =
            sectorAt(regions, loadAddress, static_cast<std::uint32_t>(offset));
        const std::uint64_t address = loadAddress + offset;
        if (!sector)
        {
            // Writable flash that ends before the image does is too small only if nothing
            // writable follows; otherwise something the image may not overwrite lies in its way.
            const bool tooSmall = offset > 0 && !writableFlashAbove(regions, address);
            return {tooSmall ? Fit::flashTooSmall : Fit::notWritableWhereImageRuns, address};
        }
        if (offset == 0 && sector->address != loadAddress)
            return {Fit::notWritableWhereImageRuns, sector->address};
        offset = sector->endOffset;
    }
    return {};
}

bool ImagePlacement::writableFlashAbove(const Regions& regions, std::uint64_t address)
{
    for (const auto& region : regions)
        if (region.address > address && region.sectorSize > 0 && region.numSectors > 0)
            return true;
    return false;
}
