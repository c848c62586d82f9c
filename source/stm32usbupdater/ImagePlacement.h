#pragma once

#include "Updater.h"

#include <cstdint>
#include <optional>
#include <vector>

// Where erase and program put the image in the device's flash regions: image byte n at the
// firmware's load address (the address it is linked to run from) plus n, erased one sector at a
// time, the sector's size taken from the region that holds its address. Pure functions over the
// region list, so that the rule can be checked before anything is sent to the device, and the
// check, erase and program all take their sectors from sectorAt: what passes the check is
// exactly what the stages send.
class ImagePlacement
{
public:
    using Regions = std::vector<Updater::MemDesc>;

    // One flash sector, whole within its region and within the 32-bit address space: its last
    // byte is at most 0xFFFFFFFF, so neither its address range nor a step past it can wrap.
    struct Sector
    {
        std::uint32_t address = 0;
        std::uint32_t size = 0;
        // The image offset just past the sector: where the next step begins. Up to 2^32, so
        // wider than an offset.
        std::uint64_t endOffset = 0;
    };

    // What the check before erasing finds.
    enum class Fit
    {
        fits,
        // The writable flash from the load address ends before the image does, and there is no
        // writable flash further up: the device's flash is too small.
        flashTooSmall,
        // The image cannot lie where it must run: the load address is not in writable flash (or
        // not at the start of a sector, whose erase would take what lies below it), or a
        // read-only run or a hole lies within the image's span.
        notWritableWhereImageRuns
    };

    struct Verdict
    {
        Fit fit = Fit::fits;
        // Where the image cannot go: the first address without a writable sector, or the start
        // of a sector that begins below the load address. Up to 2^32 + imageSize. 0 when it fits.
        std::uint64_t address = 0;
    };

    // The region that erase and program use for an address: the last one that starts at or
    // below it, scanning from the end; 0 when no region after the first does (even for an
    // address below the first); -1 for an empty list. An address past the end of the last
    // region still gets the last region.
    static int regionIndex(const Regions& regions, std::uint32_t address);

    // The sector that holds image byte `offset`, at loadAddress + offset, found in the region
    // regionIndex gives for that address. Nothing when the list is empty, the byte's address lies
    // past 0xFFFFFFFF, below that region or past its last sector, the region's sectors are of 0
    // bytes, or the sector would end past 0xFFFFFFFF: such a sector does not exist.
    static std::optional<Sector> sectorAt(const Regions& regions, std::uint32_t loadAddress,
                                          std::uint32_t offset);

    // Whether sectorAt finds a sector for every step from the image's first byte until the
    // sectors cover the image (the sectors erase steps through, and within which program writes
    // its blocks), the first of them starting at the load address itself; if not, why not.
    static Verdict check(const Regions& regions, std::uint32_t loadAddress, std::uint32_t imageSize);

private:
    static bool writableFlashAbove(const Regions& regions, std::uint64_t address);
};
