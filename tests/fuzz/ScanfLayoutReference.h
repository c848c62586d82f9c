#pragma once

#include "MemoryLayoutParser.h"

// The memory-layout algorithm written directly with sscanf's three patterns, as the reference
// the parser is compared with. parse() returns false when sscanf's result for this text is
// undefined or implementation-specific (a number that does not fit its field, a minus sign on a
// non-zero number, a "0x" inside %x with no digit after it); the result is then meaningless.
namespace ScanfLayoutReference
{
bool parse(const char* text, MemoryLayoutParser::Result& result);
}
