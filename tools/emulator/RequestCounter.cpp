/*
 * Keeps totals per kind of request and operation, and tells whether the request counted last is
 * the one a fault waits for. count must run before hits, which reads the state it leaves. For a
 * target relative to an operation, count stores a snapshot of the request totals and hits
 * subtracts it.
 */
#include "RequestCounter.h"

#include <algorithm>

bool RequestKinds::has(Fault::Request request) const
{
    return std::find(requests.begin(), requests.end(), request) != requests.end();
}

bool RequestKinds::has(Fault::Operation operation) const
{
    return std::find(operations.begin(), operations.end(), operation) != operations.end();
}

void RequestCounter::watch(const Fault::Target& target)
{
    if (target.after)
        origins.emplace(Origin{target.after->operation, target.after->nth}, std::nullopt);
}

void RequestCounter::restart()
{
    last = {};
    requests.clear();
    operations.clear();
    // The watched origins survive a restart; their snapshots do not.
    for (auto& [origin, counts] : origins)
        counts.reset();
}

void RequestCounter::count(const RequestKinds& kinds)
{
    last = kinds;
    for (const auto request : kinds.requests)
        ++requests[request];
    for (const auto operation : kinds.operations)
    {
        // The request totals have already been raised, so the snapshot includes the download
        // itself.
        const auto origin = origins.find(Origin{operation, ++operations[operation]});
        if (origin != origins.end())
            origin->second = requests;
    }
}

std::uint32_t RequestCounter::countOf(const RequestCounts& counts, Fault::Request request)
{
    const auto found = counts.find(request);
    return found == counts.end() ? 0 : found->second;
}

bool RequestCounter::hits(const Fault::Target& target) const
{
    if (!target.request)
    {
        const auto found = operations.find(target.operation);
        return last.has(target.operation) && found != operations.end() && target.which.matches(found->second);
    }
    if (!last.has(*target.request))
        return false;
    std::uint32_t seen = countOf(requests, *target.request);
    if (target.after)
    {
        const auto origin = origins.find(Origin{target.after->operation, target.after->nth});
        if (origin == origins.end() || !origin->second)
            return false;
        // With five such requests now and three in the snapshot, this is the second since the
        // operation.
        seen -= countOf(*origin->second, *target.request);
    }
    return target.which.matches(seen);
}
