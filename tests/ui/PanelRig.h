#pragma once

#include "FakeUpdater.h"
#include "UIComponent.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// Runs the message loop on the calling (message) thread until `done` holds or the generous
// time-out has passed; returns whether it holds.
bool pumpUntil(const std::function<bool()>& done, int timeoutMs = 10000);
void pumpFor(int milliseconds);

// What the user sees of the panel: the status line and the Update button.
struct Shown
{
    std::string status;
    bool buttonEnabled = false;
    std::string buttonText;

    bool operator==(const Shown& other) const
    {
        return status == other.status && buttonEnabled == other.buttonEnabled
               && buttonText == other.buttonText;
    }
};
std::ostream& operator<<(std::ostream& out, const Shown& shown);

// Stands in for the final message box: remembers what the worker asked to show and lets the
// test dismiss it.
class FinalBoxRecorder
{
public:
    UIComponent::FinalBoxPresenter presenter();

    std::optional<FinalBox> shown() const;
    int timesShown() const;
    void dismiss(); // as the user's OK; the callback may outlive the panel

private:
    mutable std::mutex mutex;
    std::optional<FinalBox> box;
    std::function<void()> onDismissed;
    int count = 0;
};

// An application object whose quit request is only recorded, so the test process goes on.
class QuitRecorder : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override { return "Quit recorder"; }
    const juce::String getApplicationVersion() override { return "0"; }
    void initialise(const juce::String&) override {}
    void shutdown() override {}
    void systemRequestedQuit() override;

    int requests() const { return numRequests; }
    double firstRequestAtMs() const { return firstRequestMs; }

private:
    std::atomic<int> numRequests{0};
    std::atomic<double> firstRequestMs{0.0};
};

// One panel driven by a fake updater, with the final box and the quit request observed.
// Every stage call records what the user saw at its start.
class PanelRig
{
public:
    explicit PanelRig(FakeUpdater::Script script);
    ~PanelRig();

    UIComponent& panel() { return *thePanel; }
    FakeUpdater& updater() { return *fake; } // while the panel lives
    const FakeUpdater::Report& report() const { return *theReport; }
    QuitRecorder& application() { return *app; }
    FinalBoxRecorder box;

    Shown shown(); // on the message thread
    std::vector<Shown> shownAtStageCalls() const;

    bool waitUntilShown(const Shown& expected);
    bool waitForPolls(int morePolls); // full worker cycles, counted by the polls they start with
    void destroyPanel();

private:
    struct ApplicationInstanceFactory;
    std::unique_ptr<ApplicationInstanceFactory> factory;
    std::unique_ptr<QuitRecorder> app;

    std::atomic<UIComponent*> observed{nullptr};
    mutable std::mutex traceMutex;
    std::vector<Shown> trace;

    std::shared_ptr<FakeUpdater::Report> theReport;
    FakeUpdater* fake = nullptr;
    std::unique_ptr<UIComponent> thePanel;
};

// Finds a direct child of `parent` by its component name.
juce::Component* childNamed(juce::Component& parent, const juce::String& name);
