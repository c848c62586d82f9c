#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

// Under Wine, JUCE's windows stop painting after their first paint: on Windows, JUCE 7.0.5
// paints what has changed when a DXGI wait for the display's vertical blank returns, and
// Wine 8's wait (IDXGIOutput::WaitForVBlank) is a stub that never wakes it. Under Wine only,
// this timer paints every window's pending changes about 60 times a second instead. It is
// never made on Windows itself or on Linux.
class WineRepaintTimer : private juce::Timer
{
public:
    // A running timer when the program runs under Wine; null everywhere else.
    static std::unique_ptr<WineRepaintTimer> startIfUnderWine();

    ~WineRepaintTimer() override;

private:
    WineRepaintTimer();
    void timerCallback() override;

    JUCE_DECLARE_NON_COPYABLE(WineRepaintTimer)
};
