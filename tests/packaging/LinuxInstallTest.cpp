// The Linux installation as `cmake --install` lays it out under /usr (packaging.install).
#include "DFUFirmwareUpdaterApplication.h"
#include "DescriptorSet.h"
#include "InstalledTree.h"
#include "ToolRun.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <set>

namespace
{
const std::string appId = KORVEL_APP_ID;
const std::string program = KORVEL_PROGRAM_NAME;

// The tree is walked on the first call and kept for the life of the process, so tests that run in
// one process share a single snapshot of the installation.
const InstalledTree& installed()
{
    static const InstalledTree tree{juce::File(KORVEL_INSTALL_ROOT)};
    return tree;
}

std::vector<int> hicolorSizes()
{
    std::vector<int> sizes;
    // The list is comma-separated: "16,48" gives 16 and 48. A size added to it is checked both in
    // the file list and against the artwork.
    for (const auto& size : juce::StringArray::fromTokens(KORVEL_HICOLOR_SIZES, ",", ""))
        sizes.push_back(size.getIntValue());
    return sizes;
}

// A size of 48 gives a path under usr/share/icons/hicolor/48x48/apps/. It has no leading slash
// because it serves as a key into InstalledTree::files() and as an argument to file().
std::string hicolorPng(int size)
{
    const auto folder = std::to_string(size) + "x" + std::to_string(size);
    return "usr/share/icons/hicolor/" + folder + "/apps/" + appId + ".png";
}

// The keys of the [Desktop Entry] group.
std::map<std::string, std::string> readDesktopEntry(const juce::File& file)
{
    // Each line is split at its first equals sign, so a value may contain more of them; a key
    // given twice keeps its last value.
    std::map<std::string, std::string> keys;
    juce::StringArray lines;
    file.readLines(lines);
    bool inMainGroup = false;
    for (const auto& line : lines)
    {
        // A line that opens with a bracket decides anew whether the main group is current, so the
        // Name or Exec of a later [Desktop Action ...] group cannot replace the main entry's.
        if (line.startsWith("["))
            inMainGroup = line == "[Desktop Entry]";
        else if (inMainGroup && line.contains("=") && !line.startsWith("#"))
            keys[line.upToFirstOccurrenceOf("=", false, false).trim().toStdString()] =
                line.fromFirstOccurrenceOf("=", false, false).trim().toStdString();
    }
    return keys;
}

// The key/operator/value terms of each rule line in a udev rules file.
std::vector<std::set<std::string>> readUdevRules(const juce::File& file)
{
    std::vector<std::set<std::string>> rules;
    juce::StringArray lines;
    file.readLines(lines);
    for (const auto& line : lines)
    {
        if (line.trim().isEmpty() || line.trim().startsWith("#"))
            continue;
        // A set makes the order of the terms irrelevant when rules are compared.
        std::set<std::string> terms;
        // The quote argument keeps a comma inside a quoted value from splitting the term. The
        // quotes stay in the text, which is why the expected terms carry them too.
        for (const auto& term : juce::StringArray::fromTokens(line, ",", "\""))
            terms.insert(term.trim().toStdString());
        rules.push_back(terms);
    }
    return rules;
}
} // namespace

TEST(LinuxInstall, PlacesEveryFileWhereTheDesktopLooksForIt)
{
    // The whole map is compared, so an extra file, a missing one or a wrong permission bit fails
    // the test. A newly installed file therefore has to be added here.
    std::map<std::string, int> expected{
        {"usr/bin/" + program, 0755},
        {"usr/share/applications/" + appId + ".desktop", 0644},
        {"usr/share/metainfo/" + appId + ".metainfo.xml", 0644},
        {"usr/share/icons/hicolor/scalable/apps/" + appId + ".svg", 0644},
        {"usr/lib/udev/rules.d/" KORVEL_UDEV_RULE, 0644},
        {"usr/share/doc/" KORVEL_PACKAGE_NAME "/copyright", 0644},
        {"usr/share/doc/" KORVEL_PACKAGE_NAME "/changelog.gz", 0644},
        {"usr/share/man/man1/" + program + ".1.gz", 0644},
    };
    for (const auto size : hicolorSizes())
        expected[hicolorPng(size)] = 0644;

    EXPECT_EQ(installed().files(), expected);
}

TEST(LinuxInstall, DesktopEntryStartsTheInstalledProgramAndMatchesItsWindow)
{
    const auto entry = readDesktopEntry(installed().file("usr/share/applications/" + appId + ".desktop"));
    const std::string name = DFUFirmwareUpdaterApplication::applicationName;

    // at() throws for an absent key, which GoogleTest reports as a failure of this test, so a
    // missing key cannot pass for an empty value.
    EXPECT_EQ(entry.at("Type"), "Application");
    EXPECT_EQ(entry.at("Name"), name);
    EXPECT_EQ(entry.at("Exec"), program) << "the program takes no arguments and no files";
    EXPECT_TRUE(installed().file("usr/bin/" + entry.at("Exec")).existsAsFile());
    EXPECT_EQ(entry.at("Terminal"), "false");
    // JUCE names the window's class after the application, which lets docks and task bars tie
    // the window to this entry.
    EXPECT_EQ(entry.at("StartupWMClass"), name);
    EXPECT_EQ(entry.at("Icon"), appId);
    // The Icon key holds a bare name without folder or extension, so one rendered size is looked
    // up to show that the name leads to a file.
    EXPECT_TRUE(installed().file(hicolorPng(48)).existsAsFile());
    EXPECT_EQ(entry.at("Comment"),
              "Write firmware " KORVEL_FIRMWARE_VERSION " into a Korvel synthesizer over USB");
}

TEST(LinuxInstall, MetainfoDescribesThisProgramAndItsCurrentRelease)
{
    const auto xml = juce::parseXML(installed().file("usr/share/metainfo/" + appId + ".metainfo.xml"));
    ASSERT_NE(xml, nullptr);
    const auto childText = [&xml](const char* tag)
    {
        // An absent element yields a placeholder text that differs from the expected values, so
        // the check fails with a readable message instead of dereferencing null.
        auto* element = xml->getChildByName(tag);
        return element != nullptr ? element->getAllSubText().trim().toStdString() : std::string("(missing)");
    };

    EXPECT_EQ(xml->getStringAttribute("type"), "desktop-application");
    EXPECT_EQ(childText("id"), appId);
    EXPECT_EQ(childText("name"), DFUFirmwareUpdaterApplication::applicationName);
    EXPECT_EQ(childText("project_license"), "GPL-3.0-or-later");
    EXPECT_EQ(childText("launchable"), appId + ".desktop");
    EXPECT_EQ(childText("summary"), "Write firmware " KORVEL_FIRMWARE_VERSION " into a Korvel synthesizer");

    auto* provides = xml->getChildByName("provides");
    ASSERT_NE(provides, nullptr);
    ASSERT_NE(provides->getChildByName("binary"), nullptr);
    EXPECT_EQ(provides->getChildByName("binary")->getAllSubText().trim(), juce::String(program));

    // Releases are listed newest first; the newest must be the program's own version.
    auto* releases = xml->getChildByName("releases");
    ASSERT_NE(releases, nullptr);
    ASSERT_NE(releases->getFirstChildElement(), nullptr);
    EXPECT_EQ(releases->getFirstChildElement()->getStringAttribute("version").toStdString(),
              DFUFirmwareUpdaterApplication::applicationVersion);
    EXPECT_EQ(releases->getFirstChildElement()->getAllSubText().trim(),
              "Writes firmware " KORVEL_FIRMWARE_VERSION ".");
}

TEST(LinuxInstall, IconsAreTheArtworkRenderedAtEachSize)
{
    const juce::File artwork(KORVEL_ICON_SOURCE);
    // The scalable icon must equal the source byte for byte, while the PNG files are compared by
    // pixel, so differences in compression or metadata do not matter.
    EXPECT_TRUE(installed()
                    .file("usr/share/icons/hicolor/scalable/apps/" + appId + ".svg")
                    .hasIdenticalContentTo(artwork));

    // One temporary file serves the whole loop: each run overwrites it before it is loaded, and it
    // is deleted when the test ends.
    const juce::TemporaryFile fresh(".png");
    for (const auto size : hicolorSizes())
    {
        SCOPED_TRACE(size);
        const auto run = ToolRun::of({KORVEL_RSVG_CONVERT, "--width", juce::String(size), "--height",
                                      juce::String(size), "--format", "png", "--output",
                                      fresh.getFile().getFullPathName(), artwork.getFullPathName()});
        ASSERT_EQ(run.exitCode, 0);
        const auto expected = juce::ImageFileFormat::loadFrom(fresh.getFile());
        const auto image = juce::ImageFileFormat::loadFrom(installed().file(hicolorPng(size)));
        ASSERT_TRUE(image.isValid());
        ASSERT_EQ(image.getBounds(), expected.getBounds());

        int differing = 0;
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x)
                differing += image.getPixelAt(x, y) != expected.getPixelAt(x, y);
        EXPECT_EQ(differing, 0) << "the installed icon is not the current artwork";
    }
}

TEST(LinuxInstall, UdevRuleGivesTheUserAtTheSeatTheBootLoaderAndNothingElse)
{
    // The digits before the first dash give the rule's place in udev's order: a name starting with
    // 70- yields 70, which is below 73.
    const std::string ruleFile = KORVEL_UDEV_RULE;
    // uaccess only takes effect when set before 73-seat-late.rules turns the tag into an ACL.
    EXPECT_LT(std::stoi(ruleFile.substr(0, ruleFile.find('-'))), 73);

    // The identity of the device the updater opens, as the emulated boot loader presents it, in
    // the form sysfs gives udev: four lower-case hexadecimal digits. Only the device node is
    // matched, and no MODE or GROUP widens its permissions for anyone else.
    const auto bootLoader = DescriptorSet::korvel("@Internal Flash  /0x08000000/64*002Kg", "000000000000");
    const auto hex4 = [](unsigned id)
    {
        // An id of 0x483 becomes "483" and is padded to "0483".
        return juce::String::toHexString(int(id)).paddedLeft('0', 4).toStdString();
    };
    const std::set<std::string> expected{
        "SUBSYSTEM==\"usb\"",
        "ENV{DEVTYPE}==\"usb_device\"",
        "ATTR{idVendor}==\"" + hex4(bootLoader.vendorId()) + "\"",
        "ATTR{idProduct}==\"" + hex4(bootLoader.productId()) + "\"",
        "TAG+=\"uaccess\"",
    };
    const auto rules = readUdevRules(installed().file("usr/lib/udev/rules.d/" + ruleFile));
    // Exactly one rule with exactly these terms is accepted, so an added MODE, GROUP or second
    // rule fails the test.
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules.front(), expected);
}

// The manual page names the udev rule where the package puts it.
TEST(LinuxInstall, ManualPageNamesTheInstalledUdevRule)
{
    juce::FileInputStream compressed(installed().file("usr/share/man/man1/" + program + ".1.gz"));
    ASSERT_TRUE(compressed.openedOk());
    // The decompressor reads from compressed without owning it, so compressed has to be declared
    // first and outlive page.
    juce::GZIPDecompressorInputStream page(&compressed, false, juce::GZIPDecompressorInputStream::gzipFormat);
    const auto text = page.readEntireStreamAsString();

    const juce::String rulePath(KORVEL_UDEV_RULE_PATH);
    // .I is the manual page macro for italics; the surrounding line breaks demand that the path is
    // the macro's whole argument.
    EXPECT_TRUE(text.contains("\n.I " + rulePath + "\n")) << text;
    // The leading slash is dropped because getChildFile() returns an absolute path unchanged,
    // which would test the running system instead of the installed tree.
    EXPECT_TRUE(installed().file(rulePath.substring(1).toStdString()).existsAsFile()) << rulePath;
}
