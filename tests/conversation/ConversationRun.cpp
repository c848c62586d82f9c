#include "ConversationRun.h"

#include "CerrCapture.h"
#include "ModelledUpdater.h"

#include <libusb.h>

#include <cstdio>

namespace
{
// libusb starts its device monitor (a thread, sockets) with the first context of a process and
// stops it with the last. Every updater makes a context of its own; with one kept for the whole
// process, a run does not pay for that, which is most of a run's cost.
void keepLibusbStarted()
{
    static libusb_context* const kept = []
    {
        libusb_context* context = nullptr;
        return libusb_init(&context) == 0 ? context : nullptr;
    }();
    (void)kept;
}
} // namespace

ConversationRun::ConversationRun(const ConversationScenario& scenario, MakeUpdater maker)
    : plan(scenario), makeUpdater(std::move(maker)),
      bootloader(std::make_unique<ModelledBootloader>(scenario)), firmware(scenario.image()),
      address(scenario.loadAddress(bootloader->flash()))
{
    keepLibusbStarted();
    CerrCapture capture;
    {
        const auto updater = makeUpdater ? makeUpdater(*bootloader, firmware, address)
                                         : std::make_unique<ModelledUpdater>(*bootloader, firmware, address);
        double progress = 0.0;
        stage = Updater::stageInitialising;
        while (stage != Updater::stageSucceeded && stage != Updater::stageFailed && calls < maxStageCalls)
        {
            const int next = updater->callStage(stage, progress);
            ++calls;
            if (next != stage)
                progress = 0.0;
            stage = next;
            bootloader->workerWaits(updater->getPollInterval());
        }
        text = updater->getMessage().toStdString();
    }
    lines = capture.logLines();
}

bool ConversationRun::succeeded() const
{
    return stage == Updater::stageSucceeded;
}

std::string ConversationRun::transcript() const
{
    char load[32];
    std::snprintf(load, sizeof load, "load address 0x%x\n", static_cast<unsigned>(address));
    std::string report = std::string(load) + "exchanges:\n";
    const auto& waits = bootloader->waits();
    auto wait = waits.begin();
    for (const auto& exchange : bootloader->exchanges())
    {
        for (; wait != waits.end() && wait->afterExchange <= exchange.index; ++wait)
            report += "  wait " + std::to_string(wait->milliseconds) + " ms\n";
        report += "  " + exchange.describe() + "\n";
    }
    for (; wait != waits.end(); ++wait)
        report += "  wait " + std::to_string(wait->milliseconds) + " ms\n";
    report += "log:\n";
    for (const auto& line : lines)
        report += "  " + line + "\n";
    report += "ended in stage " + std::to_string(stage) + " after " + std::to_string(calls)
              + " stage calls, message: " + text + "\n";
    return report;
}
