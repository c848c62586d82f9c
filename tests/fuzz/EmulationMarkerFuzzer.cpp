// libFuzzer target for the walk through a configuration's own descriptors (libusb's `extra`
// bytes) that looks for the emulation marker. A test build walks them on any 0483:df11 device
// that is plugged in, so the bytes and every length in them are the device's to choose. Each
// walk gets a buffer of exactly the bytes it is given, so AddressSanitizer catches any read past
// their end; and the answers must keep what any sound walk keeps, whatever the lengths say.
#include "EmulationMarker.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace
{
using Bytes = std::vector<std::uint8_t>;

bool markerFoundIn(const Bytes& bytes)
{
    const std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), exact.get());
    return EmulationMarker::isIn(exact.get(), static_cast<int>(bytes.size()));
}

Bytes join(const Bytes& first, const Bytes& second)
{
    Bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    return both;
}

void require(bool holds, const char* property)
{
    if (!holds)
    {
        std::fprintf(stderr, "the marker walk breaks: %s\n", property);
        std::abort();
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const Bytes input(data, data + size);
    const Bytes marker = EmulationMarker::descriptor();
    // What a real boot loader's configuration may carry: the DFU functional descriptor.
    const Bytes wellFormed{9, 0x21, 0x0B, 0xFF, 0x00, 0x00, 0x08, 0x1A, 0x01};

    const bool found = markerFoundIn(input);
    require(!found || std::search(input.begin(), input.end(), marker.begin(), marker.end()) != input.end(),
            "found a marker that is not in the bytes");
    require(markerFoundIn(join(marker, input)), "missed the marker as the first descriptor");
    require(markerFoundIn(join(wellFormed, input)) == found,
            "a well-formed descriptor ahead of the bytes changed the answer");

    // A marker found in the first bytes stays found whatever follows them: the walk reaches it
    // before it looks at anything after it.
    const std::size_t cut = size == 0 ? 0 : data[size - 1] % (size + 1);
    const Bytes head(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(cut));
    require(!markerFoundIn(head) || found, "bytes after a found marker hid it");
    return 0;
}
