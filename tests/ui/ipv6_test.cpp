// The dialog with IPv6 hosts: a measurement of a test host in 2001:db8::/32, in namespaces the
// test makes, through the real engine; IPv6 literals kept in the history and completed in the
// host box.
#include <string>
#include <unistd.h>

#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include "tests/net/test_namespace.h"
#include "tests/support/status_lines.h"
#include "tests/ui/ui_harness.h"

namespace
{
constexpr char PEER[] = "2001:db8::2";

bool StartsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

class Ipv6Host : public FreshProfileTest
{
};

bool FieldIs(wxComboBox* box, const std::string& text, long from, long to)
{
    long start = 0;
    long end = 0;
    box->GetSelection(&start, &end);
    return std::string(box->GetValue().utf8_str()) == text && start == from && end == to;
}
} // namespace

TEST_F(Ipv6Host, DialogMeasuresAnIpv6TestHostAndKeepsItInTheHistory)
{
    if (!NamespaceSkipReason().empty())
        GTEST_SKIP() << NamespaceSkipReason();
    CTestNamespace prober;
    CTestNamespace peer;
    ASSERT_TRUE(ConnectWithVeth(prober, std::vector<std::string>{"2001:db8::1/64"}, peer,
                                std::vector<std::string>{std::string(PEER) + "/64"}))
        << prober.Error() << peer.Error();

    std::unique_ptr<CProbeDlgView> dlg;
    {
        // Threads started meanwhile stay in the prober's namespace: so the dialog's worker, and
        // only it, probes from there, while the X connection stays where it was opened.
        CEnteredNamespace inProber(prober.Name());
        ASSERT_TRUE(inProber.Entered()) << inProber.Error();
        dlg = std::make_unique<CProbeDlgView>();
        EXPECT_TRUE(inProber.Leave()) << inProber.Error();
    }
    RunModal(
        *dlg,
        [&]
        {
            dlg->Control<wxTextCtrl>(IDC_RETRIES)->SetValue("2");
            dlg->Control<wxComboBox>(IDC_HOSTS)->SetValue(PEER);
            dlg->Press(IDC_START);
            ASSERT_TRUE(WaitFor([&] { return dlg->Control<wxButton>(IDC_START)->IsEnabled(); },
                                std::chrono::seconds(60)))
                << "the measurement did not end";
            const std::vector<ListLine> lines = ReadLines(dlg->List());
            ASSERT_EQ(8u, lines.size());
            EXPECT_EQ("Pinging 2001:db8::2 [2001:db8::2] with 32 bytes of data:", lines[0].text);
            EXPECT_EQ("Pinging 2001:db8::2 [2001:db8::2] with 1032 bytes of data:", lines[3].text);
            for (int i : {1, 2, 4, 5})
            {
                SCOPED_TRACE(lines[i].text);
                ReplyLine reply;
                ASSERT_TRUE(ParseReplyLine(lines[i].text, &reply));
                EXPECT_EQ(i < 3 ? i : i - 3, reply.number);
                EXPECT_EQ(PEER, reply.from);
                EXPECT_EQ(i < 3 ? 32 : 1032, reply.bytes);
                EXPECT_EQ(64, reply.ttl);
                EXPECT_EQ(ICON_REPLY, lines[i].image);
            }
            // The kernel stamps ICMPv6 sockets too: the capacity line after the result line.
            EXPECT_TRUE(lines[6].image == ICON_RESULT || lines[6].image == ICON_ERROR)
                << lines[6].text;
            EXPECT_TRUE(StartsWith(lines[7].text, "Path capacity: ")) << lines[7].text;
            EXPECT_TRUE(dlg->Report().pathCapacity.Ran());
            EXPECT_EQ(ICON_CAPACITY, lines[7].image);
            EXPECT_EQ(std::vector<std::string>{PEER}, dlg->HostEntries());
            SaveScreenshot(*dlg, "ipv6_dialog.png");
            dlg->Press(IDCANCEL);
        });
    dlg.reset();
    EXPECT_EQ("[MRU]\nEntries=1\nHost\\#0=2001:db8::2\n", FileText());
}

// A stored history with IPv6 literals comes back into the list, and typing the start of one
// completes it like any other text.
TEST_F(Ipv6Host, StoredLiteralsAreListedAndCompleted)
{
    WriteFile("[MRU]\nEntries=3\nHost#0=2001:db8::2\nHost#1=2001:db8:1::5\nHost#2=198.18.0.2\n");
    const struct
    {
        const char* typed;
        const char* field;
        long from;
        long to;
    } cases[] = {
        {"2001:db8::", "2001:db8::2", 10, 11},
        {"2001:db8:1", "2001:db8:1::5", 10, 13},
        {"19", "198.18.0.2", 2, 10},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.typed);
        CProbeDlgView dlg;
        RunModal(
            dlg,
            [&]
            {
                EXPECT_EQ((std::vector<std::string>{"198.18.0.2", "2001:db8:1::5", "2001:db8::2"}),
                          dlg.HostEntries());
                auto* box = dlg.Control<wxComboBox>(IDC_HOSTS);
                box->SetFocus();
                ASSERT_TRUE(WaitFor([&] { return dlg.Window()->IsActive() && box->HasFocus(); }));
                wxUIActionSimulator input;
                input.Text(c.typed);
                EXPECT_TRUE(WaitFor([&] { return FieldIs(box, c.field, c.from, c.to); },
                                    std::chrono::seconds(5)))
                    << std::string(box->GetValue().utf8_str());
                dlg.Press(IDCANCEL);
            });
    }
}
