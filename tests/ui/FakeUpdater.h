#pragma once

#include "Updater.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// An updater without a device, for driving the panel's worker: what the bus polls find and what
// each stage returns come from a script, and every call is recorded in a report that outlives
// the updater. The script is fixed before the updater is handed to the panel; device changes
// can be queued from any thread while the worker runs.
class FakeUpdater : public Updater
{
public:
    struct Script
    {
        // Results of the successive calls of each stage; the last one repeats. Call k of n
        // writes k/n to the progress value first, except a call that returns stageFailed,
        // which fails before doing any work.
        std::vector<int> initialise{stageInitialising, stageInitialising, stageErasing};
        std::vector<int> erase{stageErasing, stageProgramming};
        std::vector<int> program{stageProgramming, stageProgramming, stageTidyingUp};
        std::vector<int> finish{stageTidyingUp, stageSucceeded};

        juce::String failureText = "Guru meditation 0x999."; // the message when a stage fails
        juce::String successText;          // the message otherwise; empty: the updater's own
        int pollInterval = 50;             // finish raises it to 100, as the USB updater does
        int pollIntervalOnceStarted = 0;   // from the first stage call on, unless 0
        bool devicePresentAtStart = false; // the first poll then reports it

        // Called on the worker at the start of every call, with the operation's name.
        std::function<void(const std::string& operation)> onCall;
    };

    struct Call
    {
        std::string operation;
        double progressOnEntry = 0.0;
        int result = 0;
    };

    // What happened to the updater, readable from any thread at any time.
    class Report
    {
    public:
        std::vector<Call> calls() const;
        int numCalls(const std::string& operation) const;
        double* progressValue() const { return progress.load(); } // the panel's, once a stage has run

        std::atomic<int> polls{0}; // every pollDevice call, also those that found no change

        std::atomic<bool> deleted{false};
        std::atomic<bool> workerRunningWhenDeleted{false};
        std::atomic<int> callsInFlightWhenDeleted{-1};

    private:
        friend class FakeUpdater;
        mutable std::mutex mutex;
        std::vector<Call> recorded;
        std::atomic<double*> progress{nullptr};
    };

    explicit FakeUpdater(Script script);
    ~FakeUpdater() override;

    std::shared_ptr<Report> report() const { return theReport; }

    // The next poll returns `result` and from then on isDeviceConnected() is `connected`. Polls
    // that take a queued result are recorded, the others only counted.
    void queuePoll(int result, bool connected);
    void attach() { queuePoll(1, true); }
    void detach() { queuePoll(1, false); }

    // Only while the worker is blocked, such as while the final box is up: the worker reads
    // the interval after it wakes.
    void setPollInterval(int milliseconds) { pollInterval = milliseconds; }

    bool isDeviceConnected() override;
    int pollDevice() override;
    int initialise(double& progress) override;
    int erase(double& progress) override;
    int program(double& progress) override;
    int finish(double& progress) override;
    int getMemoryDescriptors() override { return 0; }

private:
    int runStage(const std::string& operation, const std::vector<int>& results, double& progress);
    void record(const Call& call);

    const Script script;
    const std::shared_ptr<Report> theReport = std::make_shared<Report>();

    std::mutex pollMutex;
    std::deque<std::pair<int, bool>> pendingPolls;
    std::atomic<bool> connected{false};
    std::map<std::string, int> stageCalls; // worker only
    std::atomic<int> callsInFlight{0};
    std::atomic<juce::Thread*> worker{nullptr};
};
