#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

// The updater as the worker thread sees it: a device-independent sequence of short stage
// steps, plus the data the stages share. Every stage operation returns the worker's next
// state (a StageCode).
class Updater
{
public:
    enum StageCode : int
    {
        stageWaiting = 0,
        stageInitialising = 1,
        stageErasing = 2,
        stageProgramming = 3,
        stageTidyingUp = 4,
        stageSucceeded = 5,
        stageFailed = 6
    };

    // One run of equally sized flash sectors, as the device's memory layout lists it.
    struct MemDesc
    {
        std::uint32_t address = 0;
        std::uint32_t sectorSize = 0; // bytes, multiplier applied
        std::uint16_t numSectors = 0;
        std::uint8_t type = 0; // DfuSe type letter; stored runs are always 'g'

        void dump() const;
    };

    Updater();
    virtual ~Updater();

    virtual bool isDeviceConnected() = 0;
    virtual int pollDevice() = 0;
    virtual int initialise(double& progress) = 0;
    virtual int erase(double& progress) = 0;
    virtual int program(double& progress) = 0;
    virtual int finish(double& progress) = 0;
    virtual int getMemoryDescriptors() = 0;

    int getPollInterval() const { return pollInterval; }
    const juce::String& getMessage() const { return message; }

    const MemDesc& getMemDesc(unsigned int index) const
    {
        jassert(index < memDescs.size());
        return memDescs[index];
    }

    int getNumMemDescs() const { return static_cast<int>(memDescs.size()); }

protected:
    std::vector<MemDesc> memDescs;
    int pollInterval = 50;
    const std::uint8_t* image = nullptr;
    std::uint32_t imageSize = 0;
    std::uint32_t imageOffset = 0;
    juce::String message;
};
