#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <vector>

// The program's icon on its main window: the icon artwork that the build embeds at a few sizes,
// the same picture as the desktop entry's.
class WindowIcon
{
public:
    // The embedded renderings, smallest first.
    static std::vector<juce::Image> images();

    // Gives the window, which must be on the desktop, its icon. On Linux the window manager is
    // offered every size (_NET_WM_ICON), so that title bar and task switcher each show a sharp
    // one. On Windows the window class already takes the icon groups of the program's own
    // resources, which hold the same artwork at the sizes Windows asks for.
    static void applyTo(juce::Component& window);
};
