// The capacity mode's arithmetic: the spacing of one group's replies, the filter that keeps
// the cleanest groups and the interval around their figure, and the fit through the size
// sweep's minimum round trips. Pure functions of their arguments; any thread.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

// A group probe fills an Ethernet frame: a 1500-byte IP datagram.
constexpr int GROUP_DATAGRAM_BYTES = 1500;

// The send and receive stamps of one group, in microseconds; a receive time below 0 marks a
// lost reply.
struct GroupTiming
{
    int datagramBytes = GROUP_DATAGRAM_BYTES;
    std::vector<std::int64_t> sendMicros;
    std::vector<std::int64_t> receiveMicros;
    // The stamps' clock read as each send call began: how fast we ourselves handed the
    // requests over. Empty where not known; the send stamps stand in then.
    std::vector<std::int64_t> callMicros;
    bool kernelReceive = true; // every receive stamp came from the kernel

    bool Complete() const;
    // From the first reply's arrival to the last one's.
    std::int64_t Dispersion() const;
    // The round trips of the group added up.
    std::int64_t DelaySum() const;
    // The time between neighbouring replies in the order their requests left: for a pair the
    // second one's arrival less the first one's, for a bulk the slope of its arrivals against
    // their send order, from the second one (from the second quarter in a long bulk) on.
    // Negative where the replies came reversed.
    double SpacingMicros() const;
    // How far a bulk's replies lie off the straight line of its spacing, as a standard
    // deviation; 0 for a pair or a bulk of three, whose line runs through every reply timed.
    double ScatterMicros() const;
    // The same spacing for our send calls (else the send stamps): how far apart we ourselves
    // sent the requests. Not the send stamps where the calls are known: a shaping queue on
    // our own interface stamps them as it lets them go, at the rate of that link, which is
    // then a link of the path, while our calls came as fast as ever.
    double SendSpacingMicros() const;
    // The gaps the spacing stands on: one for a pair, those its line spans for a bulk.
    int FittedGaps() const;
    // The rate the spacing stands for; 0 when it is not positive.
    double Kbps() const;
    // The replies came hardly further apart than we sent the requests: they need not have
    // queued behind each other anywhere, and their spacing may be our own.
    bool KeptOurPace() const;
};

// Smallest spacing worth timing: kernel stamps of one size are precise to a few microseconds,
// a user-space clock read carries the thread's wake-up.
constexpr std::int64_t KERNEL_DISPERSION_RESOLUTION_MICROS = 10;
constexpr std::int64_t USER_SPACE_DISPERSION_RESOLUTION_MICROS = 100;
// A pair should span this many resolutions; smaller spacings call for bulks.
constexpr int RESOLUTIONS_PER_GROUP = 40;
constexpr int PAIR_PACKETS = 2;
constexpr int MAX_GROUP_PACKETS = 32;

// What an estimate of the groups may claim.
enum class CapacityClaim
{
    NoFigure,   // too few groups counted
    Figure,     // kbps, within lowKbps to highKbps
    Unsteady,   // the spread is too wide to state a figure: between lowKbps and highKbps
    LowerBound, // faster than the stamps resolve: above lowKbps
};

// A half-width above this share of the figure is too wide to state as "figure ± spread": the
// interval's ends then lie more than a factor of 5/3 apart, the figure's first digit is in
// doubt, and the two ends say more than a figure would.
constexpr double UNSTEADY_SHARE = 0.25;
// Replies that came less than this share further apart than we sent the requests may have
// kept our own sending pace, not the path's: the path is at least that fast, no more is known.
constexpr double SENDER_PACED_SHARE = 0.25;
// Bulks whose spacings spread this many times further than the scatter of their own replies
// explains took in other traffic.
constexpr double VARYING_BULKS_FACTOR = 2;

struct DispersionEstimate
{
    CapacityClaim claim = CapacityClaim::NoFigure;
    // The interval's ends, as the claim reads them: for a figure kbps ∓ the half-width, for
    // an unsteady one the range, for a lower bound lowKbps and an infinite highKbps.
    double lowKbps = 0;
    double highKbps = 0;
    bool valid = false; // any claim but NoFigure
    double kbps = 0;    // the figure; for a lower bound the bound
    // Of kbps; negative where there is no figure or only a lower bound.
    double halfWidthPercent = -1;
    int groupPackets = PAIR_PACKETS;
    int groups = 0; // complete groups of groupPackets
    int kept = 0;   // of them, the ones with the smallest delay sums
    bool kernelTimed = true;
    // The kept bulks' lines differ by more than their replies' scatter explains: other
    // traffic entered them (see VaryBeyondTheirScatter in capacity_statistics.cpp).
    bool bulksVary = false;
};

// Collects complete groups of one size and estimates from the cleanest of them. A group of
// another size starts the collection again: delay sums of different sizes do not compare.
class CDispersionFilter
{
public:
    // The share of pairs that count, and never fewer than MIN_KEPT groups. A pair that cross
    // traffic stretched or squeezed is off by a whole spacing, so only the cleanest tenth is
    // trusted. A packet that slips into a bulk of n moves its fitted spacing by about one gap
    // in n - 1, so bulks need less choosing and gain more from numbers: their share grows
    // with their gaps (KeptShare) up to MAX_KEPT_SHARE, where the median of the kept ones
    // still stands against the other half. Kept at a tenth, the same three bulks would count
    // until thirty had come, and however many more arrived, the jitter among those three
    // would hold the interval as wide as it first was.
    static constexpr double KEPT_SHARE = 0.1;
    static constexpr double MAX_KEPT_SHARE = 0.5;
    static constexpr int MIN_KEPT = 3;
    static double KeptShare(int groupPackets);

    // A pair that comes while the groups are bulks is a check pair: it joins the pairs, not
    // the bulks.
    void Add(const GroupTiming& group);
    DispersionEstimate Estimate() const;
    // Groups of a size after which an interval still this wide calls for the longest groups.
    static constexpr int NOISY_AFTER_GROUPS = 20;
    static constexpr double NOISY_PERCENT = 8;

    // The group size the groups seen so far ask for (the current one until three groups
    // have come): larger where their spacing is too small to time, or where even the
    // cleanest of them disagree; then no longer than longestGroupMicros at their spacing, so
    // that a slow link still sends enough of them within the budget.
    int SuggestedGroupPackets(double longestGroupMicros = HUGE_VAL) const;
    // The size of the next group where the run sends groups of groupPackets: a pair after
    // each bulk while jitter made the run send bulks and pairs can be timed, so that the
    // pairs keep checking the bulks (see CDispersionFilter::Estimate).
    int NextGroupPackets(int groupPackets) const;

private:
    // With wholeRangeOfThree, three kept groups must all agree for a narrow interval.
    static DispersionEstimate EstimateOf(const std::vector<GroupTiming>& groups,
                                         bool wholeRangeOfThree);
    // The cleanest groups: those with the smallest delay sums, how many the share says, of
    // the ones that queued on the path while those are the most.
    static std::vector<const GroupTiming*> Kept(const std::vector<GroupTiming>& groups,
                                                int groupPackets);
    // The pairs span enough of the stamps' resolution to time the path on their own.
    bool PairsTimeable() const;
    bool Bulks() const;

    std::vector<GroupTiming> m_groups; // of the current size
    std::vector<GroupTiming> m_pairs;  // every pair, before the bulks and among them
    int m_checkPairs = 0;              // pairs since the bulks began
};

// One size of the sweep: its datagram bytes and smallest round trip.
struct SweepPoint
{
    int datagramBytes = 0;
    std::int64_t minimumMicros = 0;
};

struct SweepEstimate
{
    bool valid = false; // needs three sizes
    double kbps = 0;
    double halfWidthPercent = -1;
    int sizes = 0;
};

// A straight line through the minimum round trips against size: each byte crosses the
// bottleneck twice, so the slope is 2 x 8 bits over the capacity.
SweepEstimate FitSweep(const std::vector<SweepPoint>& points);

// Whether the two figures lie further apart than their intervals reach.
bool Disagree(const DispersionEstimate& groups, const SweepEstimate& sweep);

// The robust arithmetic the filter stands on, shared with the load phases' analyses.
namespace statistics
{
// The middle value; of an even count the mean of the two middle ones; 0 for none.
double Median(std::vector<double> values);
// The spread of values as a standard deviation, from their median absolute deviation; with
// wholeRangeOfThree, three values' range stands for it (see capacity_statistics.cpp).
double RobustDeviation(const std::vector<double>& values, bool wholeRangeOfThree = false);
// Student's t for a 95 % two-sided interval with this many degrees of freedom.
double StudentFactor(int degreesOfFreedom);
} // namespace statistics
