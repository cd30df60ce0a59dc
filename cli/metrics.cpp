#include "cli/metrics.h"

#include "platform/replace_file.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
constexpr double BITS_PER_KBIT = 1000;
constexpr double MICROS_PER_SECOND = 1e6;
// Prometheus names rates in base units: the figures, in bits as links are rated, go out in
// bytes.
constexpr double BITS_PER_BYTE = 8;

// The length of the well-formed UTF-8 sequence at text[at], 0 where the byte there begins none
// (a stray continuation byte, an overlong form, a surrogate, past U+10FFFF, or cut short).
size_t Utf8SequenceLength(const std::string& text, size_t at)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80)
        return 1;
    // The second byte's range depends on the lead: that rules out the overlong forms, the
    // surrogates and what lies past U+10FFFF.
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
    {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    }
    else if (lead >= 0xF0 && lead <= 0xF4)
    {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    }
    if (length == 0 || at + length > text.size() || byte(1) < low || byte(1) > high)
        return 0;
    for (size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF)
            return 0;
    return length;
}

// Every round trip of an answered probe by data size, in microseconds.
using RoundTripsBySize = std::map<int, std::vector<std::int64_t>>;

std::vector<SizeRoundTrips> Summarise(RoundTripsBySize bySize)
{
    std::vector<SizeRoundTrips> summary;
    for (auto& [dataBytes, micros] : bySize)
    {
        if (micros.empty())
            continue;
        std::sort(micros.begin(), micros.end());
        const size_t middle = micros.size() / 2;
        const double median = micros.size() % 2 == 1 ? static_cast<double>(micros[middle])
                                                     : (micros[middle - 1] + micros[middle]) / 2.0;
        summary.push_back(
            {dataBytes, micros.front() / MICROS_PER_SECOND, median / MICROS_PER_SECOND});
    }
    return summary;
}

// The shortest text that reads back as the same double.
std::string Number(double value)
{
    char text[64];
    const auto written = std::to_chars(text, text + sizeof text, value);
    return std::string(text, written.ptr);
}

std::string FamilyLabel(int family)
{
    return family == AF_INET ? "ipv4" : family == AF_INET6 ? "ipv6" : "";
}

std::string Labels(const HostFigures& figures, const std::string& extra = "")
{
    std::string labels = "{host=\"" + EscapeLabelValue(figures.host) + "\",family=\"" +
                         FamilyLabel(figures.family) + "\",address=\"" +
                         EscapeLabelValue(figures.address) + "\"";
    return labels + extra + "}";
}

std::string BytesPerSecond(double bitsPerSecond)
{
    return Number(bitsPerSecond / BITS_PER_BYTE);
}

// One metric family: its # HELP and # TYPE lines and a sample per host that has a value.
class CFamilyWriter
{
public:
    CFamilyWriter(std::string* text, const char* name, const char* type, const char* help)
        : m_text(text), m_name(name)
    {
        *m_text += std::string("# HELP ") + name + " " + help + "\n";
        *m_text += std::string("# TYPE ") + name + " " + type + "\n";
    }
    void Sample(const std::string& labels, const std::string& value)
    {
        *m_text += m_name + labels + " " + value + "\n";
    }

private:
    std::string* m_text;
    std::string m_name;
};

std::string SystemError(const std::string& what, const std::string& path, int error)
{
    return what + " " + path + ": " + std::strerror(error);
}

std::string FolderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The capacity figures of an estimate that was made: its figure and interval where it is one,
// its bound where the path was too fast to time.
void SetCapacity(const DispersionEstimate& estimate, HostFigures* figures)
{
    figures->hasCapacity = estimate.claim == CapacityClaim::Figure;
    figures->capacityBitsPerSecond = estimate.kbps * BITS_PER_KBIT;
    figures->capacityIntervalRatio =
        estimate.halfWidthPercent < 0 ? -1 : estimate.halfWidthPercent / 100;
    if (estimate.claim == CapacityClaim::LowerBound)
        figures->capacityLowerBoundBitsPerSecond = estimate.lowKbps * BITS_PER_KBIT;
}

void SetShaping(const MeasurementReport& report, HostFigures* figures)
{
    const LoadRunResult& load = report.load;
    figures->loaded = report.LoadRan() && load.answered > 0;
    figures->shapingFound = figures->loaded && load.shaping.found && !load.shaping.steps.empty();
    if (!figures->shapingFound)
        return;
    const ShapingStep& step = load.shaping.steps.front();
    figures->shapedBitsPerSecond = step.sustained.bitsPerSecond;
    figures->shapingBurstBytes = load.bucket.bytes;
    figures->shapingPeakBitsPerSecond = step.peak.bitsPerSecond;
}

void SetAvailable(const AvailableRunResult& run, HostFigures* figures)
{
    if (!run.Measured())
        return;
    const AvailableResult& available = run.available;
    if (available.claim == AvailableClaim::NoQueueUpTo)
    {
        figures->availableLowBitsPerSecond = available.highBitsPerSecond;
        return;
    }
    figures->availableLowBitsPerSecond = available.lowBitsPerSecond;
    figures->availableHighBitsPerSecond = available.highBitsPerSecond;
}
} // namespace

HostFigures FiguresOf(const MeasurementReport& report)
{
    HostFigures figures;
    figures.host = report.host;
    figures.address = report.address;
    figures.family = report.family;
    figures.startedAt = report.startedAt;
    const CapacityRunResult& capacity = report.pathCapacity;
    figures.hasBandwidth = MeasuredBandwidth(report);
    figures.bandwidthBitsPerSecond = report.bandwidth.kbps * BITS_PER_KBIT;
    figures.success = figures.hasBandwidth || MeasuredCapacity(report);
    if (report.finished && capacity.Ran())
        SetCapacity(capacity.estimate, &figures);
    // Every echo request sent counts, the capacity and load phases' too.
    figures.sent = report.Sent() + capacity.Sent() + report.load.sent;
    figures.answered = report.Answered() + capacity.Answered() + report.load.answered;
    for (const AvailableTrain& train : report.available.trains)
    {
        figures.sent += train.sent;
        figures.answered += train.answered;
    }
    SetShaping(report, &figures);
    SetAvailable(report.available, &figures);
    // The round trips by size are the runs' where there were runs, else the capacity run's.
    RoundTripsBySize bySize;
    for (const ProbeRecord& probe : report.probes)
        if (probe.Answered() && probe.timeSource != TimeSource::None)
            bySize[probe.dataBytes].push_back(probe.roundTripMicros);
    if (report.probes.empty())
        for (const ModeProbe& probe : capacity.probes)
            if (probe.answered)
                bySize[probe.dataBytes].push_back(probe.roundTripMicros);
    figures.roundTrips = Summarise(std::move(bySize));
    return figures;
}

std::string EscapeLabelValue(const std::string& text)
{
    std::string escaped;
    for (size_t at = 0; at < text.size();)
    {
        const size_t length = Utf8SequenceLength(text, at);
        if (length == 0)
        {
            char byte[8];
            std::snprintf(byte, sizeof byte, "\\\\x%02X", static_cast<unsigned char>(text[at]));
            escaped += byte;
            ++at;
            continue;
        }
        const char c = text[at];
        if (c == '\\')
            escaped += "\\\\\\\\"; // doubled, so that \xNN in a name stays apart from a byte
        else if (c == '"')
            escaped += "\\\"";
        else if (c == '\n')
            escaped += "\\n";
        else
            escaped.append(text, at, length);
        at += length;
    }
    return escaped;
}

void CProbeTotals::Add(const HostFigures& figures)
{
    Counts& counts = m_counts[Key(figures.host, figures.family, figures.address)];
    counts.sent += figures.sent;
    counts.answered += figures.answered;
}

CProbeTotals::Counts CProbeTotals::Of(const HostFigures& figures) const
{
    const auto found = m_counts.find(Key(figures.host, figures.family, figures.address));
    return found == m_counts.end() ? Counts{} : found->second;
}

std::string MetricsText(const std::vector<HostFigures>& round, const CProbeTotals& totals)
{
    std::string text;
    // A gauge with a sample for each host where present(figures) holds.
    const auto gauge = [&](const char* name, const char* help, auto present, auto value)
    {
        CFamilyWriter family(&text, name, "gauge", help);
        for (const HostFigures& figures : round)
            if (present(figures))
                family.Sample(Labels(figures), value(figures));
    };
    using F = const HostFigures&;
    const auto always = [](F) { return true; };
    const auto hasCapacity = [](F f) { return f.hasCapacity; };
    const auto shapingFound = [](F f) { return f.shapingFound; };

    gauge("ostrel_measurement_success",
          "Whether the last measurement of the path gave a figure (1) or not (0).", always,
          [](F f) { return std::string(f.success ? "1" : "0"); });
    gauge("ostrel_last_measurement_timestamp_seconds",
          "When the last measurement of the path started, in seconds since 1970.", always,
          [](F f)
          {
              const auto since = f.startedAt.time_since_epoch();
              return Number(std::chrono::duration_cast<std::chrono::milliseconds>(since).count() /
                            1000.0);
          });
    gauge("ostrel_path_capacity_bytes_per_second", "Capacity of the path's narrowest link.",
          hasCapacity, [](F f) { return BytesPerSecond(f.capacityBitsPerSecond); });
    gauge(
        "ostrel_path_capacity_interval_ratio",
        "Half-width of the capacity's interval as a share of the figure.",
        [](F f) { return f.hasCapacity && f.capacityIntervalRatio >= 0; },
        [](F f) { return Number(f.capacityIntervalRatio); });
    gauge(
        "ostrel_path_capacity_lower_bound_bytes_per_second",
        "Rate the path's capacity is known to exceed, where it was too fast to time.",
        [](F f) { return f.capacityLowerBoundBitsPerSecond > 0; },
        [](F f) { return BytesPerSecond(f.capacityLowerBoundBitsPerSecond); });
    gauge(
        "ostrel_available_bandwidth_bytes_per_second",
        "Available bandwidth of the path, from the two probe sizes.",
        [](F f) { return f.hasBandwidth; },
        [](F f) { return BytesPerSecond(f.bandwidthBitsPerSecond); });
    gauge(
        "ostrel_round_trip_available_low_bytes_per_second",
        "Lower end of the rate left of the path's tight link, from trains of echo requests.",
        [](F f) { return f.availableLowBitsPerSecond > 0; },
        [](F f) { return BytesPerSecond(f.availableLowBitsPerSecond); });
    gauge(
        "ostrel_round_trip_available_high_bytes_per_second",
        "Upper end of the rate left of the path's tight link; absent where no train built a "
        "queue.",
        [](F f) { return f.availableHighBitsPerSecond > 0; },
        [](F f) { return BytesPerSecond(f.availableHighBitsPerSecond); });
    gauge(
        "ostrel_shaping_detected",
        "Whether the load on the path found a token bucket (1) or not (0).",
        [](F f) { return f.loaded; }, [](F f) { return std::string(f.shapingFound ? "1" : "0"); });
    gauge("ostrel_shaped_rate_bytes_per_second",
          "Rate a token bucket on the path holds a flow to once its burst is spent.", shapingFound,
          [](F f) { return BytesPerSecond(f.shapedBitsPerSecond); });
    gauge("ostrel_shaping_burst_bytes",
          "Bytes the token bucket let through above its rate: its size.", shapingFound,
          [](F f) { return Number(f.shapingBurstBytes); });
    gauge("ostrel_shaping_peak_rate_bytes_per_second",
          "Rate the token bucket's burst came through at.", shapingFound,
          [](F f) { return BytesPerSecond(f.shapingPeakBitsPerSecond); });

    // Per data size: its own series under the host's labels.
    const auto perSize = [&](const char* name, const char* help, double SizeRoundTrips::*value)
    {
        CFamilyWriter family(&text, name, "gauge", help);
        for (const HostFigures& figures : round)
            for (const SizeRoundTrips& size : figures.roundTrips)
                family.Sample(Labels(figures, ",size=\"" + std::to_string(size.dataBytes) + "\""),
                              Number(size.*value));
    };
    perSize("ostrel_round_trip_minimum_seconds",
            "Shortest round trip of the answered probes of a data size (bytes).",
            &SizeRoundTrips::minimumSeconds);
    perSize("ostrel_round_trip_median_seconds",
            "Median round trip of the answered probes of a data size (bytes).",
            &SizeRoundTrips::medianSeconds);

    // Counters over the life of the process.
    const auto counter =
        [&](const char* name, const char* help, std::int64_t CProbeTotals::Counts::*value)
    {
        CFamilyWriter family(&text, name, "counter", help);
        for (const HostFigures& figures : round)
            family.Sample(Labels(figures), std::to_string(totals.Of(figures).*value));
    };
    counter("ostrel_probes_sent_total", "Echo requests sent to the path since the program started.",
            &CProbeTotals::Counts::sent);
    counter("ostrel_probes_answered_total", "Echo requests answered since the program started.",
            &CProbeTotals::Counts::answered);
    return text;
}

CMetricsFile::~CMetricsFile()
{
    if (m_lock >= 0)
        ::close(m_lock);
}

MetricsClaim CMetricsFile::Claim(std::string* error)
{
    std::string target;
    std::string reason;
    if (!ReplacedFile(m_path, &target, &reason))
    {
        *error = "cannot write metrics to " + m_path + ": " + reason;
        return MetricsClaim::Unwritable;
    }
    struct stat info;
    if (::stat(target.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
    {
        *error = SystemError("cannot write metrics to", m_path, EISDIR);
        return MetricsClaim::Unwritable;
    }
    const std::string folder = FolderOf(target);
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    {
        *error = SystemError("cannot make a file in", folder, errno);
        return MetricsClaim::Unwritable;
    }
    // Beside the file named once its links are followed: two names of one file share the lock.
    // A name the textfile collector does not read (it takes *.prom only); never removed, as a
    // lock file that is removed while another process opens it locks nothing.
    const std::string lock = folder + "/." + target.substr(target.rfind('/') + 1) + ".lock";
    m_lock = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (m_lock < 0)
    {
        *error = SystemError("cannot make a lock file", lock, errno);
        return MetricsClaim::Unwritable;
    }
    if (::flock(m_lock, LOCK_EX | LOCK_NB) != 0)
    {
        *error = "another ostrel-cli writes " + target + " (it holds the lock " + lock +
                 "); give each watch a file of its own";
        return MetricsClaim::HeldByAnother;
    }
    // The lock held, no other run is between its write and its rename.
    RemoveStaleTemporaries(target);
    return MetricsClaim::Claimed;
}

bool CMetricsFile::WriteRound(const std::vector<HostFigures>& round, std::string* error)
{
    for (const HostFigures& figures : round)
        m_totals.Add(figures);
    // Written beside the file under a name the textfile collector does not read (it takes
    // *.prom only), then renamed over it: a scrape never sees half a file.
    std::string reason;
    if (ReplaceFileText(m_path, MetricsText(round, m_totals), &reason))
        return true;
    *error = "cannot write metrics to " + m_path + ": " + reason;
    return false;
}
