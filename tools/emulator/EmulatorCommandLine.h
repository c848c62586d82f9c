#pragma once

#include "VirtualUsbBus.h"

#include <optional>
#include <string>
#include <vector>

// The runner's command line: korvel-emulator [OPTIONS] -- COMMAND [ARGS...]
struct EmulatorCommandLine
{
    BusScenario scenario;
    std::string flashIn;
    std::string flashOut;
    std::string transferLog;
    std::string control; // named pipe for plug/unplug commands; empty: none
    std::vector<std::string> command;
    bool help = false;

    // Parses argv (without the program name). On failure returns nothing and says why in error.
    static std::optional<EmulatorCommandLine> parse(const std::vector<std::string>& arguments,
                                                    std::string& error);

    static std::string usage();
};
