// libFuzzer target for the updater's whole conversation with the boot loader. The input chooses
// the boot loader (one of the boot loader table's layouts or a random valid one, the state it is
// found in, its timing and quirks) and how each reply deviates from the honest one
// (ConversationScenario; an input of all zeros is an honest Korvel). The real updater runs
// against the emulator's model in process, on a virtual clock, and every property of a correct
// update is checked after the run (ConversationProperties). A broken property prints what broke,
// the scenario, the bytes that replay it and every exchange, and aborts, so that libFuzzer keeps
// the input.
#include "ConversationProperties.h"
#include "ConversationScenario.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string report = ConversationProperties::verify(ConversationScenario::decode(data, size));
    if (!report.empty())
    {
        std::fputs(report.c_str(), stderr);
        std::abort();
    }
    return 0;
}
