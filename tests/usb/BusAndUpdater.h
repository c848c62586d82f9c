#pragma once

#include "EmulatedBus.h"
#include "ExposedUpdater.h"

#include <memory>
#include <vector>

// An emulated bus and an updater whose libusb context was made after the bus and ends before
// it, as the fixture requires.
struct BusAndUpdater
{
    explicit BusAndUpdater(BusScenario scenario);
    explicit BusAndUpdater(KorvelOptions korvel);
    // One Korvel per case of a table, all unplugged; switchTo() plugs each in turn.
    explicit BusAndUpdater(std::vector<KorvelOptions> unpluggedKorvels);
    ~BusAndUpdater();

    void unplugAll();
    void renewUpdater(); // a fresh updater (and library context) on the same bus

    // Only Korvel k on the bus, and a fresh updater that has not seen it yet.
    void switchTo(std::size_t korvel);

    // Plugs Korvel k if needed, has the updater find it and open it; false if a step failed.
    bool holdAndOpen(std::size_t korvel = 0);

    EmulatedBus bus;
    std::unique_ptr<ExposedUpdater> updater;
};

template <typename Cases, typename MakeKorvel>
std::vector<KorvelOptions> korvelPerCase(const Cases& cases, MakeKorvel makeKorvel)
{
    std::vector<KorvelOptions> korvels;
    for (const auto& c : cases)
        korvels.push_back(makeKorvel(c));
    return korvels;
}
