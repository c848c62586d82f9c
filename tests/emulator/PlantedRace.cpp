// Data races planted on purpose in code of ours that umockdev's worker thread runs, to show that
// the ThreadSanitizer suppressions hide nothing of ours:
//     umockdev-test-wrapper planted_race --race|--lock-race|--synchronised
// A thread of this program sends standard requests to an emulated Korvel through the real libusb.
// Each request reaches the usbfs handler on umockdev's worker thread, whose transfer hook counts
// it, while the main thread reads the count:
//   --race          neither side locks: a race on a plain int;
//   --lock-race     both sides lock a mutex that the main thread makes while the requests are
//                   under way and hands over without ordering: the hook's pthread_mutex_lock
//                   races with the mutex's construction (a race whose top frame is
//                   pthread_mutex_lock, as when a handler locks the mutex of an object that
//                   another thread is freeing);
//   --synchronised  the same as --lock-race with the mutex handed over properly: no race.
// In the first two ThreadSanitizer must report the race with countTransferOnDeviceSide() on the
// worker's stack; in the third it must report nothing. tests/emulator/planted-race.sh runs all
// three (ThreadSanitizer builds only).
#include "VirtualUsbBus.h"

#include <libusb.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>

namespace
{
enum class Mode
{
    race,
    lockRace,
    synchronised
};

constexpr int requestCount = 20;
constexpr std::uint16_t stmVendor = 0x0483;
constexpr std::uint16_t dfuProduct = 0xdf11;

Mode mode = Mode::race;
int transfersSeen = 0; // written on umockdev's worker thread, read on the main thread

// The count's lock, made by the main thread once the requests are under way.
alignas(std::mutex) unsigned char countLockStorage[sizeof(std::mutex)];
std::atomic<std::mutex*> countLock{nullptr};

std::memory_order handOver()
{
    return mode == Mode::synchronised ? std::memory_order_release : std::memory_order_relaxed;
}

std::memory_order takeOver()
{
    return mode == Mode::synchronised ? std::memory_order_acquire : std::memory_order_relaxed;
}

// Runs on umockdev's worker thread, inside the usbfs handler.
void countTransferOnDeviceSide()
{
    if (mode == Mode::race)
    {
        ++transfersSeen;
        return;
    }
    if (std::mutex* lock = countLock.load(takeOver()))
    {
        std::lock_guard<std::mutex> guard(*lock);
        ++transfersSeen;
    }
}

// Runs on the program's main thread.
int readTransferCountOnHostSide()
{
    if (mode == Mode::race)
        return transfersSeen;
    std::lock_guard<std::mutex> guard(*countLock.load(takeOver()));
    return transfersSeen;
}

// The device descriptor, requestCount times, once the count's lock is there (in --race at
// once); returns the number of requests answered.
int sendRequests(libusb_device_handle* handle)
{
    while (mode != Mode::race && countLock.load(takeOver()) == nullptr)
        std::this_thread::yield();
    int answered = 0;
    for (int i = 0; i < requestCount; ++i)
    {
        unsigned char descriptor[18] = {};
        const int result = libusb_control_transfer(
            handle, LIBUSB_ENDPOINT_IN | LIBUSB_REQUEST_TYPE_STANDARD | LIBUSB_RECIPIENT_DEVICE,
            LIBUSB_REQUEST_GET_DESCRIPTOR, /* wValue */ LIBUSB_DT_DEVICE << 8, /* wIndex */ 0, descriptor,
            sizeof descriptor, /* timeout ms */ 5000);
        if (result == static_cast<int>(sizeof descriptor))
            ++answered;
    }
    return answered;
}

bool parseMode(int argc, char** argv)
{
    if (argc != 2)
        return false;
    const std::string option = argv[1];
    if (option == "--race")
        mode = Mode::race;
    else if (option == "--lock-race")
        mode = Mode::lockRace;
    else if (option == "--synchronised")
        mode = Mode::synchronised;
    else
        return false;
    return true;
}
} // namespace

int main(int argc, char** argv)
{
    if (!parseMode(argc, argv) || !VirtualUsbBus::preloadActive())
    {
        std::fprintf(stderr, "usage: umockdev-test-wrapper planted_race --race|--lock-race|--synchronised\n");
        return 2;
    }

    VirtualUsbBus bus(BusScenario{}, [](const TransferRecord&) { countTransferOnDeviceSide(); });
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0)
    {
        std::fprintf(stderr, "planted_race: libusb_init failed\n");
        return 1;
    }
    libusb_device_handle* handle = libusb_open_device_with_vid_pid(context, stmVendor, dfuProduct);
    if (handle == nullptr)
    {
        std::fprintf(stderr, "planted_race: the emulated Korvel cannot be opened\n");
        libusb_exit(context);
        return 1;
    }

    std::atomic<bool> done{false};
    int answered = 0;
    std::thread requester(
        [&]
        {
            answered = sendRequests(handle);
            done = true;
        });
    // Made only now, so that nothing but the hand-over can order it before the hook's lock.
    if (mode != Mode::race)
        countLock.store(new (countLockStorage) std::mutex, handOver());
    // The count is read before each look at `done`, so at least one read comes before anything
    // that would order it after the worker's writes.
    int lastSeen = 0;
    do
    {
        lastSeen = readTransferCountOnHostSide();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (!done);
    requester.join();

    libusb_close(handle);
    libusb_exit(context);
    std::printf("planted_race: %d of %d requests answered, %d counted (last read while running: %d)\n",
                answered, requestCount, readTransferCountOnHostSide(), lastSeen);
    return answered == requestCount ? 0 : 1;
}
