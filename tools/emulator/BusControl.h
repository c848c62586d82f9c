#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <thread>

class VirtualUsbBus;

// Plugs and unplugs Korvels on command while the runner's COMMAND runs, so that a test can
// move a device exactly when it has seen what it waited for. Commands are lines written to a
// named pipe: "plug [K]" or "unplug [K]", K counting Korvels from 1, all of them without K.
// A command takes effect a moment after it is written; a client sees it at its next
// enumeration. Lines that are not commands are reported on standard error and ignored.
class BusControl
{
public:
    struct Command
    {
        bool plug = true;
        std::size_t korvel = 0; // 1-based; 0 means every Korvel
    };

    // One line without its line end; on failure returns nothing and says why in error.
    static std::optional<Command> parse(const std::string& line, std::size_t korvels, std::string& error);

    // Makes the named pipe at path unless one is there already, and starts reading it. Throws
    // std::runtime_error when the path cannot be made or opened as a named pipe.
    BusControl(VirtualUsbBus& bus, std::string path);
    ~BusControl(); // stops reading; removes the pipe if this object made it

    BusControl(const BusControl&) = delete;
    BusControl& operator=(const BusControl&) = delete;

private:
    void readCommands();
    void carryOut(const std::string& line);

    VirtualUsbBus& bus;
    const std::string path;
    bool madePipe = false;
    int pipeFd = -1;
    int stopFds[2] = {-1, -1}; // written to once, to end readCommands()
    std::thread reader;
};
