// The real application, window and panel, driven by a fake updater instead of the USB
// one, for window tests that need a device: korvel-window-harness SCENARIO
//
//   waiting    no device ever appears
//   success    a device is attached from the start; every stage succeeds
//   failure    a device is attached; erasing fails with "Guru meditation 0x300."
//   slow-step  a device is attached; the first step of initialising takes two seconds
//
// Lines starting with "harness: " on standard output tell the test what happened: "device
// shown" once the window shows the attached device and its enabled Update button, and last,
// after the application has shut down, how the updater was deleted.
#include "DFUFirmwareUpdaterApplication.h"
#include "FakeUpdater.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace
{
FakeUpdater::Script script;
std::shared_ptr<FakeUpdater::Report> report;

void say(const char* line)
{
    std::printf("harness: %s\n", line);
    std::fflush(stdout);
}

bool chooseScenario(const char* name)
{
    if (std::strcmp(name, "waiting") == 0)
        return true;

    script.devicePresentAtStart = true;
    if (std::strcmp(name, "success") == 0)
        return true;
    if (std::strcmp(name, "failure") == 0)
    {
        script.erase = {Updater::stageErasing, Updater::stageFailed};
        script.failureText = "Guru meditation 0x300.";
        return true;
    }
    if (std::strcmp(name, "slow-step") == 0)
    {
        script.onCall = [](const std::string& operation)
        {
            static bool slowed = false;
            if (operation == "initialise" && !slowed)
            {
                slowed = true;
                say("slow step started");
                std::this_thread::sleep_for(std::chrono::seconds(2));
                say("slow step ended");
            }
        };
        return true;
    }
    return false;
}

// The worker shows a device change in the cycle whose poll found it; by the next poll the
// display has changed.
void announceWhenTheDeviceIsShown()
{
    script.onCall = [previous = script.onCall](const std::string& operation)
    {
        static int polls = 0;
        if (operation == "pollDevice" && ++polls == 2)
            say("device shown");
        if (previous)
            previous(operation);
    };
}

juce::JUCEApplicationBase* createApplication()
{
    return new DFUFirmwareUpdaterApplication(
        []
        {
            auto updater = std::make_unique<FakeUpdater>(script);
            report = updater->report();
            return updater;
        });
}
} // namespace

int main(int argc, char* argv[])
{
    if (argc < 2 || !chooseScenario(argv[1]))
    {
        std::fprintf(stderr, "usage: %s waiting|success|failure|slow-step\n", argv[0]);
        return 2;
    }

    if (script.devicePresentAtStart)
        announceWhenTheDeviceIsShown();

    juce::JUCEApplicationBase::createInstance = &createApplication;
    const int status = juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));

    if (report != nullptr)
        std::printf("harness: updater deleted: %s, worker running then: %s, calls in flight then: %d\n",
                    report->deleted ? "yes" : "no", report->workerRunningWhenDeleted ? "yes" : "no",
                    report->callsInFlightWhenDeleted.load());
    return status;
}
