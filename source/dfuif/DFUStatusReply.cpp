/*
 * Turns the raw status bytes into a reply's fields, and names state and status numbers by using
 * them as indexes into two tables.
 */
#include "DFUStatusReply.h"

#include <cstddef>

namespace
{
// The position is the bState value, so the order must match DFUIF::State: entry 5 is
// dfuDNLOAD-IDLE.
const char* const stateNames[] = {"appIDLE",          "appDETACH",   "dfuIDLE",
                                  "dfuDNLOAD-SYNC",   "dfuDNBUSY",   "dfuDNLOAD-IDLE",
                                  "dfuMANIFEST-SYNC", "dfuMANIFEST", "dfuMANIFEST-WAIT-RESET",
                                  "dfuUPLOAD-IDLE",   "dfuERROR"};

const char* const statusNames[] = {"OK",         "errTARGET",       "errFILE",     "errWRITE",
                                   "errERASE",   "errCHECK_ERASED", "errPROG",     "errVERIFY",
                                   "errADDRESS", "errNOTDONE",      "errFIRMWARE", "errVENDOR",
                                   "errUSBR",    "errPOR",          "errUNKNOWN",  "errSTALLEDPKT"};

// N is deduced from the table, so the bounds check follows its length: state 11 gives nullptr.
template <std::size_t N> const char* nameOf(const char* const (&names)[N], int value)
{
    return value >= 0 && value < static_cast<int>(N) ? names[value] : nullptr;
}
} // namespace

DFUStatusReply DFUStatusReply::decode(const std::uint8_t (&bytes)[size])
{
    DFUStatusReply reply;
    reply.status = bytes[0];
    // Each byte is promoted to int before its shift: 0x64, 0x01, 0x00 gives 100 + 256 = 356.
    reply.pollTimeout = bytes[1] | (bytes[2] << 8) | (bytes[3] << 16);
    reply.state = bytes[4];
    reply.iString = bytes[5];
    return reply;
}

const char* DFUStatusReply::stateName(int state)
{
    return nameOf(stateNames, state);
}

const char* DFUStatusReply::statusName(int status)
{
    return nameOf(statusNames, status);
}
