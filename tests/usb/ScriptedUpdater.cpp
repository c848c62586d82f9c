/*
 * Answers the updater's control transfers from memory. A request is first recorded, then looked up
 * in failures by its number, and only if it is not listed there does it get an answer. A download
 * arms busyRepliesDue, which the next status request uses up, unless a queued reply comes first
 * and cancels it.
 */
#include "ScriptedUpdater.h"

#include "DfuProtocol.h"

#include <algorithm>
#include <cstring>

ScriptedUpdater::Reply ScriptedUpdater::statusReply(int state, int status, int pollTimeout)
{
    Reply reply;
    // The poll timeout takes three bytes, low byte first: 1000 (0x3E8) becomes E8 03 00.
    reply.bytes = {static_cast<std::uint8_t>(status),
                   static_cast<std::uint8_t>(pollTimeout),
                   static_cast<std::uint8_t>(pollTimeout >> 8),
                   static_cast<std::uint8_t>(pollTimeout >> 16),
                   static_cast<std::uint8_t>(state),
                   0};
    return reply;
}

std::vector<ScriptedUpdater::Request> ScriptedUpdater::requestsOfType(int request) const
{
    std::vector<Request> matching;
    std::copy_if(requests.begin(), requests.end(), std::back_inserter(matching),
                 [request](const Request& r) { return r.request == request; });
    return matching;
}

int ScriptedUpdater::controlRequest(int request, std::uint8_t* data, std::uint16_t length,
                                    std::uint16_t value)
{
    Request recorded{request, value, length, {}};
    if (request == DfuProtocol::DNLOAD && data != nullptr)
        recorded.data.assign(data, data + length);
    requests.push_back(recorded);

    // The request is already in the list, so its number is size() - 1. A failing request therefore
    // still counts, but it neither arms the busy reply nor consumes a queued one.
    if (const auto failure = failures.find(requests.size() - 1); failure != failures.end())
        return failure->second;

    switch (request)
    {
    case DfuProtocol::DNLOAD:
        busyRepliesDue = 1;
        return length;
    case DfuProtocol::GETSTATUS:
        return answerStatus(data);
    case DfuProtocol::GETSTATE:
        data[0] = static_cast<std::uint8_t>(dfuIDLE);
        return 1;
    default:
        return 0;
    }
}

int ScriptedUpdater::answerStatus(std::uint8_t* data)
{
    Reply reply = statusReply(dfuDNLOAD_IDLE);
    if (!statusReplies.empty())
    {
        reply = statusReplies.front();
        statusReplies.pop_front();
        busyRepliesDue = 0;
    }
    else if (busyRepliesDue > 0)
    {
        --busyRepliesDue;
        reply = statusReply(dfuDNBUSY, 0, busyPollTimeout);
    }

    // Error codes and empty replies leave the caller's buffer untouched, and a short reply fills
    // only its own length. The cap keeps a larger result from reading past the six bytes.
    if (reply.result > 0)
        std::memcpy(data, reply.bytes.data(), static_cast<std::size_t>(std::min(reply.result, 6)));
    return reply.result;
}
