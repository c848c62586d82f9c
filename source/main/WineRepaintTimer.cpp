#include "WineRepaintTimer.h"

#if JUCE_WINDOWS
#include <windows.h>
#endif

namespace
{
bool runningUnderWine()
{
#if JUCE_WINDOWS
    // Wine's ntdll.dll exports a query of Wine's version; Windows' own has no such function.
    const auto ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}
} // namespace

std::unique_ptr<WineRepaintTimer> WineRepaintTimer::startIfUnderWine()
{
    if (!runningUnderWine())
        return nullptr;
    return std::unique_ptr<WineRepaintTimer>(new WineRepaintTimer());
}

WineRepaintTimer::WineRepaintTimer()
{
    startTimerHz(60);
}

WineRepaintTimer::~WineRepaintTimer()
{
    stopTimer();
}

// The main window and any message box shown over it.
void WineRepaintTimer::timerCallback()
{
    for (int i = 0; i < juce::ComponentPeer::getNumPeers(); ++i)
        if (auto* peer = juce::ComponentPeer::getPeer(i))
            peer->performAnyPendingRepaintsNow();
}
