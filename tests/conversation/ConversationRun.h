#pragma once

#include "ConversationScenario.h"
#include "ModelledBootloader.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class ModelledUpdater;

// One update of a scenario, from bringing the claimed interface to dfuIDLE to the final box,
// driven as the update worker drives it: one call of the current stage per cycle, each followed
// by the worker's wait (on the virtual clock), until the update succeeds or fails. Keeps what a
// check of the properties needs: the outcome, the log, and the boot loader with every exchange,
// every wait and its flash.
class ConversationRun
{
public:
    // Far more than an update of the largest image over the smallest sectors needs: past it, the
    // stages are not called again, and the run counts as one that did not terminate.
    static constexpr int maxStageCalls = 5000;

    // Makes the updater that a run drives: by default the real one (ModelledUpdater); a test of
    // the properties gives one that misbehaves on purpose, to show that they catch it.
    using MakeUpdater = std::function<std::unique_ptr<ModelledUpdater>(
        ModelledBootloader& device, const std::vector<std::uint8_t>& image, std::uint32_t loadAddress)>;

    explicit ConversationRun(const ConversationScenario& scenario, MakeUpdater makeUpdater = {});

    const ConversationScenario& scenario() const { return plan; }
    const MakeUpdater& updaterMaker() const { return makeUpdater; }
    const ModelledBootloader& device() const { return *bootloader; }
    const std::vector<std::uint8_t>& image() const { return firmware; }
    std::uint32_t loadAddress() const { return address; }

    int finalStage() const { return stage; }
    bool succeeded() const;
    const std::string& message() const { return text; }
    const std::vector<std::string>& log() const { return lines; }
    int stageCalls() const { return calls; }

    // Every exchange, the waits, the log and the outcome, for a report.
    std::string transcript() const;

private:
    ConversationScenario plan;
    MakeUpdater makeUpdater;
    std::unique_ptr<ModelledBootloader> bootloader;
    std::vector<std::uint8_t> firmware;
    std::uint32_t address = 0;
    int stage = 0;
    int calls = 0;
    std::string text;
    std::vector<std::string> lines;
};
