#include "DiagnosticLog.h"

#include <libusb.h>

#include <cstdio>

namespace DiagnosticLog
{
void write(const juce::String& line)
{
    juce::Logger::outputDebugString(line);
#if JUCE_WINDOWS
    // JUCE's debug output on Windows is OutputDebugString alone, which only a debugger or a
    // viewer of debug messages sees. Standard error gets the lines too, as on Linux, so that
    // "program 2> log.txt" keeps the log. A program started without a console has no standard
    // error, and the write then goes nowhere.
    std::fputs((line + "\n").toRawUTF8(), stderr);
    std::fflush(stderr);
#endif
}

void info(const juce::String& text)
{
    write("INFO : " + text);
}

void error(const juce::String& text)
{
    write("ERROR: " + text);
}

void libusbError(const juce::String& prefix, int libusbResult)
{
    error(prefix + libusb_strerror(libusbResult));
}

juce::String hex(std::uint64_t value)
{
    return juce::String::toHexString(static_cast<juce::int64>(value));
}
} // namespace DiagnosticLog
