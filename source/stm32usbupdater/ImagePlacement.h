#pragma once

#include "Updater.h"

#include <cstdint>
#include <vector>

// Where erase and program put the image in the device's flash regions: image byte n at the
// first region's address plus n, erased one sector at a time, the sector's size taken from the
// region that holds its address. Pure functions over the region list, so that the rule can be
// checked before anything is sent to the device.
class ImagePlacement
{
public:
    using Regions = std::vector<Updater::MemDesc>;

    // The region that erase and program use for an address: the last one that starts at or
    // below it, scanning from the end; 0 when no region after the first does (even for an
    // address below the first); -1 for an empty list. An address past the end of the last
    // region still gets the last region.
    static int regionIndex(const Regions& regions, std::uint32_t address);

    // True when every sector that erase steps through, from the first region's address until
    // the image is covered, lies whole within the region it was taken from: the image fits when
    // the sectors it touches exist. Program writes only the image's own bytes, which those
    // sectors cover. False for an empty list, a sector of 0 bytes in the way, a sector past
    // the end of its region or in a gap between regions, and an image that would run past the
    // 32-bit address space.
    static bool fits(const Regions& regions, std::uint32_t imageSize);
};
