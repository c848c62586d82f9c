/*
 * Points a new updater at the firmware image embedded in the program, without copying it, and
 * presets the success message, which stays unless a failing step replaces it.
 */
#include "Updater.h"

#include "BinaryData.h"
#include "DiagnosticLog.h"
#include "ReleaseInfo.h"
#include "UserTexts.h"

static_assert(static_cast<std::uint32_t>(BinaryData::firmware_binSize) == ReleaseInfo::firmwareSize,
              "the embedded image is the one the build declared");

Updater::Updater()
    : image(reinterpret_cast<const std::uint8_t*>(BinaryData::firmware_bin)),
      imageSize(static_cast<std::uint32_t>(BinaryData::firmware_binSize)), message(UserTexts::success())
{
}

Updater::~Updater() = default;

void Updater::MemDesc::dump() const
{
    // Goes straight to the logger, so the line has no "INFO : " prefix; type 'g' prints as 103.
    juce::Logger::outputDebugString("Memory desc: 0x" + DiagnosticLog::hex(address) + " - "
                                    + juce::String(numSectors) + "sectors of " + juce::String(sectorSize)
                                    + "bytes. Type: " + juce::String(static_cast<int>(type)));
}
