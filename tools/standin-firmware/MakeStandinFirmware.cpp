// Writes a deterministic stand-in for the Korvel firmware image: the size of the real one (or
// any other, to try the updater with another image) and shaped like a Cortex-M0 flash image
// linked at 0x08000000, so that the updater, the emulated boot loader and the tests handle it
// exactly as they would the real file.
//
// With --made-up-release it writes instead a made-up release file of the Korvel's maker, for
// the tests of a build made the way a maker's release is (scripts/made-up-firmware): the same
// shape, but another tag and other bytes throughout, so that it is never taken for a stand-in.
//
// Layout: a vector table (initial stack pointer at the top of the STM32F072's 16 KB SRAM, a
// Thumb reset address and handler addresses inside the image), an ASCII tag naming the
// firmware version it stands in for, then
// pseudo-random bytes from a fixed seed. No byte is 0xFF, so a block that was never written,
// or a sector that was never erased, shows up in any comparison with the erased-flash value.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{
constexpr std::uint32_t flashBase = 0x08000000;
constexpr std::uint32_t initialStackPointer = 0x20004000;
constexpr std::size_t vectorTableWords = 48; // Cortex-M0: 16 system entries + 32 interrupts
constexpr std::size_t longestTag = 96;

struct ImageKind
{
    const char* tagEnd;
    std::uint32_t seed; // xorshift32; any non-zero seed would do, these are fixed
};

constexpr ImageKind standIn{" stand-in image (not for real devices)", 0x4b6f7276};
constexpr ImageKind madeUpRelease{" made-up release for tests (not for real devices)", 0x6d616b72};

std::string tagFor(const char* version, const ImageKind& kind)
{
    return std::string("Korvel firmware ") + version + kind.tagEnd;
}

void putWord(std::vector<std::uint8_t>& image, std::size_t offset, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        image[offset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::vector<std::uint8_t> makeImage(std::size_t size, const std::string& tag, std::uint32_t seed)
{
    std::vector<std::uint8_t> image(size);

    std::uint32_t state = seed;
    for (auto& byte : image)
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<std::uint8_t>(state >> 24);
        if (byte == 0xFF)
            byte = 0xFE;
    }

    const auto codeStart =
        static_cast<std::uint32_t>((flashBase + vectorTableWords * 4 + longestTag + 3u) & ~3u);
    putWord(image, 0, initialStackPointer);
    putWord(image, 4, codeStart | 1u); // Thumb bit set
    for (std::size_t word = 2; word < vectorTableWords; ++word)
        putWord(image, word * 4, (codeStart + 0x40u) | 1u);
    std::memcpy(image.data() + vectorTableWords * 4, tag.c_str(), tag.size() + 1);
    return image;
}
} // namespace

int main(int argc, char** argv)
{
    const bool madeUp = argc == 5 && std::strcmp(argv[4], "--made-up-release") == 0;
    if (argc != 4 && !madeUp)
    {
        std::fprintf(stderr, "usage: %s OUTPUT SIZE VERSION [--made-up-release]\n", argv[0]);
        return 2;
    }
    const ImageKind& kind = madeUp ? madeUpRelease : standIn;

    const std::string tag = tagFor(argv[3], kind);
    if (tag.size() >= longestTag)
    {
        std::fprintf(stderr, "%s: version %s is too long for the tag\n", argv[0], argv[3]);
        return 2;
    }
    const long size = std::strtol(argv[2], nullptr, 10);
    if (size < static_cast<long>(vectorTableWords * 4 + longestTag + 0x44))
    {
        std::fprintf(stderr, "%s: size %s is too small for a flash image\n", argv[0], argv[2]);
        return 2;
    }

    const auto image = makeImage(static_cast<std::size_t>(size), tag, kind.seed);
    FILE* out = std::fopen(argv[1], "wb");
    if (out == nullptr || std::fwrite(image.data(), 1, image.size(), out) != image.size()
        || std::fclose(out) != 0)
    {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
