#pragma once

#include "DfuBootloader.h"
#include "KorvelOptions.h"
#include "TransferRecord.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;
class UsbfsDevice;

// Who is on the emulated bus.
struct BusScenario
{
    std::vector<KorvelOptions> korvels{KorvelOptions{}}; // Korvel k is korvels[k - 1]
    int unrelatedDevices = 0;                            // other vendors' devices, present throughout
};

// A USB bus on a umockdev test bed: the Korvels and other devices of a scenario, plugged and
// unplugged with the uevents a real bus sends, each answering through a UsbfsDevice. The
// process must run under umockdev's preload (umockdev-wrapper); programs it starts inherit
// the test bed through the environment (UMOCKDEV_DIR) and see the devices through libusb.
//
// Korvels keep their flash across unplugging; each plugging is a fresh power-up of the boot
// loader on a new device address (addresses wrap round after 127, as on a real bus). A Korvel
// that leaves by itself (an unplug fault, a leave request) is gone for every client from the
// moment it decides to, and one that resets comes back resetTime later. Time-triggered and request-triggered
// plugging runs on the bus's own thread; plug() and unplug() may be called from any thread.
class VirtualUsbBus
{
public:
    using TransferSink = std::function<void(const TransferRecord&)>;

    // sink, when given, sees every transfer, claim and release of every device as it happens
    // (on umockdev's thread). Devices present at start are plugged before the constructor returns.
    explicit VirtualUsbBus(BusScenario scenario, TransferSink sink = {});
    ~VirtualUsbBus();

    VirtualUsbBus(const VirtualUsbBus&) = delete;
    VirtualUsbBus& operator=(const VirtualUsbBus&) = delete;

    // True when this process runs under umockdev's preload, which the bus needs.
    static bool preloadActive();

    std::size_t korvelCount() const { return korvels.size(); }

    // Korvels are numbered from 0 here (transfer records and fault prefixes count from 1).
    void plug(std::size_t korvel);
    void unplug(std::size_t korvel);
    bool isPlugged(std::size_t korvel) const;

    // The Korvel's address on bus 1 while plugged (each plugging gets a new one); 0 before the
    // first plugging.
    int deviceAddress(std::size_t korvel) const;
    static constexpr int busNumber = 1;

    // How long a Korvel that resets (after a leave request) is off the bus.
    static constexpr std::chrono::milliseconds resetTime{200};

    // How many times Korvel k has been plugged and unplugged so far.
    int plugCount(std::size_t korvel) const;
    int unplugCount(std::size_t korvel) const;

    // The Korvel's control transfers, and apart from them its claims and releases of interfaces
    // (the transfer sink sees both, in the order they happen). Clearing clears both.
    std::vector<TransferRecord> transferLog(std::size_t korvel) const;
    void clearTransferLog(std::size_t korvel);
    std::vector<TransferRecord> claimLog(std::size_t korvel) const;

    // Runs f with the Korvel's device model, under the lock the USB side uses.
    void withKorvel(std::size_t korvel, const std::function<void(DfuBootloader&)>& f);

    // The test bed's root directory (the UMOCKDEV_DIR of programs on this bus).
    std::string rootDirectory() const;

    std::chrono::steady_clock::time_point startTime() const { return start; }

private:
    struct Device
    {
        int number = 0; // 1-based Korvel number; 0 for other devices
        int port = 0;
        int address = 0;
        std::unique_ptr<UsbDeviceModel> model;
        mutable std::mutex mutex; // guards model, log and claims
        std::vector<TransferRecord> log;
        std::vector<TransferRecord> claims;
        std::unique_ptr<UsbfsDevice> usb;
        std::vector<std::unique_ptr<UsbfsDevice>> retired; // clients may still hold their nodes
        bool plugged = false;
        bool openDenied = false;
        bool goneAtOpen = false;
        int plugs = 0;
        int unplugs = 0;
        std::string syspath;
    };

    struct Scheduled
    {
        std::chrono::steady_clock::time_point when;
        std::function<void()> action;
    };

    int takeDeviceAddress();
    static int addressNoHostGives(const Device& device);
    static void refuseIfTheHostHasNode(const std::string& node);
    void plugDevice(Device& device);
    void unplugDevice(Device& device);
    void scheduleTriggers();
    // Stops the scheduler and removes every device and the test bed; once only.
    void shutDown();
    void requestAnswered(const RequestKinds& kinds);
    void post(std::function<void()> action,
              std::chrono::steady_clock::time_point when = std::chrono::steady_clock::now());
    void runScheduler();
    Device& korvelDevice(std::size_t korvel) const;

    UMockdevTestbed* testbed = nullptr;
    TransferSink sink;
    std::chrono::steady_clock::time_point start;
    std::vector<std::unique_ptr<Device>> korvels;
    std::vector<std::unique_ptr<Device>> others;

    mutable std::recursive_mutex busMutex;       // plugging and unplugging, test-bed changes
    static constexpr int firstDeviceAddress = 2; // 1 would be the root hub
    static constexpr int lastDeviceAddress = 127;
    int nextDeviceAddress = firstDeviceAddress;
    std::set<std::string> attachedNodes; // device nodes with an ioctl handler on the test bed

    std::mutex countMutex;
    RequestCounter busRequests; // answered by any device, from the bus's start
    std::vector<std::pair<std::size_t, Fault>> pendingPlugTriggers;

    std::mutex schedulerMutex;
    std::condition_variable schedulerWake;
    std::vector<Scheduled> scheduled;
    bool stopping = false;
    std::thread scheduler;
};
