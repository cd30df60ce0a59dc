// One probe run against a scripted network: the lines, samples and completion it posts.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <type_traits>

#include "tests/engine/probe_run.h"
#include "tests/support/status_lines.h"

namespace
{
using ProbeRun = ProbeRunOn<Ipv4Path>;

const char* const PINGING_SMALL = "Pinging target.test [198.18.0.2] with 32 bytes of data:";
} // namespace

TEST_F(ProbeRun, AnsweredProbesGiveReplyLinesSamplesAndPauses)
{
    net.steps = {Answer(12, 57), Answer(30, 57), Answer(0, 128)};
    Run(3);

    ASSERT_TRUE(done);
    EXPECT_EQ((Lines{PINGING_SMALL, "Reply[1] from: 198.18.0.2: bytes=32 time=12ms TTL=57",
                     "Reply[2] from: 198.18.0.2: bytes=32 time=30ms TTL=57",
                     "Reply[3] from: 198.18.0.2: bytes=32 time=0ms TTL=128"}),
              Texts());
    EXPECT_EQ((std::vector<int>{ICON_PINGING, ICON_REPLY, ICON_REPLY, ICON_REPLY}), Icons());
    EXPECT_EQ((std::vector<LPARAM>{1}), result.doneCodes);
    EXPECT_EQ((std::vector<std::int32_t>{12, 30, 0}), g_samples);
    EXPECT_EQ((std::vector<DWORD>{1000, 1000, 1000}), net.sleeps);
    EXPECT_EQ(Lines{"target.test"}, net.resolvedNames);
    ASSERT_EQ(3u, net.sent.size());
    for (const Bytes& probe : net.sent)
        EXPECT_EQ(45u, probe.size());
    EXPECT_EQ(1, net.closes);
    EXPECT_TRUE(trailing.empty());
    EXPECT_FALSE(g_smallProbes) << "the run takes the small-probe flag";
}

namespace
{
// What a run does the same way to an IPv4 and to an IPv6 host.
template <class Path> class ProbeRunInEachFamily : public ProbeRunOn<Path>
{
};

class FamilyName
{
public:
    template <class Path> static std::string GetName(int)
    {
        return std::is_same<Path, Ipv4Path>::value ? "Ipv4" : "Ipv6";
    }
};

using Families = ::testing::Types<Ipv4Path, Ipv6Path>;
TYPED_TEST_SUITE(ProbeRunInEachFamily, Families, FamilyName);
} // namespace

namespace
{
// Reads the run's status lines as a user would and checks each probe line against the next
// probe of the report: the lines and the report must tell the same story, probe by probe.
void ExpectLinesAgreeWithReport(const Lines& lines, const MeasurementReport& report)
{
    const std::string recvError = "recvfrom() - WSAError: ";
    size_t next = 0;
    for (const std::string& line : lines)
    {
        ReplyLine reply;
        const bool isReply = ParseReplyLine(line, &reply);
        const bool isTimeout = line == "Request Timed Out";
        const bool isError = line.rfind(recvError, 0) == 0;
        if (!isReply && !isTimeout && !isError)
            continue;
        ASSERT_LT(next, report.probes.size()) << "a line with no probe behind it: " << line;
        const ProbeRecord& probe = report.probes[next++];
        SCOPED_TRACE(line);
        if (isReply)
        {
            EXPECT_EQ(ProbeOutcome::Reply, probe.outcome);
            EXPECT_EQ(reply.number, probe.index + 1);
            EXPECT_EQ(reply.from, probe.sender);
            EXPECT_EQ(reply.bytes, probe.dataBytes);
            EXPECT_EQ(reply.timeMs, probe.roundTripMs);
            EXPECT_EQ(reply.ttl, probe.ttl);
        }
        else if (isTimeout)
        {
            EXPECT_EQ(ProbeOutcome::Timeout, probe.outcome);
            EXPECT_EQ(-1, probe.roundTripMs);
        }
        else
        {
            EXPECT_EQ(ProbeOutcome::Error, probe.outcome);
            EXPECT_EQ(line.substr(recvError.size()), std::to_string(probe.error));
        }
    }
    EXPECT_EQ(report.probes.size(), next) << "every probe of the report has its line";
}
} // namespace

TYPED_TEST(ProbeRunInEachFamily, ReportAndStatusLinesAgreeProbeByProbe)
{
    WaitStep failure;
    failure.kind = WaitStep::RecvError;
    failure.delayMs = 3;
    failure.error = WSAECONNRESET;
    this->net.steps = {Answer(12, 57), NoAnswer(), failure, Answer(30, 60)};
    this->Run(4);

    ASSERT_TRUE(this->done);
    const MeasurementReport& report = this->report;
    EXPECT_EQ(this->Pinging(32), this->Texts().at(0));
    EXPECT_EQ(TypeParam::ADDRESS, report.address);
    EXPECT_EQ(std::string(TypeParam::HOST), report.host);
    ASSERT_EQ(4u, report.probes.size());
    EXPECT_EQ(2, report.Answered());
    ExpectLinesAgreeWithReport(this->Texts(), report);
    // Each event of the report prints as the line the run posted, in the same order.
    ASSERT_EQ(report.events.size(), this->Texts().size());
    for (size_t i = 0; i < report.events.size(); ++i)
        EXPECT_EQ(this->Texts()[i], StatusText(report, report.events[i]));
}

TYPED_TEST(ProbeRunInEachFamily, WithoutTheSmallProbeFlagTheRunSendsLargeProbes)
{
    g_smallProbes = false;
    this->net.steps = {Answer(20, 64)};
    this->Run(1);
    EXPECT_EQ((Lines{this->Pinging(1032), this->Reply(1, 1032, 20, 64)}), this->Texts());
    ASSERT_EQ(1u, this->net.sent.size());
    EXPECT_EQ(1045u, this->net.sent[0].size());
}

TYPED_TEST(ProbeRunInEachFamily, OnlyTheAnswerToTheProbeInFlightCounts)
{
    // Each of these arrives first, 2 ms apart; the real answer comes at 25 ms.
    this->net.steps = {Arrives(2, OwnRequest()),
                       Arrives(2, TimeExceeded()),
                       Arrives(2, EchoReplyWithIdentifier(4242)),
                       Arrives(2, EchoReplyWithSequence(999)),
                       Arrives(2, EchoReply(), "198.18.0.99"),
                       Arrives(2, Fixed(Bytes{0x45, 0, 0})),
                       Arrives(13, EchoReply(61))};
    this->Run(1);
    EXPECT_EQ((Lines{this->Pinging(32), this->Reply(1, 32, 25, 61)}), this->Texts());
    EXPECT_EQ((std::vector<std::int32_t>{25}), g_samples);
}

TEST_F(ProbeRun, TimeoutsAreLostProbesWithoutPauseAndNumberingGoesOn)
{
    net.steps = {NoAnswer(), Answer(7)};
    Run(2);
    EXPECT_EQ((Lines{PINGING_SMALL, "Request Timed Out",
                     "Reply[2] from: 198.18.0.2: bytes=32 time=7ms TTL=57"}),
              Texts());
    EXPECT_EQ(ICON_TIMEOUT, result.lines[1].icon);
    EXPECT_EQ((std::vector<std::int32_t>{-1, 7}), g_samples);
    EXPECT_EQ((std::vector<DWORD>{1000}), net.sleeps) << "a pause only after the answer";
}

TEST_F(ProbeRun, CountZeroSendsNothing)
{
    Run(0);
    EXPECT_EQ(Lines{PINGING_SMALL}, Texts());
    EXPECT_EQ((std::vector<LPARAM>{1}), result.doneCodes);
    EXPECT_TRUE(net.sent.empty());
    EXPECT_EQ(1, net.closes);
}

TEST_F(ProbeRun, HostNotFoundGivesOneLineAndAnIncompleteRun)
{
    net.resolves = false;
    Run(5, "nowhere.invalid");
    EXPECT_EQ(Lines{"Host not found: nowhere.invalid"}, Texts());
    EXPECT_EQ(ICON_ERROR, result.lines[0].icon);
    EXPECT_EQ((std::vector<LPARAM>{0}), result.doneCodes);
    EXPECT_TRUE(trailing.empty()) << "exactly two messages";
    EXPECT_TRUE(g_samples.empty());
    EXPECT_TRUE(net.sent.empty());
    EXPECT_EQ(1, net.closes);
}

TEST_F(ProbeRun, EmptyHostNameIsPassedOnUnchanged)
{
    net.resolves = false;
    Run(1, "");
    EXPECT_EQ(Lines{""}, net.resolvedNames);
    EXPECT_EQ(Lines{"Host not found: "}, Texts());
}

TEST_F(ProbeRun, SocketThatCannotBeOpenedStillCompletesTheRun)
{
    struct
    {
        long error;
        Lines lines;
    } cases[] = {
        {WSAEACCES, {"socket() - WSAError: 10013", NO_ICMP_PERMISSION_HINT}},
        {WSAEMFILE, {"socket() - WSAError: 10024"}},
    };
    for (const auto& c : cases)
    {
        net.socketError = c.error;
        Run(5);
        EXPECT_EQ(c.lines, Texts());
        EXPECT_EQ(std::vector<int>(c.lines.size(), ICON_ERROR), Icons());
        EXPECT_EQ((std::vector<LPARAM>{0}), result.doneCodes);
    }
    EXPECT_TRUE(net.resolvedNames.empty());
    EXPECT_EQ(0, net.closes);
    EXPECT_TRUE(g_samples.empty());
}

// A probe that never left is not timed out: its error line says why it is lost. The run waits
// out its second all the same and goes on.
TEST_F(ProbeRun, FailedSendIsReportedAndTheWaitFollows)
{
    net.sendErrors = {WSAENETUNREACH, 0};
    net.steps = {NoAnswer(), Answer(9)};
    Run(2);
    EXPECT_EQ((Lines{PINGING_SMALL, "sendto() - WSAError: 10051",
                     "Reply[2] from: 198.18.0.2: bytes=32 time=9ms TTL=57"}),
              Texts());
    EXPECT_EQ((std::vector<std::int32_t>{-1, 9}), g_samples);
    ASSERT_EQ(report.probes.size(), 2u);
    EXPECT_EQ(report.probes[0].outcome, ProbeOutcome::NotSent);
    EXPECT_EQ(report.probes[0].error, WSAENETUNREACH);
}

// A router's report that quotes the probe does not answer it either; a line after the
// timeout names it and who sent it.
TEST_F(ProbeRun, AnIcmpErrorThatQuotesTheProbeIsNamed)
{
    net.steps = {Arrives(2, TimeExceeded(250), "198.18.0.1")};
    Run(1);
    EXPECT_EQ((Lines{PINGING_SMALL, "Request Timed Out", "Probe 1: time exceeded from 198.18.0.1"}),
              Texts());
    EXPECT_EQ(report.probes.at(0).icmpErrorType, 11);
}

// An exact echo of the probe from another address does not answer it, and a line after the
// timeout says where it came from.
TEST_F(ProbeRun, AnEchoFromAnotherAddressIsNamedNotCounted)
{
    net.steps = {Arrives(3, EchoReply(), "198.18.0.9")};
    Run(1);
    EXPECT_EQ((Lines{PINGING_SMALL, "Request Timed Out",
                     "The echo of probe 1 came from 198.18.0.9, not from 198.18.0.2: not counted"}),
              Texts());
    EXPECT_EQ((std::vector<std::int32_t>{-1}), g_samples);
    EXPECT_EQ(report.probes.at(0).echoedFrom, "198.18.0.9");
}

TEST_F(ProbeRun, FailedSelectEndsTheLoopButCompletesTheRun)
{
    WaitStep failure;
    failure.kind = WaitStep::SelectError;
    failure.error = WSAEINVAL;
    net.steps = {Answer(5), failure, Answer(5)};
    Run(3);
    EXPECT_EQ((Lines{PINGING_SMALL, "Reply[1] from: 198.18.0.2: bytes=32 time=5ms TTL=57",
                     "select() - WSAError: 10022"}),
              Texts());
    EXPECT_EQ((std::vector<LPARAM>{1}), result.doneCodes);
    EXPECT_EQ((std::vector<std::int32_t>{5, -1, -1}), g_samples)
        << "the probe without an answer and the one never sent are lost";
    EXPECT_EQ(2u, net.sent.size());
    EXPECT_EQ(1, net.closes);
}

TEST_F(ProbeRun, RunsEndedEarlyKeepSmallAndLargeProbesPaired)
{
    WaitStep failure;
    failure.kind = WaitStep::SelectError;
    failure.error = WSAEINVAL;
    net.steps = {Answer(10), failure, Answer(20), Answer(21), Answer(22)};
    Run(3);
    g_smallProbes = false;
    Run(3);
    // Sample i + 3 is the large partner of sample i.
    EXPECT_EQ((std::vector<std::int32_t>{10, -1, -1, 20, 21, 22}), g_samples);
}

TEST_F(ProbeRun, FailedReceiveIsALostProbeWithoutReplyLine)
{
    WaitStep failure;
    failure.kind = WaitStep::RecvError;
    failure.delayMs = 3;
    failure.error = WSAECONNRESET;
    net.steps = {failure, Answer(4)};
    Run(2);
    EXPECT_EQ((Lines{PINGING_SMALL, "recvfrom() - WSAError: 10054",
                     "Reply[2] from: 198.18.0.2: bytes=32 time=4ms TTL=57"}),
              Texts());
    EXPECT_EQ((std::vector<std::int32_t>{-1, 4}), g_samples);
}

TEST_F(ProbeRun, DatagramTooLargeForTheBufferIsDroppedLikeAnyForeignOne)
{
    // Another program's large echo, seen by the raw socket during a small-probe run.
    Bytes huge = WithIpv4Header(Bytes(1040, 0), 64);
    net.steps = {Arrives(2, Fixed(huge)), Answer(6)};
    Run(1);
    EXPECT_EQ((Lines{PINGING_SMALL, "Reply[1] from: 198.18.0.2: bytes=32 time=8ms TTL=57"}),
              Texts());
    EXPECT_EQ((std::vector<std::int32_t>{8}), g_samples);
}

TEST_F(ProbeRun, FailedCloseIsReportedAfterTheCompletion)
{
    net.closeError = WSAENOTSOCK;
    Run(0);
    EXPECT_EQ((std::vector<LPARAM>{1}), result.doneCodes);
    EXPECT_EQ(Lines{"closesocket() - WSAError: 10038"}, trailing);
}

namespace
{
// Echo replies from the probed host that are not an exact echo of the probe.
DatagramMaker Reworked(std::function<void(Bytes& icmp)> change, bool resum = true)
{
    return [=](const Bytes& probe)
    {
        Bytes icmp = probe;
        icmp[0] = 0;
        change(icmp);
        if (resum)
        {
            icmp[2] = icmp[3] = 0;
            const std::uint16_t sum = Checksum(icmp.data(), static_cast<int>(icmp.size()));
            std::memcpy(&icmp[2], &sum, 2);
        }
        return WithIpv4Header(icmp, 57);
    };
}
} // namespace

TEST_F(ProbeRun, RepliesThatAreNotAnExactEchoAreDropped)
{
    struct
    {
        const char* name;
        bool small;
        DatagramMaker datagram;
    } cases[] = {
        {"cut to 13 bytes", true, Reworked([](Bytes& icmp) { icmp.resize(13); })},
        {"large cut to 45 bytes", false, Reworked([](Bytes& icmp) { icmp.resize(45); })},
        {"code 5", true, Reworked([](Bytes& icmp) { icmp[1] = 5; })},
        {"timestamp moved back", true, Reworked([](Bytes& icmp) { icmp[12] ^= 0x80; })},
        {"timestamp moved ahead", true, Reworked([](Bytes& icmp) { icmp[10] += 3; })},
        {"wrong checksum", true, Reworked([](Bytes& icmp) { icmp[2] ^= 1; }, false)},
        {"data changed", true, Reworked([](Bytes& icmp) { icmp.back() ^= 0xFF; })},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        g_samples.clear();
        g_smallProbes = c.small;
        net.steps = {Arrives(3, c.datagram), Answer(17)};
        Run(1);
        ASSERT_EQ(2u, result.lines.size());
        EXPECT_EQ(std::string("Reply[1] from: 198.18.0.2: bytes=") + (c.small ? "32" : "1032") +
                      " time=20ms TTL=57",
                  result.lines[1].text)
            << "only the exact echo, 17 ms after the forgery, is timed";
        EXPECT_EQ((std::vector<std::int32_t>{20}), g_samples);
    }
}

TEST_F(ProbeRun, StopDuringTheReplyWaitEndsTheRunThere)
{
    CPing ping(net.Environment());
    net.steps = {Answer(5), Answer(5), Answer(5)};
    net.onSelect = [&]
    {
        if (net.selects == 2)
            ping.Stop();
    };
    ping.Run(3, "target.test", window.GetSafeHwnd());
    ASSERT_TRUE(CollectUntilDone(window, &result, 1000));
    EXPECT_EQ((Lines{PINGING_SMALL, "Reply[1] from: 198.18.0.2: bytes=32 time=5ms TTL=57"}),
              Texts())
        << "no timeout line for the wait cut short";
    EXPECT_EQ(2u, net.sent.size()) << "no probe after the stop";
    EXPECT_EQ(2, net.selects);
    EXPECT_EQ(1, net.closes);
    EXPECT_EQ(5000u + 5 + 1000, net.now.load()) << "the cut wait took no time";
}

TEST_F(ProbeRun, StopDuringThePauseEndsTheRunThere)
{
    CPing ping(net.Environment());
    net.steps = {Answer(5), Answer(5), Answer(5)};
    net.onSleep = [&] { ping.Stop(); };
    ping.Run(3, "target.test", window.GetSafeHwnd());
    ASSERT_TRUE(CollectUntilDone(window, &result, 1000));
    EXPECT_EQ(1u, net.sent.size());
    EXPECT_EQ((std::vector<DWORD>{1000}), net.sleeps);
    EXPECT_EQ(5000u + 5, net.now.load()) << "the pause was cut short";
    EXPECT_EQ(1, net.closes);
}

TEST_F(ProbeRun, StoppedProberStartsNoRun)
{
    CPing ping(net.Environment());
    ping.Stop();
    ping.Run(3, "target.test", window.GetSafeHwnd());
    EXPECT_EQ(0, net.sockets);
    EXPECT_TRUE(net.sent.empty());
    EXPECT_EQ(0u, window.PendingCount()) << "nothing posted";
}

TEST_F(ProbeRun, StrayDatagramsUntilTheWaitRunsOutGiveATimeout)
{
    for (int i = 0; i < 4; ++i)
        net.steps.push_back(Arrives(300, TimeExceeded()));
    Run(1);
    // The reports quote the probe: named after the timeout, once.
    EXPECT_EQ((Lines{PINGING_SMALL, "Request Timed Out", "Probe 1: time exceeded from 198.18.0.2"}),
              Texts());
    EXPECT_EQ((std::vector<std::int32_t>{-1}), g_samples);
    EXPECT_EQ(4, net.selects) << "three strays, then the last 100 ms of the wait";
}

TEST_F(ProbeRun, ReplyWithHeaderOptionsIsReadAtTheRightOffsets)
{
    net.steps = {Arrives(15, EchoReplyWithOptions(12, 44))};
    Run(1);
    EXPECT_EQ((Lines{PINGING_SMALL, "Reply[1] from: 198.18.0.2: bytes=32 time=15ms TTL=44"}),
              Texts());
}

TEST(StatusLines, TextForAWindowThatIsGoneIsFreedBySender)
{
    HWND gone;
    {
        CMessageQueue window;
        gone = window.GetSafeHwnd();
    }
    // Under AddressSanitizer a block left behind here is reported as a leak.
    EXPECT_FALSE(PostStatusLine(gone, ICON_ERROR, "lost"));
}

TEST(StatusLines, TextsStillQueuedWhenTheWindowGoesAreFreed)
{
    CMessageQueue window;
    {
        CMessageQueue closing;
        EXPECT_TRUE(PostStatusLine(closing.GetSafeHwnd(), ICON_REPLY, "queued 1"));
        EXPECT_TRUE(PostStatusLine(closing.GetSafeHwnd(), ICON_REPLY, "queued 2"));
        EXPECT_EQ(2u, closing.PendingCount());
    }
    // Under AddressSanitizer the two blocks would be reported as leaks.
    EXPECT_TRUE(PostStatusLine(window.GetSafeHwnd(), ICON_REPLY, "kept"));
    CMessageQueue::Message message;
    ASSERT_TRUE(window.WaitForMessage(&message, std::chrono::milliseconds(0)));
    EXPECT_STREQ("kept", reinterpret_cast<char*>(message.lParam));
    FreeString(reinterpret_cast<char*>(message.lParam));
}
