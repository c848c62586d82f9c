#pragma once

#include <string>
#include <vector>

// Captures what the process writes to standard error while it is alive, which is where the
// diagnostic log goes, and hands back the log lines in order.
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Both end the capture. lines() gives the lines of the diagnostic log ("INFO : ...",
    // "ERROR: ...", "Memory desc: ...") in order and leaves out anything else written to
    // standard error, such as libusb's own messages.
    std::vector<std::string> lines();
    std::string everything();

    // The lines of the diagnostic log in a text, in order, without anything else.
    static std::vector<std::string> diagnosticLines(const std::string& text);

private:
    void stop();

    int savedStderr = -1;
    std::string path;
    std::string captured;
};
