// The application's start-up: the socket layer's failure, the dialog it runs, a host from the
// command line, and the program started without a display.
#include <array>
#include <cstdio>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <utility>

#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/listctrl.h>
#include <wx/msgdlg.h>
#include <wx/modalhook.h>

#include "platform/winsock.h"
#include "tests/support/scripted_network.h"
#include "tests/ui/ui_harness.h"
#include "ui/app.h"

namespace
{
// Sees every modal dialog before it shows and dismisses it unshown with dismissWith.
class CModalRecorder : public wxModalDialogHook
{
public:
    // inspect, if given, sees each dialog before it is dismissed.
    explicit CModalRecorder(int dismissWith, std::function<void(wxDialog*)> inspect = nullptr)
        : m_dismissWith(dismissWith), m_inspect(std::move(inspect))
    {
        Register();
    }
    ~CModalRecorder() override { Unregister(); }

    struct Seen
    {
        std::string title;
        std::string message; // for message boxes
        bool messageBox = false;
    };
    std::vector<Seen> m_seen;

protected:
    int Enter(wxDialog* dialog) override
    {
        Seen seen;
        seen.title = dialog->GetTitle().utf8_str();
        if (auto* box = dynamic_cast<wxMessageDialogBase*>(dialog))
        {
            seen.messageBox = true;
            seen.message = box->GetMessage().utf8_str();
        }
        m_seen.push_back(seen);
        if (m_inspect)
            m_inspect(dialog);
        return m_dismissWith;
    }
    void Exit(wxDialog*) override {}

private:
    int m_dismissWith;
    std::function<void(wxDialog*)> m_inspect;
};

} // namespace

TEST(StartUp, SocketLayerFailureShowsItsMessageAndNoDialog)
{
    BOOL started = TRUE;
    std::vector<CModalRecorder::Seen> seen;
    int socketCalls = 0;
    {
        // Sockets that cannot be had at all.
        CScriptedNetwork noSockets;
        noSockets.socketError = WSAEAFNOSUPPORT;
        CModalRecorder recorder(wxID_OK);
        started = theApp.RunOn(noSockets.Environment());
        seen = recorder.m_seen;
        socketCalls = noSockets.sockets;
    }

    EXPECT_FALSE(started) << "the program ends";
    EXPECT_EQ(socketCalls, 1);
    ASSERT_EQ(seen.size(), 1u) << "one message box and no dialog";
    EXPECT_TRUE(seen[0].messageBox);
    EXPECT_EQ(seen[0].message, "Windows sockets initialization failed.");
    EXPECT_EQ(seen[0].title, theApp.m_pszAppName);
    EXPECT_EQ(theApp.m_pMainWnd, nullptr);
}

TEST(StartUp, RunsTheMainDialogModallyAndEnds)
{
    BOOL started = TRUE;
    std::vector<CModalRecorder::Seen> seen;
    {
        // The dialog is dismissed before it shows.
        CModalRecorder recorder(wxID_CANCEL);
        started = theApp.InitInstance();
        seen = recorder.m_seen;
    }
    EXPECT_FALSE(started) << "no main loop follows the dialog";
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].messageBox);
    EXPECT_EQ(seen[0].title, "Ostrel");
    EXPECT_STREQ(theApp.m_pszRegistryKey, "Tolmir");
    EXPECT_EQ(theApp.m_pMainWnd, nullptr) << "the dialog is gone";
}

TEST(StartUp, AHostOnTheCommandLineIsInTheHostBoxNotMeasured)
{
    ASSERT_EQ(CWinApp::CONTINUE_STARTING, theApp.ProcessCommandLine({"198.18.0.7"}));
    std::string host;
    bool startEnabled = false;
    int lines = -1;
    int socketCalls = 0;
    {
        CScriptedNetwork net;
        CModalRecorder recorder(
            wxID_CANCEL,
            [&](wxDialog* dialog)
            {
                auto* combo = dynamic_cast<wxComboBox*>(dialog->FindWindow(IDC_HOSTS));
                auto* start = dynamic_cast<wxButton*>(dialog->FindWindow(IDC_START));
                auto* list = dynamic_cast<wxListCtrl*>(dialog->FindWindow(IDC_STATUS_LIST));
                ASSERT_TRUE(combo && start && list);
                host = combo->GetValue().utf8_str();
                startEnabled = start->IsEnabled();
                lines = list->GetItemCount();
            });
        theApp.RunOn(net.Environment());
        socketCalls = net.sockets;
    }
    // The next start has no host unless its command line names one.
    EXPECT_EQ(CWinApp::CONTINUE_STARTING, theApp.ProcessCommandLine({}));
    EXPECT_TRUE(theApp.m_strStartHost.IsEmpty());

    EXPECT_EQ(host, "198.18.0.7");
    EXPECT_TRUE(startEnabled) << "not measuring";
    EXPECT_EQ(lines, 0);
    EXPECT_EQ(socketCalls, 1) << "only the socket layer's start-up check, no probe run";
}

TEST(StartUp, WithoutADisplayTheProgramSaysHowToRunItAndFails)
{
    const std::string command =
        std::string("env -u DISPLAY -u WAYLAND_DISPLAY ") + OSTREL_BINARY + " 2>&1";
    FILE* program = popen(command.c_str(), "r");
    ASSERT_NE(program, nullptr);
    std::string output;
    std::array<char, 256> buffer;
    while (fgets(buffer.data(), static_cast<int>(buffer.size()), program))
        output += buffer.data();
    const int status = pclose(program);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
    EXPECT_NE(output.find("needs a display"), std::string::npos) << output;
    EXPECT_NE(output.find("xvfb-run -a "), std::string::npos) << output;
}
