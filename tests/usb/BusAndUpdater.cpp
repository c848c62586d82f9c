/*
 * Sets up an emulated bus and an updater for a test; to start afresh on other Korvels, it ends the
 * old updater first, then changes what is plugged in, then makes a new updater.
 */
#include "BusAndUpdater.h"

BusAndUpdater::BusAndUpdater(BusScenario scenario) : bus(std::move(scenario))
{
    renewUpdater();
}

BusAndUpdater::BusAndUpdater(KorvelOptions korvel) : BusAndUpdater(BusScenario{{std::move(korvel)}, 0}) {}

BusAndUpdater::BusAndUpdater(std::vector<KorvelOptions> unpluggedKorvels)
    : BusAndUpdater(BusScenario{std::move(unpluggedKorvels), 0})
{
    updater.reset();
    unplugAll();
    renewUpdater();
}

BusAndUpdater::~BusAndUpdater()
{
    updater.reset();
}

void BusAndUpdater::unplugAll()
{
    for (std::size_t korvel = 0; korvel < bus.korvelCount(); ++korvel)
        if (bus.isPlugged(korvel))
            bus.unplug(korvel);
}

void BusAndUpdater::renewUpdater()
{
    // The assignment alone would build the new updater while the old one still lived, so the old
    // one goes first.
    updater.reset();
    updater = std::make_unique<ExposedUpdater>();
}

void BusAndUpdater::switchTo(std::size_t korvel)
{
    updater.reset();
    unplugAll();
    bus.plug(korvel);
    renewUpdater();
}

bool BusAndUpdater::holdAndOpen(std::size_t korvel)
{
    if (!bus.isPlugged(korvel))
        bus.plug(korvel);
    updater->pollDevice();
    return updater->isDeviceConnected() && updater->openDevice() == 0;
}
