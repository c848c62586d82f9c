#pragma once

#include "ExposedUpdater.h"

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

// The real updater with the device replaced at the level of control transfers: every request
// is recorded, and DFU_GETSTATUS is answered like the boot loader answers it (dfuDNBUSY once
// after each download, then dfuDNLOAD-IDLE), unless the test has queued replies of its own.
class ScriptedUpdater : public ExposedUpdater
{
public:
    struct Request
    {
        int request = 0;
        std::uint16_t value = 0;
        std::uint16_t length = 0;
        std::vector<std::uint8_t> data; // what a DFU_DNLOAD carried
    };

    struct Reply
    {
        int result = 6; // what the transfer returns: 6, fewer bytes, or a libusb error code
        std::array<std::uint8_t, 6> bytes{};
    };

    static Reply statusReply(int state, int status = 0, int pollTimeout = 0);

    // Queued answers to DFU_GETSTATUS, used before the built-in behaviour.
    std::deque<Reply> statusReplies;
    // Request number (counting from 0 over the object's life) -> libusb error code it fails with.
    std::map<std::size_t, int> failures;
    int busyPollTimeout = 0;

    std::vector<Request> requests;

    std::vector<Request> requestsOfType(int request) const;

protected:
    int controlRequest(int request, std::uint8_t* data, std::uint16_t length, std::uint16_t value) override;

private:
    int answerStatus(std::uint8_t* data);

    int busyRepliesDue = 0;
};
