/*
 * Couples a virtual USB bus with a private libusb context, so that a test can change the bus and
 * know when libusb has noticed. Plugging and unplugging go to the bus first and then poll, through
 * one shared wait, until the bus and libusb's device list agree, or throw after five seconds.
 * Access to one emulated device's flash, faults and DFU state passes through the bus's
 * withKorvel(), which runs a callback on it. The bus has to exist before the context and outlive
 * it.
 */
#include "EmulatedBus.h"

#include <libusb.h>

#include <stdexcept>
#include <thread>

EmulatedBus::EmulatedBus(BusScenario scenario) : bus(std::make_unique<VirtualUsbBus>(std::move(scenario)))
{
    // A context of our own keeps libusb's hot-plug monitor running on this bus, and tells
    // plug() and unplug() when libusb has taken the change in.
    if (libusb_init(&observer) != 0)
        throw std::runtime_error("EmulatedBus: libusb_init failed");
    libusb_set_option(observer, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_NONE);
}

EmulatedBus::EmulatedBus(KorvelOptions oneKorvel) : EmulatedBus(BusScenario{{std::move(oneKorvel)}, 0}) {}

EmulatedBus::~EmulatedBus()
{
    // The context goes first because its hot-plug monitor is bound to the bus; the reverse order
    // would take the bus away beneath it.
    if (observer != nullptr)
        libusb_exit(observer);
    bus.reset();
}

Fault EmulatedBus::fault(const std::string& text)
{
    std::string error;
    const auto parsed = Fault::parse(text, error);
    if (!parsed)
        throw std::invalid_argument("fault text '" + text + "': " + error);
    return *parsed;
}

KorvelOptions EmulatedBus::korvel(std::initializer_list<std::string> faults)
{
    KorvelOptions options;
    for (const auto& text : faults)
        options.faults.push_back(fault(text));
    return options;
}

BusScenario EmulatedBus::korvels(int n, int unrelated)
{
    BusScenario scenario;
    scenario.korvels.assign(static_cast<std::size_t>(n), KorvelOptions{});
    scenario.unrelatedDevices = unrelated;
    return scenario;
}

bool EmulatedBus::libusbLists(int address) const
{
    libusb_device** list = nullptr;
    // A failed call gives a negative count: the loop is then skipped and there is no list to free.
    // Otherwise the 1 passed when freeing also drops the reference held on each device.
    const ssize_t count = libusb_get_device_list(observer, &list);
    bool found = false;
    for (ssize_t i = 0; i < count; ++i)
        if (libusb_get_bus_number(list[i]) == VirtualUsbBus::busNumber
            && libusb_get_device_address(list[i]) == address)
            found = true;
    if (count >= 0)
        libusb_free_device_list(list, 1);
    return found;
}

bool EmulatedBus::waitFor(std::size_t korvel, bool plugged, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        const int address = bus->deviceAddress(korvel);
        // Address 0 is not looked up in libusb's list, so it satisfies only a wait for unplugged.
        // With address 5, a wait for plugged needs both the bus's flag and an entry for 5 in the
        // list; a wait for unplugged needs both gone.
        if (bus->isPlugged(korvel) == plugged && (address == 0 ? !plugged : libusbLists(address) == plugged))
            return true;
        // The deadline is tested after the state, so even a zero timeout checks once.
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void EmulatedBus::plug(std::size_t korvel)
{
    bus->plug(korvel);
    if (!waitFor(korvel, true, std::chrono::seconds(5)))
        throw std::runtime_error("EmulatedBus: libusb did not see Korvel " + std::to_string(korvel)
                                 + " arrive");
}

void EmulatedBus::unplug(std::size_t korvel)
{
    bus->unplug(korvel);
    if (!waitFor(korvel, false, std::chrono::seconds(5)))
        throw std::runtime_error("EmulatedBus: libusb did not see Korvel " + std::to_string(korvel)
                                 + " leave");
}

bool EmulatedBus::waitUntilPlugged(std::size_t korvel, std::chrono::milliseconds timeout)
{
    return waitFor(korvel, true, timeout);
}

bool EmulatedBus::waitUntilUnplugged(std::size_t korvel, std::chrono::milliseconds timeout)
{
    return waitFor(korvel, false, timeout);
}

void EmulatedBus::addFault(const std::string& text, std::size_t korvel)
{
    // Parsed before the device is touched, so a malformed text throws and leaves the Korvel as it
    // was.
    const Fault parsed = fault(text);
    bus->withKorvel(korvel, [&](DfuBootloader& device) { device.addFault(parsed); });
}

std::vector<TransferRecord> EmulatedBus::dfuRequests(std::size_t korvel) const
{
    std::vector<TransferRecord> result;
    // Masking with 0x7F drops the direction bit, so device-to-host requests (0xA1) and
    // host-to-device ones (0x21) both count.
    for (const auto& record : bus->transferLog(korvel))
        if ((record.bmRequestType & 0x7F) == DfuProtocol::requestTypeOut)
            result.push_back(record);
    return result;
}

std::vector<std::uint8_t> EmulatedBus::flash(std::size_t korvel) const
{
    std::vector<std::uint8_t> bytes;
    bus->withKorvel(korvel, [&](DfuBootloader& device) { bytes = device.flash().contents(); });
    return bytes;
}

std::vector<std::uint8_t> EmulatedBus::flash(std::uint32_t address, std::uint32_t length,
                                             std::size_t korvel) const
{
    std::vector<std::uint8_t> bytes;
    bus->withKorvel(korvel, [&](DfuBootloader& device) { bytes = device.flash().contents(address, length); });
    return bytes;
}

void EmulatedBus::loadFlash(std::uint32_t address, const std::vector<std::uint8_t>& bytes, std::size_t korvel)
{
    bus->withKorvel(korvel, [&](DfuBootloader& device) { device.flash().load(address, bytes); });
}

std::uint8_t EmulatedBus::dfuState(std::size_t korvel) const
{
    std::uint8_t state = 0;
    bus->withKorvel(korvel, [&](DfuBootloader& device) { state = device.state(); });
    return state;
}

std::uint8_t EmulatedBus::dfuStatus(std::size_t korvel) const
{
    std::uint8_t status = 0;
    bus->withKorvel(korvel, [&](DfuBootloader& device) { status = device.status(); });
    return status;
}
