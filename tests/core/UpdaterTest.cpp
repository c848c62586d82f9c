/*
 * Tests the updater's parts that need no device: the base class's initial state, stage codes and
 * memory descriptors, the form of its log lines, and the wording of the user's texts. BareUpdater
 * stands in for a real updater and opens up the base's state, so a test can fill the descriptor
 * list by hand. Log tests create a LogCapture before they write, then compare the complete list of
 * lines, so a surplus line fails as well as a wrong one.
 */
#include "Updater.h"
#include "DiagnosticLog.h"
#include "LogCapture.h"
#include "ReleaseInfo.h"
#include "UserTexts.h"

#include <gtest/gtest.h>

namespace
{
// The smallest concrete updater: the base's state with every operation a no-op.
class BareUpdater : public Updater
{
public:
    bool isDeviceConnected() override { return false; }
    int pollDevice() override { return 0; }
    int initialise(double&) override { return stageFailed; }
    int erase(double&) override { return stageFailed; }
    int program(double&) override { return stageFailed; }
    int finish(double&) override { return stageFailed; }
    int getMemoryDescriptors() override { return -1; }

    using Updater::image;
    using Updater::imageOffset;
    using Updater::imageSize;
    using Updater::memDescs;
};
} // namespace

TEST(Updater, StartsWithTheImageAndTheTwoLineSuccessText)
{
    BareUpdater updater;

    EXPECT_EQ(updater.getNumMemDescs(), 0);
    EXPECT_EQ(updater.getPollInterval(), 50);
    EXPECT_EQ(updater.imageOffset, 0u);
    EXPECT_EQ(updater.imageSize, ReleaseInfo::firmwareSize);
    EXPECT_NE(updater.image, nullptr);
    // The version macro has to be a string literal, since it is joined to its neighbours at
    // compile time.
    EXPECT_EQ(updater.getMessage(),
              "Korvel firmware successfully updated to version " KORVEL_FIRMWARE_VERSION ".\n"
              "Switch the Korvel off and on again to complete the Update.");
}

TEST(Updater, StageCodesAreTheWorkerStates)
{
    // The values are written as numbers so that a stage inserted in the middle, which would shift
    // the later ones, fails here.
    EXPECT_EQ(Updater::stageWaiting, 0);
    EXPECT_EQ(Updater::stageInitialising, 1);
    EXPECT_EQ(Updater::stageErasing, 2);
    EXPECT_EQ(Updater::stageProgramming, 3);
    EXPECT_EQ(Updater::stageTidyingUp, 4);
    EXPECT_EQ(Updater::stageSucceeded, 5);
    EXPECT_EQ(Updater::stageFailed, 6);
}

TEST(Updater, MemDescAccessorsFollowTheList)
{
    BareUpdater updater;
    // Address, sector size, sector count, type. 64 sectors of 2048 bytes are 0x20000 bytes, so
    // this run ends exactly where the next one begins, at 0x08020000.
    updater.memDescs.push_back({0x08000000, 2048, 64, 'g'});
    updater.memDescs.push_back({0x08020000, 65536, 2, 'g'});

    // Stops the test on a wrong count, before the indexed reads below.
    ASSERT_EQ(updater.getNumMemDescs(), 2);
    EXPECT_EQ(updater.getMemDesc(1).address, 0x08020000u);
    EXPECT_EQ(updater.getMemDesc(0).sectorSize, 2048u);
}

TEST(MemDesc, DumpWritesOneLineWithoutBlanksBeforeTheUnits)
{
    // The type is a character but is logged as its number: 'g' appears as 103 and 'e' as 101. The
    // all-zero entry shows that an empty descriptor still gives a full line.
    const Updater::MemDesc cases[] = {{0x08000000, 2048, 64, 'g'}, {0x1FFFF800, 16, 1, 'e'}, {0, 0, 0, 0}};
    const char* expected[] = {
        "Memory desc: 0x8000000 - 64sectors of 2048bytes. Type: 103",
        "Memory desc: 0x1ffff800 - 1sectors of 16bytes. Type: 101",
        "Memory desc: 0x0 - 0sectors of 0bytes. Type: 0",
    };

    LogCapture log;
    for (const auto& memDesc : cases)
        memDesc.dump();

    EXPECT_EQ(log.lines(), std::vector<std::string>(std::begin(expected), std::end(expected)));
}

TEST(DiagnosticLog, PrefixesLevelsAndAppendsLibusbTextDirectly)
{
    LogCapture log;
    DiagnosticLog::info("found Korvel in DFU mode");
    DiagnosticLog::error("Multiple Korvels detected. Only one is supported");
    // The code is turned into libusb's own text, -3 into the access error and -9 into the pipe
    // error. Nothing is put between message and text, so the caller supplies the ": " itself, and
    // the next call shows the result without it.
    DiagnosticLog::libusbError("failed to open Korvel in DFU mode: ", -3);
    DiagnosticLog::libusbError("can't set interface settings", -9);

    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "INFO : found Korvel in DFU mode",
                  "ERROR: Multiple Korvels detected. Only one is supported",
                  "ERROR: failed to open Korvel in DFU mode: Access denied (insufficient permissions)",
                  "ERROR: can't set interface settingsPipe error",
              }));
}

TEST(DiagnosticLog, AddressesAreLowerCaseHexWithoutLeadingZeros)
{
    EXPECT_EQ(DiagnosticLog::hex(0x08000000), "8000000");
    EXPECT_EQ(DiagnosticLog::hex(0x080118BB), "80118bb");
    // Dropping leading zeros must still leave one digit for zero.
    EXPECT_EQ(DiagnosticLog::hex(0), "0");
    EXPECT_EQ(DiagnosticLog::hex(0xFFFFFFFF), "ffffffff");
}

TEST(UserTexts, FailureTextsHaveTheGuruMeditationForm)
{
    for (const char* text :
         {UserTexts::claimFailed, UserTexts::setAltSettingFailed, UserTexts::deviceInAppMode,
          UserTexts::abortFailed, UserTexts::clearStatusFailed, UserTexts::unexpectedState,
          UserTexts::layoutUnparsable, UserTexts::initStageInvalid, UserTexts::eraseFailed,
          UserTexts::blockStatusFailed, UserTexts::setAddressFailed, UserTexts::blockDownloadFailed})
    {
        // The prefix takes 18 characters and the full stop one, so a length of 22 leaves exactly
        // three for the code.
        const juce::String s(text);
        EXPECT_TRUE(s.startsWith("Guru meditation 0x") && s.endsWith(".") && s.length() == 22) << text;
    }
}

// The texts that are whole sentences: a full stop that ends one is followed by a blank or a line
// break, never directly by the next sentence's first letter.
TEST(UserTexts, SentencesAreSeparatedByABlankOrALineBreak)
{
    for (const juce::String& text :
         {UserTexts::success(), juce::String(UserTexts::multipleDevices), juce::String(UserTexts::cannotOpen),
          juce::String(UserTexts::korvelDisconnected), juce::String(UserTexts::testBuildRefusesRealKorvel)})
    {
        // A full stop at the very end has nothing after it and ends the loop, as does the -1
        // returned when no more are found.
        for (int at = text.indexOfChar('.'); at >= 0 && at + 1 < text.length();
             at = text.indexOfChar(at + 1, '.'))
        {
            // Only a letter counts as a missing blank, so the stops inside a version number, which
            // are followed by digits, pass.
            EXPECT_FALSE(juce::CharacterFunctions::isLetter(text[at + 1]))
                << "no blank after the full stop at " << at << " in: " << text;
        }
    }
}
