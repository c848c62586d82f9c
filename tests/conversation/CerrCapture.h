#pragma once

#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

// Takes what is written to std::cerr, where JUCE's debug output puts the diagnostic log, into
// memory for as long as it lives. The process's standard error itself is left alone, so that a
// sanitizer's report, or the fuzzer's, still reaches it in the middle of a run. One at a time.
class CerrCapture
{
public:
    CerrCapture();
    ~CerrCapture();

    CerrCapture(const CerrCapture&) = delete;
    CerrCapture& operator=(const CerrCapture&) = delete;

    // Ends the capture: the lines of the diagnostic log, in order.
    std::vector<std::string> logLines();

private:
    void stop();

    std::ostringstream captured;
    std::streambuf* saved = nullptr;
};
