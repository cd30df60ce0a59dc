#include "platform/mfc/dialog_layout.h"

#include <algorithm>
#include <cstdlib>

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

// Heights of one size in dialog units: rounded to pixels they may differ by one.
bool SameHeight(const CRect& a, const CRect& b)
{
    return std::abs(a.Height() - b.Height()) <= 1;
}

// Controls of the same height that the template places a pixel or two apart in height (a
// button row) share the topmost one's top, so that they line up.
int RowTop(const std::vector<LayoutItem>& items, size_t i)
{
    const CRect& own = items[i].rect;
    int top = own.top;
    for (const LayoutItem& other : items)
    {
        if (SameHeight(other.rect, own) && std::abs(other.rect.top - own.top) * 4 < own.Height())
            top = std::min(top, other.rect.top);
    }
    return top;
}

// Sizes every control to what it needs; controls of one row keep one height.
void Grow(const std::vector<LayoutItem>& items, std::vector<CRect>& rects)
{
    const size_t count = items.size();
    for (size_t i = 0; i < count; ++i)
    {
        CRect own = items[i].rect;
        own.OffsetRect(0, RowTop(items, i) - own.top);
        // The row's members take its tallest height in the template and its largest need.
        int rowHeight = own.Height();
        int height = std::max(own.Height(), items[i].minimum.cy);
        for (size_t j = 0; j < count; ++j)
        {
            const CRect& other = items[j].rect;
            if (RowTop(items, j) != own.top || !SameHeight(other, own))
                continue;
            rowHeight = std::max(rowHeight, other.Height());
            height = std::max(height, std::max(other.Height(), items[j].minimum.cy));
        }
        const int width = std::max(own.Width(), items[i].minimum.cx);
        // Grown evenly up and down, but never above the dialog's top edge.
        const int top = std::max(std::min(own.top, 0), own.top - (height - rowHeight) / 2);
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

// A frame grows around the controls the template places inside it, keeping the template's
// margins between them. Returns whether any frame grew.
bool Enclose(const std::vector<LayoutItem>& items, std::vector<CRect>& rects)
{
    bool grew = false;
    const size_t count = items.size();
    for (size_t f = 0; f < count; ++f)
    {
        if (!items[f].encloses)
            continue;
        const CRect& frame = items[f].rect;
        for (size_t i = 0; i < count; ++i)
        {
            const CRect& inner = items[i].rect;
            if (i == f || inner.left < frame.left || inner.right > frame.right ||
                inner.top < frame.top || inner.bottom > frame.bottom)
                continue;
            const int right = rects[i].right + (frame.right - inner.right);
            const int bottom = rects[i].bottom + (frame.bottom - inner.bottom);
            if (right > rects[f].right)
            {
                rects[f].right = right;
                grew = true;
            }
            if (bottom > rects[f].bottom)
            {
                rects[f].bottom = bottom;
                grew = true;
            }
        }
    }
    return grew;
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

// What a filler can give up of its fitted height.
int Give(const LayoutItem& item, const CRect& fitted)
{
    if (!item.fillsHeight || item.leastHeight <= 0)
        return 0;
    return std::max(0, fitted.Height() - item.leastHeight);
}

// Whether fillers a and b lie one above the other, sharing some of their width.
bool Stacked(const CRect& a, const CRect& b)
{
    return a.left < b.right && b.left < a.right;
}

// The height each control that fills the height takes of taller (negative: gives up of the
// height lost): fillers stacked one above the other (overlapping in width) share a gain
// evenly and a loss in proportion to what each can give, the lower ones taking the odd
// pixels; a filler with none above or below it takes all of it. 0 for the other controls.
std::vector<int> HeightShares(const std::vector<LayoutItem>& items, const DialogLayout& fitted,
                              int taller)
{
    const size_t count = std::min(items.size(), fitted.rects.size());
    std::vector<int> shares(count, 0);
    for (size_t i = 0; i < count; ++i)
    {
        if (!items[i].fillsHeight)
            continue;
        const CRect& own = fitted.rects[i];
        // Of the stack: the weight of the fillers above this one, its own and all of them.
        int above = 0;
        int all = 0;
        for (size_t j = 0; j < count; ++j)
        {
            const CRect& other = fitted.rects[j];
            if (!items[j].fillsHeight || !Stacked(own, other))
                continue;
            const int weight = taller >= 0 ? 1 : Give(items[j], other);
            all += weight;
            if (j != i && other.top < own.top)
                above += weight;
        }
        const int mine = taller >= 0 ? 1 : Give(items[i], own);
        if (all > 0)
            shares[i] = taller * (above + mine) / all - taller * above / all;
    }
    return shares;
}
} // namespace

DialogLayout FitDialogLayout(const std::vector<LayoutItem>& items, CSize templateClient)
{
    DialogLayout layout;
    layout.rects.resize(items.size());
    Grow(items, layout.rects);
    // Each pass moves controls only right or down and frames only grow, so this ends; the
    // bounds are a safeguard.
    for (size_t round = 0; round <= items.size(); ++round)
    {
        for (size_t pass = 0; pass <= items.size() && PushApart(items, layout.rects); ++pass)
        {
        }
        if (!Enclose(items, layout.rects))
            break;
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

CSize SmallestDialogClient(const std::vector<LayoutItem>& items, const DialogLayout& fitted)
{
    const size_t count = std::min(items.size(), fitted.rects.size());
    int give = -1; // the least a column of fillers can give; -1 before the first
    for (size_t i = 0; i < count; ++i)
    {
        if (!items[i].fillsHeight)
            continue;
        int column = 0;
        for (size_t j = 0; j < count; ++j)
        {
            if (items[j].fillsHeight && Stacked(fitted.rects[i], fitted.rects[j]))
                column += Give(items[j], fitted.rects[j]);
        }
        give = give < 0 ? column : std::min(give, column);
    }
    return CSize(fitted.client.cx, fitted.client.cy - std::max(0, give));
}

DialogLayout ResizeDialogLayout(const std::vector<LayoutItem>& items, const DialogLayout& fitted,
                                CSize client)
{
    DialogLayout layout = fitted;
    layout.client = CSize(std::max(client.cx, fitted.client.cx),
                          std::max(client.cy, SmallestDialogClient(items, fitted).cy));
    const int wider = layout.client.cx - fitted.client.cx;
    const int taller = layout.client.cy - fitted.client.cy;
    const size_t count = std::min(items.size(), fitted.rects.size());
    const std::vector<int> shares = HeightShares(items, fitted, taller);

    // How far each control moves down: as far as the lowest bottom edge of the filling
    // controls above it moved (up, for a loss). Controls are taken from the top down, so a
    // filler's own move is known before the controls under it ask for it.
    std::vector<size_t> order(count);
    for (size_t i = 0; i < count; ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return fitted.rects[a].top < fitted.rects[b].top; });
    std::vector<int> down(count, 0);
    for (size_t i : order)
    {
        int lowest = -1; // the lowest bottom edge above, as fitted
        for (size_t f = 0; f < count; ++f)
        {
            if (f == i || !items[f].fillsHeight || fitted.rects[i].top < fitted.rects[f].bottom)
                continue;
            const int moved = down[f] + shares[f];
            if (fitted.rects[f].bottom > lowest ||
                (fitted.rects[f].bottom == lowest && moved > down[i]))
            {
                lowest = fitted.rects[f].bottom;
                down[i] = moved;
            }
        }
    }

    for (size_t i = 0; i < count; ++i)
    {
        const CRect& place = fitted.rects[i];
        CRect& rect = layout.rects[i];
        if (items[i].stretchable)
            rect.right += wider;
        else if (place.left + place.right > fitted.client.cx)
            rect.OffsetRect(wider, 0);
        rect.OffsetRect(0, down[i]);
        rect.bottom += shares[i];
    }
    return layout;
}
