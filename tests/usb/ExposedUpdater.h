#pragma once

#include "STM32USBUpdater.h"

#include <vector>

// The real updater with its inner steps and fields in reach of the tests; the waits it asks
// for are recorded and then really taken.
class ExposedUpdater : public STM32USBUpdater
{
public:
    std::vector<int> sleeps;

    using DFUIF::pollTimeout;
    using DFUIF::state;
    using DFUIF::status;
    using STM32USBUpdater::device;
    using STM32USBUpdater::emulatedKorvelsOnly;
    using STM32USBUpdater::findMemDescIndex;
    using STM32USBUpdater::handle;
    using STM32USBUpdater::image;
    using STM32USBUpdater::imageOffset;
    using STM32USBUpdater::imageSize;
    using STM32USBUpdater::initStage;
    using STM32USBUpdater::interfaceNumber;
    using STM32USBUpdater::lastStatusString;
    using STM32USBUpdater::loadAddress;
    using STM32USBUpdater::memDescs;
    using STM32USBUpdater::message;
    using STM32USBUpdater::openDevice;
    using STM32USBUpdater::parseMemoryDescriptors;
    using STM32USBUpdater::sendDfuSeCommand;
    using STM32USBUpdater::setIdle;
    using STM32USBUpdater::statusWaitLimit;
    using STM32USBUpdater::stringIndex;
    using STM32USBUpdater::transferTimeout;
    using STM32USBUpdater::usbContext;

protected:
    void sleepFor(int milliseconds) override
    {
        sleeps.push_back(milliseconds);
        STM32USBUpdater::sleepFor(milliseconds);
    }
};
