#include "VirtualUsbBus.h"

#include "UsbfsDevice.h"

#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <glob.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{
// A file that no one, root included, may open for writing: libusb then gets EACCES and reports
// LIBUSB_ERROR_ACCESS, as for a node without the user's rights.
constexpr const char* unwritableFile = "/proc/sys/kernel/osrelease";

// umockdev hands each uevent to every udev monitor on the test bed (libusb's hot-plug thread in
// every client, in any process) through a datagram socket ROOT/eventN, without blocking, and
// aborts the process when one of them is full: a socket holds only net.unix.max_dgram_qlen
// unread events (10 by default), which a monitor that falls behind on a busy machine soon
// leaves unread. So before each event the bus waits until every monitor has room for it: a
// datagram socket connected to a full one polls as not writable. The bus sends all events of
// the test bed, under its lock, so the room stays until the event goes out.
void waitUntilEventMonitorsHaveRoom(const std::string& root)
{
    glob_t monitors{};
    if (glob((root + "/event[0-9]*").c_str(), GLOB_NOSORT, nullptr, &monitors) != 0)
    {
        globfree(&monitors);
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (std::size_t i = 0; i < monitors.gl_pathc; ++i)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, monitors.gl_pathv[i], sizeof address.sun_path - 1);
        const int probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        // A monitor that has been closed refuses the connection; umockdev passes it over.
        if (probe >= 0 && ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        {
            pollfd room{probe, POLLOUT, 0};
            int ready = 0;
            do
            {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                ready = ::poll(&room, 1, static_cast<int>(std::max<long long>(0, left.count())));
            } while (ready < 0 && errno == EINTR);
            if (ready == 0)
                std::fprintf(stderr, "emulated bus: the udev monitor %s has not read its events for 10 s\n",
                             monitors.gl_pathv[i]);
        }
        if (probe >= 0)
            ::close(probe);
    }
    globfree(&monitors);
}

std::string hex(const std::vector<std::uint8_t>& bytes)
{
    std::string text;
    char digits[3];
    for (const auto byte : bytes)
    {
        std::snprintf(digits, sizeof digits, "%02X", byte);
        text += digits;
    }
    return text;
}

// Attribute values in umockdev's record format: printable ASCII only, without backslashes.
std::string attributeText(const std::string& value)
{
    std::string text;
    for (const char c : value)
        if (c >= 0x20 && c < 0x7F && c != '\\')
            text.push_back(c);
    return text;
}

std::string deviceNode(int address)
{
    char node[32];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", VirtualUsbBus::busNumber, address);
    return node;
}

std::string sysfsRecord(const std::string& devicePath, int port, int address, const DescriptorSet& set)
{
    char head[1024];
    std::snprintf(head, sizeof head,
                  "P: %s\n"
                  "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\nE: DEVNAME=%s\n"
                  "E: BUSNUM=%03d\nE: DEVNUM=%03d\nE: MAJOR=189\nE: MINOR=%d\n"
                  "E: PRODUCT=%x/%x/%x\nE: TYPE=0/0/0\n"
                  "A: busnum=%d\\n\nA: devnum=%d\\n\nA: devpath=%d\\n\nA: speed=12\\n\n"
                  "A: bConfigurationValue=1\\n\nA: bNumConfigurations=%zu\\n\nA: bMaxPacketSize0=64\\n\n"
                  "A: idVendor=%04x\\n\nA: idProduct=%04x\\n\nA: bcdDevice=%04x\\n\n",
                  devicePath.c_str(), deviceNode(address).c_str(), VirtualUsbBus::busNumber, address,
                  (VirtualUsbBus::busNumber - 1) * 128 + address - 1, set.vendorId(), set.productId(),
                  set.bcdDevice(), VirtualUsbBus::busNumber, address, port, set.configurations().size(),
                  set.vendorId(), set.productId(), set.bcdDevice());
    std::string record = head;
    const char* names[] = {"manufacturer", "product", "serial"};
    for (std::uint8_t index = 1; index <= 3; ++index)
        if (const auto text = set.text(index))
            record += std::string("A: ") + names[index - 1] + "=" + attributeText(*text) + "\\n\n";
    record += "H: descriptors=" + hex(set.sysfsDescriptors()) + "\n";
    return record;
}

void makeDirectories(const std::string& path)
{
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        ::mkdir(path.substr(0, slash).c_str(), 0755);
    ::mkdir(path.c_str(), 0755);
}
} // namespace

bool VirtualUsbBus::preloadActive()
{
    // umockdev_in_mock_environment() only turns true once a test bed exists.
    const char* preload = std::getenv("LD_PRELOAD");
    return preload != nullptr && std::strstr(preload, "libumockdev-preload") != nullptr;
}

VirtualUsbBus::VirtualUsbBus(BusScenario scenario, TransferSink transferSink)
    : sink(std::move(transferSink)), start(std::chrono::steady_clock::now())
{
    if (!preloadActive())
        throw std::runtime_error("the emulated USB bus needs umockdev's preload: run this program under "
                                 "umockdev-wrapper (or LD_PRELOAD=libumockdev-preload.so.0)");
    testbed = umockdev_testbed_new();

    int port = 1;
    for (std::size_t i = 0; i < scenario.korvels.size(); ++i)
    {
        auto device = std::make_unique<Device>();
        device->number = static_cast<int>(i + 1);
        device->port = port++;
        auto model = std::make_unique<DfuBootloader>(scenario.korvels[i], device->number);
        device->openDenied = model->hasFault(Fault::Kind::openDenied);
        device->goneAtOpen = model->hasFault(Fault::Kind::unplugAtOpen);
        device->model = std::move(model);
        korvels.push_back(std::move(device));
    }
    for (int i = 0; i < scenario.unrelatedDevices; ++i)
    {
        auto device = std::make_unique<Device>();
        device->port = port++;
        device->model = std::make_unique<UsbDeviceModel>(DescriptorSet::unrelated(i));
        others.push_back(std::move(device));
    }

    // A bus that cannot be set up (no pseudo-terminal for a device, say) is taken down again
    // before the reason goes to the caller: a running scheduler thread left behind would end
    // the whole process with std::terminate instead.
    try
    {
        for (auto& device : others)
            plugDevice(*device);
        scheduler = std::thread([this] { runScheduler(); });
        scheduleTriggers();
    }
    catch (...)
    {
        shutDown();
        throw;
    }
}

VirtualUsbBus::~VirtualUsbBus()
{
    shutDown();
}

void VirtualUsbBus::shutDown()
{
    if (scheduler.joinable())
    {
        {
            std::lock_guard<std::mutex> lock(schedulerMutex);
            stopping = true;
        }
        schedulerWake.notify_all();
        scheduler.join();
    }
    if (testbed == nullptr)
        return;

    std::lock_guard<std::recursive_mutex> lock(busMutex);
    for (auto* list : {&korvels, &others})
        for (auto& device : *list)
            if (device->usb)
                device->usb->disconnect();
    g_object_unref(testbed);
    testbed = nullptr;
    for (auto* list : {&korvels, &others})
        for (auto& device : *list)
        {
            device->usb.reset();
            device->retired.clear();
        }
}

void VirtualUsbBus::scheduleTriggers()
{
    for (std::size_t k = 0; k < korvels.size(); ++k)
    {
        bool presentAtStart = true;
        for (const auto& fault : static_cast<DfuBootloader&>(*korvels[k]->model).faults())
        {
            switch (fault.kind)
            {
            case Fault::Kind::plugAt:
                presentAtStart = false;
                post([this, k] { plug(k); }, start + std::chrono::milliseconds(fault.milliseconds));
                break;
            case Fault::Kind::plug:
            {
                presentAtStart = false;
                std::lock_guard<std::mutex> lock(countMutex);
                busRequests.watch(fault.target);
                pendingPlugTriggers.emplace_back(k, fault);
                break;
            }
            case Fault::Kind::absent:
                presentAtStart = false;
                break;
            case Fault::Kind::unplugAt:
                post([this, k] { unplug(k); }, start + std::chrono::milliseconds(fault.milliseconds));
                break;
            default:
                break;
            }
        }
        if (presentAtStart)
            plug(k);
    }
}

VirtualUsbBus::Device& VirtualUsbBus::korvelDevice(std::size_t korvel) const
{
    if (korvel >= korvels.size())
        throw std::out_of_range("no Korvel " + std::to_string(korvel) + " on this bus");
    return *korvels[korvel];
}

void VirtualUsbBus::plug(std::size_t korvel)
{
    plugDevice(korvelDevice(korvel));
}

void VirtualUsbBus::unplug(std::size_t korvel)
{
    unplugDevice(korvelDevice(korvel));
}

bool VirtualUsbBus::isPlugged(std::size_t korvel) const
{
    std::lock_guard<std::recursive_mutex> lock(busMutex);
    return korvelDevice(korvel).plugged;
}

int VirtualUsbBus::deviceAddress(std::size_t korvel) const
{
    std::lock_guard<std::recursive_mutex> lock(busMutex);
    return korvelDevice(korvel).address;
}

int VirtualUsbBus::plugCount(std::size_t korvel) const
{
    std::lock_guard<std::recursive_mutex> lock(busMutex);
    return korvelDevice(korvel).plugs;
}

int VirtualUsbBus::unplugCount(std::size_t korvel) const
{
    std::lock_guard<std::recursive_mutex> lock(busMutex);
    return korvelDevice(korvel).unplugs;
}

std::vector<TransferRecord> VirtualUsbBus::transferLog(std::size_t korvel) const
{
    const Device& device = korvelDevice(korvel);
    std::lock_guard<std::mutex> lock(device.mutex);
    return device.log;
}

void VirtualUsbBus::clearTransferLog(std::size_t korvel)
{
    Device& device = korvelDevice(korvel);
    std::lock_guard<std::mutex> lock(device.mutex);
    device.log.clear();
    device.claims.clear();
}

std::vector<TransferRecord> VirtualUsbBus::claimLog(std::size_t korvel) const
{
    const Device& device = korvelDevice(korvel);
    std::lock_guard<std::mutex> lock(device.mutex);
    return device.claims;
}

void VirtualUsbBus::withKorvel(std::size_t korvel, const std::function<void(DfuBootloader&)>& f)
{
    Device& device = korvelDevice(korvel);
    std::lock_guard<std::mutex> lock(device.mutex);
    f(static_cast<DfuBootloader&>(*device.model));
}

std::string VirtualUsbBus::rootDirectory() const
{
    gchar* root = umockdev_testbed_get_root_dir(testbed);
    std::string result = root;
    g_free(root);
    return result;
}

int VirtualUsbBus::takeDeviceAddress()
{
    // As a host controller does: the next free address after the last one given, wrapping
    // round, so that an address comes back only after all the others have been used.
    for (int tried = 0; tried < lastDeviceAddress - firstDeviceAddress + 1; ++tried)
    {
        const int address = nextDeviceAddress;
        nextDeviceAddress = address == lastDeviceAddress ? firstDeviceAddress : address + 1;
        bool inUse = false;
        for (const auto* list : {&korvels, &others})
            for (const auto& device : *list)
                inUse = inUse || (device->plugged && device->address == address);
        if (!inUse)
            return address;
    }
    throw std::runtime_error("the emulated bus has run out of device addresses");
}

// A Korvel that is gone when the host opens it has no node on the test bed, and umockdev's
// preload hands the open of a node the test bed lacks to the machine's own /dev: there the node
// must not exist, or the open would reach a real device. Linux numbers the devices on a bus from
// 1 to 127, so an address above that names no node on any machine; the open fails with ENOENT,
// which libusb reports as LIBUSB_ERROR_NO_DEVICE, while the bus still lists the Korvel.
int VirtualUsbBus::addressNoHostGives(const Device& device)
{
    return lastDeviceAddress + 1 + (device.number - 1) % (255 - lastDeviceAddress);
}

void VirtualUsbBus::refuseIfTheHostHasNode(const std::string& node)
{
    // The test bed has no node here, so the preload looks this up on the machine itself.
    if (::access(node.c_str(), F_OK) == 0)
        throw std::runtime_error("the fault unplug:open cannot be emulated: this machine has a device node "
                                 + node + ", which opening the emulated Korvel would reach");
}

void VirtualUsbBus::plugDevice(Device& device)
{
    std::lock_guard<std::recursive_mutex> lock(busMutex);
    if (device.plugged)
        return;
    const int address = device.goneAtOpen ? addressNoHostGives(device) : takeDeviceAddress();
    device.address = address;
    const int generation = ++device.plugs;

    {
        std::lock_guard<std::mutex> modelLock(device.mutex);
        device.model->plugged();
    }

    UsbfsDevice::Hooks hooks;
    hooks.transfer = [this, &device](const TransferRecord& record)
    {
        TransferRecord stamped = record;
        stamped.milliseconds =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        (stamped.kind == TransferRecord::Kind::control ? device.log : device.claims).push_back(stamped);
        if (sink)
            sink(stamped);
    };
    hooks.requestAnswered = [this](const RequestKinds& kinds)
    {
        requestAnswered(kinds);
    };
    hooks.leaveBus = [this, &device, generation](bool resets)
    {
        post(
            [this, &device, generation, resets]
            {
                std::lock_guard<std::recursive_mutex> busLock(busMutex);
                if (!device.plugged || device.plugs != generation)
                    return;
                unplugDevice(device);
                if (resets)
                    post(
                        [this, &device, generation]
                        {
                            // Unless someone plugged it in the meantime.
                            std::lock_guard<std::recursive_mutex> busLock(busMutex);
                            if (device.plugs == generation)
                                plugDevice(device);
                        },
                        std::chrono::steady_clock::now() + resetTime);
            });
    };
    auto usb = std::make_unique<UsbfsDevice>(*device.model, device.mutex, device.number, std::move(hooks));

    // The node exists, pointing at the gate, and has its handler before the "add" uevent goes
    // out, so a client that reacts at once finds a working device.
    const std::string node = deviceNode(address);
    const std::string nodeFile = rootDirectory() + node;
    makeDirectories(nodeFile.substr(0, nodeFile.rfind('/')));
    ::unlink(nodeFile.c_str());
    if (device.goneAtOpen)
        refuseIfTheHostHasNode(node);
    else if (::symlink(device.openDenied ? unwritableFile : usb->gatePath().c_str(), nodeFile.c_str()) != 0)
        throw std::runtime_error("cannot create " + nodeFile + ": " + std::strerror(errno));
    // An earlier device at this address kept its handler until now, so that a client that
    // opened its node just as it left still reached it; clients that have it open keep it.
    if (attachedNodes.count(node) != 0)
    {
        umockdev_testbed_detach_ioctl(testbed, node.c_str(), nullptr);
        attachedNodes.erase(node);
    }
    usb->attach(testbed, node);
    attachedNodes.insert(node);

    device.syspath = "/devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(device.port);
    const std::string record = sysfsRecord(device.syspath, device.port, address, device.model->descriptors());
    GError* error = nullptr;
    waitUntilEventMonitorsHaveRoom(rootDirectory()); // for the "add" event
    if (!umockdev_testbed_add_from_string(testbed, record.c_str(), &error))
    {
        const std::string message = error != nullptr ? error->message : "unknown error";
        if (error != nullptr)
            g_error_free(error);
        throw std::runtime_error("cannot add the emulated device: " + message);
    }
    device.usb = std::move(usb);
    device.plugged = true;
}

void VirtualUsbBus::unplugDevice(Device& device)
{
    std::lock_guard<std::recursive_mutex> lock(busMutex);
    if (!device.plugged)
        return;
    device.usb->disconnect();
    // The "remove" uevent needs the sysfs directory, so it goes out before the removal.
    const std::string syspath = "/sys" + device.syspath;
    waitUntilEventMonitorsHaveRoom(rootDirectory());
    umockdev_testbed_uevent(testbed, syspath.c_str(), "remove");
    umockdev_testbed_remove_device(testbed, syspath.c_str());
    device.retired.push_back(std::move(device.usb));
    device.plugged = false;
    ++device.unplugs;
}

void VirtualUsbBus::requestAnswered(const RequestKinds& kinds)
{
    std::vector<std::size_t> toPlug;
    {
        std::lock_guard<std::mutex> lock(countMutex);
        busRequests.count(kinds);
        for (auto it = pendingPlugTriggers.begin(); it != pendingPlugTriggers.end();)
        {
            if (busRequests.hits(it->second.target))
            {
                toPlug.push_back(it->first);
                it = pendingPlugTriggers.erase(it);
            }
            else
                ++it;
        }
    }
    for (const auto korvel : toPlug)
        post([this, korvel] { plug(korvel); });
}

void VirtualUsbBus::post(std::function<void()> action, std::chrono::steady_clock::time_point when)
{
    {
        std::lock_guard<std::mutex> lock(schedulerMutex);
        scheduled.push_back({when, std::move(action)});
    }
    schedulerWake.notify_all();
}

void VirtualUsbBus::runScheduler()
{
    std::unique_lock<std::mutex> lock(schedulerMutex);
    while (!stopping)
    {
        if (scheduled.empty())
        {
            schedulerWake.wait(lock);
            continue;
        }
        auto next = std::min_element(scheduled.begin(), scheduled.end(),
                                     [](const Scheduled& a, const Scheduled& b) { return a.when < b.when; });
        // A copy: waiting lets post() grow the vector under us.
        const auto when = next->when;
        if (when > std::chrono::steady_clock::now())
        {
            schedulerWake.wait_until(lock, when);
            continue;
        }
        auto action = std::move(next->action);
        scheduled.erase(next);
        lock.unlock();
        try
        {
            action();
        }
        catch (const std::exception& e)
        {
            std::fprintf(stderr, "korvel-emulator: %s\n", e.what());
        }
        lock.lock();
    }
}
