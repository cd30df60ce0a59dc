// CDialog: a dialog built from a template of the resource module and run modally.
//
// The C++ object lives longer than its window. DoModal creates the window and its controls
// from the template, binds the members (DoDataExchange through OnInitDialog), runs the modal
// loop and destroys the window again before it returns. While the window exists it has a
// handle (GetSafeHwnd) that any thread can post messages to; they are handled through the
// dialog's message map on the user-interface thread. When the window goes, the handle dies
// first, then messages still queued for it are disposed of undelivered.
#pragma once

#include <utility>
#include <vector>

#include "platform/mfc/dialog_layout.h"
#include "platform/mfc/wnd.h"

class wxCloseEvent;
class wxDialog;
class wxKeyEvent;
class wxWindow;
class CDialog;

// Carries DoDataExchange between a dialog and the members bound to its controls.
class CDataExchange
{
public:
    explicit CDataExchange(CDialog* dialog) : m_pDlgWnd(dialog) {}

    CDialog* m_pDlgWnd;
};

// Binds control to the dialog's child id for as long as the dialog's window exists.
void DDX_Control(CDataExchange* pDX, int id, CWnd& control);

class CDialog : public CWnd, private CMessageTarget
{
public:
    explicit CDialog(UINT templateId, CWnd* parent = nullptr);
    ~CDialog() override;

    // Creates the window, runs it until EndDialog and destroys it. Returns the result given
    // to EndDialog, or -1 if the window could not be created.
    virtual INT_PTR DoModal();
    // Ends the modal loop; DoModal then returns result.
    void EndDialog(int result);

    // Binds the members to their controls (DoDataExchange); those bound already stay so.
    BOOL UpdateData();

    // The handle that PostMessage reaches this dialog's window by; NULL_HWND while there is
    // no window.
    using CMessageTarget::GetSafeHwnd;

    // The client size of the window when it is neither maximised nor minimised: the size it
    // takes again when it is restored.
    CSize GetRestoredClientSize() const { return m_restoredClient; }

protected:
    // Called after the controls exist and before the window shows. TRUE puts the focus on
    // the first control that takes it.
    virtual BOOL OnInitDialog();
    virtual void DoDataExchange(CDataExchange* pDX);
    // OK button (IDOK), and Enter where OK is the default button.
    virtual void OnOK();
    // Close button (IDCANCEL), Esc, and the window's close box.
    virtual void OnCancel();
    // The client area has a new size (cx, cy): a resizable dialog moves its controls.
    void OnSize(UINT type, int cx, int cy);

private:
    friend void DDX_Control(CDataExchange*, int, CWnd&);

    bool CreateDialogWindow();
    // The client height a window of the dialog's frame has on the work area of its screen.
    int WorkAreaClientHeight() const;
    // Sets a resizable dialog's least client size: its fitted layout's, or as much less (down
    // to what its fillers need at least) as the work area is lower; returns it.
    CSize FitLeastSizeToWorkArea();
    void DestroyDialogWindow();

    // Any thread, under the handle registry's lock.
    void Enqueue(UINT message, WPARAM wParam, LPARAM lParam) override;

    // Gives each label with a mnemonic the control that follows it on its row as the one
    // its key (with Alt) moves the focus to, as Win32 moves it to the label's next control.
    void ConnectMnemonics(const struct DialogTemplate& dialogTemplate);
    // Moves the focus for Alt+keyCode; false if no label has that mnemonic.
    bool FollowMnemonic(int keyCode);

    // Notes where a dialog that belongs to a window stands, centred on it, with its frame and
    // client size (see KeepCentred).
    void RememberPlacement();
    // The window manager frames a window only once it shows, and a frame the toolkit did not
    // foresee when it centred the dialog leaves it off centre on its owner. The first frame
    // that differs around the same client area, at the same place, centres it again.
    void KeepCentred(CSize client);

    void OnCloseBox(wxCloseEvent& event);
    void OnCharHook(wxKeyEvent& event);
    // Sends the command of button id to this dialog, as if it had been clicked.
    void SendCommand(int id);

    UINT m_templateId;
    CWnd* m_pParentWnd;
    wxDialog* m_pDialog = nullptr;
    std::vector<CWnd*> m_boundControls;
    // The controls in template order, where the layout placed them at the smallest size.
    std::vector<wxWindow*> m_controls;
    std::vector<LayoutItem> m_layoutItems;
    DialogLayout m_fittedLayout;
    // Labels' mnemonic keys (upper case) and the controls they lead to.
    std::vector<std::pair<char, int>> m_mnemonics;
    CSize m_restoredClient;
    // The least client size for the work area, and the frame height it was worked out with.
    CSize m_leastClient;
    int m_nDecorationHeight = -1;
    struct Placement
    {
        CPoint position;
        CSize frame;
        CSize client;
    };
    Placement m_placement;
    bool m_keepCentred = false;

    DECLARE_MESSAGE_MAP()
};
