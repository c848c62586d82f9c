/*
 * Lets the real updater talk to the modelled boot loader. callStage enters a stage operation, and
 * the overrides pass the requests, string reads, waits and clock readings it makes to the one
 * device, so all of them share its virtual clock.
 */
#include "ModelledUpdater.h"

ModelledUpdater::ModelledUpdater(ModelledBootloader& device, const std::vector<std::uint8_t>& firmware,
                                 std::uint32_t firmwareLoadAddress)
    : device(device)
{
    // Only the pointer is kept, so the vector must not be resized either: a reallocation would
    // leave it dangling.
    image = firmware.data();
    imageSize = static_cast<std::uint32_t>(firmware.size());
    loadAddress = firmwareLoadAddress;
    // openDevice() has claimed the interface; what follows is all said on endpoint 0.
    initStage = 1;
    stringIndex = device.layoutStringIndex();
}

int ModelledUpdater::callStage(int stage, double& progress)
{
    switch (stage)
    {
    case stageInitialising:
        return initialise(progress);
    case stageErasing:
        return erase(progress);
    case stageProgramming:
        return program(progress);
    case stageTidyingUp:
        return finish(progress);
    // Stages without an operation, such as 0 (waiting), come back unchanged and leave progress
    // alone.
    default:
        return stage;
    }
}

int ModelledUpdater::controlRequest(int request, std::uint8_t* data, std::uint16_t length,
                                    std::uint16_t value)
{
    return device.dfuRequest(request, data, length, value, transferTimeout);
}

int ModelledUpdater::readStringDescriptor(std::uint8_t index, unsigned char* text, int capacity)
{
    return device.readString(index, text, capacity);
}

void ModelledUpdater::sleepFor(int milliseconds)
{
    device.updaterWaits(milliseconds);
}

STM32USBUpdater::Clock::time_point ModelledUpdater::currentTime() const
{
    return device.now();
}
