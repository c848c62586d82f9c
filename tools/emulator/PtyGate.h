#pragma once

#include <string>

// What a client polls instead of the device node: a pseudo-terminal whose slave stands in
// for /dev/bus/usb/BBB/DDD. A client waiting for a URB polls the node for POLLOUT; with IXON
// set on the slave, writing XOFF to the master stops its output (no POLLOUT) and XON starts
// it again, so a waiting client sleeps in poll() instead of spinning on REAPURBNDELAY.
// Closing the master hangs the slave up (POLLERR | POLLHUP), which is how a client learns
// that the device has gone, as with real usbfs.
class PtyGate
{
public:
    PtyGate(); // throws std::runtime_error when no pseudo-terminal can be had
    ~PtyGate();

    PtyGate(const PtyGate&) = delete;
    PtyGate& operator=(const PtyGate&) = delete;

    const std::string& slavePath() const { return path; }

    // Opens the gate while a URB is ready to be reaped, closes it otherwise.
    void setReady(bool ready);
    // For good: closes the master (and the gate's own hold on the slave).
    void hangUp();

private:
    void send(char control);
    // Lets go of what is open and throws std::runtime_error: WHAT, errno's text, and a hint.
    [[noreturn]] void fail(const std::string& what);

    int master = -1;
    int slave = -1; // held so the slave's settings survive clients opening and closing it
    std::string path;
    bool ready = false;
};
