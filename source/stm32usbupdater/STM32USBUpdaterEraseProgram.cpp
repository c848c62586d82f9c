#include "STM32USBUpdater.h"

#include "DiagnosticLog.h"
#include "ImagePlacement.h"
#include "UserTexts.h"

#include <libusb.h>

#include <algorithm>
#include <optional>

// The DfuSe commands and the waits that follow them; erasing the image's sectors and writing
// its blocks.

namespace
{
// DfuSe writes a block numbered 2 at the address pointer itself.
constexpr std::uint16_t dfuseFirstDataBlock = 2;
constexpr std::uint16_t dfuseCommandBlock = 0;

double fractionOfImage(std::uint64_t offset, std::uint32_t size)
{
    return std::min(1.0, static_cast<double>(offset) / static_cast<double>(size));
}

// "0x<first> - 0x<last>" of a range of at least one byte.
juce::String addressRange(std::uint32_t first, std::uint32_t length)
{
    return "0x" + DiagnosticLog::hex(first) + " - 0x" + DiagnosticLog::hex(first + (length - 1));
}
} // namespace

int STM32USBUpdater::findMemDescIndex(std::uint32_t address) const
{
    return ImagePlacement::regionIndex(memDescs, address);
}

// Where image byte imageOffset goes, in 64 bits: it may lie past 0xFFFFFFFF, where no sector
// exists and the stage fails instead of wrapping round.
std::uint64_t STM32USBUpdater::imageAddress() const
{
    return std::uint64_t{loadAddress} + imageOffset;
}

int STM32USBUpdater::sendDfuSeCommand(const DfuSeCommand& command)
{
    const int sent = download(command.getPayload(), command.getLength(), dfuseCommandBlock);
    if (sent < 0)
    {
        DiagnosticLog::libusbError("command failed to download: ", sent);
        return sent;
    }

    // The boot loader carries a command out only when this status request arrives, and
    // reports dfuDNBUSY while it works; one that has finished at once reports it done.
    const int first = getWholeStatus();
    if (!reportsBusy(first) && !reportsDone(first))
        DiagnosticLog::libusbError("getStatus() failure or invalid state: ", first);
    return awaitDownloadDone(first);
}

// A command or a block counts as done only on the device's word for it: a whole status reply
// in dfuDNLOAD-IDLE with status OK, after any number of dfuDNBUSY replies within the bound.
// Anything else fails it where it happened: taken as done, an erase or a block the device never
// carried out would end in "Update Complete", or fail the next request under that one's name.
int STM32USBUpdater::awaitDownloadDone(int firstStatusResult)
{
    int result = firstStatusResult;
    BusyWait busy{currentTime()};
    while (reportsBusy(result))
    {
        if (const int waited = waitBeforeNextStatus(busy); waited < 0)
            return waited;
        result = getWholeStatus();
    }
    if (result < 0)
        return result;
    return reportsDone(result) ? 0 : operationNotDone;
}

// statusResult is what getWholeStatus returned: bStatus after a whole reply, else negative.
bool STM32USBUpdater::reportsBusy(int statusResult) const
{
    return statusResult == statusOK && state == dfuDNBUSY;
}

bool STM32USBUpdater::reportsDone(int statusResult) const
{
    return statusResult == statusOK && state == dfuDNLOAD_IDLE;
}

int STM32USBUpdater::failOperation(const char* prefix, int result, const char* text)
{
    if (result == operationNotDone)
        DiagnosticLog::error(juce::String(prefix) + "device reports " + describeStatusRecord());
    else
        DiagnosticLog::libusbError(prefix, result);
    message = text;
    return stageFailed;
}

int STM32USBUpdater::waitBeforeNextStatus(BusyWait& busy)
{
    // Asking again before the device's poll time-out has passed can make it stall the request,
    // so the wait is never shortened; a device that keeps asking past the bound is given up on.
    // A device that asks for no wait at all still gets a millisecond: a busy device is not asked
    // again and again without a pause, and the bound holds in the number of requests too. The
    // waits granted count as well as the clock: they are the time that has passed wherever the
    // waits are taken (sleepFor).
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(currentTime() - busy.started);
    const long long waited = std::max<long long>(elapsed.count(), busy.granted);
    const int wait = std::max(pollTimeout, minimumStatusInterval);
    if (waited + wait > statusWaitLimit)
    {
        DiagnosticLog::error("device still busy after " + juce::String(waited) + " ms, giving up");
        return LIBUSB_ERROR_TIMEOUT;
    }
    // Only a stop request cuts the wait short, and then nothing more is asked of the device.
    sleepFor(wait);
    busy.granted += wait;
    if (stopRequested())
    {
        DiagnosticLog::error("stopped waiting for the device: the program is quitting");
        return LIBUSB_ERROR_INTERRUPTED;
    }
    return 0;
}

// On the worker thread the wait is on the thread's own event, which the panel's stop request
// signals: a program that is quitting does not sit out a wait the device asked for.
void STM32USBUpdater::sleepFor(int milliseconds)
{
    if (milliseconds <= 0)
        return;
    if (auto* worker = juce::Thread::getCurrentThread())
    {
        if (!worker->threadShouldExit())
            worker->wait(milliseconds);
    }
    else
    {
        juce::Thread::sleep(milliseconds);
    }
}

STM32USBUpdater::Clock::time_point STM32USBUpdater::currentTime() const
{
    return Clock::now();
}

bool STM32USBUpdater::stopRequested()
{
    return juce::Thread::currentThreadShouldExit();
}

int STM32USBUpdater::failWithoutSector(const char* stage, std::uint64_t address, const char* text)
{
    DiagnosticLog::error(juce::String("no flash sector to ") + stage + " at 0x"
                         + DiagnosticLog::hex(address));
    message = text;
    return stageFailed;
}

int STM32USBUpdater::erase(double& progress)
{
    int result = stageErasing;
    const std::optional<ImagePlacement::Sector> sector =
        ImagePlacement::sectorAt(memDescs, loadAddress, imageOffset);
    if (!sector)
        return failWithoutSector("erase", imageAddress(), UserTexts::eraseNoRegion);

    DiagnosticLog::info("erasing " + addressRange(sector->address, sector->size));
    // The offset past a sector that ends the address space does not fit 32 bits; the image,
    // whose size does, is covered then.
    imageOffset = static_cast<std::uint32_t>(std::min<std::uint64_t>(sector->endOffset, 0xFFFFFFFFu));
    progress = fractionOfImage(sector->endOffset, imageSize);

    const int sent = sendDfuSeCommand(DfuSeCommand(DfuSeCommand::erasePage, sector->address));
    if (sent < 0)
        return failOperation("erase page cmd failed: ", sent, UserTexts::eraseFailed);

    // Ends as soon as the erased sectors cover the image: the sectors after it keep what the
    // firmware stores there, and an image that fills the flash names no address past its end.
    if (sector->endOffset >= imageSize)
    {
        imageOffset = 0;
        result = stageProgramming;
    }
    return result;
}

int STM32USBUpdater::program(double& progress)
{
    // A download of no data is DfuSe's request to leave the boot loader: nothing is left to
    // write once the image is written (only an empty image gets here).
    if (imageOffset >= imageSize)
        return stageTidyingUp;

    int result = stageProgramming;
    // The block lies within the sectors erase has stepped through: the check before erasing
    // found them whole, up to the image's end.
    const std::optional<ImagePlacement::Sector> sector =
        ImagePlacement::sectorAt(memDescs, loadAddress, imageOffset);
    if (!sector)
        return failWithoutSector("program", imageAddress(), UserTexts::programNoRegion);
    const auto address = static_cast<std::uint32_t>(imageAddress());

    auto blockLength = static_cast<std::uint16_t>(std::min<std::uint32_t>(sector->size, maxBlockLength));
    // The block that reaches the image's end is the last, so that no empty block follows an
    // image of whole blocks.
    if (blockLength >= imageSize - imageOffset)
    {
        blockLength = static_cast<std::uint16_t>(imageSize - imageOffset);
        result = stageTidyingUp;
    }

    DiagnosticLog::info("programming " + addressRange(address, blockLength));

    int sent = sendDfuSeCommand(DfuSeCommand(DfuSeCommand::setAddressPointer, address));
    if (sent < 0)
        return failOperation("set address cmd failed: ", sent, UserTexts::setAddressFailed);

    sent = download(image + imageOffset, blockLength, dfuseFirstDataBlock);
    if (sent < 0)
    {
        DiagnosticLog::libusbError("download cmd failed: ", sent);
        message = UserTexts::blockDownloadFailed;
        return stageFailed;
    }

    // The boot loader writes the block when this status request arrives.
    const int written = awaitDownloadDone(getWholeStatus());
    if (written < 0)
        return failOperation("get status cmd failed: ", written, UserTexts::blockStatusFailed);

    progress = fractionOfImage(imageOffset, imageSize);
    imageOffset += blockLength;
    return result;
}
