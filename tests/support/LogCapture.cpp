/*
 * Points the standard error descriptor at a temporary file and, when stopped, restores it, reads
 * the file back and echoes it. Working at descriptor level also catches output from C libraries.
 * Stopping takes effect once, on the first request for the text or at destruction; later requests
 * return the same text.
 */
#include "LogCapture.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

LogCapture::LogCapture()
{
    auto pattern = (std::filesystem::temp_directory_path() / "korvel-log-XXXXXX").string();
    const int fd = mkstemp(pattern.data());
    if (fd < 0)
        throw std::runtime_error("LogCapture: cannot create a temporary file");
    path = pattern;

    // Text still buffered belongs to the time before the capture, so it must leave before the
    // descriptor changes.
    std::cerr.flush();
    std::fflush(stderr);
    savedStderr = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
}

LogCapture::~LogCapture()
{
    stop();
    unlink(path.c_str());
}

void LogCapture::stop()
{
    if (savedStderr < 0)
        return;

    // Flushed while the descriptor still points at the file, so that buffered text is captured
    // too.
    std::cerr.flush();
    std::fflush(stderr);
    dup2(savedStderr, STDERR_FILENO);
    close(savedStderr);
    savedStderr = -1;

    std::ifstream in(path, std::ios::binary);
    std::ostringstream contents;
    contents << in.rdbuf();
    captured = contents.str();

    // Keep what was captured visible in the test's own output.
    std::cerr << captured;
}

std::string LogCapture::everything()
{
    stop();
    return captured;
}

std::vector<std::string> LogCapture::lines()
{
    return diagnosticLines(everything());
}

std::vector<std::string> LogCapture::diagnosticLines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
    {
        if (line.rfind("INFO : ", 0) == 0 || line.rfind("ERROR: ", 0) == 0
            || line.rfind("Memory desc: ", 0) == 0)
            result.push_back(line);
    }
    return result;
}
