#include "BusAndUpdater.h"

BusAndUpdater::BusAndUpdater(BusScenario scenario) : bus(std::move(scenario))
{
    renewUpdater();
}

BusAndUpdater::BusAndUpdater(KorvelOptions korvel) : BusAndUpdater(BusScenario{{std::move(korvel)}, 0}) {}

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
    updater.reset();
    updater = std::make_unique<ExposedUpdater>();
}

bool BusAndUpdater::holdAndOpen(std::size_t korvel)
{
    if (!bus.isPlugged(korvel))
        bus.plug(korvel);
    updater->pollDevice();
    return updater->isDeviceConnected() && updater->openDevice() == 0;
}
