/*
 * Checks the data built into the program: the firmware against its source file and for a plausible
 * vector table, and the logo by decoding it.
 */
#include "BinaryData.h"
#include "ReleaseInfo.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <fstream>
#include <iterator>
#include <vector>

namespace
{
// A file that can't be opened gives an empty vector, hence the size check in the caller.
std::vector<char> readFile(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Little-endian, from the top byte down: 00 40 00 20 gives 0x20004000. The cast stops a negative
// char from sign-extending over the higher bytes.
std::uint32_t wordAt(const char* data, int offset)
{
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<std::uint8_t>(data[offset + i]);
    return value;
}
} // namespace

TEST(EmbeddedFirmware, IsTheFirmwareFileByteForByte)
{
    const auto file = readFile(KORVEL_FIRMWARE_SOURCE);
    ASSERT_GT(file.size(), 0u);
    ASSERT_EQ(static_cast<std::size_t>(BinaryData::firmware_binSize), file.size());
    EXPECT_EQ(ReleaseInfo::firmwareSize, file.size());
    // Reads as many embedded bytes as the file has, so the sizes must have matched first.
    EXPECT_TRUE(std::equal(file.begin(), file.end(), BinaryData::firmware_bin));
}

TEST(EmbeddedFirmware, LooksLikeACortexM0FlashImage)
{
    const char* image = BinaryData::firmware_bin;
    const auto stackPointer = wordAt(image, 0);
    const auto resetAddress = wordAt(image, 4);

    EXPECT_GE(stackPointer, 0x20000000u);
    EXPECT_LE(stackPointer, 0x20004000u);
    EXPECT_EQ(resetAddress & 1u, 1u) << "Thumb bit";
    EXPECT_GE(resetAddress, 0x08000000u);
    EXPECT_LT(resetAddress, 0x08000000u + static_cast<std::uint32_t>(BinaryData::firmware_binSize));
}

TEST(EmbeddedWordmark, DecodesTo146By39WithAlpha)
{
    const auto logo = juce::ImageCache::getFromMemory(BinaryData::wordmark_png, BinaryData::wordmark_pngSize);
    ASSERT_TRUE(logo.isValid());
    EXPECT_EQ(logo.getWidth(), 146);
    EXPECT_EQ(logo.getHeight(), 39);
    EXPECT_TRUE(logo.hasAlphaChannel());
    EXPECT_EQ(logo.getPixelAt(0, 0).getAlpha(), 0) << "the background is transparent";
}
