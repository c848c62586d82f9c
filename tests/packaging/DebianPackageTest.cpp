// The .deb that CPack builds (packaging.deb), read with dpkg-deb and compared with the
// installation it packs (packaging.install).
#include "BuildKind.h"
#include "DFUFirmwareUpdaterApplication.h"
#include "InstalledTree.h"
#include "ToolRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string_view>

namespace
{
juce::String debFile()
{
    const auto packages = juce::File(KORVEL_DEB_DIR).findChildFiles(juce::File::findFiles, false, "*.deb");
    return packages.size() == 1 ? packages.getFirst().getFullPathName() : juce::String();
}

std::string field(const char* name)
{
    const auto run = ToolRun::of({"dpkg-deb", "--field", debFile(), name});
    return juce::String(run.output).trim().toStdString();
}

// The package names in a relationship field, alternatives included, versions left out.
std::set<std::string> packageNames(const std::string& relationships)
{
    std::set<std::string> names;
    for (const auto& alternative : juce::StringArray::fromTokens(juce::String(relationships), ",|", ""))
        names.insert(alternative.trim()
                         .upToFirstOccurrenceOf(" ", false, false)
                         .upToFirstOccurrenceOf(":", false, false)
                         .toStdString());
    names.erase("");
    return names;
}

// The shared libraries the program names: those it links (NEEDED), and those it opens itself
// at run time, found as their soname strings in the file.
struct LoadedLibraries
{
    std::set<std::string> linked;
    std::set<std::string> opened;
};

LoadedLibraries librariesOf(const juce::File& program)
{
    LoadedLibraries libraries;
    const auto dynamic = ToolRun::of({"objdump", "--private-headers", program.getFullPathName()});
    static const std::regex needed(R"(^\s*NEEDED\s+(\S+)\s*$)");
    std::istringstream lines(dynamic.output);
    std::smatch match;
    for (std::string line; std::getline(lines, line);)
        if (std::regex_match(line, match, needed))
            libraries.linked.insert(match[1]);

    juce::MemoryBlock contents;
    program.loadFileAsData(contents);
    const std::string bytes(static_cast<const char*>(contents.getData()), contents.getSize());
    static const std::regex soname(R"(^lib[A-Za-z0-9_+.-]+\.so\.[0-9]+$)");
    for (auto at = bytes.find(".so."); at != std::string::npos; at = bytes.find(".so.", at + 1))
    {
        const auto start = bytes.rfind('\0', at) + 1;
        const auto text = bytes.substr(start, bytes.find('\0', at) - start);
        if (std::regex_match(text, soname) && libraries.linked.count(text) == 0)
            libraries.opened.insert(text);
    }
    return libraries;
}

// The installed packages that hold each library, by soname, asked of dpkg in one go.
std::map<std::string, std::set<std::string>> packagesHolding(const std::set<std::string>& sonames)
{
    juce::StringArray command{"dpkg-query", "--search"};
    for (const auto& soname : sonames)
        command.add(juce::String("*/") + soname);
    const auto run = ToolRun::of(command);

    // "libx11-6:amd64: /usr/lib/x86_64-linux-gnu/libX11.so.6", several packages comma-separated
    std::map<std::string, std::set<std::string>> holders;
    for (const auto& line : juce::StringArray::fromLines(run.output))
    {
        const auto path = line.fromLastOccurrenceOf(": ", false, false);
        const auto soname = path.fromLastOccurrenceOf("/", false, false).toStdString();
        for (const auto& package :
             juce::StringArray::fromTokens(line.upToLastOccurrenceOf(": ", false, false), ",", ""))
            holders[soname].insert(package.trim().upToFirstOccurrenceOf(":", false, false).toStdString());
    }
    return holders;
}

// An empty folder of its own, removed with everything in it when the test ends.
struct ScratchFolder
{
    ScratchFolder() { folder.createDirectory(); }
    ~ScratchFolder() { folder.deleteRecursively(); }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const juce::File folder = juce::File::getSpecialLocation(juce::File::tempDirectory)
                                  .getNonexistentChildFile("korvel-deb-", "", false);
};

bool anyIn(const std::set<std::string>& some, const std::set<std::string>& all)
{
    for (const auto& each : some)
        if (all.count(each) != 0)
            return true;
    return false;
}
} // namespace

TEST(DebianPackage, HoldsExactlyTheInstalledFilesOwnedByRoot)
{
    ASSERT_TRUE(debFile().isNotEmpty()) << "expected one .deb in " KORVEL_DEB_DIR;
    const auto listing = ToolRun::of({"dpkg-deb", "--contents", debFile()});
    ASSERT_EQ(listing.exitCode, 0);

    // "-rw-r--r-- root/root  368 2026-12-15 04:27 ./usr/share/applications/x.desktop"
    static const std::regex fileLine(R"(^-([rwxsStT-]{9}) (\S+) +\d+ \S+ \S+ \./(.+)$)");
    std::map<std::string, int> packed;
    std::istringstream lines(listing.output);
    std::smatch match;
    for (std::string line; std::getline(lines, line);)
    {
        if (!std::regex_match(line, match, fileLine))
            continue;
        EXPECT_EQ(match[2], "root/root") << match[3];
        const std::string bits = match[1];
        int mode = 0;
        for (std::size_t i = 0; i < 9; ++i)
            mode = mode << 1 | (bits[i] != '-');
        packed[match[3]] = mode;
    }

    EXPECT_EQ(packed, InstalledTree(juce::File(KORVEL_INSTALL_ROOT)).files());
}

// Neither the packager's umask nor the build folder's filesystem may reach the package: every
// folder is open to all, and Installed-Size is counted as dpkg-gencontrol counts it (files and
// links in whole KiB, 1 KiB for a folder), not from the sizes a filesystem gives folders.
TEST(DebianPackage, FoldersAreOpenToAllAndInstalledSizeCountsWhatItHolds)
{
    ASSERT_TRUE(debFile().isNotEmpty());
    const auto listing = ToolRun::of({"dpkg-deb", "--contents", debFile()});
    ASSERT_EQ(listing.exitCode, 0);

    // "drwxr-xr-x root/root 0 2026-12-15 04:27 ./usr/share/", "lrwxrwxrwx ... ./a -> b"
    static const std::regex entryLine(R"(^(.)(\S{9}) \S+ +(\d+) \S+ \S+ (\S+)(?: -> (.+))?$)");
    long long kib = 0;
    int folders = 0;
    std::istringstream lines(listing.output);
    std::smatch match;
    for (std::string line; std::getline(lines, line);)
    {
        ASSERT_TRUE(std::regex_match(line, match, entryLine)) << line;
        const auto bytes = match[1] == "l" ? static_cast<long long>(match[5].length()) : std::stoll(match[3]);
        kib += match[1] == "d" ? 1 : (bytes + 1023) / 1024;
        if (match[1] == "d")
        {
            ++folders;
            EXPECT_EQ(match[2], "rwxr-xr-x") << match[4];
        }
    }
    EXPECT_GT(folders, 5);
    EXPECT_EQ(field("Installed-Size"), std::to_string(kib));
}

TEST(DebianPackage, ControlFieldsNameTheProgramItsVersionAndArchitecture)
{
    ASSERT_TRUE(debFile().isNotEmpty());
    EXPECT_EQ(field("Package"), KORVEL_PACKAGE_NAME);
    EXPECT_EQ(field("Version"), KORVEL_PACKAGE_VERSION);
    EXPECT_EQ(field("Architecture"),
              juce::String(ToolRun::of({"dpkg", "--print-architecture"}).output).trim().toStdString());
    EXPECT_TRUE(std::regex_match(field("Maintainer"), std::regex(R"([^<>]+ <[^<>@ ]+@[^<>@ ]+>)")))
        << field("Maintainer");
    EXPECT_FALSE(field("Description").empty());

    // The maintainer script that applies the udev rule to a Korvel already plugged in.
    const auto info = ToolRun::of({"dpkg-deb", "--info", debFile()});
    EXPECT_NE(info.output.find("postinst"), std::string::npos);
}

TEST(DebianPackage, DependsOnThePackageOfEveryLibraryTheProgramLoads)
{
    ASSERT_TRUE(debFile().isNotEmpty());
    const auto depends = packageNames(field("Depends"));
    const auto recommends = packageNames(field("Recommends"));
    const auto libraries =
        librariesOf(juce::File(KORVEL_INSTALL_ROOT).getChildFile("usr/bin/" KORVEL_PROGRAM_NAME));
    ASSERT_FALSE(libraries.linked.empty());
    ASSERT_FALSE(libraries.opened.empty()) << "JUCE opens the X11 libraries itself";

    auto everyLibrary = libraries.linked;
    everyLibrary.insert(libraries.opened.begin(), libraries.opened.end());
    auto holders = packagesHolding(everyLibrary);

    for (const auto& library : libraries.linked)
    {
        EXPECT_TRUE(anyIn(holders[library], depends))
            << library << " is linked, but none of its packages is in Depends";
    }

    // JUCE opens libXss only for Desktop::setScreenSaverEnabled(false), which the updater never
    // calls; every other library it opens is needed, or used where present.
    for (const auto& library : libraries.opened)
    {
        if (library == "libXss.so.1")
            continue;
        EXPECT_TRUE(anyIn(holders[library], depends) || anyIn(holders[library], recommends))
            << library << " is opened at run time, but none of its packages is in Depends or Recommends";
    }
}

// A package of a test build (the stand-in firmware) says so in its version, and so in its file
// name; one of the real firmware has the program's own version. A real package replaces a test
// package as an upgrade, since 2.0.0~test sorts before 2.0.0.
TEST(DebianPackage, ATestPackageSaysSoInItsVersionFileNameAndDescription)
{
    ASSERT_TRUE(debFile().isNotEmpty());
    const std::string version = DFUFirmwareUpdaterApplication::applicationVersion;
    const std::string fileName = juce::File(debFile()).getFileName().toStdString();
    if (BuildKind::testBuild)
    {
        EXPECT_EQ(field("Version"), version + "~test");
        EXPECT_EQ(fileName.rfind(std::string(KORVEL_PACKAGE_NAME) + "_" + version + "~test_", 0), 0u)
            << fileName;
        EXPECT_NE(field("Description").find("test package"), std::string::npos) << field("Description");
        EXPECT_EQ(ToolRun::of({"dpkg", "--compare-versions", version + "~test", "lt", version}).exitCode, 0);
    }
    else
    {
        EXPECT_EQ(field("Version"), version);
        EXPECT_EQ(fileName.find("test"), std::string::npos) << fileName;
        EXPECT_EQ(field("Description").find("test package"), std::string::npos);
    }
}

// What a user installs, unpacked from the .deb: the program carries exactly the firmware file the
// build was given, and a package of the real firmware shows no test mark in its desktop entry
// (the name, comment and keywords a desktop shows).
TEST(DebianPackage, InstallsTheBuildsFirmwareAndARealPackageShowsNoTestMark)
{
    ASSERT_TRUE(debFile().isNotEmpty());
    const ScratchFolder scratch;
    const auto& unpacked = scratch.folder;
    ASSERT_EQ(ToolRun::of({"dpkg-deb", "--extract", debFile(), unpacked.getFullPathName()}).exitCode, 0);

    juce::MemoryBlock program, firmware;
    ASSERT_TRUE(unpacked.getChildFile("usr/bin/" KORVEL_PROGRAM_NAME).loadFileAsData(program));
    ASSERT_TRUE(juce::File(KORVEL_FIRMWARE_FILE).loadFileAsData(firmware));
    const std::string_view programBytes(static_cast<const char*>(program.getData()), program.getSize());
    const std::string_view firmwareBytes(static_cast<const char*>(firmware.getData()), firmware.getSize());
    const auto found = std::search(programBytes.begin(), programBytes.end(),
                                   std::boyer_moore_searcher(firmwareBytes.begin(), firmwareBytes.end()));
    EXPECT_NE(found, programBytes.end()) << "the packaged program does not carry " KORVEL_FIRMWARE_FILE;

    const auto desktopEntry =
        unpacked.getChildFile("usr/share/applications/" KORVEL_APP_ID ".desktop").loadFileAsString();
    ASSERT_TRUE(desktopEntry.contains("[Desktop Entry]"));
    if (!BuildKind::testBuild)
    {
        EXPECT_FALSE(desktopEntry.containsIgnoreCase("test")) << desktopEntry;
        EXPECT_TRUE(desktopEntry.contains(
            "\nName=" + juce::String(DFUFirmwareUpdaterApplication::applicationName) + "\n"))
            << desktopEntry;
    }
}

// Debian's own checks of a package, errors and warnings alike, with no overrides.
TEST(DebianPackage, LintianFindsNothingToReport)
{
    ASSERT_TRUE(debFile().isNotEmpty());
    const auto run = ToolRun::of({KORVEL_LINTIAN, "--fail-on", "error,warning", "--no-override", debFile()});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.output, "");
}

TEST(DebianPackage, ChangelogStartsWithThisVersion)
{
    ASSERT_TRUE(debFile().isNotEmpty());
    const auto changelog = InstalledTree(juce::File(KORVEL_INSTALL_ROOT))
                               .file("usr/share/doc/" KORVEL_PACKAGE_NAME "/changelog.gz");
    juce::FileInputStream compressed(changelog);
    ASSERT_TRUE(compressed.openedOk());
    juce::GZIPDecompressorInputStream text(&compressed, false, juce::GZIPDecompressorInputStream::gzipFormat);
    EXPECT_EQ(text.readNextLine().toStdString(),
              std::string(KORVEL_PACKAGE_NAME) + " (" + field("Version") + ") unstable; urgency=medium");
}
