#include "device/ScheduleFit.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace QuillmarkPluginDevices {

namespace {
// The fitted rate is held within these multiples of the nominal rate: beyond them the arrivals are not
// a stream of this device's kind, whatever the hull says.
constexpr double kLeastRateShare = 0.25;
constexpr double kMostRateShare = 8.0;
// Buckets near the line needed for a least-squares slope.
constexpr double kLeastNear = 8.0;
// A rate off the nominal one is believed once the fitted period stands this many of its standard errors
// off the nominal period, and taken in full from twice as many.
constexpr double kRateEvidence = 6.0;

// A least-squares line y = a + slope x through points added one by one.
struct LeastSquares {
    double n = 0.0;
    double sx = 0.0;
    double sy = 0.0;
    double sxx = 0.0;
    double sxy = 0.0;
    double syy = 0.0;
    void add(double x, double y) {
        n += 1.0;
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
        syy += y * y;
    }
    double spread() const { return n > 0.0 ? sxx - sx * sx / n : 0.0; }
    // 0 when the points do not tell a slope.
    double slope() const { return n >= 3.0 && spread() > 0.0 ? (sxy - sx * sy / n) / spread() : 0.0; }
    // How many of its standard errors the slope stands off `slope0` (infinite for points on a line).
    double standardErrorsOff(double slope0) const {
        if (n < 3.0 || !(spread() > 0.0)) {
            return 0.0;
        }
        const double b = slope();
        const double residual = std::max(syy - sy * sy / n - b * (sxy - sx * sy / n), 0.0) / (n - 2.0);
        const double error = std::sqrt(residual / spread());
        const double off = std::fabs(b - slope0);
        return error > 0.0 ? off / error : (off > 0.0 ? std::numeric_limits<double>::infinity() : 0.0);
    }
};
} // namespace

void ScheduleFit::reset(double nominalRate, double tick) {
    nominalRate_ = nominalRate > 0.0 ? nominalRate : 1000.0;
    // Arrivals are rounded up to the reader's tick, so one tick off the line is no step; two are.
    threshold_ = 2.0 * std::max(tick, 0.0) + 0.5 / nominalRate_;
    line_ = Line{};
    rateFitted_ = false;
    heldRate_ = 0.0;
    newest_ = 0;
    count_ = 0;
    bucketNumber_ = 0;
    any_ = false;
    stepAbove_ = false;
    stepArrivals_ = 0;
    lastArrival_ = 0.0;
}

int64_t ScheduleFit::add(double index, double t) {
    lastArrival_ = t;
    const auto number = static_cast<int64_t>(std::floor(t / kBucket));
    if (!any_) {
        any_ = true;
        bucketNumber_ = number;
        newest_ = 0;
        count_ = 1;
        buckets_[0] = Point{index, t};
        refit();
        return 0;
    }
    const int64_t step =
        spanned() >= (heldRate_ > 0.0 ? kStepSpan : kFirstStepSpan) ? checkStep(index, t) : 0;
    if (step != 0) {
        index += static_cast<double>(step);
    }
    if (number != bucketNumber_) {
        // The bucket just closed joins the fit; this arrival starts the next one.
        bucketNumber_ = number;
        newest_ = (newest_ + 1) % kBuckets;
        count_ = std::min(count_ + 1, kBuckets);
        buckets_[newest_] = Point{index, t};
        refit();
        return step;
    }
    Point& p = buckets_[newest_];
    const double rate = line_.rate > 0.0 ? line_.rate : nominalRate_;
    if (t - index / rate < p.t - p.index / rate) {
        p = Point{index, t};
    }
    if (count_ == 1 || step != 0) {
        refit();
    } else if (t < line_.at(index)) {
        // An arrival before its place: the line moves under it at once, not at the next bucket (a sender
        // far faster than the device would otherwise run ahead of the frames for a whole bucket).
        line_.t0 = t - index / line_.rate;
    }
    return step;
}

int64_t ScheduleFit::checkStep(double index, double t) {
    // Arrivals before their place move the line down at once (add): only a step up is looked for.
    const double off = t - line_.at(index);
    const auto slot = static_cast<int64_t>(std::floor(t / kRunSlot));
    if (off < threshold_) {
        stepAbove_ = false;
        return 0;
    }
    if (!stepAbove_) {
        stepAbove_ = true;
        stepSince_ = t;
        stepArrivals_ = 0;
        runSlots_.fill(RunSlot{slot - 2 * kSlots, 0.0});
    }
    ++stepArrivals_;
    RunSlot& here = runSlots_[static_cast<std::size_t>(((slot % kSlots) + kSlots) % kSlots)];
    if (here.number != slot) {
        here = RunSlot{slot, off};
    } else {
        here.lowest = std::min(here.lowest, off);
    }
    if (stepArrivals_ < kStepArrivals || t - stepSince_ < kStepHold) {
        return 0;
    }
    // The lowest arrival of the watch's first half against that of its second, the watch being the last
    // kStepHold, so a step is told as soon as the run has been flat that long, wherever it began. A sender
    // catching up after a hold-up comes nearer its schedule as it goes: that is no step; what is left once
    // it has caught up is (its catch-up lies above that, so it only has to have ended by the first half's
    // end). Arrivals that move further off as they go are a rate the fit has not yet taken up, which the
    // refits mend (renumbering them would bend the fit's slope to the step, and the next arrivals would
    // look like another), or a sender falling further behind until it skips.
    constexpr int64_t kHalf = kWatchSlots / 2;
    const double early = lowestIn(runSlots_, slot - kWatchSlots + 1, slot - kHalf);
    const double late = lowestIn(runSlots_, slot - kHalf + 1, slot);
    if (!(early < kNone) || !(late < kNone) || std::fabs(late - early) > threshold_ / 4.0) {
        return 0;
    }
    // Counted by the lowest arrival of the watch: the line lies under the arrivals read the soonest after
    // they came, and so does that one, as the run's arrivals are read between ticks too. Taken down to
    // whole blocks: a sender that jitters reaches its lowest only now and then, and a count a block too
    // high would leave the frames a block behind the stream, showing its blocks later than D after they
    // came; one too low the caller may check once the arrivals since tell more.
    const auto blocks = static_cast<int64_t>(std::floor(std::min(early, late) * line_.rate + kCountMargin));
    // Only the watch's arrivals are renumbered (those before it may lie nearer the line than the step).
    stepSince_ = static_cast<double>(slot - kWatchSlots + 1) * kRunSlot;
    stepAbove_ = false;
    if (blocks <= 0) {
        return 0;
    }
    // The arrivals since the step are renumbered on, and only they are kept: the line they now lie on is
    // the one before it, at the rate it had, until they span long enough for a slope of their own. A
    // slope across the step would lean by whatever the renumbering got wrong, and the next arrivals would
    // look like another step.
    const std::size_t oldest = oldestSlot();
    std::size_t kept = count_;
    for (std::size_t i = 0; i < count_; ++i) {
        Point& p = buckets_[(oldest + i) % kBuckets];
        if (p.t >= stepSince_) {
            p.index += static_cast<double>(blocks);
        } else {
            --kept;
        }
    }
    count_ = std::max<std::size_t>(kept, 1);
    heldRate_ = line_.rate;
    return blocks;
}

double ScheduleFit::lowestIn(const Slots& slots, int64_t first, int64_t last) {
    double lowest = kNone;
    for (int64_t n = first; n <= last; ++n) {
        const RunSlot& s = slots[static_cast<std::size_t>(((n % kSlots) + kSlots) % kSlots)];
        if (s.number == n) {
            lowest = std::min(lowest, s.lowest);
        }
    }
    return lowest;
}

std::size_t ScheduleFit::oldestSlot() const {
    return (newest_ + kBuckets - (count_ - 1)) % kBuckets;
}

double ScheduleFit::spanned() const {
    return count_ == 0 ? 0.0 : buckets_[newest_].t - buckets_[oldestSlot()].t;
}

void ScheduleFit::refit() {
    const std::size_t oldest = oldestSlot();
    auto point = [&](std::size_t i) -> const Point& { return buckets_[(oldest + i) % kBuckets]; };
    const double span = point(count_ - 1).t - point(0).t;
    // The line under every arrival at a given rate.
    auto under = [&](double rate) {
        double t0 = point(0).t - point(0).index / rate;
        for (std::size_t i = 1; i < count_; ++i) {
            t0 = std::min(t0, point(i).t - point(i).index / rate);
        }
        line_ = Line{t0, rate};
    };
    if (heldRate_ > 0.0 && span < kStepSpan) {
        under(heldRate_); // since a step: the rate from before it
        return;
    }
    heldRate_ = 0.0;
    if (count_ < 3 || span < kLeastSpan) {
        // Too short a stretch for a slope: the nominal rate, under the earliest arrival.
        under(nominalRate_);
        rateFitted_ = false;
        return;
    }
    // The slope between the earliest arrival of the window's first half and that of its second half,
    // "earliest" judged against the slope itself: two passes, the first with the rate as it was. Points a
    // second or more apart, so the read tick's rounding costs well under a thousandth of the rate; the
    // lower hull's own edges can be a few ticks long, and their slopes off by far more.
    double rate = line_.rate > 0.0 && rateFitted_ ? line_.rate : nominalRate_;
    const double middle = point(0).t + span / 2.0;
    for (int pass = 0; pass < 2; ++pass) {
        std::size_t first = 0;
        std::size_t second = count_ - 1;
        for (std::size_t i = 0; i < count_; ++i) {
            const Point& p = point(i);
            std::size_t& best = p.t < middle ? first : second;
            const Point& b = point(best);
            if (p.t - p.index / rate < b.t - b.index / rate) {
                best = i;
            }
        }
        const Point& a = point(first);
        const Point& b = point(second);
        const double fitted = b.t > a.t ? (b.index - a.index) / (b.t - a.t) : 0.0;
        if (!(fitted > 0.0)) {
            break;
        }
        rate = fitted;
    }
    // The two earliest arrivals are a read tick's rounding apart at random, which tilts that slope by
    // a few hundred ppm. Every bucket's earliest arrival that lies near the line under them all (one
    // not held up) tells the slope as well, each rounded alike: a least-squares line through those
    // averages the rounding out. Twice, the second time near the line the first gave.
    //
    // Reads late by a wandering amount (a loaded machine, a stream in bursts, the stretch after a process
    // started beside it) tilt that slope too, by a few hundred ppm for seconds, and the frames' place
    // with it by a block. So the fitted rate is believed only as far as the arrivals show it: the
    // period must stand off the nominal one by kRateEvidence of its standard errors over the window,
    // and by half as many, the same way, over each half of it (a stretch read late shows in one half
    // only). It is blended in as that evidence grows, so the line never jumps. A sender 2 % off tells
    // within a tenth of a second, one 0.05 % off within a few; a stream in step keeps the nominal rate.
    const double nominalPeriod = 1.0 / nominalRate_;
    double evidence = 0.0;
    for (int pass = 0; pass < 2; ++pass) {
        under(plausible(rate));
        const Point& origin = point(0);
        LeastSquares all;
        LeastSquares halves[2];
        for (std::size_t i = 0; i < count_; ++i) {
            const Point& p = point(i);
            if (p.t - line_.at(p.index) > threshold_) {
                continue;
            }
            const double x = p.index - origin.index;
            const double y = p.t - origin.t;
            all.add(x, y);
            halves[p.t < middle ? 0 : 1].add(x, y);
        }
        const double period = all.slope();
        if (all.n < kLeastNear || !(period > 0.0)) {
            break;
        }
        rate = 1.0 / period;
        evidence = all.standardErrorsOff(nominalPeriod) / kRateEvidence;
        for (const LeastSquares& half : halves) {
            const bool sameWay = (half.slope() - nominalPeriod) * (period - nominalPeriod) > 0.0;
            evidence = std::min(evidence,
                                sameWay ? 2.0 * half.standardErrorsOff(nominalPeriod) / kRateEvidence : 0.0);
        }
    }
    const double trust = std::clamp(evidence - 1.0, 0.0, 1.0);
    const double period = nominalPeriod + (1.0 / rate - nominalPeriod) * trust;
    // A rate outside these is not a stream of this kind (a flood, a trickle): the nearest that is.
    under(plausible(1.0 / period));
    rateFitted_ = true;
}

double ScheduleFit::plausible(double rate) const {
    return std::clamp(rate, kLeastRateShare * nominalRate_, kMostRateShare * nominalRate_);
}

} // namespace QuillmarkPluginDevices
