#pragma once

#include "FlashMemory.h"

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// One update as the conversation tests run it: the boot loader (the layout it reports, the state
// it is found in, its timing and quirks), the image and where it goes, and where the device
// deviates from the honest path, by the index of the request it answers (counting every control
// request of the update from 0). Read from bytes, which is what the fuzzer mutates (all zeros is
// an honest Korvel), and written back to the same bytes, so that every run can be replayed.
struct ConversationScenario
{
    // What the device does with one request instead of answering it honestly. Only what libusb
    // can hand the updater: a transfer that fails, an IN transfer that comes back short, or
    // reply bytes that say something else.
    struct Deviation
    {
        enum class Kind : std::uint8_t
        {
            honest,
            stall,     // the pipe stalls; a DFU request not allowed there moves the device to dfuERROR
            timeOut,   // never answered: the device did not take the request
            gone,      // the device leaves the bus with the request in flight
            ioError,   // the device took the request, the host got an I/O error
            cutShort,  // an IN reply of `length` bytes, fewer than the whole
            offPath,   // a whole status reply in `state` with `status`, asking for `pollTimeout` ms,
                       // naming string `iString`; the device did not take the request (in the
                       // bytes, some values cannot be given; they behave as others do)
            busy,      // a status reply dfuDNBUSY, OK, `pollTimeout`, `iString`; the device did not
                       // take the request
            slow,      // the honest status reply, asking for at least `pollTimeout` ms before the next
            staysBusy, // this and every later status reply: dfuDNBUSY, OK, `pollTimeout`, `iString`
        };

        Kind kind = Kind::honest;
        std::uint8_t state = 0;
        std::uint8_t status = 0;
        std::uint8_t length = 0;
        std::uint32_t pollTimeout = 0; // 24 bits in a status reply
        std::uint8_t iString = 0;

        // A transfer that fails (stall, timeOut, gone, ioError); a reply cut short; a fabricated
        // status reply (offPath); a timing deviation (busy, slow, staysBusy).
        static Deviation failing(Kind kind);
        static Deviation cutTo(std::uint8_t length);
        static Deviation reply(std::uint8_t state, std::uint8_t status, std::uint32_t pollTimeout = 0,
                               std::uint8_t iString = 0);
        static Deviation timing(Kind kind, std::uint32_t pollTimeout, std::uint8_t iString = 0);

        bool operator==(const Deviation& other) const;
        std::string describe() const;
    };

    // The boot loader table's layouts (tests/e2e/bootloader-cases), by the name of their row. A
    // test holds them to the table. Their order and number are part of what an input's bytes
    // mean (the regression test's table of kept inputs shows a change).
    struct NamedLayout
    {
        const char* name;
        const char* text;
        // Whether the text follows DfuSe's layout grammar; one that does not cannot be read, and
        // no update can start on it.
        bool followsGrammar = true;
    };
    static const std::vector<NamedLayout>& tableLayouts();

    // In the bytes: a header, then deviations: how many requests on from the previous deviation
    // it comes (0 to 63; the first counts from request 0), a kind byte (below 0x80 an honest
    // answer) and the kind's two parameters; a fabricated status reply (offPath) has three more,
    // its poll time-out and iString, a fabricated busy reply (busy, staysBusy) one more, its
    // iString. So that a few bytes reach any request. A poll time-out takes two bytes: below
    // 0xFF00 the milliseconds; from there on the second byte is the top byte of 24 bits whose
    // lower 16 are all set, so that 0xFF 0xFF asks for the most a status reply can (16,777,215 ms).
    static constexpr std::size_t headerSize = 15;
    static constexpr std::uint32_t defaultImageSize = 5000;
    static constexpr std::uint32_t longestPollTimeout = 0xFFFFFF;

    // Quirks of the boot loader, as bits.
    static constexpr std::uint8_t neverIdle = 1;         // clear-status and abort accepted, to no effect
    static constexpr std::uint8_t earlyStatusStalls = 2; // a status request before the work is done stalls
    static constexpr std::uint8_t realisticTiming = 4;   // erases and writes take time, said in bwPollTimeout

    // Below the number of table layouts: that layout; equal to it: a random valid one, shaped by
    // layoutShape (its base address, its runs' counts, sector sizes and types).
    std::uint8_t layoutChoice = 0;
    std::array<std::uint8_t, 7> layoutShape{};
    std::uint16_t imageSizeChoice = 0; // 0: defaultImageSize; else 1 to 40960 bytes
    // Most values choose a place an update can go, so that mutations rarely end an update
    // before it starts. Below 0x80, by bit 0: the layout's first address, or the start of its
    // first writable run. From 0x80 on, by bit 0: the firmware's declared 0x08000000, or the
    // first address plus 128 bytes for each step in bits 1-6 (inside a sector, or past one).
    std::uint8_t loadAddressChoice = 0;
    // Likewise the state the boot loader is found in. Below 0x80, by the two low bits: dfuIDLE,
    // dfuERROR with errFIRMWARE (as a Korvel is often found), dfuDNLOAD-IDLE, dfuUPLOAD-IDLE.
    // From 0x80 on the state 0x80 less (any, DFU's or not).
    std::uint8_t startChoice = 0;
    std::uint8_t quirks = 0;
    std::uint32_t devicePollTimeout = 0;         // when not 0, every status reply asks for this long
    std::map<std::size_t, Deviation> deviations; // by request index

    static ConversationScenario decode(const std::uint8_t* data, std::size_t size);
    std::vector<std::uint8_t> encode() const;
    std::string describe() const;

    std::string layout() const;
    bool layoutFollowsGrammar() const;
    std::uint32_t imageSize() const;
    std::uint8_t startState() const;
    std::uint8_t startStatus() const;
    // The load address the updater is given, in the boot loader's flash.
    std::uint32_t loadAddress(const FlashMemory& flash) const;
    // The image's bytes: a pattern without 0xFF, so that a block never written over an erased
    // page cannot pass for one that was.
    std::vector<std::uint8_t> image() const;

    // The same boot loader and image without any deviation and with the fastest timing: what an
    // honest device with any other legal timing must be indistinguishable from.
    ConversationScenario honestAndFast() const;
};
