#pragma once

#include "ModelledBootloader.h"
#include "STM32USBUpdater.h"

#include <cstdint>
#include <vector>

// The real updater with its requests answered by a ModelledBootloader. The waits it asks for
// are taken on that boot loader's virtual clock, and the time it bounds them by is read from
// the same clock, so that no run depends on how fast the machine is. It starts where opening
// the device leaves it: the DFU interface claimed, to be brought to dfuIDLE next.
class ModelledUpdater : public STM32USBUpdater
{
public:
    // image must outlive the updater.
    ModelledUpdater(ModelledBootloader& device, const std::vector<std::uint8_t>& image,
                    std::uint32_t loadAddress);

    // One call of the stage operation the worker calls in `stage` (initialising to tidying up).
    int callStage(int stage, double& progress);

protected:
    int controlRequest(int request, std::uint8_t* data, std::uint16_t length, std::uint16_t value) override;
    int readStringDescriptor(std::uint8_t index, unsigned char* text, int capacity) override;
    void sleepFor(int milliseconds) override;
    Clock::time_point currentTime() const override;

private:
    ModelledBootloader& device;
};
