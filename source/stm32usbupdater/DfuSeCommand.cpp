#include "DfuSeCommand.h"

#include <juce_core/juce_core.h>

#include <algorithm>

namespace
{
// Length by the code's two top bits: 0x00-0x3F and 0x40-0x7F carry an address,
// 0x80-0xBF (read unprotect and the like) are the code alone.
constexpr std::uint8_t lengthsByCodeGroup[3] = {5, 5, 1};
} // namespace

DfuSeCommand::DfuSeCommand(int code, std::uint32_t address)
{
    jassert(code >= 0 && code < 0xC0);

    payload[0] = static_cast<std::uint8_t>(code);
    for (int byte = 0; byte < 4; ++byte)
        payload[1 + byte] = static_cast<std::uint8_t>(address >> (8 * byte));

    // A code outside the table still gets a defined length in release builds.
    const int group = std::clamp(code / 64, 0, 2);
    length = lengthsByCodeGroup[group];
}
