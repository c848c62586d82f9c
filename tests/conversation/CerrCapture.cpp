/*
 * Redirects std::cerr into a string buffer until stop puts the old buffer back.
 */
#include "CerrCapture.h"

#include "LogCapture.h"

#include <iostream>

CerrCapture::CerrCapture() : saved(std::cerr.rdbuf(captured.rdbuf())) {}

CerrCapture::~CerrCapture()
{
    stop();
}

void CerrCapture::stop()
{
    // The destructor calls this again after logLines.
    if (saved == nullptr)
        return;
    std::cerr.rdbuf(saved);
    saved = nullptr;
}

std::vector<std::string> CerrCapture::logLines()
{
    stop();
    return LogCapture::diagnosticLines(captured.str());
}
