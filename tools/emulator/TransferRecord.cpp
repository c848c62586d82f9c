/*
 * Formats one recorded transfer as a single line of log text. Claims and releases take a short
 * form with the interface number and an errno name. Control transfers show the setup fields, a
 * request name where one is known, the result, and the length and first bytes of the data.
 */
#include "TransferRecord.h"

#include "DfuProtocol.h"

#include <cerrno>
#include <cstdio>

namespace
{
// The errno names a claim or release gets from usbfs.
std::string errorName(int error)
{
    switch (error)
    {
    case 0:
        return "ok";
    case EBUSY:
        return "EBUSY";
    case ENOENT:
        return "ENOENT";
    case EINVAL:
        return "EINVAL";
    default:
        return "errno" + std::to_string(error);
    }
}

std::string resultName(TransferRecord::Result result, int error)
{
    switch (result)
    {
    // Of the results, only a refusal carries an errno worth showing; the others ignore it.
    case TransferRecord::Result::refused:
        return errorName(error);
    case TransferRecord::Result::ok:
        return "ok";
    case TransferRecord::Result::stalled:
        return "stall";
    case TransferRecord::Result::noAnswer:
        return "no-answer";
    case TransferRecord::Result::unplugged:
        return "no-device";
    }
    return "?";
}

std::string requestLabel(std::uint8_t bmRequestType, std::uint8_t bRequest)
{
    // Bits 5 and 6 of bmRequestType give the request type: 0x20 is class, 0x00 standard. Masking
    // drops direction and recipient, so 0x21 and 0xa1 are both class requests.
    if ((bmRequestType & 0x60) == 0x20)
        return DfuProtocol::requestName(bRequest);
    if ((bmRequestType & 0x60) == 0x00 && bRequest == 6)
        return "GET_DESCRIPTOR";
    return "";
}
} // namespace

std::string TransferRecord::line() const
{
    char head[200];
    if (kind != Kind::control)
    {
        std::snprintf(head, sizeof head, "%.3f dev%d file%d %s interface=%u result=%s", milliseconds, device,
                      file, kind == Kind::claimInterface ? "CLAIMINTERFACE" : "RELEASEINTERFACE", wIndex,
                      errorName(error).c_str());
        return head;
    }
    const std::string label = requestLabel(bmRequestType, bRequest);
    std::snprintf(head, sizeof head,
                  "%.3f dev%d file%d %s bmRequestType=0x%02x bRequest=%u%s%s%s wValue=%u wIndex=%u "
                  "wLength=%u result=%s",
                  milliseconds, device, file, isIn() ? "IN" : "OUT", bmRequestType, bRequest,
                  label.empty() ? "" : "(", label.c_str(), label.empty() ? "" : ")", wValue, wIndex, wLength,
                  resultName(result, error).c_str());
    std::string text = head;
    // This counts the bytes held in data, which can be fewer than the wLength asked for.
    text += " length=" + std::to_string(data.size());
    if (!data.empty())
    {
        // The first bytes identify commands and replies; whole blocks would drown the log.
        constexpr std::size_t shown = 16;
        text += " data=";
        // Two hex digits and the terminating null.
        char hex[3];
        for (std::size_t i = 0; i < data.size() && i < shown; ++i)
        {
            std::snprintf(hex, sizeof hex, "%02x", data[i]);
            text += hex;
        }
        if (data.size() > shown)
            text += "...";
    }
    if (!note.empty())
        text += " " + note;
    return text;
}
