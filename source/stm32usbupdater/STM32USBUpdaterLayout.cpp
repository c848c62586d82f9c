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

    const int read = readStringDescriptor(stringIndex, text, sizeof(text));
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

    // Erase and program step through the regions by their sector size, starting at the load
    // address: without a writable region, or with an empty sector, they could not make progress.
    if (result == 0 && !hasUsableLayout())
    {
        DiagnosticLog::error("memory layout has no usable flash region");
        message = UserTexts::layoutUnusable;
        result = -1;
    }
    else if (result == 0)
    {
        result = checkImagePlacement();
    }
    return result;
}

int STM32USBUpdater::readStringDescriptor(std::uint8_t index, unsigned char* text, int capacity)
{
    if (handle == nullptr)
        return LIBUSB_ERROR_NO_DEVICE;
    return libusb_get_string_descriptor_ascii(handle, index, text, capacity);
}

// Checked before anything is erased: a device whose flash cannot hold the image where it is
// linked to run keeps its firmware. Written anywhere else, the image would never start.
int STM32USBUpdater::checkImagePlacement()
{
    const ImagePlacement::Verdict verdict = ImagePlacement::check(memDescs, loadAddress, imageSize);
    const juce::String image = "image of " + juce::String(imageSize) + " bytes";
    switch (verdict.fit)
    {
    case ImagePlacement::Fit::fits:
        return 0;
    case ImagePlacement::Fit::flashTooSmall:
        DiagnosticLog::error(image + " does not fit the flash from 0x" + DiagnosticLog::hex(loadAddress));
        message = UserTexts::imageDoesNotFit;
        break;
    case ImagePlacement::Fit::notWritableWhereImageRuns:
        DiagnosticLog::error(
            "flash not writable where the " + image + " runs from 0x" + DiagnosticLog::hex(loadAddress) + ": "
            + (verdict.address < loadAddress ? "its first sector begins at 0x" : "no writable sector at 0x")
            + DiagnosticLog::hex(verdict.address));
        message = UserTexts::flashNotWritableWhereImageRuns;
        break;
    }
    return -1;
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
