#include "platform/mfc/dialog.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include <wx/bmpbndl.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/display.h>
#include <wx/listctrl.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include "platform/mfc/controls.h"
#include "platform/mfc/dialog_layout.h"
#include "platform/mfc/resources.h"
#include "platform/mfc/toolkit.h"
#include "platform/mfc/widgets.h"
#include "platform/mfc/winapp.h"

namespace
{
// Win32 draws the edit field of a combo box about as tall as an edit box; the template's
// height of a combo box is that of its dropped-down list.
constexpr short COMBO_FIELD_HEIGHT_DLU = 14;
// The least height, in lines of the dialog's font, that a list or another control filling the
// dialog's height keeps on a screen too low for the template: a list's heading and a few lines.
constexpr int FILLER_LEAST_LINES = 4;

// Dialog units to pixels with the dialog font's average character width and height, rounded
// as Win32 rounds them.
class CDialogUnits
{
public:
    explicit CDialogUnits(wxWindow* dialog)
    {
        const wxSize base = dialog->ConvertDialogToPixels(wxSize(4, 8));
        m_baseX = base.x;
        m_baseY = base.y;
    }
    int X(int units) const { return (units * m_baseX * 2 + 4) / 8; }
    int Y(int units) const { return (units * m_baseY * 2 + 8) / 16; }
    CRect Rect(int x, int y, int cx, int cy) const
    {
        return CRect(X(x), Y(y), X(x + cx), Y(y + cy));
    }

private:
    int m_baseX;
    int m_baseY;
};

// A static icon's picture, at the system's large icon size as Win32 shows it (larger beside a
// font above 10 points): drawn from SVG at the window's scale where the resource has one.
wxBitmapBundle IconImages(UINT iconId)
{
    const wxSize size(ImageSizeForText(32), ImageSizeForText(32));
#ifdef wxHAS_SVG
    const IconResource* resource = AfxFindIcon(iconId);
    if (resource && resource->svgImage && resource->svgSize > 0)
        return wxBitmapBundle::FromSVG(resource->svgImage, size);
#endif
    HICON icon = AfxGetApp() ? AfxGetApp()->LoadIcon(iconId) : nullptr;
    if (icon == nullptr)
        return wxBitmapBundle();
    return wxBitmapBundle(icon->GetIcon(size, wxIconBundle::FALLBACK_NEAREST_LARGER));
}

// Creates the window of one template item at the toolkit's own size, so that its best size
// tells what it needs; the layout places it afterwards.
wxWindow* CreateControl(wxWindow* parent, const DialogItemTemplate& item)
{
    const wxPoint pos = wxDefaultPosition;
    const wxSize size = wxDefaultSize;
    switch (item.control)
    {
    case DialogControl::Button:
    {
        auto* button = new wxButton(parent, item.id, ToWx(item.text), pos, size);
        if (item.style & BS_DEFPUSHBUTTON)
            button->SetDefault();
        return button;
    }
    case DialogControl::Edit:
        return new CEditWidget(parent, item.id, pos, size, item.style);
    case DialogControl::ComboBox:
        return new CComboBoxWidget(parent, item.id, pos, size, item.style);
    case DialogControl::UpDown:
        return new CUpDownWidget(parent, item.id, pos, size, item.style);
    case DialogControl::ListView:
        return new CListViewWidget(parent, item.id, pos, size, item.style);
    case DialogControl::Static:
        if (item.style & SS_ICON)
            return new wxStaticBitmap(parent, item.id, IconImages(item.iconId), pos, size);
        return new wxStaticText(parent, item.id, ToWx(item.text), pos, size,
                                wxST_NO_AUTORESIZE | wxALIGN_LEFT);
    case DialogControl::GroupBox:
        return new wxStaticBox(parent, item.id, ToWx(item.text), pos, size);
    case DialogControl::CheckBox:
        return new wxCheckBox(parent, item.id, ToWx(item.text), pos, size);
    case DialogControl::Custom:
    {
        // Its owner paints all of it: a resize repaints it whole, and the toolkit erases
        // nothing first, which would flicker.
        auto* window =
            new wxWindow(parent, item.id, pos, size, wxFULL_REPAINT_ON_RESIZE | wxBORDER_NONE);
        window->SetBackgroundStyle(wxBG_STYLE_PAINT);
        return window;
    }
    }
    return nullptr;
}

// What the toolkit needs of a control at least; zero where the template's size will do.
CSize Minimum(const DialogItemTemplate& item, wxWindow* window)
{
    const wxSize best = window->GetBestSize();
    switch (item.control)
    {
    case DialogControl::Button:
    case DialogControl::UpDown:
    case DialogControl::ComboBox:
        return CSize(best.x, best.y);
    case DialogControl::Edit:
        return CSize(0, best.y);
    case DialogControl::Static:
    case DialogControl::CheckBox:
        return CSize(best.x, best.y);
    case DialogControl::ListView:
    case DialogControl::GroupBox:
    case DialogControl::Custom:
        break;
    }
    return CSize();
}
} // namespace

void DDX_Control(CDataExchange* pDX, int id, CWnd& control)
{
    CDialog* dialog = pDX->m_pDlgWnd;
    if (control.GetWxWindow() != nullptr)
        return; // bound already
    if (control.SubclassDlgItem(static_cast<UINT>(id), dialog))
    {
        control.HookWindowEvents();
        dialog->m_boundControls.push_back(&control);
    }
}

BEGIN_MESSAGE_MAP(CDialog, CWnd)
ON_BN_CLICKED(IDOK, OnOK)
ON_BN_CLICKED(IDCANCEL, OnCancel)
ON_WM_SIZE()
EVT_CLOSE(CDialog::OnCloseBox)
EVT_CHAR_HOOK(CDialog::OnCharHook)
END_MESSAGE_MAP()

CDialog::CDialog(UINT templateId, CWnd* parent) : m_templateId(templateId), m_pParentWnd(parent) {}

CDialog::~CDialog()
{
    DestroyDialogWindow();
}

INT_PTR CDialog::DoModal()
{
    wxCHECK_MSG(m_pDialog == nullptr, -1, "the dialog is running already");
    if (!CreateDialogWindow())
        return -1;
    const INT_PTR result = m_pDialog->ShowModal();
    DestroyDialogWindow();
    return result;
}

void CDialog::EndDialog(int result)
{
    wxCHECK_RET(m_pDialog, "the dialog has no window");
    if (m_pDialog->IsModal())
        m_pDialog->EndModal(result);
}

BOOL CDialog::UpdateData()
{
    wxCHECK_MSG(m_pDialog, FALSE, "the dialog has no window");
    CDataExchange exchange(this);
    DoDataExchange(&exchange);
    return TRUE;
}

BOOL CDialog::OnInitDialog()
{
    UpdateData();
    return TRUE;
}

void CDialog::DoDataExchange(CDataExchange* /*pDX*/) {}

void CDialog::OnOK()
{
    EndDialog(IDOK);
}

void CDialog::OnCancel()
{
    EndDialog(IDCANCEL);
}

bool CDialog::CreateDialogWindow()
{
    const DialogTemplate* dialogTemplate = AfxFindDialogTemplate(m_templateId);
    wxCHECK_MSG(dialogTemplate, false, "no such dialog template");

    long style = 0;
    if (dialogTemplate->style & WS_CAPTION)
        style |= wxCAPTION;
    if (dialogTemplate->style & WS_SYSMENU)
        style |= wxSYSTEM_MENU | wxCLOSE_BOX;
    if (dialogTemplate->style & WS_THICKFRAME)
        style |= wxRESIZE_BORDER | wxMAXIMIZE_BOX;
    // Without a parent of its own a dialog belongs to the main window, as in MFC.
    CWnd* owner = m_pParentWnd ? m_pParentWnd : AfxGetMainWnd();
    wxWindow* parent = (owner && owner != this) ? owner->GetWxWindow() : nullptr;
    if (parent == nullptr)
        style |= wxDIALOG_NO_PARENT; // its own window in the task bar

    m_pDialog = new wxDialog(parent, wxID_ANY, ToWx(dialogTemplate->caption), wxDefaultPosition,
                             wxDefaultSize, style);
    // Esc, Enter and the close box are handled here, the Win32 way.
    m_pDialog->SetEscapeId(wxID_NONE);
    Attach(m_pDialog);
    m_pDialog->PushEventHandler(this);

    const CDialogUnits units(m_pDialog);
    std::vector<LayoutItem> layoutItems;
    std::vector<wxWindow*> windows;
    CEditWidget* previousEdit = nullptr;
    for (size_t i = 0; i < dialogTemplate->itemCount; ++i)
    {
        const DialogItemTemplate& item = dialogTemplate->items[i];
        CRect rect = units.Rect(item.x, item.y, item.cx, item.cy);
        if (item.control == DialogControl::ComboBox)
            rect.bottom = rect.top + units.Y(COMBO_FIELD_HEIGHT_DLU);
        if (item.control == DialogControl::UpDown && (item.style & UDS_ALIGNRIGHT) &&
            (item.style & UDS_AUTOBUDDY) && previousEdit != nullptr && !layoutItems.empty())
        {
            // Beside the buddy's right edge, as tall as the buddy.
            const CRect& buddy = layoutItems.back().rect;
            rect = CRect(buddy.right, buddy.top, buddy.right + rect.Width(), buddy.bottom);
        }

        wxWindow* window = CreateControl(m_pDialog, item);
        wxCHECK_MSG(window, false, "unknown control in a dialog template");
        if (item.control == DialogControl::UpDown && (item.style & UDS_AUTOBUDDY))
            static_cast<CUpDownWidget*>(window)->SetBuddy(previousEdit);
        previousEdit = dynamic_cast<CEditWidget*>(window);

        LayoutItem layoutItem;
        layoutItem.rect = rect;
        layoutItem.minimum = Minimum(item, window);
        layoutItem.stretchable = item.control == DialogControl::ComboBox ||
                                 item.control == DialogControl::ListView ||
                                 item.control == DialogControl::Custom;
        layoutItem.encloses = item.control == DialogControl::GroupBox;
        layoutItem.fillsHeight =
            item.control == DialogControl::ListView || (item.style & DS_FILLS_HEIGHT) != 0;
        if (layoutItem.fillsHeight)
            layoutItem.leastHeight = FILLER_LEAST_LINES * m_pDialog->GetCharHeight();
        if (item.control == DialogControl::Static && (item.style & SS_ICON))
        {
            // A static icon takes the size of its icon.
            const wxSize bitmap = window->GetBestSize();
            layoutItem.rect = CRect(rect.left, rect.top, rect.left + bitmap.x, rect.top + bitmap.y);
        }
        layoutItems.push_back(layoutItem);
        windows.push_back(window);
    }

    const CSize templateClient(units.X(dialogTemplate->cx), units.Y(dialogTemplate->cy));
    const DialogLayout layout = FitDialogLayout(layoutItems, templateClient);
    DialogLayout shown = layout;
    if (dialogTemplate->style & WS_THICKFRAME)
    {
        // A screen too low for the fitted layout (a large scale on a small screen) gets a
        // dialog as tall as its work area, down to the fillers' least heights.
        m_controls = windows;
        m_layoutItems = layoutItems;
        m_fittedLayout = layout;
        shown = ResizeDialogLayout(layoutItems, layout, FitLeastSizeToWorkArea());
    }
    for (size_t i = 0; i < windows.size(); ++i)
        windows[i]->SetSize(ToWx(shown.rects[i]));
    m_pDialog->SetClientSize(shown.client.cx, shown.client.cy);
    m_restoredClient = shown.client;
    ConnectMnemonics(*dialogTemplate);
    m_pDialog->Centre();

    RegisterTarget();
    if (OnInitDialog())
    {
        for (size_t i = 0; i < windows.size(); ++i)
        {
            if ((dialogTemplate->items[i].style & WS_TABSTOP) && windows[i]->IsEnabled() &&
                windows[i]->CanAcceptFocus())
            {
                windows[i]->SetFocus();
                break;
            }
        }
    }
    RememberPlacement();
    return true;
}

CSize CDialog::FitLeastSizeToWorkArea()
{
    const CSize fitted = m_fittedLayout.client;
    const CSize least(fitted.cx, std::max(SmallestDialogClient(m_layoutItems, m_fittedLayout).cy,
                                          std::min(fitted.cy, WorkAreaClientHeight())));
    if (m_pDialog->GetMinClientSize() != wxSize(least.cx, least.cy))
        m_pDialog->SetMinClientSize(wxSize(least.cx, least.cy));
    return least;
}

int CDialog::WorkAreaClientHeight() const
{
    // The frame the window manager puts around the client area, as far as the toolkit knows
    // it before the window shows.
    const int frame = m_pDialog->GetSize().y - m_pDialog->GetClientSize().y;
    return wxDisplay(m_pDialog).GetClientArea().height - std::max(0, frame);
}

void CDialog::DestroyDialogWindow()
{
    if (m_pDialog == nullptr)
        return;
    // No new message can reach the window from here on; the ones still queued are disposed.
    UnregisterTarget();
    DeletePendingEvents();
    m_controls.clear();
    m_layoutItems.clear();
    m_keepCentred = false;

    for (CWnd* control : m_boundControls)
        control->Detach();
    m_boundControls.clear();
    m_pDialog->RemoveEventHandler(this);
    Detach();
    m_pDialog->Destroy();
    m_pDialog = nullptr;
}

void CDialog::RememberPlacement()
{
    const wxPoint position = m_pDialog->GetPosition();
    const wxSize frame = m_pDialog->GetSize();
    const wxSize client = m_pDialog->GetClientSize();
    m_placement = Placement{CPoint(position.x, position.y), CSize(frame.x, frame.y),
                            CSize(client.x, client.y)};
    // A dialog of its own is centred on the screen, where a few pixels matter less, and the
    // user may already be moving it.
    m_keepCentred = m_pDialog->GetParent() != nullptr;
}

void CDialog::KeepCentred(CSize client)
{
    if (!m_keepCentred || m_pDialog == nullptr)
        return;
    const wxPoint position = m_pDialog->GetPosition();
    if (CPoint(position.x, position.y) != m_placement.position || client != m_placement.client)
    {
        m_keepCentred = false; // placed by the user, or maximised
        return;
    }
    const wxSize frame = m_pDialog->GetSize();
    if (CSize(frame.x, frame.y) == m_placement.frame)
        return;
    m_pDialog->Centre();
    m_keepCentred = false;
}

void CDialog::OnSize(UINT /*type*/, int cx, int cy)
{
    KeepCentred(CSize(cx, cy));
    // The window manager may report the new size before it says that the window is now
    // maximised, and a maximise asked for right after a resize may be reported before the
    // resize's turn comes: a size counts as the normal one unless the window was as wide as
    // the work area (on its way to maximised) or is maximised once what the toolkit has
    // queued is handled while it was not asked for as one.
    if (m_pDialog && !m_pDialog->IsMaximized() && !m_pDialog->IsIconized() &&
        m_pDialog->GetSize().x < wxDisplay(m_pDialog).GetClientArea().width)
    {
        CallAfter(
            [this, cx, cy]
            {
                if (m_pDialog && !m_pDialog->IsIconized() && !m_pDialog->IsFullScreen())
                    m_restoredClient = CSize(cx, cy);
            });
    }
    if (m_controls.empty())
        return;
    // The window manager's frame is known only once the window shows: with it the least size
    // may have to come down, and a window taller than the work area with it.
    // A window as wide as the work area is on its way to maximised, even where the window
    // manager has not said so yet: neither its least size nor its height is touched then. The
    // least size is worked out again only when the frame around the client area changed (the
    // window manager's frame became known): a new least size in the middle of a resize would
    // have the toolkit size the window anew.
    const wxRect area = wxDisplay(m_pDialog).GetClientArea();
    const wxSize frame = m_pDialog->GetSize();
    if (frame.x < area.width && !m_pDialog->IsMaximized())
    {
        const int decoration = frame.y - m_pDialog->GetClientSize().y;
        if (decoration != m_nDecorationHeight)
        {
            m_nDecorationHeight = decoration;
            m_leastClient = FitLeastSizeToWorkArea();
        }
        if (cy > m_leastClient.cy && frame.y > area.height)
        {
            m_pDialog->SetClientSize(cx, m_leastClient.cy);
            return;
        }
    }
    const DialogLayout layout = ResizeDialogLayout(m_layoutItems, m_fittedLayout, CSize(cx, cy));
    for (size_t i = 0; i < m_controls.size(); ++i)
        m_controls[i]->SetSize(ToWx(layout.rects[i]));
}

void CDialog::ConnectMnemonics(const DialogTemplate& dialogTemplate)
{
    m_mnemonics.clear();
    for (size_t i = 0; i < dialogTemplate.itemCount; ++i)
    {
        const DialogItemTemplate& label = dialogTemplate.items[i];
        const char* marker = label.text ? std::strchr(label.text, '&') : nullptr;
        if (label.control != DialogControl::Static || (label.style & SS_ICON) || !marker ||
            !std::isalnum(static_cast<unsigned char>(marker[1])))
            continue;
        const DialogItemTemplate* target = nullptr;
        for (size_t j = 0; j < dialogTemplate.itemCount; ++j)
        {
            const DialogItemTemplate& item = dialogTemplate.items[j];
            const bool sameRow = item.y < label.y + label.cy && label.y < item.y + item.cy;
            if ((item.style & WS_TABSTOP) && sameRow && item.x >= label.x + label.cx &&
                (target == nullptr || item.x < target->x))
                target = &item;
        }
        if (target != nullptr)
        {
            const char key = static_cast<char>(std::toupper(static_cast<unsigned char>(marker[1])));
            m_mnemonics.emplace_back(key, target->id);
        }
    }
}

bool CDialog::FollowMnemonic(int keyCode)
{
    const int key = std::toupper(keyCode);
    for (const auto& mnemonic : m_mnemonics)
    {
        wxWindow* target = m_pDialog->FindWindow(mnemonic.second);
        if (mnemonic.first == key && target && target->IsEnabled())
        {
            target->SetFocus();
            return true;
        }
    }
    return false;
}

void CDialog::Enqueue(UINT message, WPARAM wParam, LPARAM lParam)
{
    wxQueueEvent(this, new CWindowMessageEvent(message, wParam, lParam));
}

void CDialog::SendCommand(int id)
{
    wxCommandEvent command(wxEVT_BUTTON, id);
    command.SetEventObject(m_pDialog);
    ProcessEvent(command);
}

void CDialog::OnCloseBox(wxCloseEvent& event)
{
    // Win32 turns the close box into the Cancel command.
    SendCommand(IDCANCEL);
    if (!event.CanVeto() && m_pDialog && m_pDialog->IsModal())
        EndDialog(IDCANCEL);
}

void CDialog::OnCharHook(wxKeyEvent& event)
{
    const int key = event.GetKeyCode();
    if (event.GetModifiers() == wxMOD_ALT && key < 128 && FollowMnemonic(key))
        return;
    if (event.HasAnyModifiers())
    {
        event.Skip();
        return;
    }
    if (key == WXK_ESCAPE)
    {
        SendCommand(IDCANCEL);
        return;
    }
    if (key == WXK_RETURN || key == WXK_NUMPAD_ENTER)
    {
        // A focused push button takes Enter itself; elsewhere it is the default button's.
        wxWindow* focus = wxWindow::FindFocus();
        if (dynamic_cast<wxButton*>(focus) == nullptr)
        {
            const DialogTemplate* dialogTemplate = AfxFindDialogTemplate(m_templateId);
            for (size_t i = 0; dialogTemplate && i < dialogTemplate->itemCount; ++i)
            {
                const DialogItemTemplate& item = dialogTemplate->items[i];
                if (item.control != DialogControl::Button || !(item.style & BS_DEFPUSHBUTTON))
                    continue;
                wxWindow* button = m_pDialog->FindWindow(item.id);
                if (button && button->IsEnabled())
                    SendCommand(item.id);
                return;
            }
        }
    }
    event.Skip();
}
