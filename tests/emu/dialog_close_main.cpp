// main of the dialog-closing check: a real wx application on the X display with Ostrel's
// resources, a private configuration folder, and wx assertions as test failures.
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include "res/resources.h"
#include "ui/app.h"

namespace
{
class CCheckApp : public wxApp
{
public:
    bool OnInit() override { return true; }
};

void FailOnAssert(const wxString& file, int line, const wxString& function,
                  const wxString& condition, const wxString& message)
{
    ADD_FAILURE_AT(file.utf8_str(), line)
        << "wx assertion failed in " << function.utf8_str() << ": " << condition.utf8_str() << " "
        << message.utf8_str();
}
} // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || display[0] == '\0')
    {
        std::fprintf(stderr, "This check needs an X display with a window manager. Run it with "
                             "scripts/with-display.sh, which starts Xvfb and openbox.\n");
        return 1;
    }
    // The dialog saves its host history on closing: into a folder of our own, not the
    // user's.
    char folder[] = "/tmp/ostrel-dialog-close-XXXXXX";
    if (mkdtemp(folder) == nullptr)
    {
        std::perror("mkdtemp");
        return 1;
    }
    setenv("XDG_CONFIG_HOME", folder, 1);

    wxApp::SetInstance(new CCheckApp);
    if (!wxEntryStart(argc, argv))
    {
        std::fprintf(stderr, "Cannot open the display %s.\n", display);
        return 1;
    }
    wxSetAssertHandler(FailOnAssert);
    delete wxLog::SetActiveTarget(new wxLogStderr);
    wxTheApp->CallOnInit();
    AfxSetResourceModule(&OstrelResources());
    AfxWinInit(argv[0]);

    const int result = RUN_ALL_TESTS();

    AfxWinTerm();
    wxTheApp->OnExit();
    wxEntryCleanup();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return result;
}
