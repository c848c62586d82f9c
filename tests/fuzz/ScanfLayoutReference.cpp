/*
 * Walks a layout text with sscanf and collects its writable regions, giving an answer to compare
 * another parser's with. The outer loop reads an address, the inner loop the sectors that follow
 * it, and a sector with no separator behind it ends the walk. Each number passes fitsField()
 * before its converted value is used; one that fails makes parse() give up.
 */
#include "ScanfLayoutReference.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{
// Whether the characters that a %u, %hu or %x conversion consumed give a value that fits its
// field, judged independently of sscanf with strtoull.
bool fitsField(const char* begin, const char* end, int base, unsigned long long maximum)
{
    std::string digits(begin, end);
    const std::size_t first = digits.find_first_not_of(" \t\n\v\f\r+-");
    if (base == 16 && first != std::string::npos && digits.size() - first == 2
        && (digits.compare(first, 2, "0x") == 0 || digits.compare(first, 2, "0X") == 0))
        return false; // glibc reads a bare "0x" as 0; the C standard calls it a matching failure

    errno = 0;
    // strtoull negates a number with a minus sign in its own wide type, so "-1" becomes huge and
    // is rejected, while "-0" passes.
    const unsigned long long value = std::strtoull(digits.c_str(), nullptr, base);
    return errno == 0 && value <= maximum;
}

bool applyMultiplier(char multiplier, unsigned int& size)
{
    if (multiplier == 'B')
        return true;
    if (multiplier == 'K')
        return (size *= 1024u), true;
    if (multiplier == 'M')
        return (size *= 1048576u), true;
    return false;
}
} // namespace

namespace ScanfLayoutReference
{
bool parse(const char* text, MemoryLayoutParser::Result& result)
{
    result = {};
    // %n stores only when matching gets that far, so -1 means the slash was not reached.
    int consumed = -1;
    std::sscanf(text, "@%*[^/]/%n", &consumed);
    if (consumed < 0)
        return true;
    result.hasPrefix = true;

    const char* position = text + consumed;
    for (;;)
    {
        unsigned int address = 0;
        int afterNumber = -1;
        int afterSlash = -1;
        std::sscanf(position, "0x%x%n/%n", &address, &afterNumber, &afterSlash);
        if (afterNumber >= 0 && !fitsField(position + 2, position + afterNumber, 16, 0xFFFFFFFFull))
            return false;
        if (afterSlash < 0)
            return true;
        position += afterSlash;

        for (;;)
        {
            unsigned short count = 0;
            unsigned int size = 0;
            char multiplier = 0;
            char type = 0;
            int afterCount = -1;
            int afterSize = -1;
            int afterSeparator = -1;
            const int assigned = std::sscanf(position, "%hu%n*%u%n%c%c%*[,/]%n", &count, &afterCount, &size,
                                             &afterSize, &multiplier, &type, &afterSeparator);
            if (afterCount >= 0 && !fitsField(position, position + afterCount, 10, 0xFFFFull))
                return false;
            if (afterSize >= 0
                && !fitsField(position + afterCount + 1, position + afterSize, 10, 0xFFFFFFFFull))
                return false;
            // The position stays put: in "0x08004000/", %hu takes the "0", the "*" fails on "x",
            // and the outer loop rereads the text as an address.
            if (assigned != 4)
                break;

            if (!applyMultiplier(multiplier, size))
            {
                // Regions already collected stay in the result.
                result.succeeded = false;
                return true;
            }
            if (static_cast<unsigned char>(type) == MemoryLayoutParser::writableType)
                result.regions.push_back({address, size, count, static_cast<std::uint8_t>(type)});
            result.succeeded = true;
            // Sectors left out of the regions advance the address too: 4 of 16K from 0x08000000
            // lead to 0x08010000.
            address += static_cast<unsigned int>(count) * size;

            if (afterSeparator < 0)
                return true;
            position += afterSeparator;
        }
    }
}
} // namespace ScanfLayoutReference
