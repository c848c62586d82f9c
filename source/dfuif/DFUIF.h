#pragma once

#include <cstdint>

// The seven class requests of USB DFU 1.1 and the status record of the last successful
// DFU_GETSTATUS. Every request returns libusb's result: a byte count, or a negative error code.
class DFUIF
{
public:
    // DFU 1.1 states and status codes that the updater acts on.
    enum State : int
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

    enum Status : int
    {
        statusOK = 0,
        errUNKNOWN = 14
    };

    static constexpr int defaultPollTimeout = 1000;

    DFUIF() = default;
    virtual ~DFUIF() = default;

    virtual int detach(std::uint16_t timeout) = 0;
    virtual int download(const std::uint8_t* data, std::uint16_t length, std::uint16_t blockNumber) = 0;
    virtual int upload(std::uint8_t* data, std::uint16_t length, std::uint16_t blockNumber) = 0;
    virtual int getStatus() = 0;
    virtual int clearStatus() = 0;
    virtual int getState() = 0;
    virtual int abort() = 0;

protected:
    int pollTimeout = defaultPollTimeout; // bwPollTimeout, milliseconds
    int status = errUNKNOWN;              // bStatus
    int state = dfuERROR;                 // bState
};
