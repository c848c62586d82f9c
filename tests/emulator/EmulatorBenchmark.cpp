// Prints figures of the emulated bus: control transfers per second, DFU block cycles per
// second and the CPU cost of waiting clients. A program, not a test:
//     umockdev-wrapper build/bin/emulator_benchmark
#include "EmulatedBus.h"
#include "LibusbClient.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <thread>

namespace
{
using Clock = std::chrono::steady_clock;

// CPU time used so far by all threads of the process. Sleeping or blocked threads add nothing to
// it, and callers use only the difference of two readings.
double cpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Runs f repeatedly for `seconds`; returns the number of runs per second.
double rate(double seconds, const std::function<void()>& f)
{
    // The cast is needed because a duration counted in double does not convert implicitly to the
    // clock's own ticks.
    const auto end =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    const auto start = Clock::now();
    long runs = 0;
    while (Clock::now() < end)
    {
        f();
        ++runs;
    }
    // Divides by the time really elapsed, since the last run may overrun the deadline: with 3 s
    // asked, a 0.5 s run begun at 2.9 s ends at 3.4 s.
    return static_cast<double>(runs) / std::chrono::duration<double>(Clock::now() - start).count();
}

// The process's CPU use (client and emulator together) while `during` runs for `seconds`.
double cpuShare(double seconds, const std::function<void()>& during = {})
{
    const double cpuBefore = cpuSeconds();
    const auto wallBefore = Clock::now();
    // A callable keeps its own time, as `seconds` is not applied to it. Without one this thread
    // sleeps, so the other threads' cost remains.
    if (during)
        during();
    else
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - wallBefore).count();
    // 0.03 s of CPU in 3 s gives 0.01, printed as 1.00 %. Several busy threads can exceed 1.
    return (cpuSeconds() - cpuBefore) / wall;
}
} // namespace

int main()
{
    const double seconds = 3.0;
    {
        // Declared before the client, so the client is destroyed first and closes its handle while
        // the bus still exists.
        EmulatedBus bus;
        LibusbClient client;
        client.openAndClaim();
        std::printf("control transfers (DFU_GETSTATUS) per second: %.0f\n",
                    rate(seconds, [&] { client.getStatus(); }));

        const std::vector<std::uint8_t> block(2048, 0x5A);
        std::uint16_t page = 0;
        const double cycles =
            rate(seconds,
                 [&]
                 {
                     // Block 64 would lie past the 64 pages, so the flash is refilled as erased
                     // and the round restarts. The refill counts in the measured time.
                     if (page == 64)
                     {
                         bus.loadFlash(0x08000000, std::vector<std::uint8_t>(64 * 2048, 0xFF));
                         page = 0;
                     }
                     // DfuSe data blocks start at 2, as block 0 carries commands: page 0 goes out
                     // as 2, page 63 as 65.
                     client.out(1, static_cast<std::uint16_t>(2 + page++), block);
                     client.getStatus();
                     client.getStatus();
                 });
        std::printf("DFU block cycles (2048-byte DNLOAD + 2 GETSTATUS) per second: %.0f (%.0f KB/s)\n",
                    cycles, cycles * 2);
        std::printf("CPU while a client holds the device open, idle: %.2f %%\n", 100 * cpuShare(seconds));
    }
    {
        EmulatedBus bus(EmulatedBus::korvel({"hang:getstatus"}));
        LibusbClient client;
        client.openAndClaim();
        // Times out after 3500 ms. The measurement runs from about 200 to 3200 ms, so the request
        // is pending throughout.
        std::thread waiter([&] { client.getStatus(static_cast<unsigned>(seconds * 1000 + 500)); });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::printf("CPU while a client waits for a request the device never answers: %.2f %%\n",
                    100 * cpuShare(seconds));
        // Destroying a joinable thread would terminate the program, and the thread still uses
        // `client`.
        waiter.join();
    }
    {
        EmulatedBus bus(EmulatedBus::korvels(1, 20));
        LibusbClient client;
        const double share = cpuShare(seconds,
                                      [&]
                                      {
                                          const auto end = Clock::now()
                                                           + std::chrono::duration_cast<Clock::duration>(
                                                               std::chrono::duration<double>(seconds));
                                          while (Clock::now() < end)
                                          {
                                              client.countKorvels();
                                              std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                          }
                                      });
        std::printf("CPU of a client enumerating every 50 ms (1 Korvel + 20 other devices): %.2f %%\n",
                    100 * share);
    }
    return 0;
}
