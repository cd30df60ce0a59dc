// The control classes a dialog binds its members to (DDX_Control), with the Win32 meaning
// of each operation.
#pragma once

#include <string>
#include <vector>

#include <memory>

#include "platform/mfc/wnd.h"
#include "platform/non_copyable.h"

class wxImageList;
class wxListCtrl;
class CComboBoxWidget;
class CUpDownWidget;

constexpr int CB_ERR = -1;
// The edit-update notification of a combo box (ON_CONTROL_REFLECT).
constexpr UINT CBN_EDITUPDATE = 6;
constexpr int LB_ERR = -1;

// Column formats and image list kinds of a list view.
constexpr int LVCFMT_LEFT = 0;
constexpr int LVSIL_SMALL = 1;

// The states of a check box.
constexpr int BST_UNCHECKED = 0;
constexpr int BST_CHECKED = 1;

// A check box (BS_AUTOCHECKBOX).
class CButton : public CWnd
{
public:
    // BST_CHECKED or BST_UNCHECKED.
    int GetCheck() const;
    void SetCheck(int check);
};

// A combo box with an edit field.
class CComboBox : public CWnd
{
public:
    // Adds text to the list: at its sorted place if the box sorts (CBS_SORT), else at the
    // end. Returns the index it got.
    int AddString(const char* text);
    // Adds every text of texts, as AddString does one by one, but at once.
    void AddStrings(std::vector<std::string> texts);
    // The index of the first entry after startAfter (-1: from the top, going round to the
    // entries before it) whose text is text, without regard to letter case; CB_ERR if none.
    int FindStringExact(int startAfter, const char* text) const;
    int GetCount() const;
    // Copies the text of entry index; LB_ERR (text emptied) if there is no such entry.
    int GetLBText(int index, CString& text) const;

    // Selects the first entry after startAfter (-1: from the top, going round) that begins
    // with text, without regard to letter case, and puts its text into the edit field.
    // Returns its index, or CB_ERR (nothing changed) if no entry begins with text.
    int SelectString(int startAfter, const char* text);
    // The selection in the edit field: its start in the low word and its end in the high
    // word, as offsets into the text as CString holds it. CB_ERR if the box has no field.
    DWORD GetEditSel() const;
    // Selects from start to end in the edit field; end -1 selects to the end of the text,
    // start -1 removes the selection and leaves the caret where it is.
    BOOL SetEditSel(int start, int end);

    // True while the program itself changes the text, which raises no edit notification.
    bool IsChangingOwnText() const;

private:
    CComboBoxWidget* Box() const;
};

// The size in pixels for an image drawn designSize pixels square beside 9- or 10-point text:
// the same up to 10 points, larger above in proportion to the interface font's line height,
// so that images keep their size beside the text.
int ImageSizeForText(int designSize);

// A set of equally sized images, here for the lines of a list view. Images drawn from SVG
// take the size ImageSizeForText gives for cx.
class CImageList : private CNonCopyable
{
public:
    CImageList();
    ~CImageList();

    // Cuts bitmap resource bitmapId into images of width cx; pixels of colour mask are
    // transparent. The list grows as needed, so grow is not used.
    BOOL Create(UINT bitmapId, int cx, int grow, COLORREF mask);
    int GetImageCount() const;

    wxImageList* GetWxImageList() const { return m_images.get(); }

private:
    std::unique_ptr<wxImageList> m_images;
};

// A list view in report view.
class CListCtrl : public CWnd
{
public:
    int InsertColumn(int column, const char* heading, int format = LVCFMT_LEFT, int width = -1,
                     int subItem = -1);
    BOOL SetColumnWidth(int column, int cx);
    // Shows the images of images beside the lines (LVSIL_SMALL). The image list must live as
    // long as the list uses it. Returns the image list set before.
    CImageList* SetImageList(CImageList* images, int kind);
    int GetItemCount() const;
    // Inserts a line with text and image at index item (clamped to the end); returns its
    // index. An image index that the image list does not hold shows no image, as Win32 then
    // draws none.
    int InsertItem(int item, const char* text, int image);
    // Scrolls until line item is fully visible (or, with partialOK, at least partly).
    BOOL EnsureVisible(int item, BOOL partialOK);
    // The first visible line, and how many lines fit wholly into the list's area.
    int GetTopIndex() const;
    int GetCountPerPage() const;

protected:
    void OnDetach() override;

private:
    wxListCtrl* List() const;

    CImageList* m_smallImages = nullptr;
};

// An up-down control. With UDS_SETBUDDYINT its buddy edit box shows the position as a whole
// number; the position is read back from there.
class CSpinButtonCtrl : public CWnd
{
public:
    void SetRange(short lower, short upper);
    // Sets the position (kept within the range); returns the one before.
    int SetPos(int position);
    // The position, updated from the buddy's text first. If that text is not a whole number
    // within the range, *error is set and the position stays the last valid one.
    int GetPos32(BOOL* error = nullptr) const;

private:
    CUpDownWidget* UpDown() const;
};
