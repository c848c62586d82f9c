#include "STM32USBUpdater.h"

#include "DiagnosticLog.h"
#include "ImagePlacement.h"
#include "MemoryLayoutParser.h"
#include "UserTexts.h"

#include <libusb.h>

#include <algorithm>

// Reading the DfuSe memory layout from the interface's string and checking that the image has
// somewhere to go before anything is erased.

int STM32USBUpdater::getMemoryDescriptors()
{
    DiagnosticLog::info("getting memory descriptors");

    // The library writes at most 127 characters and a NUL.
    unsigned char text[128] = {};
    int result = -1;

    const int read = handle != nullptr
                         ? libusb_get_string_descriptor_ascii(handle, stringIndex, text, sizeof(text))
                         : LIBUSB_ERROR_NO_DEVICE;
    if (read < 0)
    {
        DiagnosticLog::libusbError("failed to read interface string descriptor: ", read);
        message = UserTexts::layoutUnreadable;
    }
    else
    {
        result = parseMemoryDescriptors(reinterpret_cast<const char*>(text));
        if (result == 0)
        {
            DiagnosticLog::info("parsed STM string descriptor successfully");
        }
        else
        {
            DiagnosticLog::error("failed to parse interface string descriptor");
            message = UserTexts::layoutUnparsable;
        }
    }

    for (const auto& memDesc : memDescs)
        memDesc.dump();

    // Erase and program step through the regions by their sector size, starting at the first:
    // without a writable region, or with an empty sector, they could not make progress.
    if (result == 0 && !hasUsableLayout())
    {
        DiagnosticLog::error("memory layout has no usable flash region");
        message = UserTexts::layoutUnusable;
        result = -1;
    }
    // Checked before anything is erased: a device with too little flash keeps its firmware.
    else if (result == 0 && !ImagePlacement::fits(memDescs, imageSize))
    {
        DiagnosticLog::error("image of " + juce::String(imageSize) + " bytes does not fit the flash from 0x"
                             + DiagnosticLog::hex(memDescs.front().address));
        message = UserTexts::imageDoesNotFit;
        result = -1;
    }
    return result;
}

int STM32USBUpdater::parseMemoryDescriptors(const char* text)
{
    DiagnosticLog::info("parsing memory descriptors");

    const MemoryLayoutParser::Result parsed = MemoryLayoutParser::parse(text);
    if (!parsed.hasPrefix)
    {
        DiagnosticLog::error("invalid ST Micro string descriptor");
        return -1;
    }

    DiagnosticLog::info("found STM memory descriptor - parsing [" + juce::String::fromUTF8(text) + "] ...");
    for (const auto& region : parsed.regions)
        memDescs.push_back({region.address, region.sectorSize, region.numSectors, region.type});
    return parsed.succeeded ? 0 : -1;
}

bool STM32USBUpdater::hasUsableLayout() const
{
    return !memDescs.empty()
           && std::none_of(memDescs.begin(), memDescs.end(),
                           [](const MemDesc& memDesc) { return memDesc.sectorSize == 0; });
}
