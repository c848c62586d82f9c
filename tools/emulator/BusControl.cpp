/*
 * Lets another process plug and unplug emulated devices by writing lines to a named pipe. The
 * constructor opens the pipe and a private stop pipe, then starts a thread that polls both; each
 * complete line passes through carryOut() and parse() to the bus, so bus calls are made on that
 * thread. The destructor must wake and join the thread before it closes the descriptors the thread
 * polls.
 */
#include "BusControl.h"

#include "DfuProtocol.h"
#include "VirtualUsbBus.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

std::optional<BusControl::Command> BusControl::parse(const std::string& line, std::size_t korvels,
                                                     std::string& error)
{
    std::istringstream words(line);
    std::string verb, number, extra;
    words >> verb >> number >> extra;

    Command command;
    if (verb == "plug" || verb == "unplug")
        command.plug = verb == "plug";
    else
    {
        error = "unknown command '" + line + "' (expected plug [K] or unplug [K])";
        return std::nullopt;
    }
    if (!number.empty())
    {
        // 0 is refused because it stands for all Korvels in Command. With two Korvels, "plug 2" is
        // accepted, while "plug 0", "plug 3" and "plug 1 x" are errors.
        const auto k = DfuProtocol::parseDecimal(number, 127);
        if (!k || *k == 0 || *k > korvels || !extra.empty())
        {
            error = "'" + line + "': K must be a Korvel's number, 1 to " + std::to_string(korvels);
            return std::nullopt;
        }
        command.korvel = *k;
    }
    return command;
}

BusControl::BusControl(VirtualUsbBus& busToControl, std::string pipePath)
    : bus(busToControl), path(std::move(pipePath))
{
    // An existing path is accepted for now; fstat() below checks that it really is a pipe.
    // madePipe stays false then, so it is not removed later.
    if (::mkfifo(path.c_str(), 0600) == 0)
        madePipe = true;
    else if (errno != EEXIST)
        throw std::runtime_error("--control: cannot make " + path + ": " + std::strerror(errno));

    // Read and write: the pipe then always has a writer, so opening does not wait for one and
    // a writer that comes and goes never ends the reading with end-of-file.
    pipeFd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    struct stat info
    {
    };
    if (pipeFd < 0 || ::fstat(pipeFd, &info) != 0 || !S_ISFIFO(info.st_mode))
    {
        const std::string why = pipeFd < 0 ? std::strerror(errno) : "not a named pipe";
        if (pipeFd >= 0)
            ::close(pipeFd);
        // The destructor does not run for a constructor that throws, so cleaning up happens here.
        if (madePipe)
            ::unlink(path.c_str());
        throw std::runtime_error("--control: cannot read " + path + ": " + why);
    }
    if (::pipe2(stopFds, O_CLOEXEC) != 0)
    {
        ::close(pipeFd);
        if (madePipe)
            ::unlink(path.c_str());
        throw std::runtime_error(std::string("--control: ") + std::strerror(errno));
    }
    reader = std::thread([this] { readCommands(); });
}

BusControl::~BusControl()
{
    const char stop = 1;
    // The byte must get through: poll() waits without a timeout, and join() would otherwise hang.
    while (::write(stopFds[1], &stop, 1) < 0 && errno == EINTR)
    {
    }
    reader.join();
    ::close(stopFds[0]);
    ::close(stopFds[1]);
    ::close(pipeFd);
    if (madePipe)
        ::unlink(path.c_str());
}

void BusControl::readCommands()
{
    // Keeps an unfinished line between reads: "plu" followed by "g 1\n" is one command.
    std::string pending;
    for (;;)
    {
        pollfd fds[2] = {{pipeFd, POLLIN, 0}, {stopFds[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0)
        {
            if (errno == EINTR)
                continue;
            return;
        }
        // Checked before the pipe, so commands still unread at shutdown are dropped.
        if (fds[1].revents != 0)
            return;

        char chunk[256];
        const ssize_t n = ::read(pipeFd, chunk, sizeof chunk);
        if (n <= 0)
            continue;
        pending.append(chunk, static_cast<std::size_t>(n));
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n'))
        {
            carryOut(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
    }
}

void BusControl::carryOut(const std::string& line)
{
    if (line.find_first_not_of(" \t\r") == std::string::npos)
        return;
    std::string error;
    const auto command = parse(line, bus.korvelCount(), error);
    if (!command)
    {
        std::cerr << "korvel-emulator: --control: " << error << "\n";
        return;
    }
    // Commands count from 1, the bus from 0: "unplug 2" calls unplug(1).
    for (std::size_t k = 0; k < bus.korvelCount(); ++k)
        if (command->korvel == 0 || command->korvel == k + 1)
        {
            if (command->plug)
                bus.plug(k);
            else
                bus.unplug(k);
        }
}
