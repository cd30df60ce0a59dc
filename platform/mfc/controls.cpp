#include "platform/mfc/controls.h"

#include <algorithm>
#include <cmath>
#include <strings.h>

#include <wx/bitmap.h>
#include <wx/bmpbndl.h>
#include <wx/checkbox.h>
#include <wx/display.h>
#include <wx/image.h>
#include <wx/imaglist.h>
#include <wx/dcscreen.h>
#include <wx/listctrl.h>
#include <wx/settings.h>

#include "platform/mfc/resources.h"
#include "platform/mfc/toolkit.h"
#include "platform/mfc/widgets.h"

// ---------------------------------------------------------------------------------------------
// CButton

int CButton::GetCheck() const
{
    auto* box = dynamic_cast<wxCheckBox*>(GetWxWindow());
    wxCHECK_MSG(box, BST_UNCHECKED, "CButton is not bound to a check box");
    return box->GetValue() ? BST_CHECKED : BST_UNCHECKED;
}

void CButton::SetCheck(int check)
{
    auto* box = dynamic_cast<wxCheckBox*>(GetWxWindow());
    wxCHECK_RET(box, "CButton is not bound to a check box");
    box->SetValue(check == BST_CHECKED);
}

// ---------------------------------------------------------------------------------------------
// CComboBox

namespace
{
// Edit positions: the layer counts bytes of the UTF-8 text, as CString does; the toolkit
// counts characters.
long CharsFromBytes(const wxString& text, int bytes)
{
    const wxScopedCharBuffer utf8 = text.utf8_str();
    const size_t length = std::min(static_cast<size_t>(std::max(bytes, 0)), utf8.length());
    return static_cast<long>(wxString::FromUTF8(utf8.data(), length).length());
}

int BytesFromChars(const wxString& text, long chars)
{
    return static_cast<int>(
        text.Left(static_cast<size_t>(std::max(chars, 0L))).utf8_str().length());
}
} // namespace

CComboBoxWidget* CComboBox::Box() const
{
    auto* box = dynamic_cast<CComboBoxWidget*>(GetWxWindow());
    wxASSERT_MSG(box, "CComboBox is not bound to a combo box");
    return box;
}

int CComboBox::AddString(const char* text)
{
    CComboBoxWidget* box = Box();
    wxCHECK_MSG(box, CB_ERR, "no combo box");
    const wxString item = ToWx(text);
    if (!box->SortsWithoutCase())
        return box->Append(item);
    // After every entry that sorts before or equal to the new one. The list is kept sorted,
    // so a binary search finds the place, and text that sorts last (a list added in order)
    // takes one comparison.
    const CString key(text);
    const unsigned int count = box->GetCount();
    if (count == 0 || key.CompareNoCase(FromWx(box->GetString(count - 1))) >= 0)
        return box->Insert(item, count);
    unsigned int low = 0;
    unsigned int high = count - 1;
    while (low < high)
    {
        const unsigned int middle = low + (high - low) / 2;
        if (key.CompareNoCase(FromWx(box->GetString(middle))) >= 0)
            low = middle + 1;
        else
            high = middle;
    }
    return box->Insert(item, low);
}

void CComboBox::AddStrings(std::vector<std::string> texts)
{
    CComboBoxWidget* box = Box();
    wxCHECK_RET(box, "no combo box");
    if (texts.empty())
        return;
    const auto before = [](const std::string& a, const std::string& b)
    { return strcasecmp(a.c_str(), b.c_str()) < 0; };
    // In the box's own order, equal texts as they come: each then belongs after the last entry.
    if (box->SortsWithoutCase())
        std::stable_sort(texts.begin(), texts.end(), before);
    const unsigned int count = box->GetCount();
    if (box->SortsWithoutCase() && count > 0 &&
        before(texts.front(), std::string(FromWx(box->GetString(count - 1)).str())))
    {
        for (const std::string& text : texts)
            AddString(text.c_str());
        return;
    }
    std::vector<wxString> items;
    items.reserve(texts.size());
    for (const std::string& text : texts)
        items.push_back(ToWx(text.c_str()));
    box->AppendAll(items);
}

// The index of the first entry after startAfter (-1: from the top), going round, whose text
// matches; CB_ERR if none does.
template <class Matches> int FindEntry(CComboBoxWidget* box, int startAfter, Matches matches)
{
    const int count = static_cast<int>(box->GetCount());
    const int first = (startAfter < 0 || startAfter >= count) ? 0 : startAfter + 1;
    for (int step = 0; step < count; ++step)
    {
        const int index = (first + step) % count;
        if (matches(FromWx(box->GetString(static_cast<unsigned int>(index)))))
            return index;
    }
    return CB_ERR;
}

int CComboBox::FindStringExact(int startAfter, const char* text) const
{
    CComboBoxWidget* box = Box();
    wxCHECK_MSG(box, CB_ERR, "no combo box");
    const CString wanted(text);
    return FindEntry(box, startAfter,
                     [&](const CString& entry) { return wanted.CompareNoCase(entry) == 0; });
}

int CComboBox::SelectString(int startAfter, const char* text)
{
    CComboBoxWidget* box = Box();
    wxCHECK_MSG(box, CB_ERR, "no combo box");
    const std::string prefix = text ? text : "";
    const int index = FindEntry(box, startAfter,
                                [&](const CString& entry)
                                { return strncasecmp(entry, prefix.c_str(), prefix.size()) == 0; });
    if (index != CB_ERR)
    {
        CComboBoxWidget::CProgramChange change(box);
        box->SetSelection(index);
    }
    return index;
}

DWORD CComboBox::GetEditSel() const
{
    CComboBoxWidget* box = Box();
    wxCHECK_MSG(box, static_cast<DWORD>(CB_ERR), "no combo box");
    long from = 0;
    long to = 0;
    box->GetSelection(&from, &to);
    if (from == to)
        from = to = box->GetInsertionPoint();
    const wxString text = box->GetValue();
    return MAKELONG(static_cast<WORD>(BytesFromChars(text, from)),
                    static_cast<WORD>(BytesFromChars(text, to)));
}

BOOL CComboBox::SetEditSel(int start, int end)
{
    CComboBoxWidget* box = Box();
    wxCHECK_MSG(box, FALSE, "no combo box");
    CComboBoxWidget::CProgramChange change(box);
    if (start == -1)
    {
        box->SetInsertionPoint(box->GetInsertionPoint());
        return TRUE;
    }
    const wxString text = box->GetValue();
    const long last = static_cast<long>(text.length());
    const long from = CharsFromBytes(text, start);
    const long to = end == -1 ? last : CharsFromBytes(text, end);
    box->SetSelection(from, to);
    return TRUE;
}

bool CComboBox::IsChangingOwnText() const
{
    auto* box = dynamic_cast<CComboBoxWidget*>(GetWxWindow());
    return box != nullptr && box->ProgramIsChangingText();
}

int CComboBox::GetCount() const
{
    CComboBoxWidget* box = Box();
    wxCHECK_MSG(box, CB_ERR, "no combo box");
    return static_cast<int>(box->GetCount());
}

int CComboBox::GetLBText(int index, CString& text) const
{
    CComboBoxWidget* box = Box();
    text.Empty();
    wxCHECK_MSG(box, LB_ERR, "no combo box");
    if (index < 0 || index >= static_cast<int>(box->GetCount()))
        return LB_ERR;
    text = FromWx(box->GetString(static_cast<unsigned int>(index)));
    return text.GetLength();
}

// ---------------------------------------------------------------------------------------------
// CImageList

CImageList::CImageList() = default;
CImageList::~CImageList() = default;

namespace
{
// The scale the desktop draws at: images are made with as many pixels as that gives them.
double DesktopScale()
{
    return wxDisplay::GetCount() > 0 ? std::max(1.0, wxDisplay(0u).GetScaleFactor()) : 1.0;
}
} // namespace

int ImageSizeForText(int designSize)
{
    // The line height of 10-point text at 96 dots per inch, which the images are drawn for.
    constexpr double DESIGN_TEXT_HEIGHT = 17.0;
    wxScreenDC dc;
    dc.SetFont(wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT));
    const int height = dc.GetCharHeight();
    return std::max(designSize,
                    static_cast<int>(std::lround(designSize * height / DESIGN_TEXT_HEIGHT)));
}

BOOL CImageList::Create(UINT bitmapId, int cx, int /*grow*/, COLORREF mask)
{
    const BitmapResource* resource = AfxFindBitmap(bitmapId);
    wxCHECK_MSG(resource && cx > 0, FALSE, "no such bitmap resource");
#ifdef wxHAS_SVG
    if (resource->svgImages != nullptr && resource->svgCount > 0 && resource->svgSize == cx)
    {
        const double scale = DesktopScale();
        const int size = ImageSizeForText(cx);
        const int pixels = static_cast<int>(std::lround(size * scale));
        m_images =
            std::make_unique<wxImageList>(size, size, true, static_cast<int>(resource->svgCount));
        for (std::size_t i = 0; i < resource->svgCount; ++i)
        {
            const wxBitmapBundle bundle =
                wxBitmapBundle::FromSVG(resource->svgImages[i], wxSize(size, size));
            wxBitmap bitmap = bundle.GetBitmap(wxSize(pixels, pixels));
            wxCHECK_MSG(bitmap.IsOk(), FALSE, "an SVG image is unreadable");
            bitmap.SetScaleFactor(scale);
            m_images->Add(bitmap);
        }
        return TRUE;
    }
#endif
    wxImage strip = wxBitmap(resource->image).ConvertToImage();
    wxCHECK_MSG(strip.IsOk() && strip.GetWidth() >= cx, FALSE, "bitmap resource is unreadable");
    strip.SetMaskColour(static_cast<unsigned char>(GetRValue(mask)),
                        static_cast<unsigned char>(GetGValue(mask)),
                        static_cast<unsigned char>(GetBValue(mask)));
    const int height = strip.GetHeight();
    const int count = strip.GetWidth() / cx;
    m_images = std::make_unique<wxImageList>(cx, height, true, count);
    for (int i = 0; i < count; ++i)
        m_images->Add(wxBitmap(strip.GetSubImage(wxRect(i * cx, 0, cx, height))));
    return TRUE;
}

int CImageList::GetImageCount() const
{
    return m_images ? m_images->GetImageCount() : 0;
}

// ---------------------------------------------------------------------------------------------
// CListCtrl

wxListCtrl* CListCtrl::List() const
{
    auto* list = dynamic_cast<wxListCtrl*>(GetWxWindow());
    wxASSERT_MSG(list, "CListCtrl is not bound to a list view");
    return list;
}

int CListCtrl::InsertColumn(int column, const char* heading, int format, int width, int subItem)
{
    (void)subItem; // report view with one column: there are no subitems to name
    wxListCtrl* list = List();
    wxCHECK_MSG(list, -1, "no list view");
    const wxListColumnFormat wxFormat =
        format == LVCFMT_LEFT ? wxLIST_FORMAT_LEFT : wxLIST_FORMAT_RIGHT;
    return static_cast<int>(list->InsertColumn(column, ToWx(heading), wxFormat, width));
}

BOOL CListCtrl::SetColumnWidth(int column, int cx)
{
    wxListCtrl* list = List();
    wxCHECK_MSG(list, FALSE, "no list view");
    return list->SetColumnWidth(column, cx) ? TRUE : FALSE;
}

CImageList* CListCtrl::SetImageList(CImageList* images, int kind)
{
    wxListCtrl* list = List();
    wxCHECK_MSG(list && kind == LVSIL_SMALL, nullptr, "only small images are supported");
    CImageList* before = m_smallImages;
    m_smallImages = images;
    list->SetImageList(images ? images->GetWxImageList() : nullptr, wxIMAGE_LIST_SMALL);
    return before;
}

void CListCtrl::OnDetach()
{
    // The image list may go before the toolkit deletes the list view.
    if (m_smallImages && List())
        List()->SetImageList(nullptr, wxIMAGE_LIST_SMALL);
    m_smallImages = nullptr;
}

int CListCtrl::GetItemCount() const
{
    wxListCtrl* list = List();
    wxCHECK_MSG(list, 0, "no list view");
    return list->GetItemCount();
}

int CListCtrl::InsertItem(int item, const char* text, int image)
{
    wxListCtrl* list = List();
    wxCHECK_MSG(list, -1, "no list view");
    const int count = list->GetItemCount();
    if (item < 0 || item > count)
        item = count;
    const int images = m_smallImages ? m_smallImages->GetImageCount() : 0;
    if (image < 0 || image >= images)
        image = -1;
    return static_cast<int>(list->InsertItem(item, ToWx(text), image));
}

int CListCtrl::GetTopIndex() const
{
    wxListCtrl* list = List();
    wxCHECK_MSG(list, 0, "no list view");
    return static_cast<int>(list->GetTopItem());
}

int CListCtrl::GetCountPerPage() const
{
    wxListCtrl* list = List();
    wxCHECK_MSG(list, 0, "no list view");
    return list->GetCountPerPage();
}

BOOL CListCtrl::EnsureVisible(int item, BOOL /*partialOK*/)
{
    wxListCtrl* list = List();
    wxCHECK_MSG(list, FALSE, "no list view");
    if (item < 0 || item >= list->GetItemCount())
        return FALSE;
    // The toolkit always scrolls the whole line into view.
    list->EnsureVisible(item);
    return TRUE;
}

// ---------------------------------------------------------------------------------------------
// CSpinButtonCtrl

CUpDownWidget* CSpinButtonCtrl::UpDown() const
{
    auto* upDown = dynamic_cast<CUpDownWidget*>(GetWxWindow());
    wxASSERT_MSG(upDown, "CSpinButtonCtrl is not bound to an up-down control");
    return upDown;
}

void CSpinButtonCtrl::SetRange(short lower, short upper)
{
    CUpDownWidget* upDown = UpDown();
    wxCHECK_RET(upDown, "no up-down control");
    upDown->SetRangeAndKeepPosition(lower, upper);
}

int CSpinButtonCtrl::SetPos(int position)
{
    CUpDownWidget* upDown = UpDown();
    wxCHECK_MSG(upDown, 0, "no up-down control");
    const int before = upDown->GetPosition();
    upDown->SetPosition(position);
    return before;
}

int CSpinButtonCtrl::GetPos32(BOOL* error) const
{
    CUpDownWidget* upDown = UpDown();
    wxCHECK_MSG(upDown, 0, "no up-down control");
    bool invalid = false;
    const int position = upDown->ReadPosition(&invalid);
    if (error)
        *error = invalid ? TRUE : FALSE;
    return position;
}
