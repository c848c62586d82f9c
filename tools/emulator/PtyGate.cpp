#include "PtyGate.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace
{
constexpr char xon = 0x11;
constexpr char xoff = 0x13;
} // namespace

PtyGate::PtyGate()
{
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        fail("cannot open a pseudo-terminal (/dev/ptmx)");
    path = ptsname(master);
    // Through the master, not by opening the path: umockdev's preload connects every /dev file
    // a process opens to its ioctl socket and keeps a slot of a 50-entry table for it while the
    // file is open, so a slave opened by name for each plugging would use the table up.
    slave = ::ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0)
        fail("cannot open " + path);

    termios settings{};
    tcgetattr(slave, &settings);
    cfmakeraw(&settings);
    settings.c_iflag |= IXON; // XON/XOFF from the master start and stop the slave's output
    tcsetattr(slave, TCSANOW, &settings);
    send(xoff);
}

void PtyGate::fail(const std::string& what)
{
    const int error = errno;
    hangUp(); // a destructor does not run after a constructor throws
    std::string reason = what + ": " + std::strerror(error);
    if (error == ENODEV || error == ENOENT)
        reason += " (is /dev/pts mounted?)";
    throw std::runtime_error(reason);
}

PtyGate::~PtyGate()
{
    hangUp();
}

void PtyGate::send(char control)
{
    if (master < 0)
        return;
    while (::write(master, &control, 1) < 0 && errno == EINTR)
    {
    }
}

void PtyGate::setReady(bool nowReady)
{
    if (nowReady == ready)
        return;
    ready = nowReady;
    send(ready ? xon : xoff);
}

void PtyGate::hangUp()
{
    // Clients that have the slave open keep it; the gate holds nothing of a device that has gone.
    if (master >= 0)
    {
        ::close(master);
        master = -1;
    }
    if (slave >= 0)
    {
        ::close(slave);
        slave = -1;
    }
}
