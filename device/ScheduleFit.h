#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace QuillmarkPluginDevices {

// The sender's schedule, fitted from when its blocks arrive: block m of a connection was taken at
// at(m) = t0 + m / rate on the sender's clock, which this fit expresses on the device's clock.
//
// Arrivals are late by queueing (in the sender, the network, a reader that only looks once a tick),
// never early, so the schedule is the line under the earliest arrivals, not through their mean: its slope
// is a least-squares one through each bucket's earliest arrival near the lower envelope of the last few
// seconds, and it lies under every arrival. Over many blocks that places the schedule to a fraction of
// the read tick, whatever the rate. The slope is taken only as far as it stands off the nominal rate by
// more than its own uncertainty: a stream in step with the device keeps the nominal rate exactly.
//
// A sender that skips blocks it never sent (one held up beyond its own catch-up) falls behind its
// schedule for good: every arrival after that lies the same step above the line (a sender catching up
// after a hold-up comes nearer as it goes, which is no step). Once that has lasted kStepHold, add() says
// by how many blocks, and the caller numbers the following blocks on (the indices
// given here are the schedule's, never the connection's count). An arrival before its place on the line
// moves the line under it at once: a sender ahead of its schedule is only ever early.
//
// Times are seconds on the caller's clock, relative to any fixed origin. Storage is fixed; nothing
// allocates after construction.
class ScheduleFit {
public:
    // Arrivals are kept as the earliest per bucket (of its own time), over a window of buckets.
    static constexpr double kBucket = 0.010;
    static constexpr std::size_t kBuckets = 400; // 4 s
    // Before the arrivals span this long, the rate is taken as the nominal one and only the offset is
    // fitted: a slope over a few ticks' worth of arrivals is mostly the read tick's rounding. Long enough
    // for a slope within a few per cent, short enough that a sender 10 % off has not yet drifted by a
    // delay's worth.
    static constexpr double kLeastSpan = 0.060;
    // A step is a run of arrivals all at least the step threshold off the line, for this long and this
    // many arrivals.
    static constexpr double kStepHold = 0.100;
    static constexpr int kStepArrivals = 10;
    // Steps are looked for once the arrivals span this long: both halves of the window then hold arrivals
    // from before a step, so a step cannot bend the slope, and the slope is known to well under a step.
    static constexpr double kStepSpan = 1.0;
    // In a connection's first second, before any step, once they span this long (a few of the step's
    // holds): a sender that skips blocks there is re-anchored then, not only once the arrivals span a
    // second (until then every block after the skip counted as late, and the frames repeated one).
    // Arrivals after a skip lie far above the line, so they take no part in its slope until it is told.
    static constexpr double kFirstStepSpan = 0.2;

    // Added to a count in blocks before it is taken down to whole blocks: a step of whole blocks whose
    // lowest arrival was read at once stays whole.
    static constexpr double kCountMargin = 0.05;

    struct Line {
        double t0 = 0.0;   // when schedule index 0 was due
        double rate = 0.0; // blocks per second; 0 while nothing has arrived
        double at(double index) const { return t0 + index / rate; }
        // The fractional schedule index due at `t`.
        double indexAt(double t) const { return (t - t0) * rate; }
    };

    // A new connection. `nominalRate` is what the rate is taken to be until the arrivals tell;
    // `tick` is how finely arrivals are stamped (the reader's period), which sets how far off the line an
    // arrival must be to count towards a step.
    void reset(double nominalRate, double tick);

    // The block with schedule index `index` (the newest of those that arrived together) arrived at `t`.
    // Returns the step found, in blocks (0: none); the caller then adds it to the schedule index of every
    // later block. Arrivals must come in increasing index.
    int64_t add(double index, double t);

    const Line& line() const { return line_; }
    // Whether the rate comes from the arrivals (they span kLeastSpan) rather than the nominal rate.
    bool rateFitted() const { return rateFitted_; }
    // From the oldest arrival kept to the newest (seconds).
    double spanned() const;
    // Arrivals have sat a step above the line since the last one on it: a step may be about to be
    // told, so blocks that look late by the line as it is may not be.
    bool aboveLine() const { return stepAbove_; }
    // A run above the line has lasted long enough that it may be a step: its arrivals should be stamped
    // finely (read between ticks), since a step is counted from how far above the line they lie, which
    // reads at a tick alone tell only to the tick.
    bool wantsFineStamps() const { return stepAbove_ && lastArrival_ - stepSince_ >= kFineAfter; }

private:
    struct Point {
        double index;
        double t;
    };
    void refit();
    // The nearest rate a stream of this kind may have.
    double plausible(double rate) const;
    // The bucket of the oldest arrival kept (count_ at least 1).
    std::size_t oldestSlot() const;
    int64_t checkStep(double index, double t);

    double nominalRate_ = 1000.0;
    double threshold_ = 0.002;
    Line line_;
    bool rateFitted_ = false;
    double heldRate_ = 0.0; // since a step, until the arrivals after it span kStepSpan

    // Bucket b holds the earliest arrival (by its distance above the line) of its 20 ms.
    std::array<Point, kBuckets> buckets_{};
    std::size_t newest_ = 0; // the bucket being filled
    std::size_t count_ = 0;  // buckets in use, the newest included
    int64_t bucketNumber_ = 0;
    bool any_ = false;

    // The run of arrivals a step above the line: its start and length, and the lowest arrival of each
    // kRunSlot of it over the last kStepHold. A slot holds its own number, so one left from an older run
    // or further back than the ring reaches is told apart.
    static constexpr int64_t kWatchSlots = 50;
    static constexpr int64_t kSlots = 64;
    static constexpr double kRunSlot = kStepHold / static_cast<double>(kWatchSlots);
    struct RunSlot {
        int64_t number = 0;
        double lowest = 0.0;
    };
    using Slots = std::array<RunSlot, kSlots>;
    static constexpr double kNone = std::numeric_limits<double>::infinity();
    // The lowest in slots first..last (kNone: none).
    static double lowestIn(const Slots& slots, int64_t first, int64_t last);
    bool stepAbove_ = false;
    double stepSince_ = 0.0;
    int stepArrivals_ = 0;
    double lastArrival_ = 0.0;
    static constexpr double kFineAfter = 0.030;
    Slots runSlots_{};
};

} // namespace QuillmarkPluginDevices
