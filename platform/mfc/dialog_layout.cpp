#include "platform/mfc/dialog_layout.h"

#include <algorithm>

namespace
{
bool Overlap(const CRect& a, const CRect& b)
{
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

bool SameRows(const CRect& a, const CRect& b)
{
    return a.top < b.bottom && b.top < a.bottom;
}

// Sizes every control to what it needs; controls of one row keep one height.
void Grow(const std::vector<LayoutItem>& items, std::vector<CRect>& rects)
{
    const size_t count = items.size();
    for (size_t i = 0; i < count; ++i)
    {
        const CRect& own = items[i].rect;
        int height = std::max(own.Height(), items[i].minimum.cy);
        for (size_t j = 0; j < count; ++j)
        {
            const CRect& other = items[j].rect;
            if (other.top == own.top && other.Height() == own.Height())
                height = std::max(height, items[j].minimum.cy);
        }
        const int width = std::max(own.Width(), items[i].minimum.cx);
        // Grown evenly up and down, but never above the dialog's top edge.
        const int top = std::max(std::min(own.top, 0), own.top - (height - own.Height()) / 2);
        rects[i] = CRect(own.left, top, own.left + width, top + height);
    }
}

// Moves controls that a grown neighbour now covers on to the right or down, keeping the gap
// the template left between them. Returns whether anything moved.
bool PushApart(const std::vector<LayoutItem>& items, std::vector<CRect>& rects)
{
    bool moved = false;
    const size_t count = items.size();
    for (size_t a = 0; a < count; ++a)
    {
        for (size_t b = 0; b < count; ++b)
        {
            if (a == b || !Overlap(rects[a], rects[b]) || Overlap(items[a].rect, items[b].rect))
                continue;
            const CRect& ta = items[a].rect;
            const CRect& tb = items[b].rect;
            if (tb.left >= ta.right)
            {
                const int shift = rects[a].right + (tb.left - ta.right) - rects[b].left;
                if (shift > 0)
                {
                    rects[b].OffsetRect(shift, 0);
                    moved = true;
                }
            }
            else if (tb.top >= ta.bottom)
            {
                const int shift = rects[a].bottom + (tb.top - ta.bottom) - rects[b].top;
                if (shift > 0)
                {
                    rects[b].OffsetRect(0, shift);
                    moved = true;
                }
            }
        }
    }
    return moved;
}

// A control past the right margin the template gave it takes room from a stretchable control
// to its left in the same row; the controls in between move left with it.
void TakeRoomFromRow(const std::vector<LayoutItem>& items, std::vector<CRect>& rects,
                     CSize templateClient)
{
    const size_t count = items.size();
    for (size_t i = 0; i < count; ++i)
    {
        const int margin = std::max(0, templateClient.cx - items[i].rect.right);
        int over = rects[i].right - (templateClient.cx - margin);
        while (over > 0)
        {
            size_t donor = count;
            int bestSlack = 0;
            for (size_t s = 0; s < count; ++s)
            {
                if (!items[s].stretchable || !SameRows(rects[s], rects[i]) ||
                    rects[s].right > rects[i].left)
                    continue;
                const int slack = rects[s].Width() - std::max(items[s].minimum.cx, 0);
                if (slack > bestSlack)
                {
                    bestSlack = slack;
                    donor = s;
                }
            }
            if (donor == count)
                break;
            const int take = std::min(over, bestSlack);
            const int oldRight = rects[donor].right;
            rects[donor].right -= take;
            for (size_t m = 0; m < count; ++m)
            {
                if (m != donor && SameRows(rects[m], rects[i]) && rects[m].left >= oldRight &&
                    rects[m].left <= rects[i].left)
                    rects[m].OffsetRect(-take, 0);
            }
            over -= take;
        }
    }
}
} // namespace

DialogLayout FitDialogLayout(const std::vector<LayoutItem>& items, CSize templateClient)
{
    DialogLayout layout;
    layout.rects.resize(items.size());
    Grow(items, layout.rects);
    // Each pass moves controls only right or down, so this ends; the bound is a safeguard.
    for (size_t pass = 0; pass <= items.size() && PushApart(items, layout.rects); ++pass)
    {
    }
    TakeRoomFromRow(items, layout.rects, templateClient);

    // Whatever still reaches past the template's margins widens or lengthens the dialog.
    layout.client = templateClient;
    for (size_t i = 0; i < items.size(); ++i)
    {
        const CRect& own = items[i].rect;
        const int rightMargin = std::max(0, templateClient.cx - own.right);
        const int bottomMargin = std::max(0, templateClient.cy - own.bottom);
        layout.client.cx = std::max(layout.client.cx, layout.rects[i].right + rightMargin);
        layout.client.cy = std::max(layout.client.cy, layout.rects[i].bottom + bottomMargin);
    }
    return layout;
}
