/*
 * Starts a program, reads its output to the end and then takes its exit code; a failed start
 * leaves the code at -1.
 */
#include "ToolRun.h"

ToolRun ToolRun::of(const juce::StringArray& command)
{
    ToolRun run;
    juce::ChildProcess process;
    if (!process.start(command, juce::ChildProcess::wantStdOut))
    {
        run.output = "cannot start " + command.joinIntoString(" ").toStdString();
        return run;
    }
    // Reading first keeps a program that fills the pipe from blocking.
    run.output = process.readAllProcessOutput().toStdString();
    run.exitCode = int(process.getExitCode());
    return run;
}
