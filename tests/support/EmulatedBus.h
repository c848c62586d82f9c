#pragma once

#include "VirtualUsbBus.h"

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

struct libusb_context;

// An emulated USB bus for in-process tests: emulated Korvels in their STM32 boot loader (and
// other devices) that the code under test reaches through the real libusb.
//
// Registering a test binary that uses it (tests/<area>/CMakeLists.txt):
//     korvel_add_tests(my_tests SOURCES MyTest.cpp WRAPPER umockdev-wrapper LABELS usb)
//     target_link_libraries(my_tests PRIVATE korvel_emulator_fixture)
// umockdev-wrapper preloads libumockdev-preload.so.0, which stands in for /sys and
// /dev/bus/usb; the constructor throws when the binary runs without it. korvel_add_tests runs
// it through tests/support/umockdev-test-wrapper, which also makes ASan and TSan builds work.
//
// Rules of use:
// - One bus per process at a time. CTest runs each test in its own process.
// - Create the bus before any libusb context of the code under test, and exit those contexts
//   (libusb_exit) before the bus is destroyed: libusb's hot-plug monitor is bound to the bus.
// - A libusb context created after the bus lists the devices plugged at that moment; one
//   created earlier (but after the bus) sees later plugging and unplugging. plug() and
//   unplug() return once libusb_get_device_list() reflects the change, so a polling
//   enumeration right after them sees it.
// - Korvels are numbered from 0 in this API; transfer records and fault prefixes ("dev2.")
//   count from 1.
// - Faults use the fault grammar of scripts/emulate --help (Fault::grammar()): name the page
//   erase, set-address command or block a fault aims at ("stall:block@3",
//   "stall:getstatus-after:erase@1"), not a request number. Counts start again at each
//   plugging. A request that hangs ("hang:...") is held until the client cancels it (its
//   time-out) or the device is unplugged; with libusb's time-out 0 the client waits until
//   unplug().
// - A Korvel that leaves by itself (unplug faults, DfuSe's leave request) answers no request
//   from that moment on; after a leave request it resets and is plugged again
//   VirtualUsbBus::resetTime later (plugCount() tells).
// - Timing::fast (the default) finishes erases and writes at once and reports bwPollTimeout 0;
//   Timing::realistic reports and enforces flash times (page erase 30 ms, 55 ms per 2 KB).
//
// Example:
//     EmulatedBus bus(EmulatedBus::korvel({"stall:block@3"}));
//     ... run the updater ...
//     EXPECT_EQ(bus.flash(0x08000000, image.size()), image);
//     for (const auto& t : bus.dfuRequests()) ...
class EmulatedBus
{
public:
    explicit EmulatedBus(BusScenario scenario = {});
    explicit EmulatedBus(KorvelOptions oneKorvel); // a bus with just this Korvel
    ~EmulatedBus();

    EmulatedBus(const EmulatedBus&) = delete;
    EmulatedBus& operator=(const EmulatedBus&) = delete;

    // A Korvel with the given fault texts (the grammar of scripts/emulate --help); throws
    // std::invalid_argument for a FAULT that does not parse.
    static KorvelOptions korvel(std::initializer_list<std::string> faults = {});
    static Fault fault(const std::string& text);

    // n default Korvels and `unrelated` devices of other vendors.
    static BusScenario korvels(int n, int unrelated = 0);

    std::size_t korvelCount() const { return bus->korvelCount(); }

    void plug(std::size_t korvel = 0);
    void unplug(std::size_t korvel = 0);
    bool isPlugged(std::size_t korvel = 0) const { return bus->isPlugged(korvel); }

    // For devices that come and go by themselves (plug-at, unplug faults, the end of
    // manifestation): true once the state is reached and libusb reflects it.
    bool waitUntilPlugged(std::size_t korvel = 0,
                          std::chrono::milliseconds timeout = std::chrono::seconds(5));
    bool waitUntilUnplugged(std::size_t korvel = 0,
                            std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // Adds a fault while the bus runs. Its @N counts from the Korvel's plugging, like every
    // fault's, so "stall:getstatus@1+" means "every status request from now on"; one that counts
    // from a download that has already come ("-after:erase@1" after the first erase) never hits.
    void addFault(const std::string& text, std::size_t korvel = 0);

    // Every control transfer the Korvel has seen, in order, and only the DFU class requests.
    std::vector<TransferRecord> transfers(std::size_t korvel = 0) const { return bus->transferLog(korvel); }
    std::vector<TransferRecord> dfuRequests(std::size_t korvel = 0) const;
    void clearTransfers(std::size_t korvel = 0) { bus->clearTransferLog(korvel); }
    // Every claim and release of one of the Korvel's interfaces, in order.
    std::vector<TransferRecord> claims(std::size_t korvel = 0) const { return bus->claimLog(korvel); }

    // Alternate setting 0 memory: all of it from its lowest address, or a range.
    std::vector<std::uint8_t> flash(std::size_t korvel = 0) const;
    std::vector<std::uint8_t> flash(std::uint32_t address, std::uint32_t length,
                                    std::size_t korvel = 0) const;
    void loadFlash(std::uint32_t address, const std::vector<std::uint8_t>& bytes, std::size_t korvel = 0);

    // The boot loader's DFU state and status as it holds them now.
    std::uint8_t dfuState(std::size_t korvel = 0) const;
    std::uint8_t dfuStatus(std::size_t korvel = 0) const;

    int deviceAddress(std::size_t korvel = 0) const { return bus->deviceAddress(korvel); }
    VirtualUsbBus& virtualBus() { return *bus; }

private:
    bool libusbLists(int address) const;
    bool waitFor(std::size_t korvel, bool plugged, std::chrono::milliseconds timeout);

    std::unique_ptr<VirtualUsbBus> bus;
    libusb_context* observer = nullptr;
};
