#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The memory behind one DfuSe alternate setting: runs of equally sized sectors at the addresses
// and with the sizes the layout gives, each with the DfuSe type letter of its run ('a'..'g':
// bit 0 readable, bit 1 erasable, bit 2 writeable). A sector whose type does not allow an
// erase or a write refuses it and keeps its bytes (a boot loader that marks its own pages 'a'
// protects them). Erased bytes read 0xFF; a byte can only be programmed while it is erased, as
// on STM32 flash.
class FlashMemory
{
public:
    enum class Result
    {
        ok,
        outsideMemory, // no sector holds the address (or the range runs out of memory)
        notPermitted,  // the sector's type forbids the operation
        notErased      // programming a byte that is not 0xFF
    };

    struct Region
    {
        std::uint32_t address = 0;
        std::uint32_t sectorSize = 0;
        std::uint32_t numSectors = 0;
        char type = 'g';
    };

    // The Korvel's controller: 64 sectors of 2 KB at 0x08000000.
    static FlashMemory korvelDefault();

    // Geometry from a DfuSe layout text such as "@Internal Flash  /0x08000000/064*0002Kg".
    // Lenient where the device side can be (a blank multiplier, or none before the type letter
    // as an L0 boot loader writes it, means bytes), strict where the
    // text would describe something unusable: no run, overlapping runs, zero-sized sectors or
    // more than maxTotalSize bytes give nothing.
    static std::optional<FlashMemory> fromLayout(const std::string& layout);

    static constexpr std::uint64_t maxTotalSize = 16u * 1024u * 1024u;

    const std::vector<Region>& regions() const { return runs; }
    std::uint32_t lowestAddress() const;
    std::uint64_t totalSize() const;

    // The sector holding address, or nothing.
    std::optional<Region> sectorAt(std::uint32_t address) const;

    Result erasePage(std::uint32_t address); // the whole sector holding address
    void massErase();                        // every erasable sector
    Result program(std::uint32_t address, const std::vector<std::uint8_t>& bytes);
    Result read(std::uint32_t address, std::uint32_t length, std::vector<std::uint8_t>& out) const;

    // Direct access for set-up and inspection, ignoring sector types. Bytes outside memory are
    // skipped on write and read as 0xFF.
    void load(std::uint32_t address, const std::vector<std::uint8_t>& bytes);
    std::vector<std::uint8_t> contents(std::uint32_t address, std::uint32_t length) const;
    std::vector<std::uint8_t> contents() const; // everything from lowestAddress()

private:
    struct Run
    {
        Region region;
        std::vector<std::uint8_t> bytes;
    };

    // Where bytes from `offset` on in a range lie: `length` of them in storage[run] from `runOffset`.
    struct Span
    {
        std::size_t offset;
        std::size_t run;
        std::size_t runOffset;
        std::size_t length;
    };

    explicit FlashMemory(std::vector<Region> regions);

    std::vector<Span> spans(std::uint32_t address, std::uint64_t length) const;

    // Index of the run holding address, or -1.
    int runAt(std::uint32_t address) const;
    bool covered(std::uint32_t address, std::uint32_t length, int permissionBit) const;
    std::uint8_t* byteAt(std::uint32_t address);
    const std::uint8_t* byteAt(std::uint32_t address) const;

    std::vector<Region> runs;
    std::vector<std::vector<std::uint8_t>> storage; // one per run
};
