// The emulated bus as a libusb client sees it: enumeration, descriptors, the DFU/DfuSe
// exchange, plugging and unplugging, faults, and the cost of waiting.
#include "EmulatedBus.h"
#include "LibusbClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{
constexpr std::uint32_t flashStart = 0x08000000;

std::vector<std::uint8_t> command(std::uint8_t code, std::uint32_t address)
{
    return {code, static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(address >> 8),
            static_cast<std::uint8_t>(address >> 16), static_cast<std::uint8_t>(address >> 24)};
}

std::vector<std::uint8_t> pattern(std::size_t length, std::uint8_t seed)
{
    std::vector<std::uint8_t> bytes(length);
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    return bytes;
}

// Sends a DfuSe command or data block and polls until the device has carried it out.
LibusbClient::Status downloadAndWait(LibusbClient& client, std::uint16_t block,
                                     const std::vector<std::uint8_t>& data)
{
    EXPECT_EQ(client.out(1, block, data), static_cast<int>(data.size()));
    auto status = client.getStatus();
    EXPECT_EQ(status.state, 4) << "the first status after a download reports dfuDNBUSY";
    while (status.result == 6 && status.state == 4)
        status = client.getStatus();
    return status;
}

std::size_t openDescriptors()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// Whether every device node of the test bed has at most one listening socket. A node taken off
// the test bed keeps its listener until umockdev's worker thread closes it, on its own time; when
// the node's address is plugged again before that, a new listener stands beside the old one.
bool oneListenerPerNode(const std::string& testBedRoot)
{
    constexpr const char* listening = "00010000"; // the Flags column of a listening socket
    std::ifstream sockets("/proc/net/unix");
    std::set<std::string> nodes;
    for (std::string line; std::getline(sockets, line);)
    {
        std::istringstream fields(line);
        std::string number, references, protocol, flags, type, state, inode, path;
        fields >> number >> references >> protocol >> flags >> type >> state >> inode >> path;
        if (flags == listening && path.rfind(testBedRoot + "/ioctl/", 0) == 0 && !nodes.insert(path).second)
            return false;
    }
    return true;
}

double processCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}
} // namespace

TEST(EmulatedBus, LibusbSeesTheBootLoaderDescriptorsAndStrings)
{
    EmulatedBus bus(EmulatedBus::korvels(1, 2));
    LibusbClient client;
    ASSERT_EQ(client.countKorvels(), 1);

    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(client.context(), &list);
    EXPECT_EQ(count, 3) << "one Korvel and two unrelated devices";
    libusb_free_device_list(list, 1);

    client.openAndClaim();
    libusb_device* device = libusb_get_device(client.handle());
    libusb_device_descriptor descriptor{};
    ASSERT_EQ(libusb_get_device_descriptor(device, &descriptor), 0);
    EXPECT_EQ(descriptor.bcdDevice, 0x2200);
    EXPECT_EQ(descriptor.bNumConfigurations, 1);

    libusb_config_descriptor* config = nullptr;
    ASSERT_EQ(libusb_get_config_descriptor(device, 0, &config), 0);
    ASSERT_EQ(config->bNumInterfaces, 1);
    const libusb_interface& dfu = config->interface[0];
    ASSERT_EQ(dfu.num_altsetting, 2);
    const char* expectedStrings[] = {"@Internal Flash  /0x08000000/064*0002Kg",
                                     "@Option Bytes  /0x1FFFF800/01*016 e"};
    for (int alt = 0; alt < 2; ++alt)
    {
        const auto& setting = dfu.altsetting[alt];
        EXPECT_EQ(setting.bInterfaceClass, 0xFE);
        EXPECT_EQ(setting.bInterfaceSubClass, 0x01);
        EXPECT_EQ(setting.bInterfaceProtocol, 0x02);
        unsigned char text[128] = {};
        ASSERT_GT(libusb_get_string_descriptor_ascii(client.handle(), setting.iInterface, text, sizeof text),
                  0);
        EXPECT_STREQ(reinterpret_cast<char*>(text), expectedStrings[alt]);
    }
    // The DFU functional descriptor follows the interface: will detach, 2048-byte transfers, DfuSe.
    const auto& extra = dfu.altsetting[1];
    ASSERT_EQ(extra.extra_length, 9);
    EXPECT_EQ(extra.extra[1], 0x21);
    EXPECT_EQ(extra.extra[2], 0x0B);
    EXPECT_EQ(extra.extra[5] | extra.extra[6] << 8, 2048);
    EXPECT_EQ(extra.extra[7] | extra.extra[8] << 8, 0x011A);
    libusb_free_config_descriptor(config);
}

TEST(EmulatedBus, EraseSetAddressAndWriteLandInFlashAndInTheTransferLog)
{
    EmulatedBus bus;
    LibusbClient client;
    client.openAndClaim();
    bus.clearTransfers();

    EXPECT_EQ(client.getStatus().state, 2);
    EXPECT_EQ(downloadAndWait(client, 0, command(0x41, flashStart + 2048)).state, 5);
    EXPECT_EQ(downloadAndWait(client, 0, command(0x21, flashStart + 2048)).state, 5);
    const auto block = pattern(2048, 3);
    EXPECT_EQ(downloadAndWait(client, 2, block).state, 5);
    EXPECT_EQ(client.out(6, 0), 0); // ABORT back to dfuIDLE
    EXPECT_EQ(bus.dfuState(), 2);

    EXPECT_EQ(bus.flash(flashStart + 2048, 2048), block);
    EXPECT_EQ(bus.flash(flashStart, 2048), std::vector<std::uint8_t>(2048, 0xFF));

    const auto log = bus.dfuRequests();
    ASSERT_EQ(log.size(), 11u);
    EXPECT_EQ(log[1].bmRequestType, 0x21);
    EXPECT_EQ(log[1].bRequest, 1);
    EXPECT_EQ(log[1].wValue, 0);
    EXPECT_EQ(log[1].wLength, 5);
    EXPECT_EQ(log[1].data, command(0x41, flashStart + 2048));
    EXPECT_EQ(log[2].bmRequestType, 0xA1);
    EXPECT_EQ(log[2].data, (std::vector<std::uint8_t>{0, 0, 0, 0, 4, 0}));
    EXPECT_EQ(log[7].wValue, 2);
    EXPECT_EQ(log[7].data, block);
    EXPECT_EQ(log[10].bRequest, 6);
    for (const auto& record : log)
        EXPECT_EQ(record.result, TransferRecord::Result::ok);
}

TEST(EmulatedBus, WritingWithoutEraseFailsWithAnErrorStatusUntilCleared)
{
    EmulatedBus bus;
    bus.loadFlash(flashStart, {0x00, 0x11});
    LibusbClient client;
    client.openAndClaim();

    const auto status = downloadAndWait(client, 2, pattern(16, 1));
    EXPECT_EQ(status.state, 10);
    EXPECT_NE(status.status, 0);
    EXPECT_EQ(bus.flash(flashStart, 2), (std::vector<std::uint8_t>{0x00, 0x11}));

    EXPECT_EQ(client.out(1, 2, pattern(16, 1)), LIBUSB_ERROR_PIPE) << "dfuERROR takes no download";
    EXPECT_EQ(client.out(4, 0), 0); // CLRSTATUS
    EXPECT_EQ(client.getStatus().state, 2);
}

TEST(EmulatedBus, UploadReadsFlashBack)
{
    EmulatedBus bus;
    const auto image = pattern(3000, 9);
    bus.loadFlash(flashStart, image);
    LibusbClient client;
    client.openAndClaim();

    std::vector<std::uint8_t> first;
    std::vector<std::uint8_t> second;
    EXPECT_EQ(client.in(2, 2, 2048, first), 2048);
    EXPECT_EQ(client.in(2, 3, 952, second), 952);
    first.insert(first.end(), second.begin(), second.end());
    EXPECT_EQ(first, image);
}

TEST(EmulatedBus, ContextsSeeDevicesArriveAndLeave)
{
    EmulatedBus bus(EmulatedBus::korvels(2));
    LibusbClient before;
    EXPECT_EQ(before.countKorvels(), 2);

    bus.unplug(1);
    EXPECT_EQ(before.countKorvels(), 1);
    {
        LibusbClient after;
        EXPECT_EQ(after.countKorvels(), 1);
    }
    bus.unplug(0);
    EXPECT_EQ(before.countKorvels(), 0);
    bus.plug(1);
    EXPECT_EQ(before.countKorvels(), 1);
    LibusbClient late;
    EXPECT_EQ(late.countKorvels(), 1);
    EXPECT_EQ(late.open(), 0);
}

TEST(EmulatedBus, UnplugMidTransferGivesNoDeviceToTheWaitingClient)
{
    // Once by a fault on the second request after plugging, once by the test pulling the plug
    // while the request hangs.
    {
        EmulatedBus bus(EmulatedBus::korvel({"unplug:getstatus@2"}));
        LibusbClient client;
        client.openAndClaim();
        EXPECT_EQ(client.getStatus().result, 6);
        EXPECT_EQ(client.getStatus(0).result, LIBUSB_ERROR_NO_DEVICE);
        EXPECT_TRUE(bus.waitUntilUnplugged());
        EXPECT_EQ(client.countKorvels(), 0);
    }
    {
        EmulatedBus bus(EmulatedBus::korvel({"hang:dnload"}));
        LibusbClient client;
        client.openAndClaim();
        std::thread puller(
            [&]
            {
                while (bus.transfers().empty())
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                bus.unplug();
            });
        EXPECT_EQ(client.out(1, 0, command(0x21, flashStart), 0), LIBUSB_ERROR_NO_DEVICE);
        puller.join();
    }
}

TEST(EmulatedBus, FaultsReachTheClientAsLibusbErrors)
{
    {
        EmulatedBus bus(EmulatedBus::korvel({"stall:getstatus"}));
        LibusbClient client;
        client.openAndClaim();
        EXPECT_EQ(client.getStatus().result, LIBUSB_ERROR_PIPE);
        EXPECT_EQ(client.getStatus().state, 10) << "the stall left the device in dfuERROR";
    }
    {
        EmulatedBus bus(EmulatedBus::korvel({"hang:getstatus"}));
        LibusbClient client;
        client.openAndClaim();
        EXPECT_EQ(client.getStatus(200).result, LIBUSB_ERROR_TIMEOUT);
        EXPECT_EQ(client.getStatus().result, 6) << "the device answers again after the cancelled request";
        EXPECT_EQ(bus.transfers().front().result, TransferRecord::Result::noAnswer);
    }
    {
        EmulatedBus bus;
        LibusbClient client;
        client.openAndClaim();
        EXPECT_EQ(client.getStatus().result, 6);
        bus.addFault("stall:getstatus@1+");
        EXPECT_EQ(client.getStatus().result, LIBUSB_ERROR_PIPE) << "a fault added while the bus runs";
    }
    {
        EmulatedBus bus(EmulatedBus::korvel({"short-status"}));
        LibusbClient client;
        client.openAndClaim();
        EXPECT_EQ(client.getStatus().result, 3);
    }
    {
        EmulatedBus bus(EmulatedBus::korvel({"stall:layout-string"}));
        LibusbClient client;
        client.openAndClaim();
        unsigned char text[128] = {};
        EXPECT_EQ(libusb_get_string_descriptor_ascii(client.handle(), 4, text, sizeof text),
                  LIBUSB_ERROR_PIPE);
        EXPECT_GT(libusb_get_string_descriptor_ascii(client.handle(), 2, text, sizeof text), 0);
    }
    {
        EmulatedBus bus(EmulatedBus::korvel({"claim-busy"}));
        LibusbClient client;
        ASSERT_EQ(client.open(), 0);
        EXPECT_EQ(client.claim(), LIBUSB_ERROR_BUSY);
    }
    {
        EmulatedBus bus(EmulatedBus::korvel({"set-interface-fails"}));
        LibusbClient client;
        ASSERT_EQ(client.open(), 0);
        ASSERT_EQ(client.claim(), 0);
        EXPECT_LT(client.selectAlternate(0), 0);
    }
    {
        EmulatedBus bus(EmulatedBus::korvel({"open-denied"}));
        LibusbClient client;
        EXPECT_EQ(client.open(), LIBUSB_ERROR_ACCESS);
    }
    {
        EmulatedBus bus(EmulatedBus::korvel({"unplug:open"}));
        LibusbClient client;
        EXPECT_EQ(client.open(), LIBUSB_ERROR_NO_DEVICE) << "listed, but gone when opened";
        // The open goes on to the machine's own /dev/bus/usb: it must name no node there, where
        // a real device at the emulated Korvel's address would be reached (Linux numbers the
        // devices on a bus from 1 to 127).
        EXPECT_GT(bus.deviceAddress(), 127);
        EXPECT_TRUE(bus.transfers().empty());
    }
}

// As Linux's usbfs does: an interface claimed through one open file of the device node is
// refused (EBUSY) to every other until that file releases it or is closed; the records say which
// file did what, so that a test can tell two programs on one Korvel apart.
TEST(EmulatedBus, AClaimedInterfaceIsRefusedToEveryOtherOpenFile)
{
    using Kind = TransferRecord::Kind;
    EmulatedBus bus;
    LibusbClient first;
    auto second = std::make_unique<LibusbClient>();
    ASSERT_EQ(first.open(), 0);
    ASSERT_EQ(second->open(), 0);

    ASSERT_EQ(first.claim(), 0);
    EXPECT_EQ(second->claim(), LIBUSB_ERROR_BUSY);
    EXPECT_EQ(first.getStatus().result, 6) << "the holder goes on";
    ASSERT_EQ(libusb_release_interface(first.handle(), 0), 0);
    ASSERT_EQ(second->claim(), 0) << "released, it is free";
    EXPECT_EQ(first.claim(), LIBUSB_ERROR_BUSY);
    EXPECT_EQ(second->getStatus().result, 6);

    // Closing a file gives up its claims. umockdev sees the close on its own thread, some time
    // after libusb_close has returned: the claim is asked again until then.
    second.reset();
    int claimed = LIBUSB_ERROR_BUSY;
    for (int attempt = 0; attempt < 1000 && claimed == LIBUSB_ERROR_BUSY; ++attempt)
    {
        claimed = first.claim();
        if (claimed == LIBUSB_ERROR_BUSY)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(claimed, 0);

    using Step = std::tuple<Kind, int, int>; // what, through which file, errno
    std::vector<Step> steps;
    for (const auto& record : bus.claims())
    {
        EXPECT_EQ(record.wIndex, 0);
        steps.emplace_back(record.kind, record.file, record.error);
    }
    const std::vector<Step> expected = {{Kind::claimInterface, 1, 0},
                                        {Kind::claimInterface, 2, EBUSY},
                                        {Kind::releaseInterface, 1, 0},
                                        {Kind::claimInterface, 2, 0},
                                        {Kind::claimInterface, 1, EBUSY}};
    ASSERT_GE(steps.size(), expected.size() + 1);
    EXPECT_EQ(std::vector<Step>(steps.begin(), steps.begin() + 5), expected);
    for (auto step = steps.begin() + 5; step + 1 < steps.end(); ++step)
        EXPECT_EQ(*step, Step(Kind::claimInterface, 1, EBUSY)) << "the wait for the close";
    EXPECT_EQ(steps.back(), Step(Kind::claimInterface, 1, 0));

    const auto transfers = bus.transfers();
    ASSERT_EQ(transfers.size(), 2u);
    EXPECT_EQ(transfers[0].file, 1);
    EXPECT_EQ(transfers[1].file, 2);
    EXPECT_EQ(
        transfers[1].line().substr(transfers[1].line().find(" dev")),
        " dev1 file2 IN bmRequestType=0xa1 bRequest=3(DFU_GETSTATUS) wValue=0 wIndex=0 wLength=6 result=ok "
        "length=6 data=000000000200");
    EXPECT_EQ(bus.claims()[1].line().substr(bus.claims()[1].line().find(" dev")),
              " dev1 file2 CLAIMINTERFACE interface=0 result=EBUSY");
}

TEST(EmulatedBus, ARequestToAnInterfaceTakesItOrIsRefusedWhileAnotherFileHoldsIt)
{
    // As Linux's usbfs: a class request to an interface that no file holds claims it for the
    // file it came through; while another file holds it, the request fails before the device
    // sees it (libusb: LIBUSB_ERROR_IO), and so does a claim.
    EmulatedBus bus;
    LibusbClient first;
    LibusbClient second;
    ASSERT_EQ(first.open(), 0);
    ASSERT_EQ(second.open(), 0);

    EXPECT_EQ(first.getStatus().result, 6) << "claimed on the way";
    EXPECT_EQ(second.getStatus().result, LIBUSB_ERROR_IO);
    EXPECT_EQ(second.claim(), LIBUSB_ERROR_BUSY);
    EXPECT_EQ(first.claim(), 0) << "its own already";
    ASSERT_EQ(libusb_release_interface(first.handle(), 0), 0);
    EXPECT_EQ(second.getStatus().result, 6) << "released, the next request takes it";
    EXPECT_EQ(first.getStatus().result, LIBUSB_ERROR_IO);

    std::vector<std::string> lines;
    for (const auto& record : bus.transfers())
        lines.push_back(record.line().substr(record.line().find(" dev")));
    const std::string status =
        " IN bmRequestType=0xa1 bRequest=3(DFU_GETSTATUS) wValue=0 wIndex=0 wLength=6 result=";
    const std::vector<std::string> expected = {
        " dev1 file1" + status + "ok length=6 data=000000000200",
        " dev1 file2" + status + "EBUSY length=0",
        " dev1 file2" + status + "ok length=6 data=000000000200",
        " dev1 file1" + status + "EBUSY length=0",
    };
    EXPECT_EQ(lines, expected);
}

TEST(EmulatedBus, DfuInterfaceMayBeElsewhereOrMissing)
{
    struct Case
    {
        DescriptorVariant variant;
        std::uint8_t configurations;
        std::uint8_t interfaces; // in the first configuration
        int dfuInterface;        // in the active configuration, or -1
    };
    for (const Case& c : {Case{DescriptorVariant::dfuOnInterface1, 1, 2, 1},
                          Case{DescriptorVariant::dfuInSecondConfig, 2, 1, -1},
                          Case{DescriptorVariant::noDfuInterface, 1, 1, -1}})
    {
        KorvelOptions options;
        options.descriptors = c.variant;
        EmulatedBus bus(options);
        LibusbClient client;
        ASSERT_EQ(client.open(), 0);
        libusb_device* device = libusb_get_device(client.handle());
        libusb_device_descriptor descriptor{};
        ASSERT_EQ(libusb_get_device_descriptor(device, &descriptor), 0);
        EXPECT_EQ(descriptor.bNumConfigurations, c.configurations);
        libusb_config_descriptor* config = nullptr;
        ASSERT_EQ(libusb_get_config_descriptor(device, c.configurations - 1, &config), 0);
        const libusb_interface& last = config->interface[config->bNumInterfaces - 1];
        EXPECT_EQ(last.altsetting[0].bInterfaceClass,
                  c.variant == DescriptorVariant::noDfuInterface ? 0xFF : 0xFE);
        libusb_free_config_descriptor(config);
        ASSERT_EQ(libusb_get_config_descriptor(device, 0, &config), 0);
        EXPECT_EQ(config->bNumInterfaces, c.interfaces);
        libusb_free_config_descriptor(config);

        ASSERT_EQ(client.claim(0), 0);
        std::vector<std::uint8_t> reply(6);
        for (int interfaceNumber = 0; interfaceNumber < c.interfaces; ++interfaceNumber)
            EXPECT_EQ(libusb_control_transfer(client.handle(), 0xA1, 3, 0,
                                              static_cast<std::uint16_t>(interfaceNumber), reply.data(), 6,
                                              1000),
                      interfaceNumber == c.dfuInterface ? 6 : LIBUSB_ERROR_PIPE)
                << "DFU_GETSTATUS to interface " << interfaceNumber;
    }
}

TEST(EmulatedBus, RealisticTimingKeepsEarlyStatusRequestsBusy)
{
    KorvelOptions options;
    options.timing = Timing::realistic;
    EmulatedBus bus(options);
    LibusbClient client;
    client.openAndClaim();

    // The erase cannot have started before this: a second status request that is answered
    // within 25 ms from here must find it still running (a page takes 30 ms). On a busy machine
    // the answers may come later than that, and then the erase may well be over.
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(client.out(1, 0, command(0x41, flashStart)), 5);
    const auto first = client.getStatus();
    EXPECT_EQ(first.state, 4);
    EXPECT_EQ(first.pollTimeout, 30u);
    const auto second = client.getStatus();
    if (std::chrono::steady_clock::now() - sent < std::chrono::milliseconds(25))
    {
        EXPECT_EQ(second.state, 4);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(first.pollTimeout));
    EXPECT_EQ(client.getStatus().state, 5);
}

TEST(EmulatedBus, AKorvelPlugsInOnceTheBusHasAnsweredARequest)
{
    // A set-address command and its two status requests on Korvel 1: both triggers fire on the
    // second status request, one counted from the bus's start, one from the command's download.
    for (const char* trigger : {"dev2.plug:getstatus@2", "dev2.plug:getstatus@2-after:set-address"})
    {
        SCOPED_TRACE(trigger);
        EmulatedBus bus(BusScenario{{KorvelOptions{}, EmulatedBus::korvel({trigger})}, 0});
        LibusbClient client;
        EXPECT_EQ(client.countKorvels(), 1);
        client.openAndClaim();

        EXPECT_EQ(client.out(1, 0, command(0x21, flashStart)), 5);
        EXPECT_EQ(client.getStatus().state, 4);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(client.countKorvels(), 1) << "not yet after the first status request";
        EXPECT_EQ(client.getStatus().state, 5);
        EXPECT_TRUE(bus.waitUntilPlugged(1)) << "Korvel 2 arrives after the second";
        EXPECT_EQ(client.countKorvels(), 2);
    }
}

TEST(EmulatedBus, ALeaveRequestResetsTheKorvelIntoAFreshBootLoader)
{
    struct Case
    {
        const char* fault;
        int statusResult; // of the status request that reports the leave
    };
    const Case cases[] = {
        {nullptr, 6},
        {"leave-unanswered", LIBUSB_ERROR_NO_DEVICE},
        {"leave-stalls", LIBUSB_ERROR_PIPE},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.fault ? c.fault : "answered");
        EmulatedBus bus(c.fault ? EmulatedBus::korvel({c.fault}) : EmulatedBus::korvel());
        const auto image = pattern(4096, 5);
        bus.loadFlash(flashStart, image);
        const int firstAddress = bus.deviceAddress();
        {
            LibusbClient client;
            client.openAndClaim();
            EXPECT_EQ(downloadAndWait(client, 0, command(0x21, flashStart + 0x800)).state, 5);
            EXPECT_EQ(client.out(1, 2), 0);
            const auto leaving = client.getStatus();
            EXPECT_EQ(leaving.result, c.statusResult);
            if (leaving.result == 6)
            {
                EXPECT_EQ(leaving.state, 7) << "dfuMANIFEST";
            }
            EXPECT_EQ(client.getStatus().result, LIBUSB_ERROR_NO_DEVICE) << "gone from that moment on";
        }

        const auto& log = bus.transfers();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back().note, "jump=0x08000800") << "the last request answered or not is the status";

        // Back a moment later at a new address, as a boot loader that has just started.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (bus.virtualBus().plugCount(0) < 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(bus.waitUntilPlugged());
        EXPECT_EQ(bus.virtualBus().unplugCount(0), 1);
        EXPECT_NE(bus.deviceAddress(), firstAddress);
        EXPECT_EQ(bus.dfuState(), 2);
        EXPECT_EQ(bus.flash(flashStart, 4096), image);
        LibusbClient again;
        again.openAndClaim();
        EXPECT_EQ(again.getStatus().state, 2);
    }
}

TEST(EmulatedBus, AKorvelThatLeavesAfterAnAnswerTakesNoFurtherRequest)
{
    // Over and over: it used to leave a moment later, so that under load the next request was
    // sometimes still answered. The fault counts from each plugging: the second request leaves.
    EmulatedBus bus(EmulatedBus::korvel({"unplug-after:getstatus@2"}));
    for (int round = 0; round < 100; ++round)
    {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round > 0)
            bus.plug();
        LibusbClient client;
        client.openAndClaim();
        EXPECT_EQ(client.getStatus().result, 6);
        EXPECT_EQ(client.getStatus().result, 6);
        EXPECT_EQ(client.getStatus().result, LIBUSB_ERROR_NO_DEVICE);
        ASSERT_TRUE(bus.waitUntilUnplugged());
    }
}

TEST(EmulatedBus, PluggingOverAndOverLeavesNothingBehind)
{
    // umockdev's preload aborts a process that has more than 50 device files open; the bus used
    // to keep one of those for each device on it, and one (with four descriptors) for good for
    // each plugging. Once the device addresses have come round, the count of descriptors must
    // stay where it is.
    EmulatedBus bus(BusScenario{{KorvelOptions{}, EmulatedBus::korvel({"absent"})}, 60});
    LibusbClient client;
    client.openAndClaim(); // the first Korvel, the only one there
    const auto cycle = [&](int times)
    {
        for (int i = 0; i < times; ++i)
        {
            bus.virtualBus().plug(1);
            bus.virtualBus().unplug(1);
        }
    };
    // libusb's hot-plug thread opens sysfs files for a moment while it handles an event; listing
    // the devices waits for the event in hand and handles the rest, so none is open then. Under
    // load, umockdev's worker may not yet have closed the listeners of nodes taken off the test
    // bed (one for each address plugged again): those are on their way out, not left behind.
    const std::string root = bus.virtualBus().rootDirectory();
    const auto settledDescriptors = [&]
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!oneListenerPerNode(root) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(oneListenerPerNode(root)) << "umockdev's worker has not closed old listeners in 10 s";
        client.countKorvels();
        return openDescriptors();
    };
    cycle(70); // the 66 addresses that the other devices leave free, and a few more
    const std::size_t before = settledDescriptors();
    cycle(20);
    EXPECT_EQ(settledDescriptors(), before);
    EXPECT_EQ(client.getStatus().result, 6) << "the Korvel that stayed still answers";
    bus.plug(1);
    EXPECT_EQ(LibusbClient().countKorvels(), 2);
}

TEST(EmulatedBus, PluggingWaitsForAMonitorThatReadsItsEventsLate)
{
    // umockdev hands every plug and unplug event to each udev monitor on the test bed (libusb's
    // hot-plug thread in every client) through a datagram socket, which holds only a few unread
    // events (net.unix.max_dgram_qlen, 10 by default), and aborts the process when one is full.
    // A monitor that falls behind, on a busy machine or in a sanitizer build, must make the bus
    // wait for it. This one reads nothing for half a second, then one event at a time.
    EmulatedBus bus(EmulatedBus::korvel({"absent"}));
    constexpr int cycles = 30;
    const std::string path = bus.virtualBus().rootDirectory() + "/event999999";
    const int monitor = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(monitor, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(monitor, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const timeval patience{10, 0}; // a reader that waits longer has missed events
    ::setsockopt(monitor, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);

    int received = 0;
    std::thread reader(
        [&]
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            const int expected = 2 * cycles;
            char event[4096];
            while (received != expected)
            {
                if (::recv(monitor, event, sizeof event, 0) <= 0)
                    return;
                ++received;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    for (int i = 0; i < cycles; ++i)
    {
        bus.virtualBus().plug(0);
        bus.virtualBus().unplug(0);
    }
    reader.join();
    ::close(monitor);
    ::unlink(path.c_str());

    EXPECT_EQ(received, 2 * cycles) << "an add and a remove event for each plugging";
}

TEST(EmulatedBus, AWaitingClientCostsAlmostNoCpu)
{
    // A client blocked in a request the device never answers, and libusb's own threads,
    // should sleep in poll(); spinning on the device node would cost a good part of a core.
    EmulatedBus bus(EmulatedBus::korvel({"hang:getstatus"}));
    LibusbClient client;
    client.openAndClaim();

    std::thread waiter([&] { EXPECT_EQ(client.getStatus(1500).result, LIBUSB_ERROR_TIMEOUT); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double cpuBefore = processCpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const double cpu = processCpuSeconds() - cpuBefore;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    waiter.join();
    EXPECT_LT(cpu, 0.05 * wall) << cpu << " s of CPU in " << wall << " s of waiting";
}
