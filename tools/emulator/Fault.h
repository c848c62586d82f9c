#pragma once

#include <cstdint>
#include <optional>
#include <string>

// One injected misbehaviour of an emulated Korvel, as written in a fault text (see
// Fault::grammar()). The runner's --fault option and the test fixture share the parser.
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

    // Kinds of download operation that error faults count.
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
        earlyStatusStalls, // a status request that comes while an erase or write still runs stalls
        leaveUnanswered,   // the status request that reports the leave is never answered
        leaveStalls        // the status request that reports the leave stalls
    };

    Kind kind = Kind::stall;
    int device = 0; // 1-based Korvel number; 0 applies to every Korvel
    Request request = Request::any;
    Operation operation = Operation::any;
    std::uint32_t nth = 1;  // which occurrence (1-based) of the request or operation
    bool andLater = false;  // ... and every later one
    std::uint8_t value = 0; // DFU status or state
    // With start:dfuERROR, the status the device reports until it is cleared; 0 for the default
    // (errUNKNOWN).
    std::uint8_t startStatus = 0;
    std::uint32_t milliseconds = 0;

    bool matches(std::uint32_t occurrence) const { return andLater ? occurrence >= nth : occurrence == nth; }

    // Parses one FAULT; on failure returns nothing and says why in `error`.
    static std::optional<Fault> parse(const std::string& text, std::string& error);

    // The fault grammar as the runner's --help prints it.
    static std::string grammar();

    static std::string requestName(Request request);
};
