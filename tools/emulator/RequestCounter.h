#pragma once

#include "Fault.h"

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

// What one control request is, in the terms that fault targets count: its kinds of request
// (always with `any`) and, for a download that carries a DfuSe command or a data block, its kinds
// of operation (always with `any`; a command also with `command`).
struct RequestKinds
{
    std::vector<Fault::Request> requests;
    std::vector<Fault::Operation> operations;

    bool has(Fault::Request request) const;
    bool has(Fault::Operation operation) const;
};

// Counts the requests and operations a Korvel (or the whole bus) has seen, and tells whether the
// request counted last is a fault's target. Counts run from the last restart (a plugging); a
// target that counts from an operation's download (-after:) must be watched before that
// download comes, so that the counts at that moment are kept.
class RequestCounter
{
public:
    void watch(const Fault::Target& target);
    void restart();
    void count(const RequestKinds& kinds);
    bool hits(const Fault::Target& target) const;

private:
    using Origin = std::pair<Fault::Operation, std::uint32_t>;
    using RequestCounts = std::map<Fault::Request, std::uint32_t>;

    static std::uint32_t countOf(const RequestCounts& counts, Fault::Request request);

    RequestKinds last;
    RequestCounts requests;
    std::map<Fault::Operation, std::uint32_t> operations;
    // The request counts right after each watched operation's download; none before it came.
    std::map<Origin, std::optional<RequestCounts>> origins;
};
