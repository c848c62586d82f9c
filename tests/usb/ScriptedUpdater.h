#pragma once

#include "STM32USBUpdater.h"

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

// The real updater with the device replaced at the level of control transfers: every request
// is recorded, and DFU_GETSTATUS is answered like the boot loader answers it (dfuDNBUSY once
// after each download, then dfuDNLOAD-IDLE), unless the test has queued replies of its own.
// Waits the updater asks for are recorded and then really taken.
class ScriptedUpdater : public STM32USBUpdater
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
    std::vector<int> sleeps;

    std::vector<Request> requestsOfType(int request) const;

    using DFUIF::pollTimeout;
    using DFUIF::state;
    using DFUIF::status;
    using STM32USBUpdater::findMemDescIndex;
    using STM32USBUpdater::image;
    using STM32USBUpdater::imageOffset;
    using STM32USBUpdater::imageSize;
    using STM32USBUpdater::initStage;
    using STM32USBUpdater::lastStatusString;
    using STM32USBUpdater::memDescs;
    using STM32USBUpdater::message;
    using STM32USBUpdater::openDevice;
    using STM32USBUpdater::parseMemoryDescriptors;
    using STM32USBUpdater::sendDfuSeCommand;
    using STM32USBUpdater::setIdle;
    using STM32USBUpdater::statusWaitLimit;
    using STM32USBUpdater::transferTimeout;

protected:
    int controlRequest(int request, std::uint8_t* data, std::uint16_t length, std::uint16_t value) override;
    void sleepFor(int milliseconds) override;

private:
    int answerStatus(std::uint8_t* data);

    int busyRepliesDue = 0;
};
