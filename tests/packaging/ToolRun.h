#pragma once

#include <juce_core/juce_core.h>

#include <string>

// One run of an outside program: its exit code and what it wrote to standard output (its
// standard error goes to the test's own).
struct ToolRun
{
    int exitCode = -1;
    std::string output;

    static ToolRun of(const juce::StringArray& command);
};
