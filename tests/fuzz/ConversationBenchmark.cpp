// Prints how many conversations per second the conversation fuzzer's build runs, without
// libFuzzer, and the processor time each takes (on a busy machine the better figure): an honest
// Korvel's update, and inputs of random bytes. A program, not a test:
//     build/fuzz/conversation_benchmark [SECONDS]
#include "ConversationProperties.h"
#include "ConversationScenario.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

// Runs each input from `next` and checks it, for `seconds`, and prints the runs per second and
// the processor time of one.
void measure(const char* what, double seconds, const std::function<std::vector<std::uint8_t>()>& next)
{
    const auto start = Clock::now();
    const std::clock_t cpuStart = std::clock();
    long runs = 0;
    while (std::chrono::duration<double>(Clock::now() - start).count() < seconds)
    {
        const auto input = next();
        if (const std::string report =
                ConversationProperties::verify(ConversationScenario::decode(input.data(), input.size()));
            !report.empty())
        {
            std::fputs(report.c_str(), stderr);
            std::exit(1);
        }
        ++runs;
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf(
        "%s: %.0f runs per second, %.2f ms of processor time each\n", what, static_cast<double>(runs) / wall,
        1000.0 * static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC / static_cast<double>(runs));
}
} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    measure("an honest Korvel's update (image of 5000 bytes)", seconds,
            [] { return std::vector<std::uint8_t>(ConversationScenario::headerSize, 0); });

    // As long as the fuzzer's inputs may be (scripts/fuzz).
    constexpr std::size_t longestInput = 256;
    std::mt19937 random(27);
    measure("random inputs of up to 256 bytes", seconds,
            [&random]
            {
                std::vector<std::uint8_t> input(random() % (longestInput + 1));
                for (auto& byte : input)
                    byte = static_cast<std::uint8_t>(random());
                return input;
            });
    return 0;
}
