// The updater panel on its own, without a display: starting state, layout, painting, the click
// handler and the status-line setter.
#include "PanelRig.h"
#include "UIComponentProbe.h"

#include "BinaryData.h"

#include <gtest/gtest.h>

namespace
{
FakeUpdater::Script noDevice()
{
    return {};
}

FakeUpdater::Script deviceAttached()
{
    FakeUpdater::Script script;
    script.devicePresentAtStart = true;
    return script;
}

bool isBlack(juce::Colour colour)
{
    // An exact match including alpha: even a pixel one step above black counts as drawn.
    return colour.getARGB() == 0xFF000000;
}

bool isBright(juce::Colour colour)
{
    // The threshold drops the dim antialiased fringe of glyphs, so measured bounds follow their
    // solid strokes.
    return colour.getBrightness() > 0.5f;
}

// The smallest rectangle that holds every pixel of `image` within `area` that `matches`.
juce::Rectangle<int> boundsOfPixels(const juce::Image& image, juce::Rectangle<int> area,
                                    const std::function<bool(juce::Colour)>& matches)
{
    // Stays empty when nothing matches. Each hit is a 1 x 1 rectangle joined to the rest, so hits
    // at (3, 2) and (7, 5) give x 3, y 2, width 5, height 4, with right and bottom exclusive.
    juce::Rectangle<int> bounds;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (matches(image.getPixelAt(x, y)))
                bounds = bounds.isEmpty() ? juce::Rectangle<int>(x, y, 1, 1)
                                          : bounds.getUnion(juce::Rectangle<int>(x, y, 1, 1));
    return bounds;
}

juce::Colour brightestPixel(const juce::Image& image, juce::Rectangle<int> area)
{
    // Black is the floor, so an area without anything brighter yields black. The comparison is
    // strict, which keeps the first of several equally bright pixels.
    juce::Colour brightest = juce::Colours::black;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (image.getPixelAt(x, y).getPerceivedBrightness() > brightest.getPerceivedBrightness())
                brightest = image.getPixelAt(x, y);
    return brightest;
}
} // namespace

TEST(UIComponent, ANewPanelLooksForTheKorvelWithTheButtonDisabledAndTheBarIndeterminate)
{
    // The message loop is not run in this test, so the worker cannot get the lock to change the
    // panel and the starting state holds still for all the checks.
    PanelRig rig(noDevice());
    auto& panel = rig.panel();
    UIComponentProbe probe(panel);

    EXPECT_EQ(panel.getWidth(), 400);
    EXPECT_EQ(panel.getHeight(), 200);

    ASSERT_EQ(panel.getNumChildComponents(), 3);
    EXPECT_EQ(panel.getChildComponent(0), &probe.updateButton());
    EXPECT_EQ(panel.getChildComponent(1), &probe.progressBar());
    EXPECT_EQ(panel.getChildComponent(2), &probe.infoText());
    EXPECT_EQ(probe.updateButton().getName(), "Update Button");
    EXPECT_EQ(probe.progressBar().getName(), "Progress Bar");
    EXPECT_EQ(probe.infoText().getName(), "infoText");
    for (auto* child : panel.getChildren())
        EXPECT_TRUE(child->isVisible()) << child->getName();

    EXPECT_EQ(probe.infoText().getText(), "Looking for Korvel ... ");
    EXPECT_EQ(probe.infoText().getJustification(), juce::Justification(juce::Justification::centred));
    EXPECT_EQ(probe.infoText().getColour(), juce::Colours::white);
    EXPECT_FALSE(probe.updateButton().isEnabled());
    EXPECT_EQ(probe.updateButton().getButtonText(), "Update");
    // A value outside 0 to 1 makes a JUCE ProgressBar draw its indeterminate animation instead of
    // a filled part.
    EXPECT_EQ(probe.progress(), -1.0);
    EXPECT_FALSE(probe.updateRequested());

    EXPECT_TRUE(panel.isThreadRunning());
    EXPECT_EQ(panel.getThreadName(), "UpdaterThread");
    EXPECT_TRUE(probe.logo().isValid());
    // The painting test derives its expected wordmark position from these same dimensions, 146 x
    // 39.
    EXPECT_EQ(probe.logo().getWidth(), 146);
    EXPECT_EQ(probe.logo().getHeight(), 39);
}

TEST(UIComponent, ResizedPlacesTheChildrenTheSameWhateverThePanelsSize)
{
    PanelRig rig(noDevice());
    auto& panel = rig.panel();
    UIComponentProbe probe(panel);

    // The list covers a larger panel, ones smaller than the children, an empty one, and a return
    // to the starting size, so a layout that scaled or clamped with the panel would show up.
    for (const auto size : {juce::Point<int>(400, 200), juce::Point<int>(1000, 700), juce::Point<int>(1, 1),
                            juce::Point<int>(0, 0), juce::Point<int>(400, 200)})
    {
        SCOPED_TRACE(size.toString());
        panel.setSize(size.x, size.y);
        // setSize() calls resized() only on a change, and the first entry equals the size the
        // panel already has.
        panel.resized(); // also when the size did not change

        EXPECT_EQ(probe.updateButton().getBounds(), juce::Rectangle<int>(150, 165, 100, 24));
        EXPECT_EQ(probe.progressBar().getBounds(), juce::Rectangle<int>(40, 125, 320, 24));
        // A DrawableText is placed by its bounding parallelogram, while its component bounds are
        // derived from that, so the box is compared rather than getBounds().
        EXPECT_EQ(probe.infoText().getBoundingBox(),
                  juce::Parallelogram<float>(juce::Rectangle<float>(0.0f, 90.0f, 400.0f, 20.0f)));
    }
}

TEST(UIComponent, PaintsTheWordmarkAndTheFixedLineOnBlack)
{
    PanelRig rig(noDevice());
    auto& panel = rig.panel();
    // At scale 1.0 one image pixel is one panel unit, which lets the checks below use layout
    // coordinates directly.
    const auto image = panel.createComponentSnapshot(panel.getLocalBounds(), true, 1.0f);
    ASSERT_EQ(image.getWidth(), 400);
    ASSERT_EQ(image.getHeight(), 200);

    // Black wherever neither the panel's drawing nor a child is.
    const juce::Rectangle<int> occupied[] = {{0, 1, 400, 50},    // wordmark band
                                             {0, 65, 400, 20},   // fixed line
                                             {0, 90, 400, 20},   // status line
                                             {40, 125, 320, 24}, // progress bar
                                             {150, 165, 100, 24}};
    // Strays are summed over the 80,000 pixels, so a wrong background gives one failure with a
    // count instead of thousands. Row 0 lies outside the wordmark band and must be black too.
    int strayPixels = 0;
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < 400; ++x)
            if (std::none_of(std::begin(occupied), std::end(occupied),
                             [&](const auto& area) { return area.contains(x, y); }))
                strayPixels += isBlack(image.getPixelAt(x, y)) ? 0 : 1;
    EXPECT_EQ(strayPixels, 0);

    // The wordmark scaled to 50 px high (146 x 39 -> about 187 x 50) and centred in y 1..51:
    // its visible pixels land where the artwork's own opaque pixels map to.
    const auto wordmark =
        juce::ImageCache::getFromMemory(BinaryData::wordmark_png, BinaryData::wordmark_pngSize);
    // The alpha limit leaves out transparent margins and soft edges of the artwork, so the
    // expected bounds start from its solid part.
    const auto opaque =
        boundsOfPixels(wordmark, wordmark.getBounds(), [](auto c) { return c.getAlpha() > 128; });
    const float scale = 50.0f / 39.0f;
    // With a scale of about 1.282 the wordmark is about 187.2 wide, so left is about 106.4. An
    // opaque column at x 10 in the artwork would then be expected near 106.4 + 12.8 = 119.2.
    const float left = (400.0f - 146.0f * scale) / 2.0f;
    const juce::Rectangle<float> expected(left + opaque.getX() * scale, 1.0f + opaque.getY() * scale,
                                          opaque.getWidth() * scale, opaque.getHeight() * scale);
    // The search goes down to y 60, past the wordmark band, to catch a drawing that is too tall,
    // yet stops short of the fixed line at y 65, whose text would stretch the bounds.
    const auto drawn = boundsOfPixels(image, {0, 0, 400, 60}, [](auto c) { return !isBlack(c); }).toFloat();
    // Two pixels of tolerance cover the blur of resampling and the rounding of fractional edges to
    // whole pixels.
    EXPECT_NEAR(drawn.getX(), expected.getX(), 2.0f);
    EXPECT_NEAR(drawn.getRight(), expected.getRight(), 2.0f);
    EXPECT_NEAR(drawn.getY(), expected.getY(), 2.0f);
    EXPECT_NEAR(drawn.getBottom(), expected.getBottom(), 2.0f);
    // Unlike the tolerances above, these two limits are hard: nothing may be drawn outside rows 1
    // to 50.
    EXPECT_GE(drawn.getY(), 1.0f);
    EXPECT_LE(drawn.getBottom(), 51.0f);

    // The fixed line and the status line: white text, centred, each within its band.
    for (const auto band : {juce::Rectangle<int>(0, 65, 400, 20), juce::Rectangle<int>(0, 90, 400, 20)})
    {
        SCOPED_TRACE(band.toString());
        const auto text = boundsOfPixels(image, band, isBright);
        ASSERT_FALSE(text.isEmpty());
        EXPECT_NEAR(text.getCentreX(), 200, 4); // a trailing blank may shift it by half its width
        EXPECT_GT(text.getHeight(), 6);
        // Antialiasing can only dim a glyph's edge, so one fully white pixel is enough to tell
        // white text from grey.
        EXPECT_EQ(brightestPixel(image, band), juce::Colours::white);
    }
    const auto fixedLine = boundsOfPixels(image, {0, 65, 400, 20}, isBright);
    EXPECT_GT(fixedLine.getWidth(), 300) << "the whole sentence, not an ellipsis";

    // Pixel for pixel the sentence that names the firmware version this build declares.
    juce::Image sentence(juce::Image::ARGB, 400, 20, true);
    {
        // The reference starts out transparent and is filled with opaque black before the text is
        // drawn, because glyph edges blend with what lies beneath and the comparison includes
        // alpha.
        juce::Graphics g(sentence);
        g.fillAll(juce::Colours::black);
        g.setColour(juce::Colours::white);
        g.setFont(juce::Font(15.0f));
        g.drawText("This will update the Korvel firmware to version " KORVEL_FIRMWARE_VERSION, 0, 0, 400, 20,
                   juce::Justification::centred, true);
    }
    int differing = 0;
    // The reference holds only the band, so its row y is compared with panel row 65 + y. The shift
    // is a whole number of pixels and leaves the glyph rasterisation unchanged.
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 400; ++x)
            differing += image.getPixelAt(x, 65 + y) == sentence.getPixelAt(x, y) ? 0 : 1;
    EXPECT_EQ(differing, 0);
}

TEST(UIComponent, SetInfoTextOnTheMessageThreadSetsTheTextAtOnce)
{
    PanelRig rig(noDevice());
    rig.panel().setInfoText("Erasing ...");
    // Nothing pumps messages between the call and this check, so a setter that merely posted the
    // change would fail here.
    EXPECT_EQ(UIComponentProbe(rig.panel()).infoText().getText(), "Erasing ...");
}

TEST(UIComponent, AClickOnlyRaisesTheRequestAndTheWorkerShowsItOnItsNextCycle)
{
    PanelRig rig(deviceAttached());
    ASSERT_TRUE(rig.waitUntilShown({"Korvel detected - click Update to start...", true, "Update"}));
    UIComponentProbe probe(rig.panel());

    juce::TextButton otherButton("Other");
    // Calling the handler directly skips the button's own click delivery, so the effect is there
    // as soon as the call returns and no messages need to run.
    rig.panel().buttonClicked(&otherButton);
    EXPECT_FALSE(probe.updateRequested()) << "only the Update button starts the update";

    // Without the message loop running, the worker cannot take the lock it needs to change
    // anything, so what shows now is the click handler's doing alone.
    rig.panel().buttonClicked(&probe.updateButton());
    EXPECT_TRUE(probe.updateRequested());
    EXPECT_EQ(rig.shown(), (Shown{"Korvel detected - click Update to start...", true, "Update"}));

    // Pumping begins here, which lets the worker take the lock, pick up the request and change the
    // display.
    EXPECT_TRUE(rig.waitUntilShown({"Initialising ...", false, "Please wait"}));
    // By the time the new status shows, the request must have been consumed rather than left
    // raised for a later cycle.
    EXPECT_FALSE(probe.updateRequested());
}
