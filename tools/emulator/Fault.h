#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One injected misbehaviour of an emulated Korvel, as written in a fault text (see
// Fault::grammar()). The runner's --fault option and the test fixture share the parser.
//
// Faults name what the device sees, never what the host means by it: a request of a kind, the
// download that carries a DfuSe command or a data block, or a request that follows such a
// download. Which page or block is "the last" is the host's business, not the boot loader's.
struct Fault
{
    // Kinds of control request that faults count and match.
    enum class Request
    {
        detach,
        dnload,
        upload,
        getstatus,
        clrstatus,
        getstate,
        abort,
        getDescriptor, // any standard GET_DESCRIPTOR
        layoutString,  // GET_DESCRIPTOR of the string that carries the alternate setting 0 layout
        any            // every control request
    };

    // Kinds of download operation (a download with data and block number 0 or from 2 up).
    enum class Operation
    {
        any,        // every command and data block
        command,    // every DfuSe command (block 0)
        setAddress, // 0x21
        erase,      // 0x41 with an address
        massErase,  // 0x41 alone
        block       // data blocks (block number 2 and up)
    };

    enum class Kind
    {
        stall,             // the request stalls
        hang,              // the request is never answered
        unplug,            // the device leaves the bus while the request is in flight
        unplugAfter,       // the device leaves the bus right after answering the request
        plug,              // the device is absent at start and plugged after the request (on any device)
        plugAt,            // the device is absent at start and plugged `milliseconds` after the start
        unplugAt,          // the device is unplugged `milliseconds` after the start
        absent,            // the device is absent at start; only a plugging on command brings it
        shortStatus,       // a 3-byte DFU_GETSTATUS reply
        errorStatus,       // an operation ends in dfuERROR with `value` as status
        stuckBusy,         // an operation never finishes: the device stays in dfuDNBUSY
        startState,        // the DFU state the device is in when plugged (`value`), with `startStatus`
        pollTimeout,       // every status reply reports bwPollTimeout `milliseconds`
        claimBusy,         // claiming the interface fails with EBUSY
        setInterfaceFails, // selecting an alternate setting fails
        openDenied,        // the device node cannot be opened (EACCES)
        unplugAtOpen,      // the device has left the bus when the host opens its node (ENOENT)
        neverIdle,         // DFU_CLRSTATUS and DFU_ABORT are accepted but change no state
        earlyStatusStalls, // a status request that comes while an erase or write still runs stalls
        leaveUnanswered,   // the status request that reports the leave is never answered
        leaveStalls        // the status request that reports the leave stalls
    };

    // Which one of a series: the nth (1-based), or the nth and every later one.
    struct Occurrence
    {
        std::uint32_t nth = 1;
        bool andLater = false;

        bool matches(std::uint32_t count) const { return andLater ? count >= nth : count == nth; }
    };

    // The request a fault acts on. Without `request`, the download that carries the
    // `operation`; counted from the Korvel's plugging, or, with `after`, from the download of
    // the `after->nth` operation of that kind on (that download not included).
    struct Target
    {
        struct Origin
        {
            Operation operation = Operation::any;
            std::uint32_t nth = 1;
        };

        std::optional<Request> request;
        Operation operation = Operation::any;
        Occurrence which;
        std::optional<Origin> after;
    };

    Kind kind = Kind::stall;
    int device = 0;         // 1-based Korvel number; 0 applies to every Korvel
    Target target;          // for the kinds that act on a request or an operation
    std::uint8_t value = 0; // DFU status or state
    // With start:dfuERROR, the status the device reports until it is cleared; 0 for the default
    // (errUNKNOWN).
    std::uint8_t startStatus = 0;
    std::uint32_t milliseconds = 0;

    // Parses one FAULT; on failure returns nothing and says why in `error`.
    static std::optional<Fault> parse(const std::string& text, std::string& error);

    // The fault grammar as the runner's --help prints it.
    static std::string grammar();

    // The fault texts that the grammar gives as examples.
    static std::vector<std::string> examples();
};
