// Writes a deterministic stand-in for the Korvel firmware image: the size of the real one (or
// any other, to try the updater with another image) and shaped like a Cortex-M0 flash image
// linked at 0x08000000, so that the updater, the emulated boot loader and the tests handle it
// exactly as they would the real file.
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

std::string tagFor(const char* version)
{
    return std::string("Korvel firmware ") + version + " stand-in image (not for real devices)";
}

void putWord(std::vector<std::uint8_t>& image, std::size_t offset, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        image[offset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::vector<std::uint8_t> makeImage(std::size_t size, const std::string& tag)
{
    std::vector<std::uint8_t> image(size);

    std::uint32_t state = 0x4b6f7276; // xorshift32; any non-zero seed would do, this one is fixed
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
    if (argc != 4)
    {
        std::fprintf(stderr, "usage: %s OUTPUT SIZE VERSION\n", argv[0]);
        return 2;
    }

    const std::string tag = tagFor(argv[3]);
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

    const auto image = makeImage(static_cast<std::size_t>(size), tag);
    FILE* out = std::fopen(argv[1], "wb");
    if (out == nullptr || std::fwrite(image.data(), 1, image.size(), out) != image.size()
        || std::fclose(out) != 0)
    {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
