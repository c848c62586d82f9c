#include "WindowIcon.h"

#include "BinaryData.h"

#include <algorithm>

#if JUCE_LINUX || JUCE_BSD
namespace
{
// _NET_WM_ICON's contents: for each image its width, height and then its pixels as
// non-premultiplied ARGB, row by row.
std::vector<unsigned long> netWmIcon(const std::vector<juce::Image>& images)
{
    std::vector<unsigned long> data;
    for (const auto& image : images)
    {
        data.push_back(static_cast<unsigned long>(image.getWidth()));
        data.push_back(static_cast<unsigned long>(image.getHeight()));
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                data.push_back(image.getPixelAt(x, y).getARGB());
    }
    return data;
}

void setNetWmIcon(unsigned long window, const std::vector<unsigned long>& icon); // Xlib, below
} // namespace
#endif

std::vector<juce::Image> WindowIcon::images()
{
    std::vector<juce::Image> found;
    for (int i = 0; i < BinaryData::namedResourceListSize; ++i)
    {
        const juce::String name = BinaryData::namedResourceList[i];
        if (!name.startsWith("icon") || !name.endsWith("_png"))
            continue;
        int size = 0;
        const char* data = BinaryData::getNamedResource(name.toRawUTF8(), size);
        const auto image = juce::ImageCache::getFromMemory(data, size);
        if (image.isValid())
            found.push_back(image);
    }
    std::sort(found.begin(), found.end(),
              [](const juce::Image& a, const juce::Image& b) { return a.getWidth() < b.getWidth(); });
    return found;
}

void WindowIcon::applyTo(juce::Component& window)
{
#if JUCE_WINDOWS
    juce::ignoreUnused(window); // the window class has the program's icon groups already
#else
    const auto icons = images();
    auto* peer = window.getPeer();
    if (icons.empty() || peer == nullptr)
        return;

#if JUCE_LINUX || JUCE_BSD
    // JUCE's own setIcon offers a single size.
    setNetWmIcon(reinterpret_cast<unsigned long>(peer->getNativeHandle()), netWmIcon(icons));
#else
    peer->setIcon(icons.back());
#endif
#endif
}

#if JUCE_LINUX || JUCE_BSD
// Last in this file: Xlib's headers define macros (None, Bool, Status ...) that clash with
// names used above. A connection of its own, as the window is another client's to X anyway.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace
{
void setNetWmIcon(unsigned long window, const std::vector<unsigned long>& icon)
{
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return;
    const Atom property = XInternAtom(display, "_NET_WM_ICON", False);
    XChangeProperty(display, window, property, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(icon.data()), static_cast<int>(icon.size()));
    XCloseDisplay(display); // sends the change
}
} // namespace
#endif
