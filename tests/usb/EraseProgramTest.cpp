// Erase and program against a scripted device: the stages' arithmetic, log lines, progress and
// the DfuSe requests they send, and how they handle each answer of the device.
#include "DfuProtocol.h"
#include "ImagePlacement.h"
#include "LogCapture.h"
#include "ScriptedUpdater.h"
#include "UserTexts.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

namespace
{
using DfuProtocol::DNLOAD;
using DfuProtocol::GETSTATUS;

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t flashStart = 0x08000000;

// The firmware's size as the stages' examples give it, whatever image the build carries.
constexpr std::uint32_t exampleImageSize = 71868;

// Built once and kept for the whole run, so pointers into it stay valid for all updaters. The term
// i / 256 makes neighbouring blocks differ: i * 13 alone repeats after 256 bytes, and all blocks
// of 2048 bytes would be equal. With it, block 0 starts with 0 and block 1 with 2048 / 256 = 8, so
// swapped neighbours show up when the written bytes are compared.
const Bytes& exampleImage()
{
    static const Bytes image = []
    {
        Bytes bytes(exampleImageSize);
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<std::uint8_t>(i * 13 + i / 256);
        return bytes;
    }();
    return image;
}

// first, first + step, ... : count values.
std::vector<std::uint32_t> every(std::uint32_t step, std::uint32_t count, std::uint32_t first = 0)
{
    std::vector<std::uint32_t> values;
    for (std::uint32_t i = 0; i < count; ++i)
        values.push_back(first + i * step);
    return values;
}

std::string error(const std::string& prefix, int code)
{
    return "ERROR: " + prefix + libusb_strerror(code);
}

// results and progress have one entry for each call, in step with each other. The log is one list
// for the whole run and can hold more or fewer lines than there were calls.
struct StageCalls
{
    std::vector<int> results;
    std::vector<double> progress;
    std::vector<std::string> log;
};

// Calls the stage until it stops returning `again`, as the worker does.
StageCalls runStage(ScriptedUpdater& updater, int (STM32USBUpdater::*stage)(double&), int again)
{
    StageCalls calls;
    LogCapture log;
    double progress = 0.0;
    // The limit of 1000 calls turns a stage that never finishes into a failed check instead of a
    // test that hangs. It lies well above the 71 calls that the longest table row here needs.
    do
    {
        calls.results.push_back((updater.*stage)(progress));
        calls.progress.push_back(progress);
    } while (calls.results.back() == again && calls.results.size() < 1000);
    calls.log = log.lines();
    return calls;
}

// Collects the targets of one kind of command in the order they were sent. Commands travel as
// block 0 with five bytes: the code, then the address, lowest byte first, so 00 08 00 08 reads as
// 0x08000800. The last byte is widened before the shift, because 0x80 or more shifted by 24 would
// reach the sign bit of an int.
std::vector<std::uint32_t> commandAddresses(const ScriptedUpdater& updater, std::uint8_t code)
{
    std::vector<std::uint32_t> addresses;
    for (const auto& request : updater.requestsOfType(DNLOAD))
        if (request.value == 0 && request.data.size() == 5 && request.data[0] == code)
            addresses.push_back(request.data[1] | request.data[2] << 8 | request.data[3] << 16
                                | static_cast<std::uint32_t>(request.data[4]) << 24);
    return addresses;
}

// Block number 0 carries commands, so any other number is image data. Together with
// commandAddresses this splits the downloads into where and what, both in the order sent.
std::vector<ScriptedUpdater::Request> dataBlocks(const ScriptedUpdater& updater)
{
    std::vector<ScriptedUpdater::Request> blocks;
    for (const auto& request : updater.requestsOfType(DNLOAD))
        if (request.value != 0)
            blocks.push_back(request);
    return blocks;
}

// The updater here has no layout until a test gives it one. Tests that loop over a table make a
// fresh updater for each row instead, as recorded requests, sleeps and the image offset would
// carry over.
class EraseProgram : public ::testing::Test
{
protected:
    void useLayout(std::vector<Updater::MemDesc> layout) { updater.memDescs = std::move(layout); }

    ScriptedUpdater updater;
};
} // namespace

// The 71,868-byte image on the F072's flash of 2 KB pages.
class EraseProgramOnPages : public EraseProgram
{
protected:
    EraseProgramOnPages()
    {
        // 64 pages of 2048 bytes are 128 KB, more than the image needs, so no test on this layout
        // stops for want of flash.
        useLayout({{flashStart, 2048, 64, 'g'}});
        updater.image = exampleImage().data();
        updater.imageSize = exampleImageSize;
    }
};

TEST_F(EraseProgramOnPages, EraseCoversTheImage)
{
    const StageCalls calls = runStage(updater, &STM32USBUpdater::erase, Updater::stageErasing);

    // 35 pages hold 71680 bytes and 188 remain, which takes a 36th page. Each call erases one
    // page, and the last one already returns the next stage.
    ASSERT_EQ(calls.results.size(), 36u);
    EXPECT_EQ(calls.results.back(), Updater::stageProgramming);
    EXPECT_EQ(calls.results.front(), Updater::stageErasing);
    // Erase reports its progress after the page, so the first value is not 0.
    EXPECT_DOUBLE_EQ(calls.progress.front(), 2048.0 / 71868);
    // The 36 pages are 73728 bytes, more than the image's 71868. The plain quotient would be about
    // 1.026, so the value has to be capped.
    EXPECT_EQ(calls.progress.back(), 1.0);
    // Erase counts with the same offset that program uses, so it must leave it at 0 or programming
    // would begin in the middle of the image.
    EXPECT_EQ(updater.imageOffset, 0u);

    ASSERT_EQ(calls.log.size(), 36u);
    EXPECT_EQ(calls.log.front(), "INFO : erasing 0x8000000 - 0x80007ff");
    // The range is that of the whole page with its last byte included, not that of the 188 image
    // bytes in it: 0x8011800 + 2047 = 0x8011fff.
    EXPECT_EQ(calls.log.back(), "INFO : erasing 0x8011800 - 0x8011fff");

    EXPECT_EQ(commandAddresses(updater, DfuProtocol::erase), every(2048, 36, flashStart));
    EXPECT_EQ(updater.requestsOfType(DNLOAD).front().data, (Bytes{0x41, 0x00, 0x00, 0x00, 0x08}));
    // dfuDNBUSY, then dfuDNLOAD-IDLE
    EXPECT_EQ(updater.requestsOfType(GETSTATUS).size(), 2 * 36u);
}

TEST_F(EraseProgramOnPages, ProgramWritesTheImageBlockByBlockEachAfterItsOwnAddress)
{
    // Runs without an erase before it: the offset of a new updater is 0, and the scripted device
    // does not mind unerased flash.
    const StageCalls calls = runStage(updater, &STM32USBUpdater::program, Updater::stageProgramming);

    ASSERT_EQ(calls.results.size(), 36u);
    EXPECT_EQ(calls.results.front(), Updater::stageProgramming);
    EXPECT_EQ(calls.results.back(), Updater::stageTidyingUp);
    EXPECT_EQ(calls.progress.front(), 0.0);
    // Unlike erase, program reports the position at which the block began: 0 for the first, and 35
    // * 2048 = 71680 for the last. It therefore ends just below 1.
    EXPECT_DOUBLE_EQ(calls.progress.back(), 71680.0 / 71868);
    // The offset advances by the bytes sent, so it stops at the image's size and not at the page
    // end, 73728.
    EXPECT_EQ(updater.imageOffset, 71868u);
    EXPECT_EQ(calls.log.front(), "INFO : programming 0x8000000 - 0x80007ff");
    // Here the range ends with the image: 0x8011800 + 187 = 0x80118bb.
    EXPECT_EQ(calls.log.back(), "INFO : programming 0x8011800 - 0x80118bb");

    // Each block: set address (block 0), the data as block 2, then the status reads.
    const auto& first = updater.requests;
    // Requests 0 to 4 are the set-address download, its two status reads, the data download and
    // the first status read of the data. The indexes below rest on this order.
    ASSERT_GE(first.size(), 5u);
    EXPECT_EQ(first[0].data, (Bytes{0x21, 0x00, 0x00, 0x00, 0x08}));
    EXPECT_EQ(first[0].value, 0);
    EXPECT_EQ(first[3].request, DNLOAD);
    EXPECT_EQ(first[3].value, 2);
    EXPECT_EQ(first[3].length, 2048);

    EXPECT_EQ(commandAddresses(updater, DfuProtocol::setAddressPointer), every(2048, 36, flashStart));

    Bytes written;
    for (const auto& block : dataBlocks(updater))
    {
        // In DfuSe the target is the address pointer plus (block number - 2) times the transfer
        // size. Since the pointer is set anew for each block, the number must stay 2; counting it
        // up as well would move the data twice.
        EXPECT_EQ(block.value, 2);
        written.insert(written.end(), block.data.begin(), block.data.end());
    }
    EXPECT_EQ(dataBlocks(updater).back().length, 188);
    // Joining the blocks and comparing with the image shows at once that none is missing,
    // repeated, out of order or altered.
    EXPECT_EQ(written, exampleImage());
}

TEST_F(EraseProgram, SectorSizesOfTheLayoutSetTheSteps)
{
    // The offsets are relative to flashStart. A block is as long as the sector but at most 2048
    // bytes, so small pages shorten it while large sectors are filled by several blocks.
    struct Case
    {
        const char* why;
        std::vector<Updater::MemDesc> layout;
        std::vector<std::uint32_t> erasedOffsets;
        std::size_t blocks;
        std::uint16_t blockLength; // of every block but the last, which holds the last 188 bytes
    };
    // With 1 KB pages, 70 hold 71680 bytes and the last 188 need a 71st. Four sectors of 16 KB
    // hold 65536 bytes; the other 6332 lie in the 64 KB sector, which is erased once and written
    // as three full blocks and one of 188. In the last row the image ends before 0x08020000, so
    // the 128 KB sectors must stay untouched.
    const Case cases[] = {
        {"1 KB pages", {{flashStart, 1024, 128, 'g'}}, every(1024, 71), 71, 1024},
        {"16 KB then 64 KB sectors",
         {{flashStart, 16384, 4, 'g'}, {flashStart + 65536, 65536, 1, 'g'}},
         {0, 16384, 32768, 49152, 65536},
         36,
         2048},
        {"16 KB, 64 KB and 128 KB sectors",
         {{flashStart, 16384, 4, 'g'}, {0x08010000, 65536, 1, 'g'}, {0x08020000, 131072, 7, 'g'}},
         {0, 16384, 32768, 49152, 65536},
         36,
         2048},
    };

    // Both stages run on one updater, as in a real update, so program also depends on erase having
    // reset the offset. Their requests end up in one list, from which the command code picks the
    // right ones.
    for (const auto& c : cases)
    {
        ScriptedUpdater fresh;
        fresh.memDescs = c.layout;
        fresh.image = exampleImage().data();
        fresh.imageSize = exampleImageSize;
        const StageCalls erase = runStage(fresh, &STM32USBUpdater::erase, Updater::stageErasing);
        const StageCalls program = runStage(fresh, &STM32USBUpdater::program, Updater::stageProgramming);

        EXPECT_EQ(erase.results.size(), c.erasedOffsets.size()) << c.why;
        EXPECT_EQ(erase.results.back(), Updater::stageProgramming) << c.why;
        auto erased = commandAddresses(fresh, DfuProtocol::erase);
        for (auto& address : erased)
            address -= flashStart;
        EXPECT_EQ(erased, c.erasedOffsets) << c.why;

        EXPECT_EQ(program.results.size(), c.blocks) << c.why;
        EXPECT_EQ(program.results.back(), Updater::stageTidyingUp) << c.why;
        const auto blocks = dataBlocks(fresh);
        ASSERT_EQ(blocks.size(), c.blocks) << c.why;
        EXPECT_EQ(blocks.front().length, c.blockLength) << c.why;
        EXPECT_EQ(blocks.back().length, 188) << c.why;
    }
}

TEST_F(EraseProgram, AnImageOfWholeSectorsErasesExactlyThoseAndEndsWithItsLastFullBlock)
{
    // Ending one sector later would erase what the firmware keeps after the image, and an empty
    // last block would ask the boot loader to leave.
    struct Case
    {
        const char* why;
        std::uint32_t sectorSize;
        std::uint32_t imageSize;
        std::size_t erases;
        std::size_t blocks;
        std::uint16_t lastBlock;
    };
    // 4097 bytes are two pages and one byte, so a third page is erased and the last block has
    // length 1. 4095 bytes fit in two pages, the second filled with 2047. The single 16 KB sector
    // takes one erase but eight blocks, which shows that the two stages step differently.
    const Case cases[] = {
        {"64 KB on 2 KB pages", 2048, 65536, 32, 32, 2048},
        {"64 KB on 1 KB pages", 1024, 65536, 64, 64, 1024},
        {"one 16 KB sector, blocks of 2 KB", 16384, 16384, 1, 8, 2048},
        {"one byte more than whole pages", 2048, 4097, 3, 3, 1},
        {"one byte less", 2048, 4095, 2, 2, 2047},
    };

    for (const auto& c : cases)
    {
        // Declared before the updater so that it is destroyed after it, since the updater is given
        // a pointer into these bytes.
        const Bytes image(c.imageSize, 0x5A);
        ScriptedUpdater fresh;
        fresh.image = image.data();
        fresh.imageSize = c.imageSize;
        fresh.memDescs = {{flashStart, c.sectorSize, 128, 'g'}};

        const StageCalls erase = runStage(fresh, &STM32USBUpdater::erase, Updater::stageErasing);
        const auto erased = commandAddresses(fresh, DfuProtocol::erase);
        EXPECT_EQ(erased.size(), c.erases) << c.why;
        EXPECT_EQ(erase.results.back(), Updater::stageProgramming) << c.why;
        // Adding sectorSize - 1 before the division rounds up to whole sectors. For 4097 bytes on
        // 2 KB pages, (4097 + 2047) / 2048 = 3, so the end is 6144; the last erase is at offset
        // 4096, and 4096 + 2048 is 6144 too.
        EXPECT_EQ(erased.back() + c.sectorSize - flashStart,
                  (c.imageSize + c.sectorSize - 1) / c.sectorSize * c.sectorSize)
            << c.why << ": the last sector erased is the one that holds the image's last byte";

        const StageCalls program = runStage(fresh, &STM32USBUpdater::program, Updater::stageProgramming);
        const auto blocks = dataBlocks(fresh);
        EXPECT_EQ(program.results.size(), c.blocks) << c.why;
        EXPECT_EQ(program.results.back(), Updater::stageTidyingUp) << c.why;
        ASSERT_EQ(blocks.size(), c.blocks) << c.why;
        EXPECT_EQ(blocks.back().length, c.lastBlock) << c.why;
        EXPECT_EQ(commandAddresses(fresh, DfuProtocol::setAddressPointer).size(), c.blocks) << c.why;
        EXPECT_EQ(fresh.imageOffset, c.imageSize) << c.why;
        for (const auto& request : fresh.requestsOfType(DNLOAD))
            EXPECT_NE(request.length, 0) << c.why << ": a download of no data";
    }

    // An empty image has nothing to write, and sends nothing to write it.
    ScriptedUpdater empty;
    // With a size of 0, program must go straight to the next stage, before it sends even a
    // set-address command.
    empty.imageSize = 0;
    empty.memDescs = {{flashStart, 2048, 64, 'g'}};
    double progress = 0;
    EXPECT_EQ(empty.program(progress), Updater::stageTidyingUp);
    EXPECT_TRUE(empty.requests.empty());
}

TEST_F(EraseProgram, CommandWaitsThePollTimeoutWhileTheDeviceIsBusy)
{
    useLayout({{flashStart, 2048, 64, 'g'}});
    updater.statusReplies = {ScriptedUpdater::statusReply(DFUIF::dfuDNBUSY, 0, 50),
                             ScriptedUpdater::statusReply(DFUIF::dfuDNLOAD_IDLE)};

    EXPECT_EQ(updater.sendDfuSeCommand(DfuSeCommand(DfuSeCommand::erasePage, flashStart)), 0);
    EXPECT_EQ(updater.requestsOfType(GETSTATUS).size(), 2u);
    // One wait for two status reads: the busy reply asks for 50 ms, and the idle one that follows
    // ends the command without another wait.
    EXPECT_EQ(updater.sleeps, (std::vector<int>{50}));
}

// A command or a block is done only when a whole status reply shows dfuDNLOAD-IDLE with status
// OK, at once or after dfuDNBUSY. Any other reply fails it at its own site, with a line that names
// what the device reported, and nothing more goes to a device that has not done what it was sent.
TEST_F(EraseProgram, OnlyDfuDnloadIdleWithStatusOKCountsAsDone)
{
    using S = ScriptedUpdater;
    const S::Reply busy = S::statusReply(DFUIF::dfuDNBUSY);
    const S::Reply done = S::statusReply(DFUIF::dfuDNLOAD_IDLE);
    struct Case
    {
        std::vector<S::Reply> replies;
        const char* reported; // what the failure's line names; nullptr: done
    };
    // Each way to be wrong appears at once or after a busy reply: a known but unexpected state, a
    // number that is no state (11, 255), and the right state with a bad status. The last row is a
    // busy device that reports an error: it must fail at once rather than be waited for. Numbers
    // without a name are logged bare, as in "status 200".
    const Case cases[] = {
        {{done}, nullptr},
        {{busy, busy, done}, nullptr},
        {{S::statusReply(DFUIF::dfuMANIFEST)}, "state 7 (dfuMANIFEST), status 0 (OK)"},
        {{busy, S::statusReply(DFUIF::dfuMANIFEST)}, "state 7 (dfuMANIFEST), status 0 (OK)"},
        {{S::statusReply(DFUIF::dfuIDLE)}, "state 2 (dfuIDLE), status 0 (OK)"},
        {{busy, S::statusReply(DFUIF::dfuDNLOAD_SYNC)}, "state 3 (dfuDNLOAD-SYNC), status 0 (OK)"},
        {{S::statusReply(DFUIF::appIDLE)}, "state 0 (appIDLE), status 0 (OK)"},
        {{busy, S::statusReply(DFUIF::dfuUPLOAD_IDLE)}, "state 9 (dfuUPLOAD-IDLE), status 0 (OK)"},
        {{busy, S::statusReply(11)}, "state 11, status 0 (OK)"},
        {{S::statusReply(255)}, "state 255, status 0 (OK)"},
        {{S::statusReply(DFUIF::dfuDNLOAD_IDLE, 0x03)}, "state 5 (dfuDNLOAD-IDLE), status 3 (errWRITE)"},
        {{busy, S::statusReply(DFUIF::dfuDNLOAD_IDLE, 200)}, "state 5 (dfuDNLOAD-IDLE), status 200"},
        {{S::statusReply(DFUIF::dfuDNBUSY, 0x0E)}, "state 4 (dfuDNBUSY), status 14 (errUNKNOWN)"},
    };
    struct Site
    {
        const char* name;
        bool program;
        // Counts the operation's own download too. For erase and set address that is 1; a data
        // block has the set-address download and its two status reads in front of it, so its
        // download is the fourth.
        std::size_t requestsBefore; // up to the operation's download
        const char* failedLine;
        const char* text;
    };
    const Site sites[] = {
        {"erase", false, 1, "erase page cmd failed: ", UserTexts::eraseFailed},
        {"set address", true, 1, "set address cmd failed: ", UserTexts::setAddressFailed},
        {"data block", true, 4, "get status cmd failed: ", UserTexts::blockStatusFailed},
    };

    for (const auto& site : sites)
    {
        for (const auto& c : cases)
        {
            SCOPED_TRACE(std::string(site.name) + ": " + (c.reported ? c.reported : "done"));
            ScriptedUpdater fresh;
            fresh.memDescs = {{flashStart, 2048, 64, 'g'}};
            fresh.image = exampleImage().data();
            fresh.imageSize = exampleImageSize;
            // Replies are used up in order, so those of the set-address command must come first,
            // or the case's replies would be spent on the wrong operation.
            if (site.requestsBefore > 1)
                fresh.statusReplies = {busy, done}; // the set-address command's
            fresh.statusReplies.insert(fresh.statusReplies.end(), c.replies.begin(), c.replies.end());
            LogCapture log;
            double progress = 0;

            const int result = site.program ? fresh.program(progress) : fresh.erase(progress);
            auto lines = log.lines();
            // The first line announces the range being erased or programmed and appears on success
            // as well; what remains are the error lines.
            lines.erase(lines.begin());
            if (c.reported == nullptr)
            {
                EXPECT_EQ(result, site.program ? Updater::stageProgramming : Updater::stageErasing);
                EXPECT_EQ(fresh.getMessage(), UserTexts::success());
                EXPECT_EQ(lines, std::vector<std::string>{}) << "no error line for a device that is done";
                continue;
            }
            EXPECT_EQ(result, Updater::stageFailed);
            EXPECT_EQ(fresh.getMessage(), site.text);
            std::vector<std::string> expected;
            // Only a command, not a data block, logs this extra line, and only when its very first
            // reply is not a clean busy one. The code in it is the status byte of the reply, so a
            // device in dfuMANIFEST with status OK gives the libusb text for 0.
            if (site.requestsBefore == 1 && c.replies.size() == 1)
                expected.push_back(error("getStatus() failure or invalid state: ", c.replies[0].bytes[0]));
            expected.push_back(std::string("ERROR: ") + site.failedLine + "device reports " + c.reported);
            EXPECT_EQ(lines, expected);
            // The requests up to the download plus one status read for each scripted reply; one
            // more would mean that the updater carried on after a refusal.
            EXPECT_EQ(fresh.requests.size(), site.requestsBefore + c.replies.size())
                << "nothing is sent after the reply";
        }
    }
}

TEST_F(EraseProgram, TheStatusAfterADataBlockDecides)
{
    struct Case
    {
        const char* why;
        std::vector<ScriptedUpdater::Reply> afterBlock;
        int result;
        std::string lastLine; // when the block fails
    };
    using S = ScriptedUpdater;
    // The results are written as plain numbers, so renumbering the updater's stages means changing
    // these rows. The short reply returns 3 bytes, which is no libusb error in itself, and must be
    // reported as LIBUSB_ERROR_IO.
    const Case cases[] = {
        {"idle and OK",
         {S::statusReply(DFUIF::dfuDNBUSY, 0, 5), S::statusReply(DFUIF::dfuDNLOAD_IDLE)},
         3,
         ""},
        {"error state with errFIRMWARE",
         {S::statusReply(DFUIF::dfuERROR, 0x0A)},
         6,
         "ERROR: get status cmd failed: device reports state 10 (dfuERROR), status 10 (errFIRMWARE)"},
        {"short reply", {{3, {}}}, 6, error("get status cmd failed: ", LIBUSB_ERROR_IO)},
    };

    for (const auto& c : cases)
    {
        ScriptedUpdater fresh;
        fresh.memDescs = {{flashStart, 2048, 64, 'g'}};
        // Set address: busy then idle by default; the block's own status reads come from the case.
        fresh.statusReplies = {S::statusReply(DFUIF::dfuDNBUSY), S::statusReply(DFUIF::dfuDNLOAD_IDLE)};
        fresh.statusReplies.insert(fresh.statusReplies.end(), c.afterBlock.begin(), c.afterBlock.end());
        LogCapture log;
        // No stage reports a negative progress, so finding -1 afterwards shows that a failed block
        // left the caller's value alone.
        double progress = -1;

        EXPECT_EQ(fresh.program(progress), c.result) << c.why;
        const auto lines = log.lines();
        if (c.result == Updater::stageFailed)
        {
            EXPECT_EQ(lines.back(), c.lastLine) << c.why;
            EXPECT_EQ(fresh.getMessage(), UserTexts::blockStatusFailed) << c.why;
            EXPECT_EQ(progress, -1) << c.why;
        }
        else
        {
            EXPECT_EQ(lines.size(), 1u) << c.why;
            // After one good block the offset is one page further on. The failing rows end in the
            // other branch, where the text and the progress are checked.
            EXPECT_EQ(fresh.imageOffset, 2048u) << c.why;
        }
    }
}

TEST_F(EraseProgram, AFailedRequestAtEachStepFailsTheStageWithItsText)
{
    struct Case
    {
        const char* why;
        bool program;
        // Index, from 0, of the request that fails, counted over all requests of the call. When
        // programming, 0 is the set-address download, 1 and 2 are its status reads, 3 is the data
        // download, and 4 and 5 are the reads after the data.
        std::size_t failingRequest;
        const char* text;
        std::vector<std::string> log; // after the stage's first line
    };
    const int pipe = LIBUSB_ERROR_PIPE;
    // -9 is the value of LIBUSB_ERROR_PIPE. This line prints the bare number, while the others
    // print the text of libusb.
    const std::string statusLine = "ERROR: can't get interface status: -9";
    // A failed first status read after a command gives three lines, a later one only two, because
    // the line about getStatus() belongs to the check of the first reply. The reads after a data
    // block do not have that line at all.
    const Case cases[] = {
        {"erase command download",
         false,
         0,
         UserTexts::eraseFailed,
         {error("command failed to download: ", pipe), error("erase page cmd failed: ", pipe)}},
        {"first status after erase",
         false,
         1,
         UserTexts::eraseFailed,
         {statusLine, error("getStatus() failure or invalid state: ", pipe),
          error("erase page cmd failed: ", pipe)}},
        {"later status after erase",
         false,
         2,
         UserTexts::eraseFailed,
         {statusLine, error("erase page cmd failed: ", pipe)}},
        {"set address download",
         true,
         0,
         UserTexts::setAddressFailed,
         {error("command failed to download: ", pipe), error("set address cmd failed: ", pipe)}},
        {"first status after set address",
         true,
         1,
         UserTexts::setAddressFailed,
         {statusLine, error("getStatus() failure or invalid state: ", pipe),
          error("set address cmd failed: ", pipe)}},
        {"later status after set address",
         true,
         2,
         UserTexts::setAddressFailed,
         {statusLine, error("set address cmd failed: ", pipe)}},
        {"data block download",
         true,
         3,
         UserTexts::blockDownloadFailed,
         {error("download cmd failed: ", pipe)}},
        {"first status after the block",
         true,
         4,
         UserTexts::blockStatusFailed,
         {statusLine, error("get status cmd failed: ", pipe)}},
        {"later status after the block",
         true,
         5,
         UserTexts::blockStatusFailed,
         {statusLine, error("get status cmd failed: ", pipe)}},
    };

    for (const auto& c : cases)
    {
        ScriptedUpdater fresh;
        fresh.memDescs = {{flashStart, 2048, 64, 'g'}};
        fresh.failures[c.failingRequest] = pipe;
        LogCapture log;
        double progress = 0;

        const int result = c.program ? fresh.program(progress) : fresh.erase(progress);
        EXPECT_EQ(result, Updater::stageFailed) << c.why;
        EXPECT_EQ(fresh.getMessage(), c.text) << c.why;
        // The failing request is recorded as well, hence the + 1: with index 3, four requests have
        // been sent.
        EXPECT_EQ(fresh.requests.size(), c.failingRequest + 1)
            << c.why << ": nothing is sent after the failure";
        auto lines = log.lines();
        lines.erase(lines.begin());
        EXPECT_EQ(lines, c.log) << c.why;
    }
}

// A status reply cut short says nothing of the command it follows, and one in dfuERROR (a
// protected page, an address outside the flash) refuses it, at once or once the device has
// worked on it: either way that command fails at its own site, instead of counting as done and
// failing the next command under that one's name.
TEST_F(EraseProgram, AShortOrRefusingStatusReplyAfterACommandFailsThatCommand)
{
    struct Case
    {
        const char* why;
        bool program;
        std::vector<ScriptedUpdater::Reply> replies;
        const char* text;
        std::vector<std::string> log; // after the stage's own first line
    };
    using S = ScriptedUpdater;
    // A transfer that returns 3 bytes and fills in nothing, where a whole status reply has 6.
    const S::Reply shortReply{3, {}};
    const S::Reply busy = S::statusReply(DFUIF::dfuDNBUSY);
    const int io = LIBUSB_ERROR_IO;
    // The number here is the count of bytes received, not an error code. The lines after it
    // already speak of LIBUSB_ERROR_IO, so the short read is turned into an error in between.
    const std::string cutShort = "ERROR: can't get interface status: 3";
    const std::string notBusy = error("getStatus() failure or invalid state: ", io);
    // The 1 is the device's status byte, errTARGET, passed on as if it were a code of libusb; the
    // line that follows in the log names it properly.
    const std::string refusedAtOnce = error("getStatus() failure or invalid state: ", 1);
    const std::string eraseFailed = "ERROR: erase page cmd failed: ";
    const std::string setAddressFailed = "ERROR: set address cmd failed: ";
    const std::string refusal = "device reports state 10 (dfuERROR), status ";
    // Each fault comes in two forms, as the first reply and after a busy one. Only the first form
    // has the line about getStatus(), so the expected log also tells at which of the two reads the
    // command failed.
    const Case cases[] = {
        {"short first status after erase",
         false,
         {shortReply},
         UserTexts::eraseFailed,
         {cutShort, notBusy, error("erase page cmd failed: ", io)}},
        {"short later status after erase",
         false,
         {busy, shortReply},
         UserTexts::eraseFailed,
         {cutShort, error("erase page cmd failed: ", io)}},
        {"short first status after set address",
         true,
         {shortReply},
         UserTexts::setAddressFailed,
         {cutShort, notBusy, error("set address cmd failed: ", io)}},
        {"short later status after set address",
         true,
         {busy, shortReply},
         UserTexts::setAddressFailed,
         {cutShort, error("set address cmd failed: ", io)}},
        {"erase refused at once",
         false,
         {S::statusReply(DFUIF::dfuERROR, 1)},
         UserTexts::eraseFailed,
         {refusedAtOnce, eraseFailed + refusal + "1 (errTARGET)"}},
        {"erase refused after working on it",
         false,
         {busy, S::statusReply(DFUIF::dfuERROR, 4)},
         UserTexts::eraseFailed,
         {eraseFailed + refusal + "4 (errERASE)"}},
        {"set address refused at once",
         true,
         {S::statusReply(DFUIF::dfuERROR, 1)},
         UserTexts::setAddressFailed,
         {refusedAtOnce, setAddressFailed + refusal + "1 (errTARGET)"}},
        {"set address refused after working on it",
         true,
         {busy, S::statusReply(DFUIF::dfuERROR, 8)},
         UserTexts::setAddressFailed,
         {setAddressFailed + refusal + "8 (errADDRESS)"}},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.why);
        ScriptedUpdater fresh;
        fresh.memDescs = {{flashStart, 2048, 64, 'g'}};
        fresh.image = exampleImage().data();
        fresh.imageSize = exampleImageSize;
        // The script holds the replies of the command under test only: when programming, the
        // set-address command is the first to ask for a status, and it fails before any data is
        // sent.
        fresh.statusReplies.assign(c.replies.begin(), c.replies.end());
        LogCapture log;
        double progress = 0;

        EXPECT_EQ(c.program ? fresh.program(progress) : fresh.erase(progress), Updater::stageFailed);
        EXPECT_EQ(fresh.getMessage(), c.text);
        // One download and one status read for each reply in the case.
        EXPECT_EQ(fresh.requests.size(), 1 + c.replies.size()) << "nothing is sent after the reply";
        auto lines = log.lines();
        lines.erase(lines.begin());
        EXPECT_EQ(lines, c.log);
    }
}

// The image goes where the firmware is linked to run, wherever the flash begins.
TEST_F(EraseProgram, TheImageGoesToTheLoadAddress)
{
    useLayout({{flashStart, 2048, 64, 'g'}});
    // 0x4000 is eight pages into the flash. The 36 pages from there end at 0x08016000, still
    // inside the 128 KB, so only the starting point differs from the other tests.
    updater.loadAddress = flashStart + 0x4000;
    updater.image = exampleImage().data();
    updater.imageSize = exampleImageSize;

    runStage(updater, &STM32USBUpdater::erase, Updater::stageErasing);
    runStage(updater, &STM32USBUpdater::program, Updater::stageProgramming);

    // Both stages must start from the load address: if just one of them used the start of the
    // flash, the image would be written to pages that had not been erased.
    EXPECT_EQ(commandAddresses(updater, DfuProtocol::erase), every(2048, 36, flashStart + 0x4000));
    EXPECT_EQ(commandAddresses(updater, DfuProtocol::setAddressPointer),
              every(2048, 36, flashStart + 0x4000));
}

TEST_F(EraseProgram, ADeviceThatStaysBusyIsGivenUpOn)
{
    // Keeps answering dfuDNBUSY, asking for pollTimeout ms each time. One that asks for no wait
    // is still given a millisecond between requests, so that the bound holds in requests too.
    struct Case
    {
        bool program;
        std::size_t busyFrom; // status replies before the device gets stuck
        int pollTimeout;
        const char* text;
        std::string lastLine;
    };
    // In the erase rows the device is stuck from its first reply. In the program rows the first
    // two replies let the set-address command finish, so it is the data block that runs into the
    // limit.
    const Case cases[] = {
        {false, 0, 20, UserTexts::eraseFailed, error("erase page cmd failed: ", LIBUSB_ERROR_TIMEOUT)},
        {true, 2, 20, UserTexts::blockStatusFailed, error("get status cmd failed: ", LIBUSB_ERROR_TIMEOUT)},
        {false, 0, 0, UserTexts::eraseFailed, error("erase page cmd failed: ", LIBUSB_ERROR_TIMEOUT)},
        {true, 2, 0, UserTexts::blockStatusFailed, error("get status cmd failed: ", LIBUSB_ERROR_TIMEOUT)},
    };

    for (const auto& c : cases)
    {
        ScriptedUpdater fresh;
        fresh.memDescs = {{flashStart, 2048, 64, 'g'}};
        // Lowered so that the limit is reached after few replies. With 20 ms for each reply it
        // allows 10 waits; with the one-millisecond minimum it allows 200.
        fresh.statusWaitLimit = 200;
        if (c.busyFrom > 0)
            fresh.statusReplies = {ScriptedUpdater::statusReply(DFUIF::dfuDNBUSY),
                                   ScriptedUpdater::statusReply(DFUIF::dfuDNLOAD_IDLE)};
        // More replies than the limit can use up, 201 at the most, so the updater gives up by
        // itself and not because the script ran out.
        for (int reply = 0; reply < 1000; ++reply)
            fresh.statusReplies.push_back(ScriptedUpdater::statusReply(DFUIF::dfuDNBUSY, 0, c.pollTimeout));
        LogCapture log;
        double progress = 0;

        EXPECT_EQ(c.program ? fresh.program(progress) : fresh.erase(progress), Updater::stageFailed);
        EXPECT_EQ(fresh.getMessage(), c.text);
        const auto lines = log.lines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines.back(), c.lastLine);
        // rfind with position 0 tests for a prefix. The rest of the line is left open, and the
        // message shows it when the check fails.
        EXPECT_EQ(lines[lines.size() - 2].rfind("ERROR: device still busy after ", 0), 0u)
            << lines[lines.size() - 2];
        // The stuck operation's waits (after the set-address's one, when that came first): never
        // more than the bound's worth, none shorter than a millisecond.
        const auto stuckWaits = fresh.sleeps.begin() + (c.busyFrom > 0 ? 1 : 0);
        EXPECT_LE(std::accumulate(stuckWaits, fresh.sleeps.end(), 0), 200);
        EXPECT_EQ(std::count(fresh.sleeps.begin(), fresh.sleeps.end(), 0), 0);
        // One read before the first wait and one after each wait: 1 + 200 / 20 = 11 for an erase,
        // and 13 when the two reads of the set-address command are added. A timeout of 0 counts as
        // 1, which also keeps the division valid.
        EXPECT_LE(fresh.requestsOfType(GETSTATUS).size(), c.busyFrom + 1 + 200 / std::max(c.pollTimeout, 1));
    }
}

TEST_F(EraseProgram, ALayoutWithoutAUsableRegionFailsWithoutSendingAnything)
{
    struct Case
    {
        std::vector<Updater::MemDesc> layout;
        const char* log;
    };
    // A region whose sectors have 0 bytes must count as no region at all, since stepping by its
    // sector size would never get past the first address. The %s is filled in below with the name
    // of the stage.
    const Case cases[] = {
        {{}, "no flash sector to %s at 0x8000000"},
        {{{flashStart, 0, 64, 'g'}}, "no flash sector to %s at 0x8000000"},
    };

    for (const auto& c : cases)
    {
        for (const bool program : {false, true})
        {
            ScriptedUpdater fresh;
            fresh.memDescs = c.layout;
            LogCapture log;
            double progress = 0;

            EXPECT_EQ(program ? fresh.program(progress) : fresh.erase(progress), Updater::stageFailed);
            EXPECT_EQ(fresh.getMessage(), program ? UserTexts::programNoRegion : UserTexts::eraseNoRegion);
            EXPECT_TRUE(fresh.requests.empty());
            char expected[80];
            std::snprintf(expected, sizeof(expected), c.log, program ? "program" : "erase");
            // This is the whole log: the line that announces a range must not appear when there is
            // no sector to name.
            EXPECT_EQ(log.lines(), std::vector<std::string>{std::string("ERROR: ") + expected});
        }
    }
}

TEST_F(EraseProgram, RegionIndexIsTheLastRegionStartingAtOrBelowTheAddress)
{
    // Without a layout there is no index to give, and -1 says so.
    EXPECT_EQ(updater.findMemDescIndex(flashStart), -1);

    useLayout({{flashStart, 16384, 4, 'g'},
               {flashStart + 0x10000, 65536, 1, 'g'},
               {flashStart + 0x20000, 131072, 7, 'g'}});
    // The index alone does not show that an address lies in flash. 0x00000000 is below the first
    // region and still gives 0; 0x08100000 is just past the end of the last one, 0x08020000 + 7 *
    // 0x20000, and still gives 2. Whoever uses the index has to check the bounds as well.
    const std::pair<std::uint32_t, int> cases[] = {
        {0x00000000, 0}, {flashStart, 0}, {flashStart + 0xFFFF, 0}, {0x08010000, 1},
        {0x0801FFFF, 1}, {0x08020000, 2}, {0x08100000, 2},          {0xFFFFFFFF, 2},
    };
    for (const auto& [address, index] : cases)
        EXPECT_EQ(updater.findMemDescIndex(address), index) << std::hex << address;
}

// A broken or hostile device may describe sectors that run past 0xFFFFFFFF. Such a sector does
// not exist: the check before erasing rejects the layout, and erase and program, called on it
// all the same, stop there with their own texts. Neither sends an address that wrapped round,
// nor keeps going.
TEST_F(EraseProgram, SectorsThatRunPastTheAddressSpaceDoNotExist)
{
    struct Case
    {
        const char* why;
        std::vector<Updater::MemDesc> layout;
        std::uint32_t imageSize;
        bool fits;
        std::vector<std::uint32_t> erased; // addresses of the erase commands, in order
        std::string lastLine;              // of erase when it fails, of program when it fits
    };
    const std::uint32_t twoGB = 0x80000000;
    // From 0xFFFF0000 there are 65536 bytes left, which is 32 pages of 2 KB: enough for 64 KB, too
    // few for the 36 pages of the large image. A missing sector after the top is logged as
    // 0x100000000, which shows that the address was computed in 64 bits; wrapped, it would be 0.
    // In the last row the second sector runs past the top, but the image does not need it, so the
    // layout still fits.
    const Case cases[] = {
        {"128 KB at 0xFFFFF000",
         {{0xFFFFF000, 131072, 1, 'g'}},
         71868,
         false,
         {},
         "ERROR: no flash sector to erase at 0xfffff000"},
        {"a sector of 4294967295 bytes after 1 KB",
         {{flashStart, 1024, 1, 'g'}, {0x08000400, 0xFFFFFFFF, 1, 'g'}},
         71868,
         false,
         {flashStart},
         "ERROR: no flash sector to erase at 0x8000400"},
        {"65535 pages from 0xFFFF0000: 32 exist, the image needs 36",
         {{0xFFFF0000, 2048, 65535, 'g'}},
         71868,
         false,
         every(2048, 32, 0xFFFF0000),
         "ERROR: no flash sector to erase at 0x100000000"},
        {"the same pages for a 64 KB image, the last ending at 0xFFFFFFFF",
         {{0xFFFF0000, 2048, 65535, 'g'}},
         65536,
         true,
         every(2048, 32, 0xFFFF0000),
         "INFO : programming 0xfffff800 - 0xffffffff"},
        {"36 pages ending exactly at 0xFFFFFFFF",
         {{0xFFFEE000, 2048, 36, 'g'}},
         71868,
         true,
         every(2048, 36, 0xFFFEE000),
         "INFO : programming 0xfffff800 - 0xfffff8bb"},
        {"one byte at 0xFFFFFFFF, one byte of image",
         {{0xFFFFFFFF, 1, 1, 'g'}},
         1,
         true,
         {0xFFFFFFFF},
         "INFO : programming 0xffffffff - 0xffffffff"},
        {"one byte at 0xFFFFFFFF, two bytes of image",
         {{0xFFFFFFFF, 1, 2, 'g'}},
         2,
         false,
         {0xFFFFFFFF},
         "ERROR: no flash sector to erase at 0x100000000"},
        {"two 2 GB sectors, the image in the first, the region past the top",
         {{flashStart, twoGB, 2, 'g'}},
         71868,
         true,
         {flashStart},
         "INFO : programming 0x8011800 - 0x80118bb"},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.why);
        // The image from the layout's first address: how the stages meet the top of the
        // address space, wherever the firmware is linked.
        const std::uint32_t loadAddress = c.layout.front().address;
        // The check made before erasing must come to the same verdict as the two stages below,
        // which are run whatever it says.
        EXPECT_EQ(ImagePlacement::check(c.layout, loadAddress, c.imageSize).fit == ImagePlacement::Fit::fits,
                  c.fits);

        ScriptedUpdater erasing;
        erasing.memDescs = c.layout;
        erasing.loadAddress = loadAddress;
        erasing.imageSize = c.imageSize;
        const StageCalls erase = runStage(erasing, &STM32USBUpdater::erase, Updater::stageErasing);
        // Also compared for layouts that do not fit: the sectors that exist are erased in order,
        // and the stage stops at the first one that does not.
        EXPECT_EQ(commandAddresses(erasing, DfuProtocol::erase), c.erased);
        EXPECT_EQ(erase.results.back(), c.fits ? Updater::stageProgramming : Updater::stageFailed);
        if (!c.fits)
        {
            EXPECT_EQ(erasing.getMessage(), UserTexts::eraseNoRegion);
            EXPECT_EQ(erase.log.back(), c.lastLine);
        }

        // Program on its own, on flash the check would not have let erase begin on.
        ScriptedUpdater programming;
        programming.memDescs = c.layout;
        programming.loadAddress = loadAddress;
        programming.image = exampleImage().data();
        programming.imageSize = c.imageSize;
        const StageCalls program =
            runStage(programming, &STM32USBUpdater::program, Updater::stageProgramming);
        EXPECT_EQ(program.results.back(), c.fits ? Updater::stageTidyingUp : Updater::stageFailed);
        if (c.fits)
        {
            EXPECT_EQ(program.log.back(), c.lastLine);
            EXPECT_EQ(programming.imageOffset, c.imageSize);
        }
        else
        {
            EXPECT_EQ(programming.getMessage(), UserTexts::programNoRegion);
        }
        const auto addresses = commandAddresses(programming, DfuProtocol::setAddressPointer);
        const auto blocks = dataBlocks(programming);
        // The loop below pairs each block with the address set for it, which holds only if there
        // are as many of one as of the other.
        ASSERT_EQ(addresses.size(), blocks.size());
        // The end of a block may be exactly 2^32, as with 2048 bytes at 0xFFFFF800, but not more.
        // The sum is made in 64 bits, because in 32 bits that same end would be 0 and the
        // comparison could never fail.
        for (std::size_t i = 0; i < blocks.size(); ++i)
            EXPECT_LE(std::uint64_t{addresses[i]} + blocks[i].length, std::uint64_t{1} << 32)
                << "block " << i;
    }
}

// An image that reaches the very top of the address space: the offset past its last sector is
// 2^32, which a 32-bit offset would take for 0 and start over.
TEST_F(EraseProgram, EraseEndsAtASectorThatEndsTheAddressSpace)
{
    // Two sectors of 2 GB cover all 32-bit addresses. The offset is 0x80000000 after the first
    // erase and 2^32 after the second.
    useLayout({{0, 0x80000000, 2, 'g'}});
    updater.loadAddress = 0;
    updater.imageSize = 0xFFFFFFFF; // erase reads no image bytes
    ASSERT_EQ(ImagePlacement::check(updater.memDescs, updater.loadAddress, updater.imageSize).fit,
              ImagePlacement::Fit::fits);

    const StageCalls calls = runStage(updater, &STM32USBUpdater::erase, Updater::stageErasing);

    // Two calls and no third: the second offset has to be seen as past the image's 0xFFFFFFFF
    // bytes for the stage to end here.
    EXPECT_EQ(calls.results, (std::vector<int>{Updater::stageErasing, Updater::stageProgramming}));
    EXPECT_EQ(commandAddresses(updater, DfuProtocol::erase), (std::vector<std::uint32_t>{0, 0x80000000}));
    EXPECT_EQ(calls.log.back(), "INFO : erasing 0x80000000 - 0xffffffff");
    // Capped as on the small pages: 2^32 divided by the image's size is slightly more than 1.
    EXPECT_EQ(calls.progress.back(), 1.0);
}
