#include "DiagnosticLog.h"

#include <libusb.h>

namespace DiagnosticLog
{
void info(const juce::String& text)
{
    juce::Logger::outputDebugString("INFO : " + text);
}

void error(const juce::String& text)
{
    juce::Logger::outputDebugString("ERROR: " + text);
}

void libusbError(const juce::String& prefix, int libusbResult)
{
    error(prefix + libusb_strerror(libusbResult));
}

juce::String hex(std::uint32_t value)
{
    return juce::String::toHexString(static_cast<juce::int64>(value));
}
} // namespace DiagnosticLog
