#pragma once

#include "DfuProtocol.h"
#include "FlashMemory.h"
#include "KorvelOptions.h"
#include "UsbDeviceModel.h"

#include <chrono>
#include <functional>
#include <optional>

// The STM32F0 ROM boot loader as a USB DFU 1.1 device with the DfuSe extensions: the DFU
// state machine, the DfuSe commands and the flash behind alternate setting 0 (the option
// bytes behind alternate setting 1), with the timing and the faults of its KorvelOptions.
//
// Downloads are carried out on the DFU_GETSTATUS that follows them, which reports dfuDNBUSY;
// a later DFU_GETSTATUS reports the outcome (dfuDNLOAD-IDLE, or dfuERROR with a status).
// A download of no data is DfuSe's leave request: the next DFU_GETSTATUS reports dfuMANIFEST,
// and the device resets (leaves the bus and comes back as a fresh boot loader).
// Requests that DFU 1.1 does not allow in the current state stall and move the device to
// dfuERROR (errSTALLEDPKT). Not thread-safe: the owner serialises calls.
class DfuBootloader : public UsbDeviceModel
{
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Flash-time figures of the realistic timing mode, in milliseconds.
    static constexpr double pageEraseMs = 30.0;
    static constexpr double massEraseMs = 40.0;
    static constexpr double programMsPer2KB = 55.0;
    static constexpr double setAddressMs = 1.0;

    // number: the Korvel's 1-based number (faults with a devK. prefix apply to Korvel K only).
    DfuBootloader(const KorvelOptions& options, int number, Clock clock = std::chrono::steady_clock::now);

    ControlReply control(const SetupPacket& setup, const std::vector<std::uint8_t>& outData) override;
    int claimInterface(std::uint8_t interfaceNumber) override;
    int setInterface(std::uint8_t interfaceNumber, std::uint8_t alternateSetting) override;
    void reset() override;
    void plugged() override;

    std::uint8_t state() const { return dfuState; }
    std::uint8_t status() const { return dfuStatus; }
    std::uint32_t addressPointer() const { return pointer; }
    const FlashMemory& flash() const { return flashMemory; }
    FlashMemory& flash() { return flashMemory; }
    const FlashMemory& optionBytes() const { return optionMemory; }

    // Faults can be added while the device runs; they count from the device's plugging (one
    // that counts from an operation's download misses a download that has already come).
    void addFault(const Fault& fault);
    const std::vector<Fault>& faults() const { return activeFaults; }
    bool hasFault(Fault::Kind kind) const;

private:
    struct Operation
    {
        Fault::Operation kind = Fault::Operation::block;
        std::uint16_t blockNumber = 0;
        std::vector<std::uint8_t> data;
        // What faults decided when the download came.
        bool stuck = false;
        std::optional<std::uint8_t> failWith;
    };

    struct Outcome
    {
        std::uint8_t status = 0;
        double milliseconds = 0;
        bool leaveBus = false;
    };

    ControlReply dfuRequest(const SetupPacket& setup, const std::vector<std::uint8_t>& outData);
    ControlReply download(const SetupPacket& setup, const std::vector<std::uint8_t>& outData);
    ControlReply upload(const SetupPacket& setup);
    ControlReply getStatus();
    ControlReply notAllowed();
    ControlReply leave();
    ControlReply statusReply(std::uint32_t pollTimeout, bool leaveBusAfter = false);

    std::optional<ControlReply> requestFault(const SetupPacket& setup);
    const Fault* hitBy(Fault::Kind kind) const;
    Outcome execute(const Operation& operation);
    Outcome programBlock(const Operation& operation);
    std::uint32_t reportedPollTimeout(double milliseconds) const;
    FlashMemory& selectedMemory();
    bool addressesDfuInterface(const SetupPacket& setup) const;
    bool inApplicationMode() const { return dfuState <= DfuProtocol::appDETACH; }
    const Fault* findFault(Fault::Kind kind) const;

    KorvelOptions options;
    int number;
    Clock now;
    std::vector<Fault> activeFaults;
    FlashMemory flashMemory;
    FlashMemory optionMemory;

    std::uint8_t dfuState = 2;
    std::uint8_t dfuStatus = 0;
    std::uint32_t pointer = 0;
    std::uint8_t alternateSetting = 0;
    std::optional<Operation> pending; // downloaded, not yet carried out
    std::optional<Outcome> running;   // carried out, not yet reported
    std::chrono::steady_clock::time_point busyUntil;
    bool reportBusyOnce = false; // a device plugged in dfuDNBUSY says so once
    bool stuck = false;
    RequestCounter seen; // since plugging
};
