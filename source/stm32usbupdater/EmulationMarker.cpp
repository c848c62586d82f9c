/*
 * Walks a run of descriptors by their length bytes, looking for an exact copy of the marker.
 */
#include "EmulationMarker.h"

bool EmulationMarker::isIn(const unsigned char* bytes, int length)
{
    if (bytes == nullptr)
        return false;

    const std::vector<std::uint8_t> marker = descriptor();
    for (int at = 0; at + 2 <= length;)
    {
        const int descriptorLength = bytes[at];
        // A length of 0 would loop forever; one past the end could let memcmp overread.
        if (descriptorLength < 2 || at + descriptorLength > length)
            return false;
        if (descriptorLength == static_cast<int>(marker.size())
            && std::memcmp(bytes + at, marker.data(), marker.size()) == 0)
            return true;
        at += descriptorLength;
    }
    return false;
}
