// Fitting a template's controls to what the toolkit needs (pure geometry, no display).
#include <string>

#include <gtest/gtest.h>

#include "platform/mfc/dialog_layout.h"

namespace
{
LayoutItem Item(CRect rect, CSize minimum = CSize(), bool stretchable = false)
{
    LayoutItem item;
    item.rect = rect;
    item.minimum = minimum;
    item.stretchable = stretchable;
    return item;
}

void ExpectNoOverlap(const DialogLayout& layout)
{
    for (size_t a = 0; a < layout.rects.size(); ++a)
    {
        const CRect& ra = layout.rects[a];
        EXPECT_TRUE(ra.left >= 0 && ra.top >= 0 && ra.right <= layout.client.cx &&
                    ra.bottom <= layout.client.cy)
            << "item " << a << " leaves the client area";
        for (size_t b = a + 1; b < layout.rects.size(); ++b)
        {
            const CRect& rb = layout.rects[b];
            EXPECT_FALSE(ra.left < rb.right && rb.left < ra.right && ra.top < rb.bottom &&
                         rb.top < ra.bottom)
                << "items " << a << " and " << b << " overlap";
        }
    }
}
} // namespace

TEST(DialogLayout, ControlsThatFitKeepTheTemplatePlaces)
{
    const std::vector<LayoutItem> items = {Item(CRect(10, 10, 110, 40), CSize(80, 20)),
                                           Item(CRect(120, 10, 200, 40))};
    const DialogLayout layout = FitDialogLayout(items, CSize(220, 60));
    EXPECT_EQ(layout.rects[0], items[0].rect);
    EXPECT_EQ(layout.rects[1], items[1].rect);
    EXPECT_EQ(layout.client, CSize(220, 60));
}

TEST(DialogLayout, ARowTakesItsTallestNeedAndGrowsEvenlyUpAndDown)
{
    const std::vector<LayoutItem> items = {Item(CRect(10, 20, 100, 40), CSize(0, 30)),
                                           Item(CRect(110, 20, 150, 40), CSize(0, 24)),
                                           Item(CRect(160, 22, 200, 38))}; // another row
    const DialogLayout layout = FitDialogLayout(items, CSize(220, 80));
    EXPECT_EQ(layout.rects[0], CRect(10, 15, 100, 45));
    EXPECT_EQ(layout.rects[1], CRect(110, 15, 150, 45)) << "as tall as its row";
    EXPECT_EQ(layout.rects[2], items[2].rect);
    ExpectNoOverlap(layout);
}

TEST(DialogLayout, AGrownControlPushesItsNeighboursOnKeepingTheGaps)
{
    struct Case
    {
        const char* name;
        std::vector<LayoutItem> items;
        std::vector<CRect> expected;
    };
    const Case cases[] = {
        {"to the right",
         {Item(CRect(10, 10, 50, 30), CSize(70, 0)), Item(CRect(54, 10, 90, 30)),
          Item(CRect(90, 10, 120, 30))},
         {CRect(10, 10, 80, 30), CRect(84, 10, 120, 30), CRect(120, 10, 150, 30)}},
        {"downwards",
         {Item(CRect(10, 10, 100, 30), CSize(0, 40)), Item(CRect(10, 36, 100, 60))},
         {CRect(10, 0, 100, 40), CRect(10, 46, 100, 70)}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const DialogLayout layout = FitDialogLayout(c.items, CSize(400, 200));
        EXPECT_EQ(layout.rects, c.expected);
        ExpectNoOverlap(layout);
    }
}

TEST(DialogLayout, ARowPastTheRightMarginTakesRoomFromItsStretchableControl)
{
    // label | combo (stretchable, needs 100) | label | edit | up-down that needs 70, with a
    // right margin of 10 in a dialog 400 wide.
    const std::vector<LayoutItem> items = {
        Item(CRect(10, 10, 40, 30)),
        Item(CRect(44, 10, 284, 30), CSize(100, 0), true),
        Item(CRect(290, 10, 330, 30)),
        Item(CRect(330, 10, 370, 30)),
        Item(CRect(370, 10, 390, 30), CSize(70, 0)),
        Item(CRect(10, 40, 390, 90), CSize(), true), // a list below, also stretchable
    };
    const DialogLayout layout = FitDialogLayout(items, CSize(400, 100));
    EXPECT_EQ(layout.client, CSize(400, 100)) << "the dialog keeps its size";
    EXPECT_EQ(layout.rects[0], items[0].rect);
    EXPECT_EQ(layout.rects[1], CRect(44, 10, 234, 30)) << "the combo gave 50";
    EXPECT_EQ(layout.rects[2], CRect(240, 10, 280, 30));
    EXPECT_EQ(layout.rects[3], CRect(280, 10, 320, 30));
    EXPECT_EQ(layout.rects[4], CRect(320, 10, 390, 30));
    EXPECT_EQ(layout.rects[5], items[5].rect) << "other rows keep their width";
    ExpectNoOverlap(layout);
}

TEST(DialogLayout, WithoutEnoughRoomInTheRowTheDialogGrows)
{
    const std::vector<LayoutItem> items = {
        Item(CRect(10, 10, 100, 30), CSize(80, 0), true),
        Item(CRect(100, 10, 190, 30), CSize(150, 0)),
        Item(CRect(10, 40, 190, 60), CSize(0, 50)),
    };
    const DialogLayout layout = FitDialogLayout(items, CSize(200, 70));
    EXPECT_EQ(layout.rects[0], CRect(10, 10, 90, 30)) << "down to its minimum";
    EXPECT_EQ(layout.rects[1], CRect(90, 10, 240, 30));
    EXPECT_EQ(layout.client.cx, 250) << "keeps the right margin of 10";
    EXPECT_EQ(layout.client.cy, layout.rects[2].bottom + 10) << "keeps the bottom margin";
    ExpectNoOverlap(layout);
}

TEST(DialogLayout, AFrameGrowsAroundTheTextItHoldsAndPushesWhatIsBelow)
{
    // A frame 10..190 x 10..70 with a text inside (margins 10) and a button under it; the
    // text needs twice its width and more height, as with a larger font.
    LayoutItem frame = Item(CRect(10, 10, 190, 70));
    frame.encloses = true;
    const std::vector<LayoutItem> items = {frame, Item(CRect(20, 20, 180, 60), CSize(300, 70)),
                                           Item(CRect(80, 80, 130, 100), CSize(50, 20))};
    const DialogLayout layout = FitDialogLayout(items, CSize(200, 110));
    const CRect& grownFrame = layout.rects[0];
    const CRect& text = layout.rects[1];
    EXPECT_EQ(grownFrame.right, text.right + 10) << "right margin kept";
    EXPECT_EQ(grownFrame.bottom, text.bottom + 10) << "bottom margin kept";
    EXPECT_GE(layout.rects[2].top, grownFrame.bottom + 10) << "the button moved below the frame";
    EXPECT_GE(layout.client.cx, grownFrame.right + 10);
}

TEST(DialogLayout, ButtonsAPixelApartInHeightShareOneRow)
{
    const std::vector<LayoutItem> items = {Item(CRect(4, 137, 54, 151)),
                                           Item(CRect(128, 136, 178, 150)),
                                           Item(CRect(184, 136, 234, 150))};
    const DialogLayout layout = FitDialogLayout(items, CSize(240, 161));
    EXPECT_EQ(layout.rects[0].top, 136);
    EXPECT_EQ(layout.rects[1].top, 136);
    EXPECT_EQ(layout.rects[2].top, 136);
}

TEST(DialogLayout, ResizingGivesTheRoomToTheListAndKeepsTheEdges)
{
    // A top row (label, stretchable box, a control in the right half), a list that fills the
    // height, and a button row under it (one left, one right).
    LayoutItem list = Item(CRect(4, 40, 236, 130), CSize(), true);
    list.fillsHeight = true;
    const std::vector<LayoutItem> items = {
        Item(CRect(4, 10, 24, 20)),   Item(CRect(28, 8, 160, 22), CSize(), true),
        Item(CRect(190, 8, 236, 22)), list,
        Item(CRect(4, 136, 54, 150)), Item(CRect(184, 136, 234, 150)),
    };
    const DialogLayout fitted = FitDialogLayout(items, CSize(240, 160));
    struct Case
    {
        CSize client;
        CSize gained; // what the layout should give out
    };
    for (const Case& c : {Case{CSize(340, 220), CSize(100, 60)}, Case{CSize(240, 160), CSize()},
                          Case{CSize(100, 100), CSize()}})
    {
        SCOPED_TRACE(std::to_string(c.client.cx) + "x" + std::to_string(c.client.cy));
        const DialogLayout resized = ResizeDialogLayout(items, fitted, c.client);
        const int dx = c.gained.cx;
        const int dy = c.gained.cy;
        EXPECT_EQ(resized.client, CSize(fitted.client.cx + dx, fitted.client.cy + dy));
        auto shifted = [](CRect rect, int x, int y, int growX, int growY)
        {
            rect.OffsetRect(x, y);
            rect.right += growX;
            rect.bottom += growY;
            return rect;
        };
        EXPECT_EQ(resized.rects[0], fitted.rects[0]) << "label stays";
        EXPECT_EQ(resized.rects[1], shifted(fitted.rects[1], 0, 0, dx, 0)) << "box widens";
        EXPECT_EQ(resized.rects[2], shifted(fitted.rects[2], dx, 0, 0, 0)) << "right control";
        EXPECT_EQ(resized.rects[3], shifted(fitted.rects[3], 0, 0, dx, dy)) << "list";
        EXPECT_EQ(resized.rects[4], shifted(fitted.rects[4], 0, dy, 0, 0)) << "left button";
        EXPECT_EQ(resized.rects[5], shifted(fitted.rects[5], dx, dy, 0, 0)) << "right button";
        ExpectNoOverlap(resized);
    }
}

TEST(DialogLayout, StackedFillersShareTheHeightAndWhatIsBelowMovesWithTheLowest)
{
    // A panel above a list, a plot under the list that fills the height as well, and a button
    // row under both: the list and the plot split the height gained, the plot moves down by
    // the list's share, the buttons by all of it, the panel stays.
    LayoutItem list = Item(CRect(4, 40, 236, 130), CSize(), true);
    list.fillsHeight = true;
    LayoutItem plot = Item(CRect(4, 134, 236, 190), CSize(), true);
    plot.fillsHeight = true;
    const std::vector<LayoutItem> items = {Item(CRect(4, 10, 236, 36), CSize(), true), list, plot,
                                           Item(CRect(4, 196, 54, 210)),
                                           Item(CRect(184, 196, 234, 210))};
    const DialogLayout fitted = FitDialogLayout(items, CSize(240, 216));
    struct Case
    {
        int taller;
        int listShare;
        int plotShare;
    };
    for (const Case& c : {Case{0, 0, 0}, Case{60, 30, 30}, Case{61, 30, 31}, Case{1, 0, 1}})
    {
        SCOPED_TRACE("taller by " + std::to_string(c.taller));
        const DialogLayout resized = ResizeDialogLayout(
            items, fitted, CSize(fitted.client.cx + 20, fitted.client.cy + c.taller));
        EXPECT_EQ(resized.rects[0], CRect(4, 10, 256, 36)) << "panel only widens";
        EXPECT_EQ(resized.rects[1], CRect(4, 40, 256, 130 + c.listShare)) << "list";
        EXPECT_EQ(resized.rects[2],
                  CRect(4, 134 + c.listShare, 256, 190 + c.listShare + c.plotShare))
            << "plot";
        EXPECT_EQ(resized.rects[3].top, 196 + c.taller) << "left button";
        EXPECT_EQ(resized.rects[4], CRect(204, 196 + c.taller, 254, 210 + c.taller))
            << "right button";
        ExpectNoOverlap(resized);
    }
}

TEST(DialogLayout, AShorterDialogThanFittedTakesTheHeightFromTheFillersDownToTheirLeast)
{
    // As above, on a screen too low for the fitted height: the list can give up 60 pixels,
    // the plot 30, each in proportion to what it can give; what lies below moves up with
    // them, and no control is cut or overlaps another.
    LayoutItem list = Item(CRect(4, 40, 236, 130), CSize(), true);
    list.fillsHeight = true;
    list.leastHeight = 30;
    LayoutItem plot = Item(CRect(4, 134, 236, 190), CSize(), true);
    plot.fillsHeight = true;
    plot.leastHeight = 26;
    const std::vector<LayoutItem> items = {Item(CRect(4, 10, 236, 36), CSize(), true), list, plot,
                                           Item(CRect(4, 196, 54, 210)),
                                           Item(CRect(184, 196, 234, 210))};
    const DialogLayout fitted = FitDialogLayout(items, CSize(240, 216));
    EXPECT_EQ(SmallestDialogClient(items, fitted), CSize(fitted.client.cx, fitted.client.cy - 90));
    struct Case
    {
        int shorter; // asked for
        int listShare;
        int plotShare;
    };
    for (const Case& c :
         {Case{90, -60, -30}, Case{45, -30, -15}, Case{1, 0, -1}, Case{200, -60, -30}})
    {
        SCOPED_TRACE("shorter by " + std::to_string(c.shorter));
        const DialogLayout resized = ResizeDialogLayout(
            items, fitted, CSize(fitted.client.cx, fitted.client.cy - c.shorter));
        const int shorter = -(c.listShare + c.plotShare);
        EXPECT_EQ(resized.client.cy, fitted.client.cy - shorter) << "never below the least";
        EXPECT_EQ(resized.rects[0], CRect(4, 10, 236, 36)) << "panel stays";
        EXPECT_EQ(resized.rects[1], CRect(4, 40, 236, 130 + c.listShare)) << "list";
        EXPECT_EQ(resized.rects[2],
                  CRect(4, 134 + c.listShare, 236, 190 + c.listShare + c.plotShare))
            << "plot";
        EXPECT_EQ(resized.rects[3].top, 196 - shorter) << "left button";
        EXPECT_EQ(resized.rects[4], CRect(184, 196 - shorter, 234, 210 - shorter))
            << "right button";
        ExpectNoOverlap(resized);
    }
}

TEST(DialogLayout, FillersSideBySideEachTakeAllTheHeight)
{
    LayoutItem left = Item(CRect(4, 10, 118, 100), CSize(), true);
    left.fillsHeight = true;
    LayoutItem right = Item(CRect(122, 10, 236, 100));
    right.fillsHeight = true;
    const std::vector<LayoutItem> items = {left, right, Item(CRect(184, 106, 234, 120))};
    const DialogLayout fitted = FitDialogLayout(items, CSize(240, 126));
    const DialogLayout resized =
        ResizeDialogLayout(items, fitted, CSize(fitted.client.cx, fitted.client.cy + 40));
    EXPECT_EQ(resized.rects[0].bottom, 140);
    EXPECT_EQ(resized.rects[1].bottom, 140);
    EXPECT_EQ(resized.rects[2].top, 146);
    ExpectNoOverlap(resized);
}

TEST(DialogLayout, ButtonsWhoseHeightsRoundAPixelApartStillShareOneRow)
{
    // Dialog units rounded to pixels can make two 14-unit buttons 26 and 25 pixels tall.
    const std::vector<LayoutItem> items = {Item(CRect(4, 459, 54, 485), CSize(50, 34)),
                                           Item(CRect(128, 458, 178, 483), CSize(50, 34)),
                                           Item(CRect(184, 458, 234, 483), CSize(50, 34))};
    const DialogLayout layout = FitDialogLayout(items, CSize(240, 500));
    EXPECT_EQ(layout.rects[0].top, layout.rects[1].top);
    EXPECT_EQ(layout.rects[2].top, layout.rects[1].top);
    EXPECT_EQ(layout.rects[0].Height(), layout.rects[1].Height());
}
