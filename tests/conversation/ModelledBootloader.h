#pragma once

#include "ConversationScenario.h"
#include "DfuBootloader.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The emulated Korvel's boot loader (tools/emulator's DfuBootloader and its FlashMemory)
// answering the updater's control transfers in process, as libusb would hand them over, with
// the deviations of a scenario planted by request index, on a virtual clock that only waits move
// on. Records every exchange as the updater saw it.
class ModelledBootloader
{
public:
    using Deviation = ConversationScenario::Deviation;

    // Which part of the update a request belongs to, from the request itself and the download
    // it follows.
    enum class Site
    {
        idle,          // bringing the interface to dfuIDLE
        layout,        // reading the memory-layout string
        erase,         // a page erase command and its status requests
        setAddress,    // a set-address command and its status requests
        blockDownload, // a data block's download
        blockStatus,   // the status requests after a data block
        other          // anything an update does not send
    };
    static const char* siteName(Site site);

    struct Exchange
    {
        std::size_t index = 0;
        Site site = Site::idle;
        int operation = 0;        // the download it belongs to, counted from 1; 0 before the first
        bool standard = false;    // a standard GET_DESCRIPTOR rather than a DFU request
        std::uint8_t request = 0; // bRequest
        std::uint16_t value = 0;
        std::uint16_t length = 0;
        std::vector<std::uint8_t> sent;     // an OUT transfer's data
        std::vector<std::uint8_t> received; // what an IN transfer handed the updater
        Deviation deviation;                // as applied
        int result = 0;                     // what the transfer returned
        std::uint64_t atMs = 0;             // virtual time at which it was sent

        std::string describe() const;
    };

    struct Wait
    {
        std::uint64_t atMs = 0;
        int milliseconds = 0;
        std::size_t afterExchange = 0; // the number of exchanges before it
    };

    // No operation of an update needs anywhere near this many requests: past it, the device
    // leaves the bus so that the run ends, and the run counts as one that did not terminate.
    static constexpr std::size_t maxRequestsPerOperation = 40000;

    explicit ModelledBootloader(const ConversationScenario& scenario);

    // What `length` bytes of a run hold from `offset` on before the update: old firmware and
    // data, in a pattern unlike the image's and without 0xFF, so that an erase or a write
    // anywhere shows.
    static std::vector<std::uint8_t> oldContents(const FlashMemory::Region& run, std::uint64_t offset,
                                                 std::uint32_t length);

    ModelledBootloader(const ModelledBootloader&) = delete;
    ModelledBootloader& operator=(const ModelledBootloader&) = delete;

    // A DFU class request on the DFU interface: what libusb_control_transfer returns. A request
    // the device never answers takes timeoutMs of the virtual clock, as the host waits that long.
    int dfuRequest(int request, std::uint8_t* data, std::uint16_t length, std::uint16_t value,
                   unsigned int timeoutMs);
    // What libusb_get_string_descriptor_ascii (libusb 1.0.26) returns: it reads the language
    // list, then the string in the first language, and keeps the low byte of each UTF-16 unit.
    int readString(std::uint8_t index, unsigned char* text, int capacity);

    // A wait the updater asked for, and one of the worker between two calls of a stage.
    void updaterWaits(int milliseconds);
    void workerWaits(int milliseconds);
    // The virtual clock: it starts at the clock's epoch and moves only with the waits and with
    // transfers that time out.
    std::chrono::steady_clock::time_point now() const { return virtualNow; }

    // The iInterface of the DFU interface's alternate setting 0, as discovery finds it.
    std::uint8_t layoutStringIndex() const { return model.descriptors().dfuInterface()->alt0StringIndex; }
    const FlashMemory& flash() const { return model.flash(); }
    const std::vector<Exchange>& exchanges() const { return log; }
    const std::vector<Wait>& waits() const { return updaterWaitLog; }
    bool ranAway() const { return runaway; }

private:
    struct Transfer
    {
        bool standard = false;
        SetupPacket setup;
        std::uint8_t* data = nullptr;
        unsigned int timeoutMs = 0;
    };

    int transfer(const Transfer& transfer);
    void tag(Exchange& exchange, const std::vector<std::uint8_t>& sent);
    Deviation applicable(const Exchange& exchange, const SetupPacket& setup) const;
    ControlReply answer(const Deviation& deviation, const SetupPacket& setup,
                        const std::vector<std::uint8_t>& sent);
    void plantOnNextRequest(Fault::Kind kind);
    int deliver(const ControlReply& reply, const Transfer& transfer, Exchange& exchange);
    static void applyAfterReply(const Deviation& deviation, Exchange& exchange);
    void advance(int milliseconds);

    ConversationScenario scenario;
    std::chrono::steady_clock::time_point virtualNow{};
    std::uint64_t elapsedMs = 0;
    DfuBootloader model;
    std::uint32_t requestsTaken = 0; // by the model: what its fault targets count
    std::vector<Exchange> log;
    std::vector<Wait> updaterWaitLog;
    std::optional<Deviation> busyFromHere;
    Site openDownload = Site::idle; // the site of the last download; idle before any
    int operations = 0;
    std::size_t requestsInOperation = 0;
    bool gone = false;
    bool runaway = false;
};
