#include "MemoryLayoutParser.h"

#include <string_view>

namespace
{
// Every read goes through the view, whose end is the text's terminating NUL.
class Cursor
{
public:
    explicit Cursor(std::string_view text) : text(text) {}

    char peek(std::size_t offset = 0) const { return pos + offset < text.size() ? text[pos + offset] : '\0'; }
    bool atEnd() const { return pos >= text.size(); }
    bool take(char expected)
    {
        if (atEnd() || text[pos] != expected)
            return false;
        ++pos;
        return true;
    }
    char next() { return atEnd() ? '\0' : text[pos++]; }

    std::size_t pos = 0;

private:
    std::string_view text;
};

// scanf's notion of a blank, in the "C" locale.
bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int digitValue(char c, int base)
{
    int value = 99;
    if (c >= '0' && c <= '9')
        value = c - '0';
    else if (c >= 'a' && c <= 'f')
        value = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        value = c - 'A' + 10;
    return value < base ? value : -1;
}

enum class Scan
{
    matched,
    noMatch,
    tooLarge
};

struct Number
{
    Scan scan = Scan::noMatch;
    std::uint32_t value = 0;
};

// One %u / %hu / %x conversion at the cursor: blanks, an optional sign, for base 16 an
// optional "0x", then at least one digit. On noMatch the cursor may have moved; callers then
// give up on the whole pattern, as sscanf does.
Number scanNumber(Cursor& cursor, int base, std::uint32_t maximum)
{
    while (isBlank(cursor.peek()))
        cursor.next();

    bool negative = false;
    if (cursor.peek() == '+' || cursor.peek() == '-')
        negative = cursor.next() == '-';

    if (base == 16 && cursor.peek() == '0' && (cursor.peek(1) == 'x' || cursor.peek(1) == 'X'))
    {
        if (digitValue(cursor.peek(2), 16) < 0)
            return {};
        cursor.pos += 2;
    }

    if (digitValue(cursor.peek(), base) < 0)
        return {};

    std::uint64_t value = 0;
    bool overflowed = false;
    for (int digit = digitValue(cursor.peek(), base); digit >= 0; digit = digitValue(cursor.peek(), base))
    {
        cursor.next();
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
        overflowed = overflowed || value > maximum;
        if (overflowed)
            value = 0; // keep accumulating safely; the digits are still consumed
    }

    if (overflowed || (negative && value != 0))
        return {Scan::tooLarge, 0};
    return {Scan::matched, static_cast<std::uint32_t>(value)};
}

// "@%*[^/]/%n"
bool skipPrefix(Cursor& cursor)
{
    if (!cursor.take('@'))
        return false;
    const std::size_t nameStart = cursor.pos;
    while (!cursor.atEnd() && cursor.peek() != '/')
        cursor.next();
    return cursor.pos > nameStart && cursor.take('/');
}

// "0x%x/%n": the cursor moves only on a full match.
Number scanAddress(Cursor& cursor)
{
    Cursor probe = cursor;
    if (!probe.take('0') || !probe.take('x'))
        return {};
    const Number address = scanNumber(probe, 16, 0xFFFFFFFFu);
    if (address.scan != Scan::matched || !probe.take('/'))
        return address.scan == Scan::tooLarge ? address : Number{};
    cursor = probe;
    return address;
}

struct Run
{
    Scan scan = Scan::noMatch;
    std::uint16_t count = 0;
    std::uint32_t size = 0;
    char multiplier = 0;
    char type = 0;
    bool separated = false; // a separator followed, and the cursor moved past it
};

// "%hu*%u%c%c%*[,/]%n": matched when all four values were read. The cursor moves only when a
// separator followed, as only then is the position (%n) known.
Run scanRun(Cursor& cursor)
{
    Run run;
    Cursor probe = cursor;

    const Number count = scanNumber(probe, 10, 0xFFFFu);
    if (count.scan != Scan::matched || !probe.take('*'))
        return {count.scan == Scan::tooLarge ? Scan::tooLarge : Scan::noMatch};
    const Number size = scanNumber(probe, 10, 0xFFFFFFFFu);
    if (size.scan != Scan::matched || probe.atEnd())
        return {size.scan == Scan::tooLarge ? Scan::tooLarge : Scan::noMatch};
    run.multiplier = probe.next();
    if (probe.atEnd())
        return {};
    run.type = probe.next();

    run.scan = Scan::matched;
    run.count = static_cast<std::uint16_t>(count.value);
    run.size = size.value;

    const std::size_t separatorStart = probe.pos;
    while (probe.peek() == ',' || probe.peek() == '/')
        probe.next();
    run.separated = probe.pos > separatorStart;
    if (run.separated)
        cursor = probe;
    return run;
}

bool applyMultiplier(char multiplier, std::uint32_t& size)
{
    switch (multiplier)
    {
    case 'B':
        return true;
    case 'K':
        size *= 1024u;
        return true;
    case 'M':
        size *= 1048576u;
        return true;
    default:
        return false;
    }
}
} // namespace

MemoryLayoutParser::Result MemoryLayoutParser::parse(const char* text)
{
    Result result;
    Cursor cursor{std::string_view(text)};

    result.hasPrefix = skipPrefix(cursor);
    if (!result.hasPrefix)
        return result;

    for (;;)
    {
        const Number address = scanAddress(cursor);
        if (address.scan == Scan::tooLarge)
            return {true, false, std::move(result.regions)};
        if (address.scan != Scan::matched)
            return result;

        Region region;
        region.address = address.value;
        for (;;)
        {
            const Run run = scanRun(cursor);
            if (run.scan == Scan::tooLarge)
                return {true, false, std::move(result.regions)};
            if (run.scan != Scan::matched)
                break; // perhaps a new address group at the same place

            region.sectorSize = run.size;
            if (!applyMultiplier(run.multiplier, region.sectorSize))
                return {true, false, std::move(result.regions)};
            region.numSectors = run.count;
            region.type = static_cast<std::uint8_t>(run.type);
            if (region.type == writableType)
                result.regions.push_back(region);

            result.succeeded = true;
            region.address += static_cast<std::uint32_t>(region.numSectors) * region.sectorSize;

            if (!run.separated)
                return result;
        }
    }
}
