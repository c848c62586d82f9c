/*
 * Turns DFU request, state and status codes into printable names, and turns text back into state
 * and status codes. Each table is indexed by the code itself, and parsing searches the same tables
 * that printing reads. A code past a table's end prints as its number, while text that is neither
 * a listed name nor a number up to 255 parses to nothing.
 */
#include "DfuProtocol.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>

namespace DfuProtocol
{
namespace
{
constexpr std::array<const char*, 7> requestNames{
    "DFU_DETACH", "DFU_DNLOAD", "DFU_UPLOAD", "DFU_GETSTATUS", "DFU_CLRSTATUS", "DFU_GETSTATE", "DFU_ABORT"};

// Position is the code, so the order must follow the State enum: dfuDNLOAD-IDLE stands at index 5
// because dfuDNLOAD_IDLE is 5. An initialiser left out would leave a null pointer at the end of
// the array, which parseName would then turn into a string.
constexpr std::array<const char*, 11> stateNames{"appIDLE",          "appDETACH",   "dfuIDLE",
                                                 "dfuDNLOAD-SYNC",   "dfuDNBUSY",   "dfuDNLOAD-IDLE",
                                                 "dfuMANIFEST-SYNC", "dfuMANIFEST", "dfuMANIFEST-WAIT-RESET",
                                                 "dfuUPLOAD-IDLE",   "dfuERROR"};

constexpr std::array<const char*, 16> statusNames{
    "OK",      "errTARGET", "errFILE",    "errWRITE",     "errERASE",    "errCHECK_ERASED",
    "errPROG", "errVERIFY", "errADDRESS", "errNOTDONE",   "errFIRMWARE", "errVENDOR",
    "errUSBR", "errPOR",    "errUNKNOWN", "errSTALLEDPKT"};

// Names compare without case and with '-' and '_' taken as the same.
std::string normalised(const std::string& text)
{
    std::string result;
    for (const char c : text)
        result.push_back(c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return result;
}

std::optional<unsigned long> parseNumber(const std::string& text)
{
    // strtoul would skip leading blanks and take a sign, wrapping "-1" to a huge value, so the
    // first character must be a digit.
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])))
        return std::nullopt;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 0);
    // Text left over after the digits, as in "10ms", makes the whole text invalid.
    if (*end != '\0')
        return std::nullopt;
    return value;
}

template <std::size_t N>
std::optional<std::uint8_t> parseName(const std::string& text, const std::array<const char*, N>& names)
{
    const std::string wanted = normalised(text);
    for (std::size_t i = 0; i < names.size(); ++i)
        if (normalised(names[i]) == wanted)
            return static_cast<std::uint8_t>(i);
    // A number need not have a name: "200" is accepted as 200. A value too big for strtoul comes
    // back as its maximum and fails the 255 limit.
    if (const auto number = parseNumber(text); number && *number <= 255)
        return static_cast<std::uint8_t>(*number);
    return std::nullopt;
}
} // namespace

std::string requestName(std::uint8_t request)
{
    return request < requestNames.size() ? requestNames[request] : "request " + std::to_string(request);
}

std::string stateName(std::uint8_t state)
{
    return state < stateNames.size() ? stateNames[state] : "state " + std::to_string(state);
}

std::string statusName(std::uint8_t status)
{
    return status < statusNames.size() ? statusNames[status] : "status " + std::to_string(status);
}

std::optional<std::uint8_t> parseState(const std::string& text)
{
    return parseName(text, stateNames);
}

std::optional<std::uint8_t> parseStatus(const std::string& text)
{
    return parseName(text, statusNames);
}
} // namespace DfuProtocol
