#pragma once

#include "ConversationRun.h"

#include <cstdint>
#include <string>
#include <vector>

// What every update must hold to, whatever the boot loader answers, checked on one run:
// - no false success: success means the flash holds the image from the load address;
// - nothing outside the image's sectors changes, whatever the outcome;
// - honest failure: a reply that leaves an operation undone (a failed or short transfer, a
//   status off the success path, a device busy past the bound) fails the update at once, with a
//   failure text and a last log error of that operation; the success text only with success;
// - termination: no wait over 30 s, no more than 30 s of waits for one operation, a bounded
//   number of requests and stage calls;
// - legal requests: nothing sent to a device that is busy (before its poll time-out) or in
//   dfuERROR, or whose state is unknown, that DFU does not allow there; the first download only
//   once a whole status reply, with no abort or clear-status after it, showed dfuIDLE with
//   status OK (an accepted abort or clear-status is no evidence of idle); commands, block numbers,
//   lengths, addresses and data as the layout and the image say; no erase outside the image's
//   sectors, no block over a sector not erased;
// - timing independence: against the same boot loader without deviations and with the fastest
//   timing, a run whose only deviations were timing gives the same outcome, flash and requests
//   (status requests aside);
// - completes: a device that deviated in nothing but legal timing, found in a state it can be
//   brought to idle from, with a layout that can be read and flash that holds the image where it
//   must go (as the model's flash says), is updated.
// Each broken property is one line: the property's name, then what broke it.
class ConversationProperties
{
public:
    // The most the updater may wait at once, and for one operation (or for bringing the
    // interface to idle) in all.
    static constexpr std::uint64_t waitLimitMs = 30000;

    static std::vector<std::string> check(const ConversationRun& run,
                                          const ConversationRun* honestReference = nullptr);
    // check(), with the run of the same updater on the honest, fast boot loader as the reference
    // when only timing differed.
    static std::vector<std::string> checkWithReference(const ConversationRun& run);

    // Runs the scenario and checks it, against a run of the honest, fast boot loader where only
    // timing differed; the report of what broke (with the transcript), or nothing.
    static std::string verify(const ConversationScenario& scenario);

    // What a broken property report says: the properties, the scenario, the bytes that replay it
    // (a fuzzer input) and, with the transcript, every exchange, wait and log line.
    static std::string report(const ConversationRun& run, const std::vector<std::string>& broken,
                              bool withTranscript);

    // Whether the run's boot loader differed from an honest, fast one only in legal timing, so
    // that its run must match the honest one's (check() then wants that run as the reference).
    static bool onlyTimingDiffered(const ConversationRun& run);
};
