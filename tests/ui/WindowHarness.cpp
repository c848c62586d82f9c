// The real application, window and panel, driven by a fake updater instead of the USB
// one, for window tests that need a device: korvel-window-harness SCENARIO
//
//   waiting    no device ever appears
//   success    a device is attached from the start; every stage succeeds
//   failure    a device is attached; erasing fails with "Guru meditation 0x300."
//   slow-step  a device is attached; the first step of initialising takes two seconds
//   fails-with TEXT
//              a device is attached; erasing fails with TEXT as the updater's message
//   tour DIR [TEXT]
//              every phase of a successful update in turn, each held until the test lets it go
//              on, so that it can take pictures of them (see holdUntilLetGo); TEXT, if given, is
//              the updater's message in the final box
//
// Lines starting with "harness: " on standard output tell the test what happened: "device
// shown" once the window shows the attached device and its enabled Update button, on the tour
// "layout KIND X Y W H" for the status line, the progress bar and the button (where the panel
// placed them in the window), and last, after the application has shut down, how the updater
// was deleted.
#include "DFUFirmwareUpdaterApplication.h"
#include "FakeUpdater.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace
{
FakeUpdater::Script script;
std::shared_ptr<FakeUpdater::Report> report;
std::atomic<FakeUpdater*> fake{nullptr};
std::string tourDirectory;

void say(const char* line)
{
    std::printf("harness: %s\n", line);
    std::fflush(stdout);
}

// The tour: says "harness: showing PHASE", then holds the worker (and with it the display,
// which the worker alone changes) until the test creates the file DIR/go, which it removes.
// A forgotten test lets a phase go on after a minute.
void holdUntilLetGo(const char* phase)
{
    say(("showing " + std::string(phase)).c_str());
    const std::string go = tourDirectory + "/go";
    for (int waited = 0; waited < 60000 && std::remove(go.c_str()) != 0; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

juce::Component* findChildNamed(juce::Component& parent, const juce::String& name)
{
    for (auto* child : parent.getChildren())
    {
        if (child->getName() == name)
            return child;
        if (auto* found = findChildNamed(*child, name))
            return found;
    }
    return nullptr;
}

// Where the panel's children are in the window's client area, as the panel's layout put them.
void sayLayout()
{
    const juce::MessageManagerLock lock(juce::Thread::getCurrentThread());
    auto* window = dynamic_cast<juce::DocumentWindow*>(juce::TopLevelWindow::getTopLevelWindow(0));
    if (!lock.lockWasGained() || window == nullptr || window->getContentComponent() == nullptr)
        return;
    auto& content = *window->getContentComponent();
    const std::pair<const char*, const char*> children[] = {
        {"status", "infoText"}, {"bar", "Progress Bar"}, {"button", "Update Button"}};
    for (const auto& [kind, name] : children)
        if (auto* child = findChildNamed(content, name))
        {
            const auto area = content.getLocalArea(child, child->getLocalBounds());
            say(("layout " + std::string(kind) + " " + std::to_string(area.getX()) + " "
                 + std::to_string(area.getY()) + " " + std::to_string(area.getWidth()) + " "
                 + std::to_string(area.getHeight()))
                    .c_str());
        }
}

// Before the device arrives, with the device shown, then at the first call of every stage, when
// the status line names it; the final box ends the tour.
void tourThePhases()
{
    script.onCall = [](const std::string& operation)
    {
        static int polls = 0;
        static std::string lastStage;
        if (operation == "pollDevice")
        {
            ++polls;
            if (polls == 2)
            {
                sayLayout();
                holdUntilLetGo("looking");
                fake.load()->attach();
            }
            else if (polls == 4)
                holdUntilLetGo("detected");
        }
        else if (operation != lastStage)
        {
            lastStage = operation;
            const char* phase = operation == "initialise" ? "initialising"
                                : operation == "erase"    ? "erasing"
                                : operation == "program"  ? "programming"
                                                          : "tidying-up";
            holdUntilLetGo(phase);
        }
    };
}

bool chooseScenario(int argc, char* argv[])
{
    const char* name = argv[1];
    if (std::strcmp(name, "waiting") == 0)
        return true;
    if (std::strcmp(name, "tour") == 0 && (argc == 3 || argc == 4))
    {
        tourDirectory = argv[2];
        if (argc == 4)
            script.successText = juce::String::fromUTF8(argv[3]);
        tourThePhases();
        return true;
    }

    script.devicePresentAtStart = true;
    if (std::strcmp(name, "success") == 0)
        return true;
    const bool failsWith = std::strcmp(name, "fails-with") == 0 && argc == 3;
    if (std::strcmp(name, "failure") == 0 || failsWith)
    {
        script.erase = {Updater::stageErasing, Updater::stageFailed};
        script.failureText = failsWith ? argv[2] : "Guru meditation 0x300.";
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
            fake = updater.get();
            return updater;
        });
}
} // namespace

int main(int argc, char* argv[])
{
    if (argc < 2 || !chooseScenario(argc, argv))
    {
        std::fprintf(stderr, "usage: %s waiting|success|failure|slow-step|fails-with TEXT|tour DIR [TEXT]\n",
                     argv[0]);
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
