#pragma once

#include <cstdint>

// The 6-byte reply to DFU_GETSTATUS as DFU 1.1 lays it out. Decoding is kept apart from the
// transfer so that the byte layout can be checked without a device.
struct DFUStatusReply
{
    static constexpr int size = 6;

    int status = 0;      // bStatus
    int pollTimeout = 0; // bwPollTimeout in milliseconds: 24 bits, least significant byte first
    int state = 0;       // bState
    std::uint8_t iString = 0;

    static DFUStatusReply decode(const std::uint8_t (&bytes)[size]);

    // DFU 1.1's names of bState and bStatus values ("dfuDNLOAD-IDLE", "errWRITE"), for log
    // lines; nullptr for a value DFU does not define.
    static const char* stateName(int state);
    static const char* statusName(int status);
};
