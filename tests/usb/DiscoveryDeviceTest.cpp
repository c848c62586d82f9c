// Finding the Korvel and setting up its DFU interface, through the real libusb against the
// emulated boot loader.
#include "BusAndUpdater.h"
#include "LogCapture.h"
#include "UserTexts.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace
{
using Lines = std::vector<std::string>;

// The tests compare whole log lines in order, so a change to the updater's wording has to be made
// here too.
const std::string found = "INFO : found Korvel in DFU mode";
const std::string lost = "INFO : lost connection to Korvel";
const std::string noInterface = "ERROR: Found Korvel in DFU mode, but no DFU interface";
const std::string several = "ERROR: Multiple Korvels detected. Only one is supported";
const std::string interface0 = "INFO : found Korvel DFU interface - if:0 alt:0";
const std::string interface1 = "INFO : found Korvel DFU interface - if:1 alt:0";

// The prefix brings its own separator, since the text of libusb is appended directly; the
// updater's line for a failed alternate setting has none.
std::string error(const std::string& prefix, int code)
{
    return "ERROR: " + prefix + libusb_strerror(code);
}

KorvelOptions korvelWith(DescriptorVariant descriptors, std::initializer_list<std::string> faults = {})
{
    KorvelOptions options = EmulatedBus::korvel(faults);
    options.descriptors = descriptors;
    return options;
}

} // namespace

TEST(PollDevice, FollowsTheBusAsTheTableSays)
{
    // The enumerators are indexes into the list of devices given to BusScenario below, so both
    // must keep the same order.
    enum Korvel : std::size_t
    {
        A,
        B,
        C,
        withoutDfu,
        dfuOnInterface1,
        dfuInSecondConfig
    };
    BusAndUpdater setup(BusScenario{{EmulatedBus::korvel(), EmulatedBus::korvel(), EmulatedBus::korvel(),
                                     korvelWith(DescriptorVariant::noDfuInterface),
                                     korvelWith(DescriptorVariant::dfuOnInterface1),
                                     korvelWith(DescriptorVariant::dfuInSecondConfig)},
                                    2});
    setup.unplugAll();
    setup.renewUpdater();
    EmulatedBus& bus = setup.bus;
    // Bound only after renewUpdater, because a reference taken earlier could refer to the updater
    // that was replaced.
    ExposedUpdater& updater = *setup.updater;

    using Korvels = std::vector<Korvel>;
    // Returns the action instead of doing it, as the table is built before its first step runs.
    // The list is captured by value since the parameter is gone by then; the bus outlives the
    // steps and is captured by reference.
    const auto plug = [&](Korvels korvels)
    {
        return [&bus, korvels]
        {
            for (const auto k : korvels)
                bus.plug(k);
        };
    };
    const auto unplug = [&](Korvels korvels)
    {
        return [&bus, korvels]
        {
            for (const auto k : korvels)
                bus.unplug(k);
        };
    };
    // No poll comes between the two calls, so the updater sees one Korvel before and one after. It
    // must notice that this is another connection, not merely count devices.
    const auto replug = [&](Korvel k)
    {
        return [&bus, k]
        {
            bus.unplug(k);
            bus.plug(k);
        };
    };
    const auto nothing = [] {
    };

    // The steps run on one updater and one bus, so each row starts from what the rows above it
    // left plugged in and held. Adding, removing or moving a row changes what the later ones mean.
    struct Step
    {
        const char* what; // held before, and what the bus shows now
        std::function<void()> change;
        int result;
        bool connected;
        Lines log;
    };
    // A poll gives 0 when nothing changed, 1 when a device was found or lost, and -1 for more than
    // one Korvel. A Korvel without a DFU interface is never held, so it is found anew, with 1, at
    // the next poll as well. With -1 a held device stays held. Three Korvels log the line twice:
    // once for each beyond the first.
    const Step steps[] = {
        {"none held, only other devices", nothing, 0, false, {}},
        {"none held, A appears", plug({A}), 1, true, {found, interface0}},
        {"A held, A still there", nothing, 0, true, {}},
        {"A held, B appears too", plug({B}), -1, true, {several}},
        {"A held, still two", nothing, -1, true, {several}},
        {"A held, A leaves, B stays", unplug({A}), 1, true, {lost, found, interface0}},
        {"B held, B re-plugged between calls", replug(B), 1, true, {lost, found, interface0}},
        {"B held, B leaves", unplug({B}), 1, false, {lost}},
        {"none held, nothing there", nothing, 0, false, {}},
        {"none held, a Korvel without DFU interface", plug({withoutDfu}), 1, false, {found, noInterface}},
        {"none held, it stays", nothing, 1, false, {found, noInterface}},
        {"none held, DFU on interface 1",
         [&]
         {
             unplug({withoutDfu})();
             plug({dfuOnInterface1})();
         },
         1,
         true,
         {found, interface1}},
        {"held, replaced by DFU in configuration 2",
         [&]
         {
             unplug({dfuOnInterface1})();
             plug({dfuInSecondConfig})();
         },
         1,
         true,
         {lost, found, interface0}},
        {"held, three Korvels", plug({A, B}), -1, true, {several, several}},
        {"held, all leave", unplug({A, B, dfuInSecondConfig}), 1, false, {lost}},
        {"none held, two appear at once", plug({A, C}), -1, false, {several}},
    };

    for (const auto& step : steps)
    {
        // The change is made before the capture starts, so the lines compared are those of the
        // poll alone.
        step.change();
        LogCapture log;
        EXPECT_EQ(updater.pollDevice(), step.result) << step.what;
        EXPECT_EQ(updater.isDeviceConnected(), step.connected) << step.what;
        EXPECT_EQ(log.lines(), step.log) << step.what;
        if (step.result == -1)
        {
            EXPECT_EQ(updater.getMessage(), UserTexts::multipleDevices) << step.what;
        }
    }
}

TEST(PollDevice, AHeldDeviceCountsAsLostWhenTheBusCannotBeEnumerated)
{
    BusAndUpdater setup(EmulatedBus::korvels(1));
    ASSERT_EQ(setup.updater->pollDevice(), 1);

    // Nothing to enumerate with: the same path as a failed enumeration.
    libusb_context* context = setup.updater->usbContext;
    // The checks from here until the context is put back are EXPECT on purpose: an ASSERT that
    // failed would return at once and leave the updater without its context.
    setup.updater->usbContext = nullptr;
    LogCapture log;
    EXPECT_EQ(setup.updater->pollDevice(), 1);
    EXPECT_FALSE(setup.updater->isDeviceConnected());
    EXPECT_EQ(log.lines(), Lines{lost});
    // Given back so that the updater still has its context when it is destroyed at the end of the
    // test.
    setup.updater->usbContext = context;
}

TEST(OpenDevice, FailuresLeaveNoHandleAndSetTheirTexts)
{
    struct Case
    {
        const char* fault;
        int result;
        const char* text;
        std::string log;
    };
    // The rows follow the order of the work: open, claim, select the alternate setting. The later
    // the failure, the more has to be undone, yet the handle must be null after each of them.
    const Case cases[] = {
        {"open-denied", LIBUSB_ERROR_ACCESS, UserTexts::cannotOpen,
         error("failed to open Korvel in DFU mode: ", LIBUSB_ERROR_ACCESS)},
        // Gone between the last look at the bus and the click: not a driver's fault.
        {"unplug:open", LIBUSB_ERROR_NO_DEVICE, UserTexts::korvelDisconnected,
         error("failed to open Korvel in DFU mode: ", LIBUSB_ERROR_NO_DEVICE)},
        {"claim-busy", LIBUSB_ERROR_BUSY, UserTexts::claimFailed,
         error("failed to claim the DFU interface: ", LIBUSB_ERROR_BUSY)},
        {"set-interface-fails", LIBUSB_ERROR_OTHER, UserTexts::setAltSettingFailed,
         error("can't set interface settings", LIBUSB_ERROR_OTHER)},
    };

    // Each case gets a Korvel of its own with that one fault, at the same index as its row, so k
    // selects both below.
    BusAndUpdater setup(korvelPerCase(cases, [](const Case& c) { return EmulatedBus::korvel({c.fault}); }));

    for (std::size_t k = 0; k < std::size(cases); ++k)
    {
        setup.switchTo(k);
        ASSERT_EQ(setup.updater->pollDevice(), 1);
        LogCapture log;

        EXPECT_EQ(setup.updater->openDevice(), cases[k].result) << cases[k].fault;
        EXPECT_EQ(setup.updater->handle, nullptr) << cases[k].fault;
        EXPECT_EQ(setup.updater->getMessage(), cases[k].text) << cases[k].fault;
        // Exactly two lines: a failed step must neither be logged twice nor be followed by the
        // line that reports success.
        EXPECT_EQ(log.lines(), (Lines{"INFO : claiming & configuring DFU interface ...", cases[k].log}))
            << cases[k].fault;
        // The failure comes before any DFU request, so the device must not have seen one.
        EXPECT_TRUE(setup.bus.dfuRequests(k).empty()) << cases[k].fault;
    }
}

TEST(OpenDevice, ClaimsTheInterfaceThatDiscoveryFound)
{
    BusAndUpdater setup(BusScenario{{korvelWith(DescriptorVariant::dfuOnInterface1)}, 0});
    setup.bus.plug(0);
    ASSERT_EQ(setup.updater->pollDevice(), 1);
    LogCapture log;

    ASSERT_EQ(setup.updater->openDevice(), 0);
    EXPECT_NE(setup.updater->handle, nullptr);
    EXPECT_EQ(log.lines(),
              (Lines{"INFO : claiming & configuring DFU interface ...",
                     "INFO : Korvel DFU interface claimed & configured, setting to IDLE state"}));

    // Requests then go to that interface.
    EXPECT_EQ(setup.updater->getStatus(), 0);
    EXPECT_EQ(setup.updater->state, DFUIF::dfuIDLE);
    ASSERT_EQ(setup.bus.dfuRequests().size(), 1u);
    // A DFU request carries the number of its interface in wIndex. On this device that is 1, so an
    // updater that assumed interface 0 would be caught here.
    EXPECT_EQ(setup.bus.dfuRequests().front().wIndex, 1);
}

TEST(OpenDevice, WithTheDeviceGoneFailsLikeAnOpenOfAVanishedDevice)
{
    BusAndUpdater setup(EmulatedBus::korvels(1));
    ASSERT_EQ(setup.updater->pollDevice(), 1);
    setup.bus.unplug(0);
    // The result is 1 because losing the device is a change. From here on the updater holds no
    // device, so openDevice has to produce LIBUSB_ERROR_NO_DEVICE without one to open.
    ASSERT_EQ(setup.updater->pollDevice(), 1); // found gone in the cycle in which Update was pressed
    LogCapture log;

    EXPECT_EQ(setup.updater->openDevice(), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(setup.updater->handle, nullptr);
    EXPECT_EQ(setup.updater->getMessage(), UserTexts::korvelDisconnected);
    EXPECT_EQ(log.lines(), (Lines{"INFO : claiming & configuring DFU interface ...",
                                  error("failed to open Korvel in DFU mode: ", LIBUSB_ERROR_NO_DEVICE)}));
}

TEST(Destruction, GivesBackInterfaceHandleAndDeviceBeforeEndingTheLibrary)
{
    BusAndUpdater setup(EmulatedBus::korvels(1));
    ASSERT_EQ(setup.updater->pollDevice(), 1);
    ASSERT_EQ(setup.updater->openDevice(), 0);

    // libusb, at the informational level the updater sets, warns when its context ends with
    // handles open or devices still referenced.
    LogCapture log;
    // The capture has to be in place before this line, since libusb gives its warnings while the
    // updater's destructor ends the context.
    setup.updater.reset();
    const std::string libusbSaid = log.everything();
    // Both phrases are taken from libusb's own warnings and have to follow its wording.
    EXPECT_EQ(libusbSaid.find("left some devices open"), std::string::npos) << libusbSaid;
    EXPECT_EQ(libusbSaid.find("still referenced"), std::string::npos) << libusbSaid;
}
