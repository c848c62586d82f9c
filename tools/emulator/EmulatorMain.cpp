// The runner behind scripts/emulate: puts emulated Korvels on a umockdev test bed, runs a
// command on it and exits with the command's status.
#include "BusControl.h"
#include "EmulatorCommandLine.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
// Zero means there is no child to signal. runCommand sets it before it installs the handlers and
// clears it once the child is reaped, since the system may then give the pid to another process.
volatile sig_atomic_t childPid = 0;

void forwardSignal(int signal)
{
    // kill() with a pid of 0 would signal the runner's whole process group.
    if (childPid > 0)
        kill(childPid, signal);
}

// Without the preload the test bed cannot exist: start again under it, as umockdev-wrapper
// would.
void reexecUnderPreload(char** argv)
{
    std::string preload = "libumockdev-preload.so.0";
    // Libraries already preloaded stay, behind umockdev's: LD_PRELOAD=a.so becomes
    // libumockdev-preload.so.0:a.so.
    if (const char* existing = std::getenv("LD_PRELOAD"); existing != nullptr && *existing != '\0')
        preload += std::string(":") + existing;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    // In a sanitizer build the preload now stands ahead of AddressSanitizer's runtime.
    std::string asanOptions = "verify_asan_link_order=0";
    // Our option goes last because a later setting overrides an earlier one in ASAN_OPTIONS.
    if (const char* existing = std::getenv("ASAN_OPTIONS"); existing != nullptr && *existing != '\0')
        asanOptions = std::string(existing) + ":" + asanOptions;
    setenv("ASAN_OPTIONS", asanOptions.c_str(), 1);
    // On success this does not return: main starts over with the same arguments and the new
    // environment. The lines below run on failure only.
    execv("/proc/self/exe", argv);
    std::cerr << "korvel-emulator: cannot restart under umockdev's preload: " << std::strerror(errno) << "\n";
    std::exit(125);
}

bool writeFlash(VirtualUsbBus& bus, const std::string& path)
{
    for (std::size_t k = 0; k < bus.korvelCount(); ++k)
    {
        std::vector<std::uint8_t> bytes;
        bus.withKorvel(k, [&](DfuBootloader& korvel) { bytes = korvel.flash().contents(); });
        // The first Korvel gets the plain path and the others a 1-based suffix: with out.bin,
        // Korvel 2 goes to out.bin.2.
        const std::string file = k == 0 ? path : path + "." + std::to_string(k + 1);
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out)
        {
            std::cerr << "korvel-emulator: cannot write " << file << "\n";
            return false;
        }
    }
    return true;
}

int runCommand(const std::vector<std::string>& command)
{
    std::vector<char*> argv;
    for (const auto& argument : command)
        argv.push_back(const_cast<char*>(argument.c_str()));
    // execvp finds the end of the arguments by this null pointer. The other pointers lead into
    // `command`, which outlives them.
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0)
    {
        std::cerr << "korvel-emulator: cannot start " << command[0] << ": " << std::strerror(errno) << "\n";
        return 125;
    }
    if (pid == 0)
    {
        execvp(argv[0], argv.data());
        std::fprintf(stderr, "korvel-emulator: cannot run %s: %s\n", argv[0], std::strerror(errno));
        // 127 for a command not found and 126 for one that cannot be run, as shells do. _exit
        // leaves the parent's atexit handlers and copied stream buffers alone.
        _exit(errno == ENOENT ? 127 : 126);
    }
    childPid = pid;
    std::signal(SIGTERM, forwardSignal);
    std::signal(SIGHUP, forwardSignal);
    std::signal(SIGINT, forwardSignal);

    int status = 0;
    // A forwarded signal can interrupt the wait; the child still has to be reaped.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    childPid = 0;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // The shells' convention: a child ended by SIGTERM (15) gives 143.
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 125;
}
} // namespace

int main(int argc, char** argv)
{
    std::string error;
    const auto line = EmulatorCommandLine::parse(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!line)
    {
        std::cerr << "korvel-emulator: " << error << "\nTry scripts/emulate --help.\n";
        return 2;
    }
    if (line->help)
    {
        std::cout << EmulatorCommandLine::usage() << Fault::grammar();
        return 0;
    }
    // Comes after the help and the usage errors, which need no test bed, and before the log is
    // opened, so that the first pass touches no file.
    if (!VirtualUsbBus::preloadActive())
        reexecUnderPreload(argv);

    std::ofstream logFile;
    std::mutex logMutex;
    if (!line->transferLog.empty())
    {
        logFile.open(line->transferLog, std::ios::trunc);
        if (!logFile)
        {
            std::cerr << "korvel-emulator: cannot write " << line->transferLog << "\n";
            return 2;
        }
    }
    VirtualUsbBus::TransferSink sink;
    // Without a log the sink stays empty. The lock keeps lines whole if records come from several
    // threads, and the flush lets a reader follow the log while the command runs.
    if (logFile.is_open())
        sink = [&](const TransferRecord& record)
        {
            std::lock_guard<std::mutex> lock(logMutex);
            logFile << record.line() << '\n' << std::flush;
        };

    int status = 0;
    try
    {
        VirtualUsbBus bus(line->scenario, sink);
        std::unique_ptr<BusControl> control;
        if (!line->control.empty())
            control = std::make_unique<BusControl>(bus, line->control);
        status = runCommand(line->command);
        // The control goes before the flash is read. As it is declared after the bus, it is also
        // destroyed first when an exception is thrown.
        control.reset();
        // The flash is written even when the command failed, and the command's own failure status
        // wins over 125.
        if (!line->flashOut.empty() && !writeFlash(bus, line->flashOut) && status == 0)
            status = 125;
    }
    catch (const std::exception& e)
    {
        std::cerr << "korvel-emulator: " << e.what() << "\n";
        return 125;
    }
    return status;
}
