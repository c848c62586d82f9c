/*
 * Emulates flash memory whose geometry comes from a DfuSe layout string. A cursor parses the text
 * into runs of equal sectors, fromLayout turns down sets that are too large or overlap, and the
 * constructor gives each run its own byte vector, so runs and storage share their indices. Erase
 * and program look up the sector type before touching bytes, while load and contents bypass the
 * types. Range ends are computed in 64 bits because memory may end exactly at 0x100000000.
 */
#include "FlashMemory.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace
{
constexpr int readable = 1;
constexpr int erasable = 2;
constexpr int writeable = 4;

bool isTypeLetter(char type)
{
    return type >= 'a' && type <= 'g';
}

// The letter's place in the alphabet is its permission mask: 'a' is 1 (readable only), 'e' is 5
// (readable and writeable, not erasable), 'g' is 7. Any other character permits nothing.
bool permits(char type, int bit)
{
    return isTypeLetter(type) && ((type - 'a' + 1) & bit) != 0;
}

// A tiny cursor over the layout text.
class LayoutReader
{
public:
    explicit LayoutReader(const std::string& text) : text(text) {}

    bool atEnd() const { return position >= text.size(); }
    // Returning '\0' at the end makes the comparisons in take, skipBlanks and the type checks fail
    // there without a separate end test.
    char peek() const { return atEnd() ? '\0' : text[position]; }
    bool take(char c)
    {
        if (peek() != c)
            return false;
        ++position;
        return true;
    }
    bool startsWith(const std::string& prefix) const
    {
        return text.compare(position, prefix.size(), prefix) == 0;
    }
    bool takePrefix(const std::string& prefix)
    {
        if (!startsWith(prefix))
            return false;
        position += prefix.size();
        return true;
    }
    void skipBlanks()
    {
        while (peek() == ' ')
            ++position;
    }
    // Digits in the given base; nothing when there are none or the value exceeds 32 bits.
    std::optional<std::uint32_t> number(int base)
    {
        skipBlanks();
        std::uint64_t value = 0;
        std::size_t digits = 0;
        while (!atEnd())
        {
            const int c = std::tolower(static_cast<unsigned char>(peek()));
            int digit = -1;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (base == 16 && c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            // A character that is no digit in this base ends the number and stays unread. In base
            // 10 that leaves the type letter of "128a" for the caller, although 'a' would be a hex
            // digit.
            if (digit < 0)
                break;
            value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
            // Testing after each digit keeps the 64-bit value from wrapping, however many digits
            // follow.
            if (value > 0xFFFFFFFFu)
                return std::nullopt;
            ++position;
            ++digits;
        }
        if (digits == 0)
            return std::nullopt;
        return static_cast<std::uint32_t>(value);
    }
    char next() { return atEnd() ? '\0' : text[position++]; }

private:
    // A reference, not a copy: the layout string must outlive the reader.
    const std::string& text;
    std::size_t position = 0;
};

// Parses '@', a name, '/', then groups of start address and sector runs.
// "@X/0x08000000/04*016Kg,01*064Kg" gives four 16384-byte sectors at 0x08000000 and one 65536-byte
// sector at 0x08010000. Any malformed part met inside a group rejects the whole text, not just
// that group.
std::optional<std::vector<FlashMemory::Region>> parseRegions(const std::string& layout)
{
    LayoutReader in(layout);
    if (!in.take('@'))
        return std::nullopt;
    // The name is free text, so everything up to the first slash is skipped.
    while (!in.atEnd() && in.peek() != '/')
        in.next();
    if (!in.take('/'))
        return std::nullopt;

    std::vector<FlashMemory::Region> regions;
    while (in.takePrefix("0x"))
    {
        const auto start = in.number(16);
        if (!start || !in.take('/'))
            return std::nullopt;
        std::uint64_t address = *start;
        // Each pass reads one count*size run; runs of the same group follow one another in memory
        // without a gap.
        for (;;)
        {
            const auto count = in.number(10);
            if (!count || !in.take('*'))
                return std::nullopt;
            const auto size = in.number(10);
            if (!size)
                return std::nullopt;
            std::uint64_t sectorSize = *size;
            switch (in.peek())
            {
            case 'K':
                sectorSize *= 1024;
                in.next();
                break;
            case 'M':
                sectorSize *= 1024 * 1024;
                in.next();
                break;
            case 'B':
            case ' ': // the boot loader's option bytes use a blank for "bytes"
                in.next();
                break;
            default:
                // An L0 boot loader writes no multiplier at all ("1536*128g"): bytes.
                if (!isTypeLetter(in.peek()))
                    return std::nullopt;
            }
            // The multiplier, if there was one, has been consumed by now, so both forms leave the
            // type letter as the next character.
            const char type = in.next();
            if (!isTypeLetter(type))
                return std::nullopt;
            const std::uint64_t length = sectorSize * *count;
            // Ending exactly at 0x100000000 is allowed, since the last byte is then at 0xFFFFFFFF.
            if (sectorSize == 0 || *count == 0 || address + length > 0x100000000ull)
                return std::nullopt;
            regions.push_back(
                {static_cast<std::uint32_t>(address), static_cast<std::uint32_t>(sectorSize), *count, type});
            address += length;

            bool separated = false;
            // A slash may introduce either another run or a new start address, so separators are
            // consumed first and the text after them decides. A trailing separator is tolerated.
            while (in.peek() == ',' || in.peek() == '/')
            {
                in.next();
                separated = true;
            }
            // Without a separator the group is over. The outer loop goes on only if "0x" comes
            // next; other trailing text is ignored.
            if (!separated || in.atEnd() || in.startsWith("0x"))
                break;
        }
        if (in.atEnd())
            break;
    }
    if (regions.empty())
        return std::nullopt;
    return regions;
}
} // namespace

FlashMemory::FlashMemory(std::vector<Region> regions) : runs(std::move(regions))
{
    // Fresh memory starts out erased. The order of storage must match runs, because an index from
    // runAt is used for both.
    for (const auto& run : runs)
        storage.emplace_back(static_cast<std::size_t>(run.sectorSize) * run.numSectors, 0xFF);
}

FlashMemory FlashMemory::korvelDefault()
{
    return FlashMemory({{0x08000000u, 2048, 64, 'g'}});
}

std::optional<FlashMemory> FlashMemory::fromLayout(const std::string& layout)
{
    auto regions = parseRegions(layout);
    if (!regions)
        return std::nullopt;

    // The size limit is checked before construction, since the constructor allocates every byte of
    // every run.
    std::uint64_t total = 0;
    for (const auto& r : *regions)
        total += static_cast<std::uint64_t>(r.sectorSize) * r.numSectors;
    if (total > maxTotalSize)
        return std::nullopt;

    // Sorting a copy keeps the runs in the order of the text, which is the order regions()
    // reports.
    auto sorted = *regions;
    std::sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.address < b.address; });
    for (std::size_t i = 1; i < sorted.size(); ++i)
    {
        const auto& before = sorted[i - 1];
        // With the runs sorted by address, comparing neighbours is enough to find an overlap. Runs
        // that merely touch pass: one ending at 0x08010000 may be followed by one starting there.
        if (static_cast<std::uint64_t>(before.address)
                + static_cast<std::uint64_t>(before.sectorSize) * before.numSectors
            > sorted[i].address)
            return std::nullopt;
    }
    return FlashMemory(std::move(*regions));
}

std::uint32_t FlashMemory::lowestAddress() const
{
    std::uint32_t lowest = 0xFFFFFFFFu;
    for (const auto& run : runs)
        lowest = std::min(lowest, run.address);
    return lowest;
}

// This is the distance from the lowest address to the highest end, gaps included. Two 4 KB runs at
// 0x08000000 and 0x08002000 give 12 KB, not 8.
std::uint64_t FlashMemory::totalSize() const
{
    std::uint64_t highest = 0;
    for (const auto& run : runs)
        highest = std::max(highest, static_cast<std::uint64_t>(run.address)
                                        + static_cast<std::uint64_t>(run.sectorSize) * run.numSectors);
    return highest - lowestAddress();
}

int FlashMemory::runAt(std::uint32_t address) const
{
    for (std::size_t i = 0; i < runs.size(); ++i)
    {
        const auto& run = runs[i];
        // Comparing the offset rather than an end address avoids 32-bit wrap-around for a run that
        // reaches the top of the address space. The first test keeps the subtraction from going
        // negative.
        if (address >= run.address
            && address - run.address < static_cast<std::uint64_t>(run.sectorSize) * run.numSectors)
            return static_cast<int>(i);
    }
    return -1;
}

std::optional<FlashMemory::Region> FlashMemory::sectorAt(std::uint32_t address) const
{
    const int index = runAt(address);
    if (index < 0)
        return std::nullopt;
    const auto& run = runs[static_cast<std::size_t>(index)];
    // Integer division rounds down to the sector: with 2048-byte sectors, 0x08000805 has offset
    // 2053, so sector 1, starting at 0x08000800.
    const std::uint32_t sector = (address - run.address) / run.sectorSize;
    return Region{run.address + sector * run.sectorSize, run.sectorSize, 1, run.type};
}

// The pointer is good for the rest of its own run only; the next run lives in another vector, even
// if its addresses follow on directly.
std::uint8_t* FlashMemory::byteAt(std::uint32_t address)
{
    const int index = runAt(address);
    if (index < 0)
        return nullptr;
    return &storage[static_cast<std::size_t>(index)][address - runs[static_cast<std::size_t>(index)].address];
}

const std::uint8_t* FlashMemory::byteAt(std::uint32_t address) const
{
    return const_cast<FlashMemory*>(this)->byteAt(address);
}

// Checks that every byte of the range lies in a sector, and that the sector's type has
// permissionBit unless that is 0. An empty range is covered at any address.
bool FlashMemory::covered(std::uint32_t address, std::uint32_t length, int permissionBit) const
{
    std::uint64_t at = address;
    const std::uint64_t end = static_cast<std::uint64_t>(address) + length;
    while (at < end)
    {
        if (at > 0xFFFFFFFFu)
            return false;
        const auto sector = sectorAt(static_cast<std::uint32_t>(at));
        if (!sector || (permissionBit != 0 && !permits(sector->type, permissionBit)))
            return false;
        // Jumps to the next sector, since all bytes of a sector share one type. From 0x08000805
        // with 2 KB sectors the next stop is 0x08001000.
        at = static_cast<std::uint64_t>(sector->address) + sector->sectorSize;
    }
    return true;
}

FlashMemory::Result FlashMemory::erasePage(std::uint32_t address)
{
    const auto sector = sectorAt(address);
    if (!sector)
        return Result::outsideMemory;
    if (!permits(sector->type, erasable))
        return Result::notPermitted;
    // A sector never crosses runs, so filling from its first byte stays inside one vector.
    std::fill_n(byteAt(sector->address), sector->sectorSize, 0xFF);
    return Result::ok;
}

void FlashMemory::massErase()
{
    for (std::size_t i = 0; i < runs.size(); ++i)
        if (permits(runs[i].type, erasable))
            std::fill(storage[i].begin(), storage[i].end(), 0xFF);
}

FlashMemory::Result FlashMemory::program(std::uint32_t address, const std::vector<std::uint8_t>& bytes)
{
    const auto length = static_cast<std::uint32_t>(bytes.size());
    // Two passes give outsideMemory priority over notPermitted, whichever problem comes first in
    // the range.
    if (!covered(address, length, 0))
        return Result::outsideMemory;
    if (!covered(address, length, writeable))
        return Result::notPermitted;
    const std::vector<Span> within = spans(address, length);
    // The whole range is checked before anything is copied, so a refused call leaves memory
    // unchanged. Rewriting a byte with the value it already has is refused too, unless that value
    // is 0xFF.
    for (const Span& span : within)
    {
        const auto from = storage[span.run].begin() + static_cast<std::ptrdiff_t>(span.runOffset);
        if (std::any_of(from, from + static_cast<std::ptrdiff_t>(span.length),
                        [](std::uint8_t b) { return b != 0xFF; }))
            return Result::notErased;
    }
    for (const Span& span : within)
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(span.offset), span.length,
                    storage[span.run].begin() + static_cast<std::ptrdiff_t>(span.runOffset));
    return Result::ok;
}

FlashMemory::Result FlashMemory::read(std::uint32_t address, std::uint32_t length,
                                      std::vector<std::uint8_t>& out) const
{
    out.clear();
    // Only the first byte must exist, because a longer read may come back short. With length 0
    // nothing is checked and the result is ok with no data.
    if (!covered(address, std::min<std::uint32_t>(length, 1), 0))
        return Result::outsideMemory;
    for (std::uint64_t at = address; at < static_cast<std::uint64_t>(address) + length && at <= 0xFFFFFFFFu;
         ++at)
    {
        const auto sector = sectorAt(static_cast<std::uint32_t>(at));
        if (!sector)
            break; // a read that runs past the end of memory comes back short
        // An unreadable sector is an error only at the start of the read; later on it ends the
        // read with the bytes gathered so far.
        if (!permits(sector->type, readable))
            return out.empty() ? Result::notPermitted : Result::ok;
        out.push_back(*byteAt(static_cast<std::uint32_t>(at)));
    }
    return Result::ok;
}

// The stretches of [address, address + length) that runs hold, however the runs lie; bytes past
// 0xFFFFFFFF lie in none.
std::vector<FlashMemory::Span> FlashMemory::spans(std::uint32_t address, std::uint64_t length) const
{
    const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{address} + length, 0x100000000ull);
    std::vector<Span> result;
    for (std::size_t index = 0; index < runs.size(); ++index)
    {
        const auto& run = runs[index];
        const std::uint64_t runEnd =
            std::uint64_t{run.address} + std::uint64_t{run.sectorSize} * run.numSectors;
        const std::uint64_t from = std::max<std::uint64_t>(address, run.address);
        const std::uint64_t to = std::min(end, runEnd);
        // Runs outside the range yield nothing. For a run at 0x08000000, a range of 32 bytes from
        // 0x07FFFFF0 gives offset 16, runOffset 0 and length 16.
        if (from < to)
            result.push_back({static_cast<std::size_t>(from - address), index,
                              static_cast<std::size_t>(from - run.address),
                              static_cast<std::size_t>(to - from)});
    }
    // Spans come in run order, which need not be address order; callers place the bytes by offset.
    return result;
}

void FlashMemory::load(std::uint32_t address, const std::vector<std::uint8_t>& bytes)
{
    for (const Span& span : spans(address, bytes.size()))
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(span.offset), span.length,
                    storage[span.run].begin() + static_cast<std::ptrdiff_t>(span.runOffset));
}

std::vector<std::uint8_t> FlashMemory::contents(std::uint32_t address, std::uint32_t length) const
{
    // Pre-filling with 0xFF is what makes gaps between runs read as erased.
    std::vector<std::uint8_t> result(length, 0xFF);
    for (const Span& span : spans(address, length))
        std::copy_n(storage[span.run].begin() + static_cast<std::ptrdiff_t>(span.runOffset), span.length,
                    result.begin() + static_cast<std::ptrdiff_t>(span.offset));
    return result;
}

std::vector<std::uint8_t> FlashMemory::contents() const
{
    return contents(lowestAddress(), static_cast<std::uint32_t>(totalSize()));
}
