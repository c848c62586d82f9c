/*
 * Plays back a script in place of a real update and logs what the panel's worker does with it.
 * Each stage method hands its list of results to runStage(), which picks the next one, sets the
 * progress or the failure text and records the call; polls take their results from a queue
 * instead. The report is shared, so a test can still read it after the updater is gone. Separate
 * mutexes guard the poll queue and the recorded calls.
 */
#include "FakeUpdater.h"

std::vector<FakeUpdater::Call> FakeUpdater::Report::calls() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return recorded;
}

int FakeUpdater::Report::numCalls(const std::string& operation) const
{
    const std::lock_guard<std::mutex> lock(mutex);
    int count = 0;
    for (const auto& call : recorded)
        count += call.operation == operation ? 1 : 0;
    return count;
}

FakeUpdater::FakeUpdater(Script scriptToRun) : script(std::move(scriptToRun))
{
    pollInterval = script.pollInterval;
    if (script.successText.isNotEmpty())
        message = script.successText;
    if (script.devicePresentAtStart)
        attach();
}

// Runs where the panel deletes its updater: the worker must have ended by now.
FakeUpdater::~FakeUpdater()
{
    // These values are stored before deleted is set, so a test that sees deleted as true also sees
    // them in their final state.
    auto* workerThread = worker.load();
    theReport->workerRunningWhenDeleted = workerThread != nullptr && workerThread->isThreadRunning();
    theReport->callsInFlightWhenDeleted = callsInFlight.load();
    theReport->deleted = true;
}

void FakeUpdater::queuePoll(int result, bool connectedAfterwards)
{
    const std::lock_guard<std::mutex> lock(pollMutex);
    pendingPolls.emplace_back(result, connectedAfterwards);
}

bool FakeUpdater::isDeviceConnected()
{
    return connected;
}

int FakeUpdater::pollDevice()
{
    ++callsInFlight;
    worker = juce::Thread::getCurrentThread();
    if (script.onCall)
        script.onCall("pollDevice");

    int result = 0;
    bool queued = false;
    {
        const std::lock_guard<std::mutex> lock(pollMutex);
        if (!pendingPolls.empty())
        {
            queued = true;
            result = pendingPolls.front().first;
            // The connection state changes when the poll is taken, not when it is queued, so
            // isDeviceConnected() agrees with what the worker has been told.
            connected = pendingPolls.front().second;
            pendingPolls.pop_front();
        }
    }
    if (queued)
        record({"pollDevice", 0.0, result});
    ++theReport->polls;
    --callsInFlight;
    return result;
}

int FakeUpdater::initialise(double& progress)
{
    return runStage("initialise", script.initialise, progress);
}

int FakeUpdater::erase(double& progress)
{
    return runStage("erase", script.erase, progress);
}

int FakeUpdater::program(double& progress)
{
    return runStage("program", script.program, progress);
}

int FakeUpdater::finish(double& progress)
{
    pollInterval = 100;
    return runStage("finish", script.finish, progress);
}

int FakeUpdater::runStage(const std::string& operation, const std::vector<int>& results, double& progress)
{
    ++callsInFlight;
    worker = juce::Thread::getCurrentThread();
    theReport->progress = &progress;
    // Read before the stage writes to it, so the record shows the value the panel passed in.
    const double progressOnEntry = progress;
    if (script.onCall)
        script.onCall(operation);

    // With three results and no failure, calls 1 to 4 use entries 0, 1, 2 and 2, and progress goes
    // to 1/3, 2/3, 1 and 1.
    const int callIndex = stageCalls[operation]++;
    const int numResults = static_cast<int>(results.size());
    const int result = results[static_cast<size_t>(std::min(callIndex, numResults - 1))];

    if (result == stageFailed)
        message = script.failureText;
    else
        progress = static_cast<double>(std::min(callIndex + 1, numResults)) / numResults;

    record({operation, progressOnEntry, result});
    --callsInFlight;
    return result;
}

void FakeUpdater::record(const Call& call)
{
    const std::lock_guard<std::mutex> lock(theReport->mutex);
    theReport->recorded.push_back(call);
}
