// The UI tests' main: a real wx application on the X display, Ostrel's resources and
// application object, a private configuration folder, and wx assertions turned into test
// failures instead of message boxes.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include "res/resources.h"
#include "ui/app.h"

namespace
{
class CTestApp : public wxApp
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

// Settings the tests' GTK reads instead of the user's: a caret that does not blink and no
// animated state changes, so that the dialog repaints only when the program asks it to.
void WriteGtkSettings(const std::filesystem::path& configHome)
{
    std::filesystem::create_directories(configHome / "gtk-3.0");
    std::ofstream(configHome / "gtk-3.0" / "settings.ini") << "[Settings]\n"
                                                              "gtk-cursor-blink = false\n"
                                                              "gtk-enable-animations = false\n";
}
} // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || display[0] == '\0')
    {
        std::fprintf(stderr, "The UI tests need an X display with a window manager. Run them "
                             "with scripts/with-display.sh, which starts Xvfb and openbox.\n");
        return 1;
    }

    char folder[] = "/tmp/ostrel-ui-tests-XXXXXX";
    if (mkdtemp(folder) == nullptr)
    {
        std::perror("mkdtemp");
        return 1;
    }
    const std::filesystem::path configHome = std::filesystem::path(folder) / "config";
    WriteGtkSettings(configHome);
    setenv("XDG_CONFIG_HOME", configHome.c_str(), 1);

    wxApp::SetInstance(new CTestApp);
    if (!wxEntryStart(argc, argv))
    {
        std::fprintf(stderr, "The UI tests could not open the display %s.\n", display);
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
