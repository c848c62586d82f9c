// The emulated boot loader as a plain object: the DFU state machine, DfuSe commands, flash
// semantics, timing and faults, without any USB underneath.
#include "DfuBootloader.h"
#include "EmulationMarker.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <functional>

using namespace DfuProtocol;

namespace
{
// The default model has 64 pages of 2048 bytes from here, so its flash ends at 0x0801FFFF and
// 0x08020000 is the first address outside it. The tests write addresses as offsets from this base,
// so +0x800 is the start of the second page.
constexpr std::uint32_t flashStart = 0x08000000;

// Time stands still until a test moves it, so a timing test can stop exactly at 29 or 30 ms
// whatever the speed of the machine.
struct FakeClock
{
    std::chrono::steady_clock::time_point now{};
    // The milliseconds are cut down to whole microseconds, so 0.5 becomes 500 and anything under
    // 0.001 moves nothing.
    void advanceMs(double ms) { now += std::chrono::microseconds(static_cast<long long>(ms * 1000)); }
};

// The direction bit follows from the request code: the three requests that read from the device
// get the IN type, the others OUT. wIndex is fixed at 0, the DFU interface, so a test for another
// interface has to change the packet afterwards.
SetupPacket request(std::uint8_t code, std::uint16_t value = 0, std::uint16_t length = 0)
{
    const bool in = code == UPLOAD || code == GETSTATUS || code == GETSTATE;
    return {in ? requestTypeIn : requestTypeOut, code, value, 0, length};
}

// DfuSe sends a command byte and then the address, low byte first: command(0x41, 0x08000000) gives
// 41 00 00 00 08.
std::vector<std::uint8_t> command(std::uint8_t code, std::uint32_t address)
{
    return {code, static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(address >> 8),
            static_cast<std::uint8_t>(address >> 16), static_cast<std::uint8_t>(address >> 24)};
}

// Joins one model to its fake clock and shortens the control requests that the tests send. Faults
// and timing are fixed at construction. The model only reports that it would leave the bus or
// reset; a test that wants the device back calls plugged() itself.
class Device
{
public:
    // The model reads the time through this object, so a Device must stay where it was built: in a
    // copy, the callback would still read the clock of the first one. The 1 is the device number
    // that a "devN." prefix in a fault is matched against.
    explicit Device(KorvelOptions options = {}) : model(options, 1, [this] { return clock.now; }) {}
    Device(std::initializer_list<const char*> faults, Timing timing = Timing::fast)
        : Device(withFaults(faults, timing))
    {
    }

    // wLength is taken from the data, so a call without data is a request with no data stage. For
    // DNLOAD that is a meaningful request of its own: DfuSe's leave.
    ControlReply send(std::uint8_t code, std::uint16_t value = 0, const std::vector<std::uint8_t>& data = {})
    {
        return model.control(request(code, value, static_cast<std::uint16_t>(data.size())), data);
    }
    ControlReply receive(std::uint8_t code, std::uint16_t value, std::uint16_t length)
    {
        return model.control(request(code, value, length), {});
    }
    // GETSTATUS is more than a query: after a download, the first one starts the operation and a
    // later one collects its outcome. An extra call in a test can therefore change the state.
    ControlReply status() { return receive(GETSTATUS, 0, 6); }

    // Download, then poll until the device has finished; returns the final status reply.
    ControlReply download(std::uint16_t block, const std::vector<std::uint8_t>& data)
    {
        // The reply to DNLOAD shows only that the block was taken. A bad address or a write
        // failure appears in the status replies that follow, so this also holds for downloads that
        // are meant to fail.
        EXPECT_EQ(send(DNLOAD, block, data).kind, ControlReply::Kind::data);
        ControlReply reply = status();
        EXPECT_EQ(reply.data.at(4), dfuDNBUSY);
        // The limit of ten polls keeps a device that stays busy from hanging the test. The clock
        // is not moved here, so this helper suits fast timing; with realistic timing the polls
        // would run out and the reply would still say dfuDNBUSY.
        for (int i = 0; i < 10 && reply.data.at(4) == dfuDNBUSY; ++i)
            reply = status();
        return reply;
    }

    // Must stay declared before the model: members are built in this order, and the model is
    // handed a callback that reads this clock.
    FakeClock clock;
    DfuBootloader model;

private:
    // Static because the constructor calls it to make the argument for the other constructor,
    // before any member exists.
    static KorvelOptions withFaults(std::initializer_list<const char*> faults, Timing timing)
    {
        KorvelOptions options;
        options.timing = timing;
        for (const char* text : faults)
        {
            std::string error;
            options.faults.push_back(*Fault::parse(text, error));
        }
        return options;
    }
};

// bwPollTimeout is 24 bits, low byte first, in bytes 1 to 3 of the status reply: 01 02 03 reads as
// 0x030201, or 197121 ms.
std::uint32_t pollTimeoutOf(const ControlReply& reply)
{
    return static_cast<std::uint32_t>(reply.data.at(1) | reply.data.at(2) << 8 | reply.data.at(3) << 16);
}
} // namespace

// Request x state: the state after one request from each start state, or a stall (X). A
// stall leaves an application-mode device where it was and puts a DFU-mode one in dfuERROR.
// A Korvel that looks real presents a real boot loader's configuration: the DFU interface's two
// alternate settings and its functional descriptor, nothing of the configuration's own. An
// emulated one differs only by the marker ahead of the interfaces, for every descriptor shape.
TEST(DfuBootloaderDescriptors, OnlyTheEmulationMarkerTellsAnEmulatedKorvelFromAReal)
{
    // Multi-byte fields are stored low byte first: the total length 36, 0 covers four descriptors
    // of 9 bytes, and 0x00, 0x08 in the last one is 0x0800, or 2048.
    const std::vector<std::uint8_t> realConfiguration{
        9, 2,    36,   0,    1, 1,    0,    0x80, 50,    // configuration 1, one interface, 36 bytes
        9, 4,    0,    0,    0, 0xFE, 0x01, 0x02, 4,     // interface 0, alternate setting 0: DFU
        9, 4,    0,    1,    0, 0xFE, 0x01, 0x02, 5,     // alternate setting 1: DFU
        9, 0x21, 0x0B, 0xFF, 0, 0x00, 0x08, 0x1A, 0x01}; // functional: 2048-byte transfers, DfuSe
    KorvelOptions korvel;
    korvel.looksReal = true;
    const DfuBootloader looksReal(korvel, 1);
    ASSERT_EQ(looksReal.descriptors().configurations().size(), 1u);
    EXPECT_EQ(looksReal.descriptors().configurations().front(), realConfiguration);

    const std::vector<std::uint8_t> marker = EmulationMarker::descriptor();
    for (const auto shape : {DescriptorVariant::standard, DescriptorVariant::noDfuInterface,
                             DescriptorVariant::dfuOnInterface1, DescriptorVariant::dfuInSecondConfig})
    {
        korvel.descriptors = shape;
        korvel.looksReal = true;
        // Plain auto keeps a copy of the descriptors, because the boot loader they come from is a
        // temporary that is gone after this statement.
        const auto real = DfuBootloader(korvel, 1).descriptors();
        korvel.looksReal = false;
        const auto emulated = DfuBootloader(korvel, 1).descriptors();

        EXPECT_EQ(emulated.device(), real.device());
        // The loop below indexes both lists with the same number, so a difference in count has to
        // end the test here.
        ASSERT_EQ(emulated.configurations().size(), real.configurations().size());
        for (std::size_t i = 0; i < real.configurations().size(); ++i)
        {
            auto expected = real.configurations()[i];
            // The first 9 bytes are the configuration descriptor itself, so offset 9 is just
            // behind it and ahead of the first interface.
            expected.insert(expected.begin() + 9, marker.begin(), marker.end());
            // The total length has to count the marker too, so it is set after the insertion. Only
            // its low byte is written, which is enough while the whole configuration stays under
            // 256 bytes.
            expected[2] = static_cast<std::uint8_t>(expected.size());
            EXPECT_EQ(emulated.configurations()[i], expected) << "configuration " << i;
            EXPECT_TRUE(EmulationMarker::isIn(emulated.configurations()[i].data() + 9,
                                              static_cast<int>(marker.size())));
        }
    }
}

// Runs 8 requests against 11 start states. A new device is built for each pair, because one
// request already changes the state and a stall would spoil the pairs after it.
TEST(DfuBootloaderStateMachine, RequestByStateTable)
{
    constexpr int X = -1;
    struct Row
    {
        const char* name;
        std::function<ControlReply(Device&)> send;
        // Indexed by the state's number, so the order of the columns must match the protocol's
        // numbering: 2 is dfuIDLE, 5 dfuDNLOAD-IDLE, 9 dfuUPLOAD-IDLE and 10 dfuERROR.
        std::array<int, 11> next; // by start state appIDLE .. dfuERROR
    };
    // Read a row as "from column to value". GETSTATUS has 4 in column 3, so polling in
    // dfuDNLOAD-SYNC moves to dfuDNBUSY. The leave uses block 2, since an empty block 0 stalls.
    // UPLOAD asks for exactly the 4 bytes that block 0 holds: a longer request would get a short
    // frame and end in dfuIDLE instead of 9.
    const std::vector<Row> table{
        {"DETACH", [](Device& d) { return d.send(DETACH, 1000); }, {1, X, X, X, X, X, X, X, X, X, X}},
        {"DNLOAD command",
         [](Device& d) { return d.send(DNLOAD, 0, command(0x21, flashStart)); },
         {X, X, 3, X, X, 3, X, X, X, X, X}},
        {"DNLOAD zero length (DfuSe's leave)",
         [](Device& d) { return d.send(DNLOAD, 2); },
         {X, X, 6, X, X, 6, X, X, X, X, X}},
        {"UPLOAD", [](Device& d) { return d.receive(UPLOAD, 0, 4); }, {X, X, 9, X, X, X, X, X, X, 9, X}},
        {"GETSTATUS", [](Device& d) { return d.status(); }, {0, 1, 2, 4, 4, 5, 7, 7, 8, 9, 10}},
        {"CLRSTATUS", [](Device& d) { return d.send(CLRSTATUS); }, {X, X, X, X, X, X, X, X, X, X, 2}},
        {"GETSTATE", [](Device& d) { return d.receive(GETSTATE, 0, 1); }, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"ABORT", [](Device& d) { return d.send(ABORT); }, {X, X, 2, 2, X, 2, 2, X, X, 2, X}},
    };

    for (const auto& row : table)
        for (int start = 0; start <= dfuERROR; ++start)
        {
            const std::string text = "start:" + std::to_string(start);
            Device device({text.c_str()});
            // Shows that the fault really set the start state; without this, a wrong start would
            // look like a wrong transition.
            ASSERT_EQ(device.model.state(), start);
            const ControlReply reply = row.send(device);
            const int expected = row.next[static_cast<std::size_t>(start)];
            SCOPED_TRACE(std::string(row.name) + " in " + stateName(static_cast<std::uint8_t>(start)));
            if (expected == X)
            {
                EXPECT_EQ(reply.kind, ControlReply::Kind::stall);
                // States 0 and 1 are the application-mode ones, which a stall leaves alone. From 2
                // upwards the same stall ends in dfuERROR.
                EXPECT_EQ(device.model.state(), start <= appDETACH ? start : dfuERROR);
                if (start > appDETACH)
                {
                    EXPECT_EQ(device.model.status(), errSTALLEDPKT);
                }
            }
            else
            {
                EXPECT_EQ(reply.kind, ControlReply::Kind::data);
                EXPECT_EQ(device.model.state(), expected);
            }
        }
}

// A boot loader is often found in dfuERROR after a reset, reporting why; clearing the status
// brings it to dfuIDLE with OK.
TEST(DfuBootloaderStateMachine, StartsInErrorWithTheStatusAsked)
{
    // The fault text takes names or numbers, and the status may be left out: "start:10:0x0a" means
    // the same as "start:dfuERROR:errFIRMWARE", and the bare state reports errUNKNOWN.
    const struct
    {
        const char* fault;
        std::uint8_t status;
    } cases[] = {{"start:dfuERROR", errUNKNOWN},
                 {"start:dfuERROR:errFIRMWARE", errFIRMWARE},
                 {"start:10:0x0a", errFIRMWARE}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.fault);
        Device device({c.fault});
        const ControlReply first = device.status();
        ASSERT_EQ(first.data.size(), 6u);
        EXPECT_EQ(first.data[0], c.status);
        EXPECT_EQ(first.data[4], dfuERROR);
        // Kind::data marks a request that was answered, including one such as CLRSTATUS that
        // returns no bytes.
        EXPECT_EQ(device.send(CLRSTATUS).kind, ControlReply::Kind::data);
        const ControlReply cleared = device.status();
        EXPECT_EQ(cleared.data[0], OK);
        EXPECT_EQ(cleared.data[4], dfuIDLE);
    }
}

// A boot loader that takes the requests that should bring it to dfuIDLE and stays where it is.
TEST(DfuBootloaderStateMachine, NeverIdleAcceptsClearStatusAndAbortAndStaysPut)
{
    // Each pair is a request that would normally lead to dfuIDLE from that state: CLRSTATUS out of
    // dfuERROR, ABORT out of the two idle states of a transfer.
    const struct
    {
        const char* start;
        std::uint8_t request;
        std::uint8_t state;
    } cases[] = {{"start:dfuERROR:errFIRMWARE", CLRSTATUS, dfuERROR},
                 {"start:dfuDNLOAD-IDLE", ABORT, dfuDNLOAD_IDLE},
                 {"start:dfuUPLOAD-IDLE", ABORT, dfuUPLOAD_IDLE}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.start);
        Device device({c.start, "never-idle"});
        // The request is answered as if it had worked, so a host can notice the failure only by
        // asking for the status. Repeating it shows that another try does not help either.
        for (int attempt = 0; attempt < 3; ++attempt)
        {
            EXPECT_EQ(device.send(c.request).kind, ControlReply::Kind::data);
            EXPECT_EQ(device.status().data.at(4), c.state);
        }
    }
}

TEST(DfuBootloaderStateMachine, StatusReplyCarriesStatusPollTimeoutStateAndNoString)
{
    // 197121 is 0x030201, so the three time-out bytes all differ and a wrong byte order would
    // show. The time-out from the fault is reported even in dfuIDLE, with no operation running.
    Device device({"poll-timeout:197121"});
    EXPECT_EQ(device.status().data, (std::vector<std::uint8_t>{0x00, 0x01, 0x02, 0x03, dfuIDLE, 0x00}));
    EXPECT_EQ(device.receive(GETSTATE, 0, 1).data, std::vector<std::uint8_t>{dfuIDLE});
}

TEST(DfuBootloaderStateMachine, ADownloadOfNoDataLeavesForTheAddressPointerAndResets)
{
    struct Case
    {
        const char* why;
        std::vector<const char*> faults;
        bool setAddressFirst; // from dfuDNLOAD-IDLE, else from dfuIDLE
        ControlReply::Kind reply;
    };
    // The two faults change the reply to the status request after the empty download, not the
    // reply to the download itself. The reset and the jump are expected in all four cases.
    const Case cases[] = {
        {"after a set-address command", {}, true, ControlReply::Kind::data},
        {"straight from dfuIDLE", {}, false, ControlReply::Kind::data},
        {"the reset overtakes the reply", {"leave-unanswered"}, true, ControlReply::Kind::unplug},
        {"the reply stalls", {"leave-stalls"}, true, ControlReply::Kind::stall},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.why);
        KorvelOptions options;
        for (const char* text : c.faults)
        {
            std::string error;
            options.faults.push_back(*Fault::parse(text, error));
        }
        Device device(options);
        // Without a set-address command the pointer is still at the start of flash. The other
        // target, 0x08001000, differs from it, so the jump note shows which pointer was used.
        const std::uint32_t target = c.setAddressFirst ? flashStart + 0x1000 : flashStart;
        if (c.setAddressFirst)
            device.download(0, command(0x21, target));

        // This request only announces the leave and moves to dfuMANIFEST-SYNC. The next GETSTATUS
        // carries it out.
        EXPECT_EQ(device.send(DNLOAD, 2).kind, ControlReply::Kind::data);
        const ControlReply reply = device.status();
        EXPECT_EQ(reply.kind, c.reply);
        if (c.reply == ControlReply::Kind::data)
        {
            EXPECT_EQ(reply.data.at(4), dfuMANIFEST);
            EXPECT_EQ(reply.data.at(0), OK);
        }
        // An unplug reply already means that the device is gone, so the separate flag is required
        // only of the replies that reach the host.
        EXPECT_TRUE(reply.leaveBusAfter || reply.kind == ControlReply::Kind::unplug);
        EXPECT_TRUE(reply.resetsAfter);
        char jump[32];
        std::snprintf(jump, sizeof jump, "jump=0x%08x", target);
        EXPECT_EQ(reply.note, jump);

        // plugged() stands for the device coming back after its reset. The model does not do this
        // by itself, since there is no bus here to reconnect it.
        device.model.plugged();
        EXPECT_EQ(device.model.state(), dfuIDLE) << "back as a fresh boot loader";
    }

    // DfuSe takes block 0 for commands: one of no data is none, and stalls.
    Device device;
    EXPECT_EQ(device.send(DNLOAD, 0).kind, ControlReply::Kind::stall);
    EXPECT_EQ(device.model.state(), dfuERROR);
}

TEST(DfuBootloaderStateMachine, RequestsToAnotherInterfaceOrMalformedCommandsStall)
{
    Device device;
    SetupPacket other = request(GETSTATUS, 0, 6);
    // The packet goes straight to the model because send() and receive() address interface 0.
    other.wIndex = 1;
    EXPECT_EQ(device.model.control(other, {}).kind, ControlReply::Kind::stall);
    EXPECT_EQ(device.model.state(), dfuIDLE) << "not addressed to the DFU interface: no state change";

    // The first and last are an address command with two address bytes instead of four; an erase
    // may also come alone, but not with part of an address. 0x55 is not among the commands that
    // the device lists in upload block 0.
    for (const auto& bad : std::vector<std::vector<std::uint8_t>>{{0x21, 0, 0}, {0x55}, {0x41, 0, 0}})
    {
        // A new device for each command: after the first stall the state is dfuERROR, where any
        // DNLOAD stalls whatever it carries.
        Device fresh;
        EXPECT_EQ(fresh.send(DNLOAD, 0, bad).kind, ControlReply::Kind::stall);
        EXPECT_EQ(fresh.model.state(), dfuERROR);
    }
    Device blockOne;
    // Block 0 carries commands and data starts at block 2, which leaves block 1 without a meaning.
    EXPECT_EQ(blockOne.send(DNLOAD, 1, {1, 2, 3}).kind, ControlReply::Kind::stall);
    Device tooLong;
    // One byte more than the 2048 of wTransferSize.
    EXPECT_EQ(tooLong.send(DNLOAD, 2, std::vector<std::uint8_t>(2049, 0)).kind, ControlReply::Kind::stall);
}

TEST(DfuBootloaderFlash, EraseAndWriteFollowTheDfuSeAddressing)
{
    Device device;
    const std::vector<std::uint8_t> block(2048, 0x5A);
    // 0x17FF is the last byte of the page from 0x1000 to 0x17FF, so an erase has to round down to
    // the page and not start at the address given.
    EXPECT_EQ(device.download(0, command(0x41, flashStart + 0x17FF)).data[0], OK)
        << "the page holding the address";
    EXPECT_EQ(device.download(0, command(0x21, flashStart + 0x800)).data[0], OK);
    // Block n lands at the pointer + (n - 2) x wTransferSize.
    EXPECT_EQ(device.download(3, block).data[0], OK);
    EXPECT_EQ(device.model.flash().contents(flashStart + 0x1000, 2048), block);
    // The pointer was 0x800, so block 3 goes to 0x800 + (3 - 2) x 0x800 = 0x1000. The page at the
    // pointer itself belongs to block 2 and must stay erased.
    EXPECT_EQ(device.model.flash().contents(flashStart + 0x800, 2048), std::vector<std::uint8_t>(2048, 0xFF));
    EXPECT_EQ(device.model.state(), dfuDNLOAD_IDLE);
}

TEST(DfuBootloaderFlash, FailuresReportTheirStatus)
{
    struct Case
    {
        const char* name;
        std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>> downloads; // the last one fails
        std::uint8_t status;
    };
    // The third case starts 16 bytes before the end of flash and writes 32, so its first half
    // would fit. The last one moves the pointer back to write the same byte a second time without
    // an erase; its first write succeeds because flash starts out erased.
    const std::vector<Case> cases{
        {"set address outside flash", {{0, command(0x21, 0x20000000)}}, errTARGET},
        {"erase outside flash", {{0, command(0x41, 0x08020000)}}, errTARGET},
        {"write over the end of flash",
         {{0, command(0x21, flashStart + 0x1FFF0)}, {2, std::vector<std::uint8_t>(32, 1)}},
         errTARGET},
        {"write without erase",
         {{0, command(0x21, flashStart)}, {2, {1, 2}}, {0, command(0x21, flashStart)}, {2, {3}}},
         errPROG},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Device device;
        ControlReply last;
        for (const auto& [block, data] : c.downloads)
            last = device.download(block, data);
        // These commands are well formed, so they are accepted and fail while being carried out.
        // The host sees dfuERROR with a specific status instead of a stalled download.
        EXPECT_EQ(last.data.at(4), dfuERROR);
        EXPECT_EQ(last.data.at(0), c.status);
        EXPECT_EQ(device.send(CLRSTATUS).kind, ControlReply::Kind::data);
        EXPECT_EQ(device.model.state(), dfuIDLE);
    }
}

TEST(DfuBootloaderFlash, ReadOnlyPagesRefuseEraseAndWriteAndKeepTheirBytes)
{
    KorvelOptions options;
    // Two writeable pages, then two read-only ones ('a'), as a boot loader that protects itself.
    options.layout = "@Internal Flash  /0x08000000/02*001Kg,02*001Ka";
    Device device(options);
    // The pages are 1024 bytes, so this fills all four, the read-only ones too: load() is not held
    // to the layout's permissions. Zeros make an erase visible, as it would turn them into 0xFF.
    device.model.flash().load(flashStart, std::vector<std::uint8_t>(4096, 0x00));
    const std::vector<std::uint8_t> readOnlyBefore(2048, 0x00);

    const ControlReply erased = device.download(0, command(0x41, flashStart + 0x800));
    EXPECT_EQ(erased.data[4], dfuERROR);
    EXPECT_EQ(erased.data[0], errTARGET) << "a page the boot loader keeps is an address it does not take";
    EXPECT_EQ(device.model.flash().contents(flashStart + 0x800, 2048), readOnlyBefore);
    // In dfuERROR the next download would stall, so the error has to be cleared before the test
    // goes on.
    device.send(CLRSTATUS);

    // An erase command without an address is the mass erase. It passes over the read-only pages
    // and still reports OK, while an erase aimed at one of them fails.
    EXPECT_EQ(device.download(0, std::vector<std::uint8_t>{0x41}).data[0], OK)
        << "a mass erase erases what may be erased";
    EXPECT_EQ(device.model.flash().contents(flashStart, 2048), std::vector<std::uint8_t>(2048, 0xFF));
    EXPECT_EQ(device.model.flash().contents(flashStart + 0x800, 2048), readOnlyBefore);

    // 0x7FF is the last writeable byte, so the two bytes written next fall on either side of the
    // boundary.
    device.download(0, command(0x21, flashStart + 0x7FF));
    const ControlReply written = device.download(2, {1, 2});
    EXPECT_EQ(written.data[4], dfuERROR);
    EXPECT_EQ(written.data[0], errWRITE) << "a write that reaches a read-only page";
    EXPECT_EQ(device.model.flash().contents(flashStart + 0x7FF, 2), (std::vector<std::uint8_t>{0xFF, 0x00}))
        << "nothing of it lands, not even in the writeable page";
}

TEST(DfuBootloaderFlash, UploadAddressesByTransferSizeAndEndsOnAShortFrame)
{
    Device device;
    std::vector<std::uint8_t> image(4096);
    // The pattern repeats after 768 bytes, which does not divide 2048, so data from the wrong page
    // is noticed. Offset 2048 holds 170 (682 modulo 256), while offset 100 holds 33.
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>(i / 3);
    device.model.flash().load(flashStart, image);

    // Block 0 of an upload is the list of supported commands. It has 4 bytes of the 16 asked for,
    // which makes it a short frame.
    EXPECT_EQ(device.receive(UPLOAD, 0, 16).data, (std::vector<std::uint8_t>{0x00, 0x21, 0x41, 0x92}));
    EXPECT_EQ(device.model.state(), dfuIDLE) << "a short frame ends the upload";
    // Block 3 of 100 bytes starts one wTransferSize (not one wLength) after the pointer.
    EXPECT_EQ(device.receive(UPLOAD, 3, 100).data,
              std::vector<std::uint8_t>(image.begin() + 2048, image.begin() + 2148));
    // All 100 bytes asked for were delivered, so the upload stays open for further blocks.
    EXPECT_EQ(device.model.state(), dfuUPLOAD_IDLE);
    // Block 65 starts at 63 x 2048, the last of the 64 pages. Block 66 would start right at the
    // end of flash, and an upload has no later status step in which to fail, so it stalls at once.
    EXPECT_EQ(device.receive(UPLOAD, 2 + 63, 2048).data.size(), 2048u) << "the last page";
    EXPECT_EQ(device.receive(UPLOAD, 2 + 64, 2048).kind, ControlReply::Kind::stall) << "past the end";
    // The stall keeps the specific reason and does not report the general errSTALLEDPKT.
    EXPECT_EQ(device.model.status(), errTARGET);
}

TEST(DfuBootloaderFlash, ReadUnprotectMassErasesAndResets)
{
    Device device;
    device.model.flash().load(flashStart, {1, 2, 3});
    // Sent without download(), which expects to poll until the device has finished, whereas this
    // one leaves the bus after its first status reply.
    EXPECT_EQ(device.send(DNLOAD, 0, {0x92}).kind, ControlReply::Kind::data);
    EXPECT_TRUE(device.status().leaveBusAfter);
    EXPECT_EQ(device.model.flash().contents(flashStart, 3), (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF}));
}

TEST(DfuBootloaderFlash, GeometryComesFromTheLayoutWhenItParses)
{
    KorvelOptions small;
    small.layout = "@Internal Flash  /0x08000000/032*0001Kg";
    EXPECT_EQ(Device(small).model.flash().totalSize(), 32u * 1024);
    Device oneKilobytePages(small);
    // Two pages of 1024 bytes are zeroed and one is erased, so the bytes at 1023 and 1024 must
    // differ. With the default page of 2048 bytes both would read 0xFF.
    oneKilobytePages.model.flash().load(flashStart, std::vector<std::uint8_t>(2048, 0));
    oneKilobytePages.download(0, command(0x41, flashStart));
    EXPECT_EQ(oneKilobytePages.model.flash().contents(flashStart + 1023, 2),
              (std::vector<std::uint8_t>{0xFF, 0x00}));

    // A layout that does not parse falls back to one region of 64 pages of 2048 bytes. The last
    // text differs from a usable one only in its small "k".
    for (const char* unusable : {"", "garbage", "@Internal Flash  /0x08000000/064*0002kg"})
    {
        KorvelOptions options;
        options.layout = unusable;
        Device device(options);
        EXPECT_EQ(device.model.flash().regions().size(), 1u) << unusable;
        EXPECT_EQ(device.model.flash().totalSize(), 64u * 2048) << unusable;
        // String 4 is the one that alternate setting 0 refers to in its interface descriptor.
        EXPECT_EQ(*device.model.descriptors().text(4), unusable) << "the string is still sent as it is";
    }
}

// Even with no time to wait, an operation shows dfuDNBUSY once before it finishes, so a host's
// polling loop is exercised under fast timing too.
TEST(DfuBootloaderTiming, FastFinishesAtOnceAndReportsNoWait)
{
    Device device;
    device.send(DNLOAD, 0, command(0x41, flashStart));
    const ControlReply busy = device.status();
    EXPECT_EQ(busy.data[4], dfuDNBUSY);
    EXPECT_EQ(pollTimeoutOf(busy), 0u);
    EXPECT_EQ(device.status().data[4], dfuDNLOAD_IDLE);
}

TEST(DfuBootloaderTiming, RealisticReportsFlashTimesAndStaysBusyUntilTheyPass)
{
    Device device({}, Timing::realistic);
    device.send(DNLOAD, 0, command(0x41, flashStart));
    EXPECT_EQ(pollTimeoutOf(device.status()), 30u);
    device.clock.advanceMs(20);
    const ControlReply early = device.status();
    EXPECT_EQ(early.data[4], dfuDNBUSY) << "a status request before the poll time-out still sees dfuDNBUSY";
    // The time-out is what remains of the 30 ms erase: 30 - 20 = 10.
    EXPECT_EQ(pollTimeoutOf(early), 10u);
    device.clock.advanceMs(10);
    // Exactly 30 ms have passed, and the end of the period already counts as finished.
    EXPECT_EQ(device.status().data[4], dfuDNLOAD_IDLE);

    device.send(DNLOAD, 2, std::vector<std::uint8_t>(2048, 1));
    EXPECT_EQ(pollTimeoutOf(device.status()), 55u);
    // The clock has not moved since the write began, so 55 ms are still to run and this download
    // arrives in dfuDNBUSY.
    device.send(DNLOAD, 0, command(0x21, flashStart)); // stalls: still busy
    EXPECT_EQ(device.model.state(), dfuERROR);
}

TEST(DfuBootloaderTiming, EarlyStatusRequestsStallOnADeviceThatSaysSo)
{
    // The operation goes on through the stall; a request after the erase time gets its outcome.
    Device device({"early-status-stalls"}, Timing::realistic);
    // A zero byte makes the erase visible at the end, where it must read 0xFF.
    device.model.flash().load(flashStart, {0x00});
    device.send(DNLOAD, 0, command(0x41, flashStart));
    const ControlReply busy = device.status();
    EXPECT_EQ(busy.data.at(4), dfuDNBUSY) << "the first status request starts the erase";
    EXPECT_EQ(pollTimeoutOf(busy), 30u);
    device.clock.advanceMs(29);
    EXPECT_EQ(device.status().kind, ControlReply::Kind::stall);
    // Other stalls in a DFU-mode state lead to dfuERROR. This one leaves the state alone,
    // otherwise the outcome of the erase could not be collected later.
    EXPECT_EQ(device.model.state(), dfuDNBUSY);
    device.clock.advanceMs(1);
    const ControlReply done = device.status();
    EXPECT_EQ(done.data.at(4), dfuDNLOAD_IDLE);
    EXPECT_EQ(done.data.at(0), OK);
    EXPECT_EQ(device.model.flash().contents(flashStart, 1)[0], 0xFF);
}

TEST(DfuBootloaderTiming, APollTimeoutShorterThanTheOperation)
{
    // Reports 5 ms while a page erase takes 30: a host that honours it asks early and finds the
    // device still busy.
    Device device({"poll-timeout:5"}, Timing::realistic);
    device.send(DNLOAD, 0, command(0x41, flashStart));
    EXPECT_EQ(pollTimeoutOf(device.status()), 5u);
    device.clock.advanceMs(5);
    const ControlReply early = device.status();
    EXPECT_EQ(early.data.at(4), dfuDNBUSY);
    // A time-out set by a fault is a fixed answer: it stays 5 although 25 ms of the erase remain.
    EXPECT_EQ(pollTimeoutOf(early), 5u);
    device.clock.advanceMs(25);
    EXPECT_EQ(device.status().data.at(4), dfuDNLOAD_IDLE);
}

// Each kind of fault on the first requests or operations after plugging, counted as the fault
// text says: how they are counted is what this checks.
TEST(DfuBootloaderFaults, InjectedMisbehaviour)
{
    {
        // One device carries all four faults, so the order of the requests below matters: the
        // second status request stalls, and the third finds the dfuERROR that this left behind.
        // "@1+" means from the first one onwards.
        Device device({"stall:getstatus@2", "hang:getstate", "unplug:abort@1+", "unplug-after:clrstatus"});
        EXPECT_EQ(device.status().kind, ControlReply::Kind::data);
        EXPECT_EQ(device.status().kind, ControlReply::Kind::stall);
        EXPECT_EQ(device.model.state(), dfuERROR);
        EXPECT_EQ(device.status().kind, ControlReply::Kind::data) << "@2 is the second one only";
        const ControlReply cleared = device.send(CLRSTATUS);
        EXPECT_EQ(cleared.kind, ControlReply::Kind::data);
        EXPECT_TRUE(cleared.leaveBusAfter);
        // The model only flagged that it would leave the bus after CLRSTATUS, so it still takes
        // requests here and the two remaining faults can be tried.
        EXPECT_EQ(device.receive(GETSTATE, 0, 1).kind, ControlReply::Kind::noAnswer);
        EXPECT_EQ(device.send(ABORT).kind, ControlReply::Kind::unplug);
    }
    {
        Device device({"short-status@2"});
        EXPECT_EQ(device.status().data.size(), 6u);
        EXPECT_EQ(device.status().data.size(), 3u);
    }
    {
        // "block" counts data blocks, so the set-address commands in between are not counted. The
        // operation is accepted and fails when its outcome is polled.
        Device device({"error:errVERIFY:block@2"});
        device.download(0, command(0x21, flashStart));
        EXPECT_EQ(device.download(2, {1}).data[0], OK);
        // Moving on by one byte keeps the second block off the byte already written, so errVERIFY
        // can come only from the fault.
        device.download(0, command(0x21, flashStart + 1));
        const ControlReply failed = device.download(2, {2});
        EXPECT_EQ(failed.data[0], errVERIFY);
        EXPECT_EQ(failed.data[4], dfuERROR);
        EXPECT_EQ(device.model.flash().contents(flashStart, 2), (std::vector<std::uint8_t>{1, 0xFF}))
            << "the failed block is not written";
    }
    {
        // Without an OP, every operation counts: the second is the set-address command.
        Device device({"stuck-busy@2"});
        device.download(0, command(0x41, flashStart));
        device.send(DNLOAD, 0, command(0x21, flashStart));
        // Under fast timing the second poll would normally find the operation finished. Twenty
        // busy replies show that this one does not end.
        for (int i = 0; i < 20; ++i)
            EXPECT_EQ(device.status().data[4], dfuDNBUSY);
    }
    {
        Device device({"claim-busy", "set-interface-fails"});
        EXPECT_EQ(device.model.claimInterface(0), EBUSY);
        EXPECT_NE(device.model.setInterface(0, 0), 0);
    }
    {
        Device device({"dev2.stall:any"});
        EXPECT_EQ(device.status().kind, ControlReply::Kind::data) << "the fault is Korvel 2's";
    }
}

// Faults aim at what the boot loader sees: requests counted from plugging, the downloads that
// carry a command or a data block, and requests counted from such a download. Each case names
// the first request of a host's usual sequence that stalls, in two pluggings: counts start again.
TEST(DfuBootloaderFaults, TargetsNameWhatTheBootLoaderSees)
{
    struct Step
    {
        std::uint8_t code;
        std::uint16_t block;
        std::vector<std::uint8_t> data;
    };
    // A host's usual opening status request is number 1. The six downloads that follow take three
    // requests each, which makes 19 in all.
    std::vector<Step> steps{{GETSTATUS, 0, {}}};
    // Two polls are enough under fast timing: the first starts the operation and sees dfuDNBUSY,
    // the second collects the result.
    const auto downloadAndPoll = [&steps](std::uint16_t block, std::vector<std::uint8_t> data)
    {
        steps.push_back({DNLOAD, block, std::move(data)});
        steps.push_back({GETSTATUS, 0, {}});
        steps.push_back({GETSTATUS, 0, {}});
    };
    downloadAndPoll(0, command(0x41, flashStart));         // requests 2 to 4: erase 1
    downloadAndPoll(0, command(0x41, flashStart + 0x800)); // 5 to 7: erase 2
    downloadAndPoll(0, command(0x21, flashStart));         // 8 to 10: set-address 1
    downloadAndPoll(2, std::vector<std::uint8_t>(16, 1));  // 11 to 13: block 1
    downloadAndPoll(0, command(0x21, flashStart + 16));    // 14 to 16: set-address 2
    downloadAndPoll(2, std::vector<std::uint8_t>(16, 2));  // 17 to 19: block 2

    // "-after" starts a new count at the download it names. In "stall:any@3-after:block@1" block 1
    // is request 11, so the third one after it is 14. "command" counts erases and set-addresses
    // together: requests 2, 5 and 8, so the third is 8.
    const struct
    {
        const char* fault;
        std::size_t firstStalled; // 1-based; 0 for none
    } cases[] = {
        {"stall:getstatus", 1},
        {"stall:dnload@3", 8},
        {"stall:erase@2", 5},
        {"stall:set-address", 8},
        {"stall:command@3", 8},
        {"stall:block@2", 17},
        {"stall:block@3", 0},
        {"stall:getstatus-after:erase@2", 6},
        {"stall:getstatus@2-after:erase@1", 4},
        {"stall:dnload-after:set-address", 11},
        {"stall:any@3-after:block@1", 14},
        {"stall:getstatus@1+-after:set-address@2", 15},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.fault);
        // One device serves both pluggings. With a new one for each, counters that fail to restart
        // would go unnoticed.
        Device device({c.fault});
        for (int plugging = 1; plugging <= 2; ++plugging)
        {
            std::size_t firstStalled = 0;
            // Stops at the first stall, because it leaves the device in dfuERROR and the downloads
            // after it would stall for that reason and not because of the fault.
            for (std::size_t i = 0; i < steps.size() && firstStalled == 0; ++i)
            {
                const Step& step = steps[i];
                const ControlReply reply =
                    step.code == GETSTATUS ? device.status() : device.send(step.code, step.block, step.data);
                if (reply.kind == ControlReply::Kind::stall)
                    firstStalled = i + 1;
            }
            EXPECT_EQ(firstStalled, c.firstStalled) << "plugging " << plugging;
            // Ends this plugging: the fault counts start again and the state returns to dfuIDLE.
            // The sequence begins with its own erases, so it can be repeated even over flash
            // written the first time.
            device.model.plugged();
        }
    }
}
