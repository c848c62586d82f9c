#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

// The diagnostic log: one line per step of the USB back end, written to the platform's debug
// output. Every line starts with "INFO : " or "ERROR: "; there are no other levels.
namespace DiagnosticLog
{
// One whole line, as given.
void write(const juce::String& line);

void info(const juce::String& text);
void error(const juce::String& text);

// "ERROR: " + prefix + libusb's text for the code, with no separator: the prefixes carry
// their own ": " where one is wanted.
void libusbError(const juce::String& prefix, int libusbResult);

// Device addresses as they appear in log lines: lower-case hex without leading zeros.
juce::String hex(std::uint64_t value);
} // namespace DiagnosticLog
