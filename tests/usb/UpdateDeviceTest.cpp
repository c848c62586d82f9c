// The memory layout, the stages and whole updates against the emulated boot loader through the
// real libusb: what goes over the wire, what the log says and what ends up in flash.
#include "BinaryData.h"
#include "BusAndUpdater.h"
#include "DfuProtocol.h"
#include "LogCapture.h"
#include "UserTexts.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>
#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace
{
using Lines = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;

// Serves both as the base subtracted from the addresses in erase commands to get offsets, and as
// the address from which the tests read the emulated flash back.
constexpr std::uint32_t flashStart = 0x08000000;

// Builds the log line expected when libusb reports a failure. The text comes from libusb_strerror
// itself, so the expectation follows the wording of the library the tests are linked with.
std::string error(const std::string& prefix, int code)
{
    return "ERROR: " + prefix + libusb_strerror(code);
}

const Bytes& firmware()
{
    // The image is copied into a byte vector once, on the first call, so that it can be compared
    // directly with what the bus returns as flash. Later calls share that copy, and the reference
    // stays valid until the program ends.
    static const Bytes image(reinterpret_cast<const std::uint8_t*>(BinaryData::firmware_bin),
                             reinterpret_cast<const std::uint8_t*>(BinaryData::firmware_bin)
                                 + BinaryData::firmware_binSize);
    return image;
}

// 2 KB pages at 0x08000000, as many as given.
std::string pagesLayout(std::size_t pages)
{
    // The layout string takes 39 characters with a three-digit page count, so 64 leaves room for
    // larger counts. The count is padded with zeros: 35 pages give "035*0002Kg".
    char layout[64];
    std::snprintf(layout, sizeof layout, "@Internal Flash  /0x08000000/%03zu*0002Kg", pages);
    return layout;
}

// The 2 KB pages that the build's image touches from the start of the flash, which is also
// how many blocks of 2048 bytes it makes.
std::size_t imagePages()
{
    // Rounds up, so a partly filled last page counts as a whole one. For 71868 bytes, (71868 +
    // 2047) / 2048 is 36: 35 full pages hold 71680 bytes and the last 188 need another.
    return (firmware().size() + 2047) / 2048;
}

// A firmware of the size the stages' examples give, whatever image the build carries.
const Bytes& exampleImage()
{
    static const Bytes image = []
    {
        // 71868 is deliberately no multiple of a page: it leaves 188 bytes over after 35 pages of
        // 2048 bytes and also after 70 pages of 1024 bytes.
        Bytes bytes(71868);
        // On its own, i * 13 would repeat after 256 bytes and make the blocks identical. Adding i
        // / 256 shifts each run of 256 bytes by one, so byte 0 is 0, byte 256 is 1 and byte 2048
        // is 8, and a block written to its neighbour's place shows up in the comparison.
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<std::uint8_t>(i * 13 + i / 256);
        return bytes;
    }();
    return image;
}

// Reads the address out of a five-byte command: one byte of command code, then the address with
// its lowest byte first. The data 21 00 08 00 08 gives 0x08000800. The caller must have checked
// that five bytes are present. The top byte is cast before the shift because a value of 0x80 or
// more would not fit a signed int once moved up by 24 bits.
std::uint32_t commandAddress(const TransferRecord& command)
{
    return command.data[1] | command.data[2] << 8 | command.data[3] << 16
           | static_cast<std::uint32_t>(command.data[4]) << 24;
}

// Other firmware than the image, in every byte of a flash of that many bytes.
Bytes oldFirmware(std::size_t size)
{
    // The text is plain ASCII, so no byte equals the 0xFF of erased flash, and a page that was
    // erased by mistake differs from what is expected in each of its bytes. Its 22 characters do
    // not divide 2048, so neighbouring pages differ as well.
    Bytes bytes(size);
    const std::string text = "Korvel firmware 1.9.7 ";
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(text[i % text.size()]);
    return bytes;
}

// The faults go to the emulator, while the layout replaces the string that the device reports for
// its interface. Only that string changes here; the size of the emulated flash is not adapted to
// it.
KorvelOptions korvelWithLayout(const std::string& layout, std::initializer_list<std::string> faults = {})
{
    KorvelOptions options = EmulatedBus::korvel(faults);
    options.layout = layout;
    return options;
}

// A Korvel whose flash starts with other firmware, which shows what an update left untouched.
KorvelOptions korvelWithLayoutAndFlash(const std::string& layout, const Bytes& flash)
{
    // The flash contents are set before the device joins the bus, so a test can compare the flash
    // after an update with the same bytes.
    KorvelOptions options = korvelWithLayout(layout);
    options.flashImage = flash;
    return options;
}

// Calls the stage until it returns something else than `again`, as the worker does (without
// the worker's wait, which the device does not need in fast timing).
std::vector<int> runStage(Updater& updater, int (Updater::*stage)(double&), int again, double& progress)
{
    // Keeps the result of every call, so the size tells how many calls the stage took and the last
    // entry tells how it ended. Erasing 36 pages gives 35 times stageErasing and then
    // stageProgramming. The limit of 1000 calls stops a stage that makes no headway; the last
    // entry is then still `again`, which fails the caller's check instead of hanging the test.
    std::vector<int> results;
    do
        results.push_back((updater.*stage)(progress));
    while (results.back() == again && results.size() < 1000);
    return results;
}

// The return values of the two stages, call by call. `program` stays empty when erasing did not
// end in stageProgramming, so a test has to check its size before it uses back().
struct StageRuns
{
    std::vector<int> erase;
    std::vector<int> program;
};

// Erase until done, then program until done, as the worker calls them.
StageRuns eraseThenProgram(Updater& updater)
{
    StageRuns runs;
    // Each stage reports its own progress from 0, so the value is reset between them.
    double progress = 0;
    runs.erase = runStage(updater, &Updater::erase, Updater::stageErasing, progress);
    progress = 0;
    // Programming starts only if the erase stage handed over to it. After a failed erase the
    // device is left as it is, so that the test sees the state in which the failure left it.
    if (runs.erase.back() == Updater::stageProgramming)
        runs.program = runStage(updater, &Updater::program, Updater::stageProgramming, progress);
    return runs;
}

// Returns the code that ended the stage: stageErasing when the device is open, idle and has a
// layout that takes the image, otherwise the failure. Tests that go on to erase or program must
// get stageErasing from here first.
int initialiseFully(Updater& updater)
{
    double progress = 0;
    return runStage(updater, &Updater::initialise, Updater::stageInitialising, progress).back();
}

// Splits the download requests by their block number, in the order they were sent. Number 0
// carries commands such as erase page and set address; any other number carries firmware data.
// With `commands` true the first group is returned, with false the second. A data download of
// length 0 would be in the second group too, so the tests that count or measure blocks notice it.
std::vector<TransferRecord> downloads(const EmulatedBus& bus, std::size_t korvel, bool commands)
{
    std::vector<TransferRecord> result;
    for (const auto& t : bus.dfuRequests(korvel))
        if (t.bRequest == DfuProtocol::DNLOAD && (t.wValue == 0) == commands)
            result.push_back(t);
    return result;
}
} // namespace

// Each row of the table gets an emulated Korvel of its own and states the result, the user's
// message and the complete log, so an added, missing or reordered log line fails the test.
TEST(MemoryLayout, IsReadFromTheDeviceAndLogged)
{
    const std::string f072 = KorvelOptions::defaultLayout;
    // The character before the type letter is a blank where the other layouts have K, which is
    // what makes this string unparsable.
    const std::string optionBytes = "@Option Bytes  /0x1FFFF800/01*016 e";
    // The final letter is the sector type. 'g' marks sectors the updater can use and is logged by
    // its character code, 103; sectors of type 'a' are skipped and get no "Memory desc" line.
    const std::string readOnly = "@Internal Flash  /0x08000000/064*0002Ka";
    const std::string emptySectors = "@Internal Flash  /0x08000000/064*0000Kg";
    const std::string getting = "INFO : getting memory descriptors";
    const std::string parsing = "INFO : parsing memory descriptors";
    const auto foundText = [](const std::string& text)
    {
        return "INFO : found STM memory descriptor - parsing [" + text + "] ...";
    };
    const std::string parsed = "INFO : parsed STM string descriptor successfully";
    const std::string notParsed = "ERROR: failed to parse interface string descriptor";
    const std::string unusable = "ERROR: memory layout has no usable flash region";
    // The boundary of the size check: with an image of 36 pages the device offers 35, so the
    // update must be refused although just one page is lacking.
    const std::string onePageShort = pagesLayout(imagePages() - 1);
    // A boot loader that keeps its own first pages, as self-protecting ones do; and one with a
    // read-only run inside the image's span.
    const std::string selfProtecting = "@Internal Flash /0x08000000/008*002Ka,056*002Kg";
    // Sixteen pages of 2 KB end at 0x8008000 and the four read-only ones at 0x800a000. The
    // writable parts together are large enough, yet the image has to be contiguous, so the gap at
    // 0x8008000 is what the error names. This holds for an image longer than 32 KB.
    const std::string readOnlyRun = "@Internal Flash  /0x08000000/016*0002Kg,004*0002Ka,044*0002Kg";
    const std::string image = "image of " + std::to_string(firmware().size()) + " bytes";

    struct Case
    {
        const char* why;
        KorvelOptions korvel;
        int result;
        // nullptr means that no error message is expected; the updater's message must then still
        // be the success text.
        const char* text;
        Lines log;
    };
    // The order of the log lines shows where reading stops. An unparsable string ends before
    // "parsed", a layout without usable sectors ends after it, and the checks against the image
    // come last, once the writable regions have been logged.
    const Case cases[] = {
        {"the F072's layout",
         korvelWithLayout(f072),
         0,
         nullptr,
         {getting, parsing, foundText(f072), parsed,
          "Memory desc: 0x8000000 - 64sectors of 2048bytes. Type: 103"}},
        {"blank multiplier",
         korvelWithLayout(optionBytes),
         -1,
         UserTexts::layoutUnparsable,
         {getting, parsing, foundText(optionBytes), notParsed}},
        {"empty string",
         korvelWithLayout(""),
         -1,
         UserTexts::layoutUnparsable,
         {getting, parsing, "ERROR: invalid ST Micro string descriptor", notParsed}},
        {"nothing writable",
         korvelWithLayout(readOnly),
         -1,
         UserTexts::layoutUnusable,
         {getting, parsing, foundText(readOnly), parsed, unusable}},
        {"sectors of 0 bytes",
         korvelWithLayout(emptySectors),
         -1,
         UserTexts::layoutUnusable,
         {getting, parsing, foundText(emptySectors), parsed,
          "Memory desc: 0x8000000 - 64sectors of 0bytes. Type: 103", unusable}},
        {"one page too few for the image",
         korvelWithLayout(onePageShort),
         -1,
         UserTexts::imageDoesNotFit,
         {getting, parsing, foundText(onePageShort), parsed,
          "Memory desc: 0x8000000 - " + std::to_string(imagePages() - 1) + "sectors of 2048bytes. Type: 103",
          "ERROR: image of " + std::to_string(firmware().size())
              + " bytes does not fit the flash from 0x8000000"}},
        {"read-only leading pages",
         korvelWithLayout(selfProtecting),
         -1,
         UserTexts::flashNotWritableWhereImageRuns,
         {getting, parsing, foundText(selfProtecting), parsed,
          "Memory desc: 0x8004000 - 56sectors of 2048bytes. Type: 103",
          "ERROR: flash not writable where the " + image
              + " runs from 0x8000000: no writable sector at 0x8000000"}},
        {"a read-only run inside the image's span",
         korvelWithLayout(readOnlyRun),
         -1,
         UserTexts::flashNotWritableWhereImageRuns,
         {getting, parsing, foundText(readOnlyRun), parsed,
          "Memory desc: 0x8000000 - 16sectors of 2048bytes. Type: 103",
          "Memory desc: 0x800a000 - 44sectors of 2048bytes. Type: 103",
          "ERROR: flash not writable where the " + image
              + " runs from 0x8000000: no writable sector at 0x8008000"}},
        {"string stalls",
         korvelWithLayout(f072, {"stall:layout-string"}),
         -1,
         UserTexts::layoutUnreadable,
         {getting, error("failed to read interface string descriptor: ", LIBUSB_ERROR_PIPE)}},
    };

    // The position of a case in the table is also the number of its Korvel on the bus, so the loop
    // index selects both.
    BusAndUpdater setup(korvelPerCase(cases, [](const Case& c) { return c.korvel; }));

    for (std::size_t k = 0; k < std::size(cases); ++k)
    {
        const Case& c = cases[k];
        setup.switchTo(k);
        // The layout can be read only from an open device. The log is captured after this step,
        // which keeps the lines about claiming and opening out of the comparison.
        ASSERT_TRUE(setup.holdAndOpen(k)) << c.why;
        LogCapture log;

        EXPECT_EQ(setup.updater->getMemoryDescriptors(), c.result) << c.why;
        EXPECT_EQ(setup.updater->getMessage(), c.text ? juce::String(c.text) : UserTexts::success()) << c.why;
        EXPECT_EQ(log.lines(), c.log) << c.why;
    }
}

// Follows the initialise stage call by call. The first call opens the device, the second finds
// dfuERROR and clears it, the third finds the device idle and the fourth reads the layout and
// moves on to erasing.
TEST(Initialise, TakesTheDeviceFromErrorToIdleAndReadsTheLayout)
{
    BusAndUpdater setup(EmulatedBus::korvel({"start:dfuERROR"}));
    ExposedUpdater& updater = *setup.updater;
    ASSERT_EQ(updater.pollDevice(), 1);

    std::vector<int> results;
    std::vector<double> progress;
    double value = 0;
    // Written out instead of using runStage because the progress after each single call matters
    // here, not just the final one.
    do
    {
        results.push_back(updater.initialise(value));
        progress.push_back(value);
    } while (results.back() == Updater::stageInitialising && results.size() < 10);

    EXPECT_EQ(results, (std::vector<int>{1, 1, 1, 2}));
    // Clearing the error brings no progress, hence 0.33 twice. The values are compared exactly, so
    // the updater has to set these very numbers.
    EXPECT_EQ(progress, (std::vector<double>{0.33, 0.33, 0.67, 1.0}));
    EXPECT_EQ(updater.getNumMemDescs(), 1);
    EXPECT_EQ(updater.imageOffset, 0u);
    EXPECT_EQ(setup.bus.dfuState(), DFUIF::dfuIDLE);
}

// A failed open must leave the stage where it was: the internal step stays 0 and the caller's
// progress is not touched.
TEST(Initialise, StopsWhenTheDeviceCannotBeOpened)
{
    BusAndUpdater setup(EmulatedBus::korvel({"open-denied"}));
    ASSERT_EQ(setup.updater->pollDevice(), 1);
    // A value that a successful initialise does not report, so any write to it would be noticed.
    double progress = 0.25;

    EXPECT_EQ(setup.updater->initialise(progress), Updater::stageFailed);
    EXPECT_EQ(setup.updater->initStage, 0);
    EXPECT_EQ(progress, 0.25);
    EXPECT_EQ(setup.updater->getMessage(), UserTexts::cannotOpen);
}

// A test build carries the stand-in firmware and must leave a real Korvel alone: it opens only
// Korvels that carry the emulator's marker, deciding before it opens the device. A build with
// the real firmware updates any Korvel.
TEST(Initialise, ATestBuildOpensOnlyAnEmulatedKorvel)
{
    // The four combinations of build and device. Refusal is expected in just one of them, which
    // shows that neither condition is enough alone.
    struct Case
    {
        const char* why;
        bool looksReal; // the emulated Korvel presents exactly a real boot loader's descriptors
        bool testBuild; // the updater carries the stand-in firmware
        bool refused;
    };
    const Case cases[] = {
        {"test build, emulated Korvel", false, true, false},
        {"test build, Korvel that looks real", true, true, true},
        {"real build, Korvel that looks real", true, false, false},
        {"real build, emulated Korvel", false, false, false},
    };
    // Fills the 128 KB of emulated flash with a recognisable byte, so the last check can show that
    // the refused device still holds what it held before.
    const Bytes oldFirmware(64 * 2048, 0x5A);

    BusAndUpdater setup(korvelPerCase(cases,
                                      [&](const Case& c)
                                      {
                                          KorvelOptions korvel = EmulatedBus::korvel();
                                          korvel.looksReal = c.looksReal;
                                          korvel.flashImage = oldFirmware;
                                          return korvel;
                                      }));
    for (std::size_t k = 0; k < std::size(cases); ++k)
    {
        const Case& c = cases[k];
        SCOPED_TRACE(c.why);
        setup.switchTo(k);
        // Has to be set before initialise, since the decision is made there, ahead of opening the
        // device. Polling still finds the Korvel in the refused case; it is the stage that fails.
        setup.updater->emulatedKorvelsOnly = c.testBuild;
        ASSERT_EQ(setup.updater->pollDevice(), 1);
        // Drops what finding the device put on the bus, so that the transfers counted below come
        // from initialise alone.
        setup.bus.clearTransfers(k);
        LogCapture log;

        if (!c.refused)
        {
            EXPECT_EQ(initialiseFully(*setup.updater), Updater::stageErasing);
            // Guards the refused case's check for an empty list: it shows that initialise does
            // produce requests on this bus when the device is accepted.
            EXPECT_FALSE(setup.bus.dfuRequests(k).empty());
            continue;
        }
        double progress = 0;
        EXPECT_EQ(setup.updater->initialise(progress), Updater::stageFailed);
        EXPECT_EQ(setup.updater->getMessage(), UserTexts::testBuildRefusesRealKorvel);
        EXPECT_EQ(setup.updater->handle, nullptr);
        EXPECT_EQ(log.lines(), (Lines{"INFO : claiming & configuring DFU interface ...",
                                      "ERROR: not opening the Korvel: this test build carries the stand-in "
                                      "firmware and updates emulated Korvels only"}));
        // Looks at all transfers rather than just the DFU requests, because opening and reading a
        // string would already be contact with the device.
        EXPECT_TRUE(setup.bus.transfers(k).empty()) << "no request at all reached the device";
        EXPECT_EQ(setup.bus.flash(k), oldFirmware);
    }
}

// Checks that the sectors erased follow the device's layout and that the blocks are no longer than
// a sector, and then compares the flash with the image.
TEST(EraseAndProgram, WriteTheImageOnEachLayout)
{
    // The 71,868-byte image; every layout but the 1 KB pages' writes it in 36 blocks of 2048
    // bytes, the last of 188.
    struct Case
    {
        const char* layout;
        std::size_t regions;
        std::vector<std::uint32_t> erasedOffsets;
        std::size_t blocks;
        std::uint16_t blockLength; // of every block but the last
    };
    std::vector<std::uint32_t> everyPage;
    // The last offset is 35 * 2048 = 71680, the page that holds the final 188 bytes.
    for (std::uint32_t offset = 0; offset < 36 * 2048; offset += 2048)
        everyPage.push_back(offset);
    std::vector<std::uint32_t> everyKilobyte;
    // With 1 KB pages the last offset is 70 * 1024 = 71680 as well, so the final block has 188
    // bytes here too and one check of the last length serves all the layouts.
    for (std::uint32_t offset = 0; offset < 71 * 1024; offset += 1024)
        everyKilobyte.push_back(offset);
    // In the third layout four sectors of 16 KB reach up to 65536 and the rest of the image lies
    // in the 64 KB sector that starts there, so five erases are enough and the 128 KB sectors stay
    // untouched. The blocks remain 2048 bytes although the sectors are larger; with 1 KB pages
    // they shrink to the page size.
    const Case cases[] = {
        {"@Internal Flash  /0x08000000/064*0002Kg", 1, everyPage, 36, 2048},
        {"@Internal Flash  /0x08000000/128*0001Kg", 1, everyKilobyte, 71, 1024},
        {"@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg",
         3,
         {0, 16384, 32768, 49152, 65536},
         36,
         2048},
    };

    BusAndUpdater setup(korvelPerCase(cases, [](const Case& c) { return korvelWithLayout(c.layout); }));

    for (std::size_t k = 0; k < std::size(cases); ++k)
    {
        const Case& c = cases[k];
        setup.switchTo(k);
        ExposedUpdater& updater = *setup.updater;
        // The updater takes a pointer and a size, not a copy, and exampleImage() lives until the
        // program ends. Both must be set before initialise, which checks the image against the
        // layout.
        updater.image = exampleImage().data();
        updater.imageSize = static_cast<std::uint32_t>(exampleImage().size());
        ASSERT_EQ(updater.pollDevice(), 1) << c.layout;
        ASSERT_EQ(initialiseFully(updater), Updater::stageErasing) << c.layout;
        ASSERT_EQ(updater.getNumMemDescs(), static_cast<int>(c.regions)) << c.layout;

        const StageRuns runs = eraseThenProgram(updater);
        // One call erases one sector and one call of program writes one block, so the number of
        // results equals the number of operations.
        EXPECT_EQ(runs.erase.size(), c.erasedOffsets.size()) << c.layout;
        ASSERT_EQ(runs.program.size(), c.blocks) << c.layout;
        EXPECT_EQ(runs.program.back(), Updater::stageTidyingUp) << c.layout;

        std::vector<std::uint32_t> erased;
        // Set-address commands also travel as block 0, so the command code picks out the erases.
        // The length is tested first because commandAddress reads five bytes.
        for (const auto& command : downloads(setup.bus, k, true))
            if (command.data.size() == 5 && command.data[0] == DfuProtocol::erase)
                erased.push_back(commandAddress(command) - flashStart);
        EXPECT_EQ(erased, c.erasedOffsets) << c.layout;

        const auto blocks = downloads(setup.bus, k, false);
        // Must hold before front() and back() are used, since both need a list that is not empty.
        ASSERT_EQ(blocks.size(), c.blocks) << c.layout;
        EXPECT_EQ(blocks.front().wLength, c.blockLength) << c.layout;
        EXPECT_EQ(blocks.back().wLength, 188) << c.layout;
        EXPECT_EQ(setup.bus.flash(flashStart, 71868, k), exampleImage()) << c.layout;
    }
}

TEST(EraseAndProgram, AnImageOfWholePagesLeavesTheFlashAfterItAsItWas)
{
    // The flash starts full of other firmware; erase must stop at the image's last page and
    // program at its last block, without a download of no data (which asks the boot loader to
    // leave).
    struct Case
    {
        const char* why;
        const char* layout;
        std::uint32_t imageSize;
        std::size_t erases;
        std::uint16_t blockLength;
    };
    // The counts are exact quotients: 65536 / 2048 = 32, 65536 / 1024 = 64 and 131072 / 2048 = 64.
    // One erase more would show an off-by-one at the image's end, and in the last case there is no
    // sector left for it.
    const Case cases[] = {
        {"64 KB on 2 KB pages", "@Internal Flash  /0x08000000/064*0002Kg", 65536, 32, 2048},
        {"64 KB on 1 KB pages", "@Internal Flash  /0x08000000/128*0001Kg", 65536, 64, 1024},
        {"an image that fills the flash", "@Internal Flash  /0x08000000/064*0002Kg", 131072, 64, 2048},
    };
    constexpr std::uint32_t flashSize = 128 * 1024;
    const Bytes old = oldFirmware(flashSize);

    BusAndUpdater setup(
        korvelPerCase(cases, [&](const Case& c) { return korvelWithLayoutAndFlash(c.layout, old); }));

    for (std::size_t k = 0; k < std::size(cases); ++k)
    {
        const Case& c = cases[k];
        // The updater only points at these bytes, so the vector has to outlive the stages that run
        // in this pass of the loop.
        Bytes image(c.imageSize);
        // Dividing by 251 instead of 256 keeps the second 64 KB from repeating the first: byte 0
        // is 0, while byte 65536 gets 0 + 261, stored as 5. That matters for the 128 KB image.
        for (std::size_t i = 0; i < image.size(); ++i)
            image[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
        setup.switchTo(k);
        ExposedUpdater& updater = *setup.updater;
        updater.image = image.data();
        updater.imageSize = c.imageSize;
        ASSERT_EQ(updater.pollDevice(), 1) << c.why;
        ASSERT_EQ(initialiseFully(updater), Updater::stageErasing) << c.why;

        const StageRuns runs = eraseThenProgram(updater);
        EXPECT_EQ(runs.erase.size(), c.erases) << c.why;
        ASSERT_EQ(runs.program.size(), c.imageSize / c.blockLength) << c.why;
        EXPECT_EQ(runs.program.back(), Updater::stageTidyingUp) << c.why;

        // Each block must be full, which also rules out a closing download of length 0.
        for (const auto& block : downloads(setup.bus, k, false))
            EXPECT_EQ(block.wLength, c.blockLength) << c.why;
        for (const auto& t : setup.bus.dfuRequests(k))
        {
            // Request 3 asks for the status and its complete reply has six bytes, the first of
            // which is the status code, 0 for no error. Shorter replies are passed over, as they
            // carry no full status.
            if (t.bRequest == 3 && t.data.size() == 6)
            {
                EXPECT_EQ(t.data[0], 0) << c.why << ": the boot loader reported an error";
            }
        }
        EXPECT_EQ(setup.bus.flash(flashStart, c.imageSize, k), image) << c.why;
        // When the image fills the flash both sides are empty and the check holds by itself; in
        // the 64 KB cases it compares the upper half of the flash.
        EXPECT_EQ(setup.bus.flash(flashStart + c.imageSize, flashSize - c.imageSize, k),
                  Bytes(old.begin() + c.imageSize, old.end()))
            << c.why << ": the flash after the image";
        // The device is still within the download and still plugged in, so it has not been told to
        // leave the boot loader.
        EXPECT_EQ(setup.bus.dfuState(k), DFUIF::dfuDNLOAD_IDLE) << c.why;
        EXPECT_TRUE(setup.bus.isPlugged(k)) << c.why;
    }
}

// Injects one fault per case into the first operation of a stage, then checks the result, the
// user's message and the last log line together.
TEST(EraseAndProgram, EveryFailureOfTheDeviceEndsTheStageWithItsText)
{
    struct Case
    {
        const char* fault;
        bool program; // else erase
        const char* text;
        std::string lastLine;
    };
    const int pipe = LIBUSB_ERROR_PIPE;
    const int gone = LIBUSB_ERROR_NO_DEVICE;
    // Each stage runs first after the set-up; program runs on erased flash.
    const Case cases[] = {
        {"stall:erase@1", false, UserTexts::eraseFailed, error("erase page cmd failed: ", pipe)},
        {"unplug:erase@1", false, UserTexts::eraseFailed, error("erase page cmd failed: ", gone)},
        {"stall:getstatus-after:erase@1", false, UserTexts::eraseFailed,
         error("erase page cmd failed: ", pipe)},
        {"stall:getstatus@2-after:erase@1", false, UserTexts::eraseFailed,
         error("erase page cmd failed: ", pipe)},
        {"stuck-busy:erase@1", false, UserTexts::eraseFailed,
         error("erase page cmd failed: ", LIBUSB_ERROR_TIMEOUT)},
        // Refused, as a protected page is: dfuERROR once the device has worked on it.
        {"error:errTARGET:erase@1", false, UserTexts::eraseFailed,
         "ERROR: erase page cmd failed: device reports state 10 (dfuERROR), status 1 (errTARGET)"},
        {"error:errADDRESS:set-address@1", true, UserTexts::setAddressFailed,
         "ERROR: set address cmd failed: device reports state 10 (dfuERROR), status 8 (errADDRESS)"},
        {"stall:set-address@1", true, UserTexts::setAddressFailed, error("set address cmd failed: ", pipe)},
        {"unplug:getstatus-after:set-address@1", true, UserTexts::setAddressFailed,
         error("set address cmd failed: ", gone)},
        {"stall:block@1", true, UserTexts::blockDownloadFailed, error("download cmd failed: ", pipe)},
        {"unplug:block@1", true, UserTexts::blockDownloadFailed, error("download cmd failed: ", gone)},
        {"stall:getstatus-after:block@1", true, UserTexts::blockStatusFailed,
         error("get status cmd failed: ", pipe)},
        {"unplug:getstatus@2-after:block@1", true, UserTexts::blockStatusFailed,
         error("get status cmd failed: ", gone)},
        {"error:errWRITE:block@1", true, UserTexts::blockStatusFailed,
         "ERROR: get status cmd failed: device reports state 10 (dfuERROR), status 3 (errWRITE)"},
        {"stuck-busy:block@1", true, UserTexts::blockStatusFailed,
         error("get status cmd failed: ", LIBUSB_ERROR_TIMEOUT)},
    };

    BusAndUpdater setup(korvelPerCase(cases, [](const Case& c) { return EmulatedBus::korvel({c.fault}); }));

    for (std::size_t k = 0; k < std::size(cases); ++k)
    {
        const Case& c = cases[k];
        const std::string why = std::string(c.fault) + (c.program ? " in program" : " in erase");
        setup.switchTo(k);
        ExposedUpdater& updater = *setup.updater;
        // Without a low limit the stuck-busy cases would take as long as the updater's normal
        // patience with a busy device.
        updater.statusWaitLimit = 300;
        ASSERT_EQ(updater.pollDevice(), 1) << why;
        ASSERT_EQ(initialiseFully(updater), Updater::stageErasing) << why;
        // Starts after initialise, so the captured lines belong to the failing stage.
        LogCapture log;
        double progress = 0;

        // A single call suffices, because each fault is tied to the first erase, the first
        // set-address or the first block.
        EXPECT_EQ(c.program ? updater.program(progress) : updater.erase(progress), Updater::stageFailed)
            << why;
        EXPECT_EQ(updater.getMessage(), c.text) << why;
        const auto lines = log.lines();
        ASSERT_FALSE(lines.empty()) << why;
        EXPECT_EQ(lines.back(), c.lastLine) << why;
    }
}

namespace
{
// The worker's loop from the click on: one call per cycle, then getPollInterval() of waiting.
int updateLikeTheWorker(Updater& updater)
{
    int state = Updater::stageInitialising;
    double progress = 0;
    int calls = 0;
    // Runs while the state lies between the first and the last working stage, so success and
    // failure both end the loop by falling outside that range. The count of calls keeps a stuck
    // stage from looping for ever; the state returned is then a working stage, which the callers'
    // comparisons reject.
    while (state >= Updater::stageInitialising && state <= Updater::stageTidyingUp && ++calls < 1000)
    {
        const int previous = state;
        switch (state)
        {
        case Updater::stageInitialising:
            state = updater.initialise(progress);
            break;
        case Updater::stageErasing:
            state = updater.erase(progress);
            break;
        case Updater::stageProgramming:
            state = updater.program(progress);
            break;
        default:
            state = updater.finish(progress);
            break;
        }
        // A stage starts with progress 0, as in the other helpers, rather than with the final
        // value of the stage before it.
        if (state != previous)
            progress = 0;
        juce::Thread::sleep(updater.getPollInterval());
    }
    return state;
}

// Runs an update from polling to the finished state on one Korvel and then checks the flash and
// the order of the commands. The two tests that call it differ only in the emulator's timing.
void expectAWholeUpdate(Timing timing)
{
    KorvelOptions korvel = EmulatedBus::korvel();
    korvel.timing = timing;
    BusAndUpdater setup(korvel);
    STM32USBUpdater& updater = *setup.updater;
    ASSERT_EQ(updater.pollDevice(), 1);
    ASSERT_TRUE(updater.isDeviceConnected());

    EXPECT_EQ(updateLikeTheWorker(updater), Updater::stageSucceeded);
    EXPECT_EQ(updater.getMessage(), UserTexts::success());

    const Bytes flash = setup.bus.flash();
    // std::equal reads as many bytes from the flash as the image has, so the flash must be at
    // least that long.
    ASSERT_GE(flash.size(), firmware().size());
    EXPECT_TRUE(std::equal(firmware().begin(), firmware().end(), flash.begin()));
    // Everything after the image must read as erased. That includes the rest of its last page, so
    // a short final block must not bring stray bytes with it.
    EXPECT_TRUE(std::all_of(flash.begin() + static_cast<std::ptrdiff_t>(firmware().size()), flash.end(),
                            [](std::uint8_t byte) { return byte == 0xFF; }));

    const std::size_t pages = imagePages();
    const auto commands = downloads(setup.bus, 0, true);
    // There is one erase per page and then at least two set-address commands, which makes the
    // index pages + 1 used below valid.
    ASSERT_GE(commands.size(), pages + 2);
    EXPECT_EQ(commands.front().data, (Bytes{0x41, 0x00, 0x00, 0x00, 0x08}));
    EXPECT_EQ(commands.front().wIndex, 0);
    // The erases take the indexes 0 to pages - 1, so this is the first command after them: set
    // address to 0x08000000. The next one sets 0x08000800, which is 2048 bytes further and shows
    // that the address is sent anew for the second block.
    EXPECT_EQ(commands[pages].data, (Bytes{0x21, 0x00, 0x00, 0x00, 0x08}));
    EXPECT_EQ(commands[pages + 1].data, (Bytes{0x21, 0x00, 0x08, 0x00, 0x08}));
    EXPECT_EQ(downloads(setup.bus, 0, false).size(), pages);
}
} // namespace

namespace
{
// Runs one stage call on a thread of its own, as the panel's worker does.
class StageWorker : public juce::Thread
{
public:
    explicit StageWorker(std::function<int()> stageCall)
        : juce::Thread("UpdaterThread"), call(std::move(stageCall))
    {
    }
    // The thread has to end here and not in the base class's destructor, because run() uses `call`
    // and `result`, which are gone by then. The -1 waits without a time limit, so the thread is
    // not killed in the middle of a transfer.
    ~StageWorker() override { stopThread(-1); }

    void run() override { result = call(); }

    // Written by the worker thread and read by the test; it stays -1 until the stage call has
    // returned.
    std::atomic<int> result{-1};

private:
    std::function<int()> call;
};
} // namespace

// Closing the window stops the worker while the device has asked it to wait 10 s: the wait ends
// at once, the stage fails or stops where it is, and nothing more is sent to the device.
TEST(StopRequest, EndsAWaitTheDeviceAskedFor)
{
    struct Case
    {
        const char* why;
        std::initializer_list<std::string> faults;
        bool erasing; // else bringing the device to idle
        // The complete list of DFU requests expected after the fault is in place, so a request
        // sent after the stop makes the comparison fail.
        std::vector<int> requests;
        int result;
    };
    // The same stop has two outcomes. An interrupted page erase counts as a failure, whereas an
    // interrupted clearing of the error just returns stageInitialising, as if another call were to
    // follow.
    const Case cases[] = {
        {"a page erase that stays busy",
         {"stuck-busy:erase@1"},
         true,
         {DfuProtocol::DNLOAD, DfuProtocol::GETSTATUS},
         Updater::stageFailed},
        {"clearing an error",
         {"start:dfuERROR"},
         false,
         {DfuProtocol::GETSTATUS, DfuProtocol::CLRSTATUS},
         Updater::stageInitialising},
    };
    BusAndUpdater setup(korvelPerCase(cases, [](const Case& c) { return EmulatedBus::korvel(c.faults); }));

    for (std::size_t k = 0; k < std::size(cases); ++k)
    {
        const Case& c = cases[k];
        SCOPED_TRACE(c.why);
        setup.switchTo(k);
        ExposedUpdater& updater = *setup.updater;
        ASSERT_EQ(updater.pollDevice(), 1);
        double progress = 0;
        if (c.erasing)
            ASSERT_EQ(initialiseFully(updater), Updater::stageErasing);
        else
            ASSERT_EQ(updater.initialise(progress), Updater::stageInitialising); // opened
        // Added only after the set-up, so the long poll time-out applies to the stage under test
        // and does not hold up initialise. Clearing the transfers next leaves just that stage's
        // requests to compare.
        setup.bus.addFault("poll-timeout:10000", k);
        setup.bus.clearTransfers(k);
        LogCapture log;

        StageWorker worker([&]
                           { return c.erasing ? updater.erase(progress) : updater.initialise(progress); });
        worker.startThread();
        // Gives the worker time to send its requests and settle into the wait; stopping earlier
        // could end the stage before the wait had begun.
        juce::Thread::sleep(300);
        const auto stopAsked = juce::Time::getMillisecondCounterHiRes();
        // Asks the thread to exit and blocks until it has, so the time measured is how long the
        // stage took to notice. The bound of 2000 ms is generous for a slow machine but far below
        // the 10 s the device asked for.
        worker.stopThread(-1);
        const double stoppedAfterMs = juce::Time::getMillisecondCounterHiRes() - stopAsked;

        EXPECT_LT(stoppedAfterMs, 2000) << "the device asked for 10 s";
        EXPECT_EQ(worker.result, c.result);
        std::vector<int> requests;
        for (const auto& t : setup.bus.dfuRequests(k))
            requests.push_back(t.bRequest);
        EXPECT_EQ(requests, c.requests);
        if (c.erasing)
        {
            const auto lines = log.lines();
            // Searched for among the lines rather than expected as the last one, as the failing
            // stage may log its own error after it.
            EXPECT_NE(std::find(lines.begin(), lines.end(),
                                "ERROR: stopped waiting for the device: the program is quitting"),
                      lines.end());
        }
    }
}

// Uses the emulator's fast timing, so the whole sequence is covered quickly.
TEST(WholeUpdate, WritesTheImageAndLeavesTheRestErased)
{
    expectAWholeUpdate(Timing::fast);
}

// Repeats the same checks with realistic timing, where the device needs time for its work and the
// updater's waits have an effect on the outcome.
TEST(WholeUpdate, WritesTheImageAtTheBootLoadersOwnPace)
{
    expectAWholeUpdate(Timing::realistic);
}

TEST(WholeUpdate, StatusRequestsNeverComeBeforeTheDeviceSaysSo)
{
    // Some boot loaders stall a status request that comes before the erase or write is done.
    // The updater waits the whole poll time-out the device reports, so an honest device never
    // sees an early request; one that reports less than it needs does, and the update fails
    // (nothing is retried).
    struct Case
    {
        const char* why;
        KorvelOptions korvel;
        int eraseResult;
        const char* text; // nullptr: the update goes through
        bool eraseOnly;   // the erases show it; writing would take long for nothing new
    };
    const Case cases[] = {
        {"honest poll time-outs", EmulatedBus::korvel({"early-status-stalls"}), Updater::stageProgramming,
         nullptr, false},
        {"5 ms reported, the device stays busy", EmulatedBus::korvel({"poll-timeout:5"}),
         Updater::stageProgramming, nullptr, true},
        {"5 ms reported, early requests stall",
         EmulatedBus::korvel({"poll-timeout:5", "early-status-stalls"}), Updater::stageFailed,
         UserTexts::eraseFailed, false},
    };

    BusAndUpdater setup(korvelPerCase(cases,
                                      [](const Case& c)
                                      {
                                          KorvelOptions korvel = c.korvel;
                                          // Set for all the cases, because a status request can
                                          // come too early only when erasing and writing take
                                          // time.
                                          korvel.timing = Timing::realistic;
                                          return korvel;
                                      }));

    for (std::size_t k = 0; k < std::size(cases); ++k)
    {
        const Case& c = cases[k];
        setup.switchTo(k);
        ExposedUpdater& updater = *setup.updater;
        ASSERT_EQ(updater.pollDevice(), 1) << c.why;
        ASSERT_EQ(initialiseFully(updater), Updater::stageErasing) << c.why;
        double progress = 0;
        // The stage is called without a pause in between, so the waiting that keeps requests from
        // coming early has to happen inside the updater.
        EXPECT_EQ(runStage(updater, &Updater::erase, Updater::stageErasing, progress).back(), c.eraseResult)
            << c.why;

        // Counts stalls since the device was set up, including those in initialise, so 0 covers
        // everything sent up to this point.
        std::size_t stalls = 0;
        for (const auto& t : setup.bus.dfuRequests(k))
            stalls += t.result == TransferRecord::Result::stalled ? 1 : 0;
        if (c.text == nullptr && c.eraseOnly)
        {
            EXPECT_EQ(stalls, 0u) << c.why;
        }
        else if (c.text == nullptr)
        {
            progress = 0;
            EXPECT_EQ(runStage(updater, &Updater::program, Updater::stageProgramming, progress).back(),
                      Updater::stageTidyingUp)
                << c.why;
            // The count is from before programming; the later requests are covered by the stage
            // ending in stageTidyingUp, since a stalled status request fails the block.
            EXPECT_EQ(stalls, 0u) << c.why;
            EXPECT_EQ(setup.bus.flash(flashStart, static_cast<std::uint32_t>(firmware().size()), k),
                      firmware())
                << c.why;
        }
        else
        {
            EXPECT_EQ(updater.getMessage(), c.text) << c.why;
            // Exactly one stall shows that the updater gave up at the first refused request and
            // did not ask again.
            EXPECT_EQ(stalls, 1u) << c.why << ": the first early status request";
        }
    }
}

TEST(WholeUpdate, ErasesNothingWhenTheImageDoesNotFit)
{
    // A 64 KB device, and the boundary: one 2 KB page fewer than the image touches.
    for (const std::size_t pages : {std::size_t{32}, imagePages() - 1})
    {
        // Depends on the image in the build. One of 20 pages would fit into 32, so that size is
        // skipped and the boundary of 19 pages is still tested.
        if (pages >= imagePages())
            continue; // the image fits a device that small
        const Bytes old = oldFirmware(pages * 2048);
        BusAndUpdater setup(korvelWithLayoutAndFlash(pagesLayout(pages), old));
        ASSERT_EQ(setup.updater->pollDevice(), 1);

        EXPECT_EQ(updateLikeTheWorker(*setup.updater), Updater::stageFailed) << pages;
        EXPECT_EQ(setup.updater->getMessage(), UserTexts::imageDoesNotFit) << pages;
        // No command means no erase was sent either, so the refusal comes before the device is
        // changed; the comparison of the flash below confirms it from the device's side.
        EXPECT_TRUE(downloads(setup.bus, 0, true).empty()) << pages << " pages: a command was sent";
        EXPECT_TRUE(downloads(setup.bus, 0, false).empty()) << pages << " pages: data was sent";
        EXPECT_EQ(setup.bus.flash(), old) << pages;
    }
}

TEST(WholeUpdate, ErasesNothingWhenTheLayoutRunsPastTheAddressSpace)
{
    // A broken or hostile device: sectors past 0xFFFFFFFF do not exist, so the image has no
    // place, and the update fails before any command. (The emulator keeps its flash at the
    // F072's 128 KB, which the layout it reports does not describe.)
    const std::string image = "image of " + std::to_string(firmware().size()) + " bytes";
    struct Case
    {
        const char* layout;
        const char* text;
        std::string lastLine;
    };
    // In the first layout only 4096 bytes lie between 0xFFFFF000 and the end of the address space,
    // and none at 0x8000000. In the second, a real 1 KB sector is followed by one that starts at
    // 0x08000400 and would end beyond 0xFFFFFFFF; in 32 bits its end would wrap to 0x080003FF.
    // Left out, it leaves 1 KB in the right place, so the message is about size and not about
    // writability.
    const Case cases[] = {
        // No flash where the firmware runs from, to begin with.
        {"@F/0xFFFFF000/1*128Kg", UserTexts::flashNotWritableWhereImageRuns,
         "ERROR: flash not writable where the " + image
             + " runs from 0x8000000: no writable sector at 0x8000000"},
        {"@F/0x08000000/1*1Kg,1*4294967295Bg", UserTexts::imageDoesNotFit,
         "ERROR: " + image + " does not fit the flash from 0x8000000"},
    };
    // 128 KB, the size of the emulator's flash, so the whole of it can be compared at the end.
    const Bytes old = oldFirmware(64 * 2048);

    BusAndUpdater setup(
        korvelPerCase(cases, [&](const Case& c) { return korvelWithLayoutAndFlash(c.layout, old); }));

    for (std::size_t k = 0; k < std::size(cases); ++k)
    {
        const Case& c = cases[k];
        SCOPED_TRACE(c.layout);
        setup.switchTo(k);
        ASSERT_EQ(setup.updater->pollDevice(), 1);
        LogCapture log;

        EXPECT_EQ(updateLikeTheWorker(*setup.updater), Updater::stageFailed);
        EXPECT_EQ(setup.updater->getMessage(), c.text);
        const auto lines = log.lines();
        ASSERT_FALSE(lines.empty());
        // Only the last line is compared, as the reason for the refusal is logged last.
        EXPECT_EQ(lines.back(), c.lastLine);
        EXPECT_TRUE(downloads(setup.bus, k, true).empty()) << "a command was sent";
        EXPECT_TRUE(downloads(setup.bus, k, false).empty()) << "data was sent";
        EXPECT_EQ(setup.bus.flash(k), old);
    }
}
