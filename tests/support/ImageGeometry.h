#pragma once

#include "Updater.h"

#include <cstdint>
#include <string>
#include <vector>

// How an update cuts a firmware image into erase steps and data blocks, worked out from the
// image's size and the flash layout alone, so that expectations hold for whatever image the
// build embeds. Erasing takes exactly the sectors the image touches; programming writes blocks
// of the sector size, at most 2048 bytes, the last one holding what is left.
namespace ImageGeometry
{
constexpr std::uint32_t flashStart = 0x08000000;
constexpr std::uint32_t largestBlock = 2048;

// Offsets from the start of the first region of the sectors that erasing covers, in order.
std::vector<std::uint32_t> erasedSectors(std::uint32_t imageSize,
                                         const std::vector<Updater::MemDesc>& layout);

struct Blocks
{
    std::uint32_t count = 0;
    std::uint32_t length = 0; // of every block but the last
    std::uint32_t last = 0;   // length of the last block

    std::uint32_t lastOffset() const { return (count - 1) * length; }
};

// The blocks of an image on flash whose sectors are all `sectorSize` bytes.
Blocks blocks(std::uint32_t imageSize, std::uint32_t sectorSize);

// "0x" and the address in lower-case hexadecimal, as the diagnostic log writes addresses.
std::string hexAddress(std::uint32_t address);
} // namespace ImageGeometry
