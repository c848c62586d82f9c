#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Numbers of USB DFU 1.1 (requests, states, status codes) and the DfuSe command codes of the
// STM32 boot loader, with the names the emulator prints and accepts.
//
// They are kept apart from the updater's own (source/dfuif, source/stm32usbupdater) on purpose:
// the emulator is an independent reading of the DFU standard and of DfuSe, and the updater is
// tested against it. Were both to take their numbers from one header, a wrong number there would
// pass on both sides. So nothing in source/ includes this file, the emulator takes no DFU
// number from source/, and tests that check the updater's requests take the numbers from here.
namespace DfuProtocol
{
enum Request : std::uint8_t
{
    DETACH = 0,
    DNLOAD = 1,
    UPLOAD = 2,
    GETSTATUS = 3,
    CLRSTATUS = 4,
    GETSTATE = 5,
    ABORT = 6
};

enum State : std::uint8_t
{
    appIDLE = 0,
    appDETACH = 1,
    dfuIDLE = 2,
    dfuDNLOAD_SYNC = 3,
    dfuDNBUSY = 4,
    dfuDNLOAD_IDLE = 5,
    dfuMANIFEST_SYNC = 6,
    dfuMANIFEST = 7,
    dfuMANIFEST_WAIT_RESET = 8,
    dfuUPLOAD_IDLE = 9,
    dfuERROR = 10
};

enum Status : std::uint8_t
{
    OK = 0x00,
    errTARGET = 0x01,
    errFILE = 0x02,
    errWRITE = 0x03,
    errERASE = 0x04,
    errCHECK_ERASED = 0x05,
    errPROG = 0x06,
    errVERIFY = 0x07,
    errADDRESS = 0x08,
    errNOTDONE = 0x09,
    errFIRMWARE = 0x0A,
    errVENDOR = 0x0B,
    errUSBR = 0x0C,
    errPOR = 0x0D,
    errUNKNOWN = 0x0E,
    errSTALLEDPKT = 0x0F
};

// DfuSe commands, sent as DFU_DNLOAD with block number 0.
enum DfuSeCommand : std::uint8_t
{
    getCommands = 0x00,
    setAddressPointer = 0x21,
    erase = 0x41,
    readUnprotect = 0x92
};

constexpr std::uint8_t requestTypeOut = 0x21; // class request to an interface, host to device
constexpr std::uint8_t requestTypeIn = 0xA1;  // the same, device to host

std::string requestName(std::uint8_t request);
std::string stateName(std::uint8_t state);
std::string statusName(std::uint8_t status);

// Accept the names above ("dfuDNLOAD-IDLE", "dfuDNLOAD_IDLE", "errTARGET", any case) or a
// number (decimal or 0x...).
std::optional<std::uint8_t> parseState(const std::string& text);
std::optional<std::uint8_t> parseStatus(const std::string& text);

// A plain decimal number of at most `limit`, as options and fault texts write counts and times.
std::optional<std::uint32_t> parseDecimal(const std::string& text, std::uint32_t limit);
} // namespace DfuProtocol
