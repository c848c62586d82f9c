#pragma once

#include "EmulatedBus.h"
#include "ExposedUpdater.h"

#include <memory>

// An emulated bus and an updater whose libusb context was made after the bus and ends before
// it, as the fixture requires.
struct BusAndUpdater
{
    explicit BusAndUpdater(BusScenario scenario);
    explicit BusAndUpdater(KorvelOptions korvel);
    ~BusAndUpdater();

    void unplugAll();
    void renewUpdater(); // a fresh updater (and library context) on the same bus

    // Plugs Korvel k if needed, has the updater find it and open it; false if a step failed.
    bool holdAndOpen(std::size_t korvel = 0);

    EmulatedBus bus;
    std::unique_ptr<ExposedUpdater> updater;
};
