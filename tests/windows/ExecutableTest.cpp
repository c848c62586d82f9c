// The linked Windows program and its installer as Windows sees them: their resources and the
// DLLs the program imports, read from the files by llvm-readobj on the build machine (the test
// windows.read_executables writes what it prints to KORVEL_PROGRAM_DUMP and
// KORVEL_INSTALLER_DUMP).
#include "BuildKind.h"
#include "CoffResources.h"
#include "DFUFirmwareUpdaterApplication.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace
{
constexpr int typeIcon = 3;
constexpr int typeGroupIcon = 14;
constexpr int typeVersion = 16;
constexpr int typeManifest = 24;

CoffResources readDump(const char* path)
{
    // A file that cannot be opened leaves the text empty, which parses to no entries. The tests
    // notice that through their own assertions.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream dump;
    dump << in.rdbuf();
    return CoffResources::parse(dump.str());
}

const CoffResources& executable()
{
    // Parsed on the first call and kept until the process ends, so pointers obtained from it stay
    // valid across the tests.
    static const auto read = readDump(KORVEL_PROGRAM_DUMP);
    return read;
}

using Bytes = std::vector<std::uint8_t>;

unsigned le16(const Bytes& data, std::size_t at)
{
    // Reads past the end give 0 rather than fail, which lets the parsers below probe short data.
    // The low byte comes first: 28 00 is 40.
    return at + 2 <= data.size() ? unsigned(data[at]) | unsigned(data[at + 1]) << 8 : 0;
}

std::uint32_t le32(const Bytes& data, std::size_t at)
{
    // Each half is bounds-checked separately, so data that ends after two bytes still yields the
    // low half.
    return le16(data, at) | std::uint32_t(le16(data, at + 2)) << 16;
}

std::uint32_t be32(const Bytes& data, std::size_t at)
{
    // PNG stores its numbers high byte first: 00 00 01 00 is 256.
    return at + 4 <= data.size() ? std::uint32_t(data[at]) << 24 | std::uint32_t(data[at + 1]) << 16
                                       | std::uint32_t(data[at + 2]) << 8 | data[at + 3]
                                 : 0;
}

bool isPng(const Bytes& data)
{
    static const Bytes signature{0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
    // The signature and the complete IHDR chunk take 8 + 25 = 33 bytes. Requiring more than that
    // lets callers read the header fields without further checks.
    return data.size() > 33 && std::equal(signature.begin(), signature.end(), data.begin());
}

// One image of an icon group (GRPICONDIRENTRY).
struct GroupEntry
{
    // Holds the directory's width only; the height is checked on the image itself.
    int size = 0;
    unsigned planes = 0;
    unsigned bitCount = 0;
    std::uint32_t bytes = 0;
    // Matches the nameId of the typeIcon entry that holds the image.
    int iconId = 0;
};

std::vector<GroupEntry> readGroup(const Bytes& data)
{
    std::vector<GroupEntry> entries;
    // The header starts with a reserved 0 and then 1 for icons. Anything else gives an empty list,
    // which the tests report as missing sizes or entries.
    if (le16(data, 0) != 0 || le16(data, 2) != 1)
        return entries;
    const auto count = le16(data, 4);
    // A 6-byte header is followed by 14 bytes per image, so four images need 62 bytes. The size
    // test stops at the last complete entry when the count promises more than the data holds.
    for (unsigned i = 0; i < count && 6 + 14 * (i + 1) <= data.size(); ++i)
    {
        const std::size_t at = 6 + 14 * i;
        // A width of 0 stands for 256.
        entries.push_back({data[at] == 0 ? 256 : data[at], le16(data, at + 4), le16(data, at + 6),
                           le32(data, at + 8), int(le16(data, at + 12))});
    }
    return entries;
}

// Width, height and bits per pixel of an icon image: a PNG (8-bit RGBA is 32 bits a pixel) or a
// BITMAPINFOHEADER, whose height counts the colour image and the mask below it.
struct ImageFormat
{
    int width = 0;
    int height = 0;
    int bitsPerPixel = 0;
};

ImageFormat readImageFormat(const Bytes& data)
{
    if (isPng(data))
    {
        // Bytes 24 and 25 are the bit depth and colour type of the IHDR chunk; type 6 is RGBA.
        // Other formats report 0 bits and so fail the expectation of 32.
        const bool rgba8 = data[24] == 8 && data[25] == 6;
        return {int(be32(data, 16)), int(be32(data, 20)), rgba8 ? 32 : 0};
    }
    // Accepts just the 40-byte header with one plane and no compression. Otherwise all the fields
    // stay 0, which matches no expected size.
    if (le32(data, 0) != 40 || le16(data, 12) != 1 || le32(data, 16) != 0)
        return {};
    // A 32 pixel icon has a stored height of 64, hence the halving.
    return {int(le32(data, 4)), int(le32(data, 8)) / 2, int(le16(data, 14))};
}

juce::Image decodeIconImage(const Bytes& data)
{
    if (isPng(data))
        return juce::ImageFileFormat::loadFrom(data.data(), data.size());

    const auto format = readImageFormat(data);
    // Covers the header and the colour rows, 40 + 16 * 16 * 4 = 1064 bytes for a 16 pixel image.
    // The mask is not counted because it is not read: transparency comes from the alpha byte.
    if (format.bitsPerPixel != 32 || data.size() < 40 + std::size_t(format.width * format.height * 4))
        return {};
    juce::Image image(juce::Image::ARGB, format.width, format.height, true);
    for (int row = 0; row < format.height; ++row)
        for (int x = 0; x < format.width; ++x)
        {
            // Rows are stored bottom-up, each pixel as blue, green, red, alpha.
            const auto at = std::size_t(40 + 4 * ((format.height - 1 - row) * format.width + x));
            // In a 16 pixel image the top left pixel belongs to the last stored row, at 40 + 4 *
            // (15 * 16) = 1000.
            image.setPixelAt(x, row, juce::Colour(data[at + 2], data[at + 1], data[at], data[at + 3]));
        }
    return image;
}

// A VS_VERSIONINFO node: key, value and children, as the version resource nests them.
struct VersionNode
{
    std::string key;
    unsigned type = 0; // 1 text, 0 binary
    Bytes value;
    std::vector<VersionNode> children;
};

std::size_t alignTo4(std::size_t at)
{
    // Rounds up and leaves multiples alone: 38 becomes 40, 40 stays 40.
    return (at + 3) & ~std::size_t(3);
}

std::string readUtf16(const Bytes& data, std::size_t& at)
{
    std::u16string text;
    // Moves the caller's offset past the terminator, where the next field's padding begins.
    // Without a terminator the text ends with the data.
    while (at + 2 <= data.size())
    {
        const auto unit = char16_t(le16(data, at));
        at += 2;
        if (unit == 0)
            break;
        text.push_back(unit);
    }
    return juce::String(juce::CharPointer_UTF16(
                            reinterpret_cast<const juce::CharPointer_UTF16::CharType*>(text.c_str())))
        .toStdString();
}

VersionNode readVersionNode(const Bytes& data, std::size_t start)
{
    VersionNode node;
    // A node's length includes its children, so this bounds the whole subtree. Offsets count from
    // the start of the resource throughout the recursion, not from the node.
    const std::size_t end = std::min(data.size(), start + le16(data, start));
    // Still in the node's own units: "2.0.0" with its terminator is 6 in a text node and becomes
    // 12 bytes below, while a binary value of 52 stays 52 bytes.
    const std::size_t valueLength = le16(data, start + 2);
    node.type = le16(data, start + 4);
    std::size_t at = start + 6;
    node.key = readUtf16(data, at);
    // The value starts on a 4-byte boundary. After the root key VS_VERSION_INFO the offset is 6 +
    // 32 = 38, so its value begins at 40.
    at = alignTo4(at);
    // A text value's length counts UTF-16 units.
    const auto valueBytes = std::min(node.type == 1 ? valueLength * 2 : valueLength, end - std::min(end, at));
    node.value.assign(data.begin() + long(at), data.begin() + long(at + valueBytes));
    at = alignTo4(at + valueBytes);
    // A child needs at least its three 16-bit header fields before the node's end.
    while (at + 6 <= end)
    {
        const auto childLength = le16(data, at);
        // A zero length would leave the offset where it is and the loop would never end.
        if (childLength == 0)
            break;
        node.children.push_back(readVersionNode(data, at));
        // The child's length leaves out the padding before its next sibling, so the sum is aligned
        // again.
        at = alignTo4(at + childLength);
    }
    return node;
}

const VersionNode* child(const VersionNode& node, const std::string& key)
{
    // Looks at direct children only, with exact case. The result points into the given node and
    // must not outlive it.
    for (const auto& each : node.children)
        if (each.key == key)
            return &each;
    return nullptr;
}

std::string text(const VersionNode& node)
{
    // Stops at the first zero unit, so the stored terminator does not become part of the text; an
    // empty value gives an empty string.
    std::size_t at = 0;
    return readUtf16(node.value, at);
}

const juce::XmlElement* findElement(const juce::XmlElement& root, const juce::String& tag)
{
    // Searches depth first, the root included, and ignores namespace prefixes, because a manifest
    // may put one before the tag. The tree keeps ownership of the element returned.
    if (root.getTagNameWithoutNamespace() == tag)
        return &root;
    for (auto* each : root.getChildIterator())
        if (auto* found = findElement(*each, tag))
            return found;
    return nullptr;
}
} // namespace

TEST(WindowsResources, HoldIconsVersionAndManifestAndNothingElse)
{
    // Stops here on an unreadable dump, so that the cause is reported rather than a mismatch of
    // types.
    ASSERT_FALSE(executable().entries().empty()) << "no resources read from " KORVEL_PROGRAM_DUMP;
    // The ids arrive sorted and without repeats, so the expected list must ascend. A resource of a
    // named type would add -1 in front and fail the comparison.
    EXPECT_EQ(executable().typeIds(), (std::vector<int>{typeIcon, typeGroupIcon, typeVersion, typeManifest}));
}

TEST(WindowsResources, BothIconGroupsHold32BitImagesOf16_32_48And256Pixels)
{
    for (const auto* groupName : {"IDI_ICON1", "IDI_ICON2"})
    {
        SCOPED_TRACE(groupName);
        const auto* group = executable().find(typeGroupIcon, groupName);
        ASSERT_NE(group, nullptr);

        // Collected for the comparison after the loop, which catches a group that could not be
        // read: with no entries the loop itself checks nothing.
        std::set<int> sizes;
        for (const auto& entry : readGroup(group->data))
        {
            SCOPED_TRACE(entry.size);
            sizes.insert(entry.size);
            EXPECT_EQ(entry.planes, 1u);
            EXPECT_EQ(entry.bitCount, 32u);

            // The group holds just a directory; each image is a separate resource found through
            // its id.
            const auto* icon = executable().find(typeIcon, entry.iconId);
            ASSERT_NE(icon, nullptr) << "icon " << entry.iconId << " missing";
            // The directory states the image's size in bytes, which must agree with the resource
            // actually stored.
            EXPECT_EQ(icon->data.size(), entry.bytes);
            const auto format = readImageFormat(icon->data);
            EXPECT_EQ(format.width, entry.size);
            EXPECT_EQ(format.height, entry.size);
            EXPECT_EQ(format.bitsPerPixel, 32);
        }
        EXPECT_EQ(sizes, (std::set<int>{16, 32, 48, 256}));
    }
}

TEST(WindowsResources, IconImagesAreTheApplicationArtworkAtEachSize)
{
    const auto* group = executable().find(typeGroupIcon, "IDI_ICON1");
    ASSERT_NE(group, nullptr);
    const auto entries = readGroup(group->data);
    // Without this an unreadable group would pass, since the loop would have nothing to compare.
    ASSERT_FALSE(entries.empty());

    for (const auto& entry : entries)
    {
        SCOPED_TRACE(entry.size);
        const auto* icon = executable().find(typeIcon, entry.iconId);
        ASSERT_NE(icon, nullptr);
        const auto image = decodeIconImage(icon->data);
        const auto rendered = juce::ImageFileFormat::loadFrom(
            juce::File(KORVEL_ICON_DIR)
                .getChildFile(juce::String(entry.size) + "x" + juce::String(entry.size) + ".png"));
        ASSERT_TRUE(image.isValid());
        ASSERT_TRUE(rendered.isValid()) << "no rendering of the artwork at this size";
        // The loops below take their limits from one image and read both, so the bounds have to
        // agree first.
        ASSERT_EQ(image.getBounds(), rendered.getBounds());

        // Counted and checked once, so a wrong image gives one failure with the number of pixels
        // instead of one per pixel.
        int differing = 0;
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                differing += image.getPixelAt(x, y) != rendered.getPixelAt(x, y);
        EXPECT_EQ(differing, 0) << "pixels differ from resources/icon.svg rendered at this size";
    }
}

// VS_FIXEDFILEINFO: the numbers of "2.0.0" as 2.0.0.0, file and product alike; no flags
// (debug, pre-release ...).
void expectFixedVersion(const Bytes& fixed, const juce::String& version)
{
    // A failed assertion leaves this helper only; the calling test carries on with its own checks.
    ASSERT_EQ(fixed.size(), 52u);
    EXPECT_EQ(le32(fixed, 0), 0xFEEF04BDu);
    const auto numbers = juce::StringArray::fromTokens(version, ".", "");
    ASSERT_EQ(numbers.size(), 3);
    // Each 32-bit field packs two 16-bit numbers, the more significant one on top. For "2.1.3"
    // high is 0x00020001 and low is 0x00030000, with the fourth number 0.
    const auto high = std::uint32_t(numbers[0].getIntValue()) << 16 | std::uint32_t(numbers[1].getIntValue());
    const auto low = std::uint32_t(numbers[2].getIntValue()) << 16;
    EXPECT_EQ(le32(fixed, 8), high);
    EXPECT_EQ(le32(fixed, 12), low);
    EXPECT_EQ(le32(fixed, 16), high);
    EXPECT_EQ(le32(fixed, 20), low);
    EXPECT_EQ(le32(fixed, 28), 0u) << "file flags";
}

// The texts of the one string table, in US English and UTF-16.
std::map<std::string, std::string> versionStrings(const VersionNode& info)
{
    std::map<std::string, std::string> values;
    const auto* strings = child(info, "StringFileInfo");
    // No table, or more than one, gives an empty map, which then fails the callers' comparisons.
    if (strings == nullptr || strings->children.size() != 1)
        return values;
    const auto& table = strings->children.front();
    EXPECT_EQ(juce::String(table.key).toUpperCase(), "040904B0") << "US English, UTF-16";
    // Should a key occur twice, the later text replaces the earlier one.
    for (const auto& each : table.children)
        values[each.key] = text(each);
    return values;
}

TEST(WindowsResources, VersionInformationNamesTheProgramAndItsVersion)
{
    const juce::String name = DFUFirmwareUpdaterApplication::applicationName;
    const juce::String version = DFUFirmwareUpdaterApplication::applicationVersion;
    const auto* resource = executable().find(typeVersion, 1);
    ASSERT_NE(resource, nullptr);
    const auto info = readVersionNode(resource->data, 0);
    EXPECT_EQ(info.key, "VS_VERSION_INFO");
    expectFixedVersion(info.value, version);
    // If the fixed block was too short, le32 gives 0 here and the check simply fails.
    EXPECT_EQ(le32(info.value, 36), 1u) << "file type VFT_APP";

    const std::map<std::string, std::string> expected{
        {"CompanyName", "Korvel"},
        {"FileDescription", name.toStdString()},
        {"FileVersion", version.toStdString()},
        {"InternalName", name.toStdString()},
        {"OriginalFilename", (name + ".exe").toStdString()},
        {"ProductName", name.toStdString()},
        {"ProductVersion", version.toStdString()},
    };
    // Compares the maps as a whole, so an additional string fails just as a missing or different
    // one does.
    EXPECT_EQ(versionStrings(info), expected);

    const auto* variables = child(info, "VarFileInfo");
    ASSERT_NE(variables, nullptr);
    const auto* translation = child(*variables, "Translation");
    ASSERT_NE(translation, nullptr);
    // The translation is the language followed by the code page. 1200 is 0x04B0, so the pair
    // repeats the string table's key, 040904B0.
    EXPECT_EQ(le16(translation->value, 0), 0x0409u);
    EXPECT_EQ(le16(translation->value, 2), 1200u);
}

// The version information of an installer: the product and its version, and a description that
// names the package the way its pages and Add/Remove Programs do.
void expectInstallerVersionInformation(const char* dump, const std::string& description)
{
    const juce::String name = DFUFirmwareUpdaterApplication::applicationName;
    const juce::String version = DFUFirmwareUpdaterApplication::applicationVersion;
    // Kept in a local because the resource pointer below leads into it.
    const auto installer = readDump(dump);
    const auto* resource = installer.find(typeVersion, 1);
    ASSERT_NE(resource, nullptr) << "no installer, or none with version information, in " << dump
                                 << " (a test build makes one with scripts/build-windows --test-package)";
    const auto info = readVersionNode(resource->data, 0);
    expectFixedVersion(info.value, version);

    // Not const, because the lookups below insert an empty text for a missing key, which then
    // fails its comparison. Strings beyond these five are accepted here, unlike in the program's
    // own test.
    auto values = versionStrings(info);
    EXPECT_EQ(values["ProductName"], name.toStdString());
    EXPECT_EQ(values["ProductVersion"], version.toStdString());
    EXPECT_EQ(values["FileVersion"], version.toStdString());
    EXPECT_EQ(values["CompanyName"], "Korvel");
    EXPECT_EQ(values["FileDescription"], description);
}

TEST(WindowsInstaller, VersionInformationNamesTheProductItsVersionAndTheKindOfBuild)
{
    // Made with "scripts/build-windows --test-package" in a test build.
    const std::string name = DFUFirmwareUpdaterApplication::applicationName;
    // The description follows the kind of build this test was compiled in: the name with " (test
    // build) Setup" or with " Setup" alone.
    expectInstallerVersionInformation(KORVEL_INSTALLER_DUMP,
                                      name + (BuildKind::testBuild ? " (test build)" : "") + " Setup");
}

TEST(WindowsInstaller, ATestPackageSaysSoInItsFileNameAndInTheNamesItShows)
{
    const std::string name = DFUFirmwareUpdaterApplication::applicationName;
    const std::string version = DFUFirmwareUpdaterApplication::applicationVersion;
    EXPECT_EQ(std::string(KORVEL_TEST_PACKAGE_FILE_NAME),
              "korvel-firmware-updater-" + version + "-TEST-PACKAGE-setup.exe");
    // The marking is fixed here and does not depend on BuildKind, since a test package has to
    // carry it in either kind of build.
    expectInstallerVersionInformation(KORVEL_TEST_PACKAGE_DUMP, name + " (test build) Setup");
}

TEST(WindowsResources, ManifestRunsTheProgramWithTheInvokingUsersRights)
{
    // ID 1 is the manifest Windows reads when it starts an executable.
    const auto* resource = executable().find(typeManifest, 1);
    ASSERT_NE(resource, nullptr);
    const auto xml = juce::parseXML(juce::String::fromUTF8(
        reinterpret_cast<const char*>(resource->data.data()), int(resource->data.size())));
    // The parser returns null for malformed text, and the search below dereferences the root.
    ASSERT_NE(xml, nullptr) << "the manifest is not well-formed XML";

    const auto* level = findElement(*xml, "requestedExecutionLevel");
    ASSERT_NE(level, nullptr);
    // A missing attribute reads as an empty string, so it fails here as a wrong value would.
    EXPECT_EQ(level->getStringAttribute("level").toStdString(), "asInvoker");
    EXPECT_EQ(level->getStringAttribute("uiAccess").toStdString(), "false");
}

TEST(WindowsExecutable, ImportsFromWindowsOwnDllsOnly)
{
    // DLLs that every Windows from 7 on has in its system folder. Anything else -- the MinGW
    // C++ runtime (libstdc++-6.dll, libgcc_s_seh-1.dll, libwinpthread-1.dll), zlib, libpng,
    // libjpeg, libusb -- would have to be shipped beside the program, which is linked statically
    // so that it needs none of them.
    static const std::set<std::string> system{
        "advapi32.dll", "cfgmgr32.dll", "comctl32.dll", "comdlg32.dll", "crypt32.dll",  "d2d1.dll",
        "dwmapi.dll",   "dwrite.dll",   "dxgi.dll",     "gdi32.dll",    "imm32.dll",    "iphlpapi.dll",
        "kernel32.dll", "msvcrt.dll",   "netapi32.dll", "ole32.dll",    "oleaut32.dll", "opengl32.dll",
        "rpcrt4.dll",   "setupapi.dll", "shell32.dll",  "shlwapi.dll",  "user32.dll",   "usp10.dll",
        "uxtheme.dll",  "version.dll",  "wininet.dll",  "winmm.dll",    "winusb.dll",   "ws2_32.dll",
        "wsock32.dll"};

    const auto& dlls = executable().importedDlls();
    // An empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(dlls.empty()) << "no imports read from " KORVEL_PROGRAM_DUMP;
    // Import names keep the spelling they were linked with, such as KERNEL32.dll, so they are
    // lowered to match the set. The loop goes on after a failure and thus names each foreign DLL
    // in one run.
    for (const auto& dll : dlls)
        EXPECT_EQ(system.count(juce::String(dll).toLowerCase().toStdString()), 1u)
            << dll << " is not one of Windows' own DLLs";
}
