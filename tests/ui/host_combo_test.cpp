// Type-ahead in the host box, with real keystrokes through the X server.
#include <string>

#include <wx/app.h>
#include <wx/combobox.h>
#include <wx/uiaction.h>

#include "tests/support/case_name.h"
#include "tests/ui/ui_harness.h"

namespace
{
// One thing the user types, and the field once the program has handled it: the user sees
// the completion before typing on.
struct Keystroke
{
    const char* text; // typed as characters, or nullptr for code
    int code;
    const char* field;
    long from, to; // the selection in the field
};

Keystroke Type(const char* text, const char* field, long from, long to)
{
    return {text, 0, field, from, to};
}
Keystroke Press(int code, const char* field, long from, long to)
{
    return {nullptr, code, field, from, to};
}

struct TypingCase
{
    const char* name;
    std::vector<const char*> entries;
    const char* preset; // text the program puts in the field first
    long caret;         // caret position in the preset text
    std::vector<Keystroke> keys;
};

void PrintTo(const TypingCase& c, std::ostream* os)
{
    *os << c.name;
}

const TypingCase g_typingCases[] = {
    {"completes_and_selects_the_added_part",
     {"alphabet", "beta"},
     "",
     0,
     {Type("al", "alphabet", 2, 8)}},
    {"typing_on_replaces_the_selection_and_completes_again",
     {"alphabet"},
     "",
     0,
     {Type("al", "alphabet", 2, 8), Type("p", "alphabet", 3, 8)}},
    {"takes_the_letter_case_of_the_entry", {"Alphabet"}, "", 0, {Type("al", "Alphabet", 2, 8)}},
    {"backspace_after_a_completion_does_not_complete",
     {"alphabet"},
     "",
     0,
     {Type("al", "alphabet", 2, 8), Press(WXK_BACK, "al", 2, 2), Press(WXK_BACK, "a", 1, 1)}},
    {"delete_after_a_completion_does_not_complete",
     {"alphabet"},
     "",
     0,
     {Type("al", "alphabet", 2, 8), Press(WXK_DELETE, "al", 2, 2)}},
    {"typing_after_a_backspace_completes_again",
     {"alphabet"},
     "",
     0,
     {Type("alp", "alphabet", 3, 8), Press(WXK_BACK, "alp", 3, 3), Type("h", "alphabet", 4, 8)}},
    {"text_no_entry_begins_with_stays_as_typed", {"alphabet"}, "", 0, {Type("zq", "zq", 2, 2)}},
    {"typing_in_the_middle_keeps_the_caret",
     {"alphabet"},
     "alpabet",
     3,
     {Type("h", "alphabet", 4, 4)}},
    {"typing_in_the_middle_without_a_match_keeps_the_caret",
     {"alphabet"},
     "alpxbet",
     3,
     {Type("y", "alpyxbet", 4, 4)}},
};

class HostBoxTyping : public testing::TestWithParam<TypingCase>
{
};

bool FieldIs(wxComboBox* box, const std::string& text, long from, long to)
{
    long start = 0;
    long end = 0;
    box->GetSelection(&start, &end);
    if (start == end)
        start = end = box->GetInsertionPoint();
    return std::string(box->GetValue().utf8_str()) == text && start == from && end == to;
}

std::string Describe(wxComboBox* box)
{
    long start = 0;
    long end = 0;
    box->GetSelection(&start, &end);
    return "'" + std::string(box->GetValue().utf8_str()) + "' selected " + std::to_string(start) +
           ".." + std::to_string(end) + ", caret " + std::to_string(box->GetInsertionPoint());
}
} // namespace

TEST_P(HostBoxTyping, CompletesFromTheListAsTheUserTypes)
{
    const TypingCase& c = GetParam();
    CProbeDlgView dlg;
    RunModal(dlg,
             [&]
             {
                 auto* box = dlg.Control<wxComboBox>(IDC_HOSTS);
                 for (const char* entry : c.entries)
                     dlg.Combo().AddString(entry);
                 dlg.Combo().SetWindowText(c.preset);
                 box->SetFocus();
                 box->SetInsertionPoint(c.caret);
                 ASSERT_TRUE(WaitFor([&] { return dlg.Window()->IsActive() && box->HasFocus(); }));
                 // The preset text is the program's: it is not completed.
                 ASSERT_TRUE(FieldIs(box, c.preset, c.caret, c.caret)) << Describe(box);

                 wxUIActionSimulator input;
                 for (const Keystroke& key : c.keys)
                 {
                     SCOPED_TRACE(key.text ? key.text : "key code");
                     if (key.text)
                         input.Text(key.text);
                     else
                         input.Char(key.code);
                     EXPECT_TRUE(WaitFor([&] { return FieldIs(box, key.field, key.from, key.to); },
                                         std::chrono::seconds(5)))
                         << Describe(box);
                     // Nothing left to run may change the field afterwards.
                     wxTheApp->ProcessPendingEvents();
                     WaitFor([] { return false; }, std::chrono::milliseconds(100));
                     EXPECT_TRUE(FieldIs(box, key.field, key.from, key.to)) << Describe(box);
                 }
             });
}

INSTANTIATE_TEST_SUITE_P(Keystrokes, HostBoxTyping, testing::ValuesIn(g_typingCases),
                         CaseName<TypingCase>);

TEST(HostBoxLogic, EditNotificationFollowsTheSelectionRules)
{
    // The key-down hook and the edit notification driven directly, without the X input path:
    // what each edit leaves in the field for a given text, selection and last key.
    struct Step
    {
        const char* text;
        long from, to;
        WPARAM lastKey;
        const char* result;
        long resultFrom, resultTo;
    };
    const Step steps[] = {
        {"be", 2, 2, 'E', "beta", 2, 4},   {"BE", 2, 2, 'E', "beta", 2, 4},
        {"be", 2, 2, VK_BACK, "be", 2, 2}, {"be", 2, 2, VK_DELETE, "be", 2, 2},
        {"", 0, 0, 'X', "alpha", 0, 5},    {"gam", 3, 3, 'M', "gam", 3, 3},
        {"bxta", 2, 2, 'X', "bxta", 2, 2}, {"al", 0, 2, 'L', "alpha", 2, 5},
    };

    CProbeDlgView dlg;
    RunModal(dlg,
             [&]
             {
                 auto* box = dlg.Control<wxComboBox>(IDC_HOSTS);
                 dlg.Combo().AddString("beta");
                 dlg.Combo().AddString("alpha");
                 for (const Step& step : steps)
                 {
                     SCOPED_TRACE(step.text);
                     box->ChangeValue(step.text);
                     box->SetSelection(step.from, step.to);
                     MSG key{NULL_HWND, WM_KEYDOWN, step.lastKey, 0};
                     EXPECT_FALSE(dlg.Combo().PreTranslateMessage(&key)) << "keys pass on";
                     wxCommandEvent edited(wxEVT_TEXT, IDC_HOSTS);
                     edited.SetEventObject(box);
                     box->GetEventHandler()->ProcessEvent(edited);
                     wxTheApp->ProcessPendingEvents();
                     WaitFor([] { return false; }, std::chrono::milliseconds(100));
                     EXPECT_TRUE(FieldIs(box, step.result, step.resultFrom, step.resultTo))
                         << Describe(box);
                 }
             });
}

TEST(HostBoxLogic, TextTheProgramSetsIsNeverCompleted)
{
    CProbeDlgView dlg;
    RunModal(dlg,
             [&]
             {
                 auto* box = dlg.Control<wxComboBox>(IDC_HOSTS);
                 dlg.Combo().AddString("alphabet");
                 MSG key{NULL_HWND, WM_KEYDOWN, 'A', 0};
                 dlg.Combo().PreTranslateMessage(&key);
                 dlg.Combo().SetWindowText("al");
                 dlg.Combo().SetEditSel(2, 2);
                 wxTheApp->ProcessPendingEvents();
                 WaitFor([] { return false; }, std::chrono::milliseconds(100));
                 EXPECT_TRUE(FieldIs(box, "al", 2, 2)) << Describe(box);
                 EXPECT_EQ(dlg.Combo().SelectString(-1, "ALP"), 0);
                 wxTheApp->ProcessPendingEvents();
                 EXPECT_EQ(std::string(box->GetValue().utf8_str()), "alphabet");
                 EXPECT_EQ(dlg.Combo().SelectString(-1, "zz"), CB_ERR);
             });
}

TEST(HostBoxFastInput, KeysTypedWithoutPauseGiveWhatOneKeyAtATimeGives)
{
    // Each sequence goes to the X server at once, faster than a person types; the field must
    // end as it does when the program handles each key before the next arrives.
    struct FastCase
    {
        const char* name;
        std::vector<Keystroke> keys; // only the last one's field is checked
    };
    const FastCase cases[] = {
        {"letter_then_backspace", {Type("alp", "", 0, 0), Press(WXK_BACK, "alp", 3, 3)}},
        {"letter_then_delete", {Type("alp", "", 0, 0), Press(WXK_DELETE, "alp", 3, 3)}},
        {"backspace_then_letter",
         {Type("alp", "", 0, 0), Press(WXK_BACK, "", 0, 0), Type("h", "alphabet", 4, 8)}},
        {"two_backspaces",
         {Type("alp", "", 0, 0), Press(WXK_BACK, "", 0, 0), Press(WXK_BACK, "al", 2, 2)}},
    };
    for (const FastCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        CProbeDlgView dlg;
        RunModal(dlg,
                 [&]
                 {
                     auto* box = dlg.Control<wxComboBox>(IDC_HOSTS);
                     dlg.Combo().AddString("alphabet");
                     box->SetFocus();
                     ASSERT_TRUE(
                         WaitFor([&] { return dlg.Window()->IsActive() && box->HasFocus(); }));
                     wxUIActionSimulator input;
                     for (const Keystroke& key : c.keys)
                     {
                         if (key.text)
                             input.Text(key.text);
                         else
                             input.Char(key.code);
                     }
                     const Keystroke& last = c.keys.back();
                     WaitFor([&] { return FieldIs(box, last.field, last.from, last.to); },
                             std::chrono::seconds(3));
                     wxTheApp->ProcessPendingEvents();
                     WaitFor([] { return false; }, std::chrono::milliseconds(200));
                     EXPECT_TRUE(FieldIs(box, last.field, last.from, last.to)) << Describe(box);
                 });
    }
}
