/*
 * Turns the frames a host reads into timing figures: addFrame derives each frame's lateness
 * against a schedule anchored on the first frame, the age of any sender stamp it carries,
 * per-second counts, stretches of all-zero frames and fidelity entries, and toJson later
 * summarises them as distributions and series. The first frame fixes firstId_ and firstNs_, and
 * every later frame's due time, second bucket and settling threshold are measured from it in frame
 * IDs times the period, not in wall time. Lateness is stored raw and shifted by the earliest
 * offset only when read. reserve is meant to run before frames arrive, so the vectors do not
 * reallocate mid-capture.
 */
#include "tools/common/CaptureMetrics.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ferrox_tools {

// A false item ends the current run; a true item after a false one, or at the very start, opens a
// new run. Example: true, true, false, true gives runs_ 2 and longest_ 2.
void RunCounter::add(bool inRun) {
    if (!inRun) {
        current_ = 0;
        return;
    }
    if (current_ == 0) {
        ++runs_;
    }
    ++current_;
    longest_ = std::max(longest_, current_);
}

namespace {
// A time stamp the sender put into a value: ms modulo 1000, NaN where the channel is absent or holds none.
float stampIn(const std::vector<float>& samples, int channel) {
    if (channel < 0 || static_cast<std::size_t>(channel) >= samples.size()) {
        return std::numeric_limits<float>::quiet_NaN();
    }
    const float value = samples[static_cast<std::size_t>(channel)];
    // Zero and anything outside the open range (0, 1000) count as no stamp, so a channel left at 0
    // never yields a latency.
    return value > 0.0f && value < 1000.0f ? value : std::numeric_limits<float>::quiet_NaN();
}
} // namespace

// A non-positive rate falls back to a 1 ms period (1e6 ns); settledFrom_ starts at the size_t
// maximum, meaning no entry has yet passed the first second.
CaptureMetrics::CaptureMetrics(double rate, int stampChannel, int sequenceChannel)
    : periodNs_(rate > 0.0 ? 1e9 / rate : 1e6), stampChannel_(stampChannel),
      sequenceChannel_(sequenceChannel), settledFrom_(std::numeric_limits<std::size_t>::max()) {}

void CaptureMetrics::addFrame(int32_t frameID, int64_t committedNs, const std::vector<float>& samples) {
    if (!haveFirst_) {
        haveFirst_ = true;
        firstId_ = frameID;
        firstNs_ = committedNs;
    }
    // Frame n is due n periods after the schedule's origin; the origin is fixed afterwards as the
    // earliest one the frames allow, so lateness never comes out negative.
    const double due = static_cast<double>(firstNs_) + static_cast<double>(frameID - firstId_) * periodNs_;
    // Example: at 1000 Hz, frame firstId_+3 committed 3.4 ms after the first frame is 0.4 ms late;
    // a negative value means it came earlier than the first frame's schedule predicts.
    latenessMs_.push_back((static_cast<double>(committedNs) - due) / 1e6);
    // earliestOffsetMs_ starts at 0 and the first frame's lateness is exactly 0, so this offset is
    // never positive.
    earliestOffsetMs_ = std::min(earliestOffsetMs_, latenessMs_.back());

    // The bucket comes from the frame ID, not the commit time: at 1000 Hz frame firstId_+2500
    // lands in bucket 2 however late it was committed.
    const auto second = static_cast<std::size_t>(static_cast<double>(frameID - firstId_) * periodNs_ / 1e9);
    // Every skipped second gets a bucket whose latencies begin at the current end of latencyMs_,
    // so a second without stamped frames has an empty latency range.
    while (seconds_.size() <= second) {
        seconds_.push_back(Second{0, 0, latencyMs_.size()});
    }
    // An empty frame is never a zero frame.
    const bool zeros =
        !samples.empty() && std::all_of(samples.begin(), samples.end(), [](float v) { return v == 0.0f; });
    ++seconds_[second].frames;
    seconds_[second].zeroFrames += zeros ? 1 : 0;
    // Once kMaxZeroStretches stretches exist, each later stretch is dropped whole rather than cut
    // short.
    if (zeros && !inZeros_) {
        recordingZeros_ = zeroStretches_.size() < kMaxZeroStretches;
        if (recordingZeros_) {
            zeroStretches_.emplace_back(static_cast<double>(frameID - firstId_) * periodNs_ / 1e9, 0);
        }
    }
    if (zeros && recordingZeros_) {
        ++zeroStretches_.back().second;
    }
    inZeros_ = zeros;

    const float stamp = stampIn(samples, stampChannel_);
    if (!std::isnan(stamp)) {
        const double sinceFirst = static_cast<double>(frameID - firstId_) * periodNs_;
        // The first stamped frame at or past one second by frame ID marks where that second's
        // latencies begin, the first at or past two seconds where they end; each bound is set
        // once.
        if (latencySecondFrom_ == std::numeric_limits<std::size_t>::max() && sinceFirst >= 1e9) {
            latencySecondFrom_ = latencyMs_.size();
        }
        if (latencySecondTo_ == std::numeric_limits<std::size_t>::max() && sinceFirst >= 2e9) {
            latencySecondTo_ = latencyMs_.size();
        }
        // Both times are reduced to ms within their second so they can be subtracted, and adding
        // 1000 before the second fmod wraps a negative difference. Example: committed at 5 ms into
        // a second with stamp 995 gives (5 − 995 + 1000) mod 1000 = 10 ms. Ages of a second or
        // more fold back into [0, 1000).
        const double committedMs = std::fmod(static_cast<double>(committedNs) / 1e6, 1000.0);
        latencyMs_.push_back(std::fmod(committedMs - stamp + 1000.0, 1000.0));
    }

    // Entries are kept only for frames wide enough to hold the sequence channel; settledFrom_ is
    // set once, at the first such frame past one second.
    if (sequenceChannel_ >= 0 && static_cast<std::size_t>(sequenceChannel_) < samples.size()) {
        if (settledFrom_ == std::numeric_limits<std::size_t>::max() &&
            static_cast<double>(frameID - firstId_) * periodNs_ >= 1e9) {
            settledFrom_ = sequence_.size();
        }
        sequence_.push_back(fidelityEntry(samples[static_cast<std::size_t>(sequenceChannel_)], zeros));
    }
}

// Returns a copy shifted so the earliest frame reads 0. Example: raw −0.3, 0, 0.5 become 0, 0.3,
// 0.8.
std::vector<double> CaptureMetrics::latenessMs() const {
    std::vector<double> lateness(latenessMs_);
    for (double& l : lateness) {
        l -= earliestOffsetMs_;
    }
    return lateness;
}

void CaptureMetrics::reserve(std::size_t frames) {
    // Growing the size to count constructs and so writes every element of the room, then shrinking
    // back leaves the capacity in place and the kept contents as they were.
    auto prepare = [](auto& values, std::size_t count) {
        const std::size_t kept = values.size();
        values.resize(std::max(kept, count));
        values.resize(kept);
    };
    prepare(latenessMs_, frames);
    prepare(latencyMs_, stampChannel_ >= 0 ? frames : 0);
    prepare(memory_, frames / 100 + 16);
    prepare(memorySeconds_, frames / 100 + 16);
    prepare(sequence_, sequenceChannel_ >= 0 ? frames : 0);
    prepare(zeroStretches_, 256);
    // One bucket per second the frames span, plus two spare.
    prepare(seconds_, static_cast<std::size_t>(static_cast<double>(frames) * periodNs_ / 1e9) + 2);
}

void CaptureMetrics::addMemorySample(double atSeconds, int64_t residentBytes) {
    memorySeconds_.push_back(atSeconds);
    memory_.push_back(residentBytes);
}

// Quantiles are nearest-rank on a sorted copy at index round(q·(n−1)). Example: with 5 values the
// median is index 2 and p99 index round(3.96) = 4. Each tenth holds at least one value, so under
// 10 values the tenth medians are just the first and last values.
CaptureMetrics::Distribution CaptureMetrics::distribution(const std::vector<double>& values) {
    Distribution d;
    d.count = values.size();
    // Empty input leaves every figure at 0 with count 0.
    if (values.empty()) {
        return d;
    }
    auto quantile = [](std::vector<double> v, double q) {
        std::sort(v.begin(), v.end());
        const auto index = static_cast<std::size_t>(std::llround(q * static_cast<double>(v.size() - 1)));
        return v[std::min(v.size() - 1, index)];
    };
    d.median = quantile(values, 0.5);
    d.p99 = quantile(values, 0.99);
    d.worst = *std::max_element(values.begin(), values.end());
    const std::size_t tenth = std::max<std::size_t>(1, values.size() / 10);
    d.firstTenthMedian =
        quantile(std::vector<double>(values.begin(), values.begin() + static_cast<long>(tenth)), 0.5);
    d.lastTenthMedian =
        quantile(std::vector<double>(values.end() - static_cast<long>(tenth), values.end()), 0.5);
    return d;
}

namespace {
nlohmann::json toJson(const CaptureMetrics::Distribution& d) {
    return {{"median_ms", d.median},
            {"p99_ms", d.p99},
            {"worst_ms", d.worst},
            {"first_tenth_median_ms", d.firstTenthMedian},
            {"last_tenth_median_ms", d.lastTenthMedian},
            {"samples", d.count}};
}
} // namespace

nlohmann::json CaptureMetrics::toJson() const {
    nlohmann::json j;
    j["tick_lateness"] = ferrox_tools::toJson(distribution(latenessMs()));
    j["stream_latency"] = ferrox_tools::toJson(distribution(latencyMs_));
    // Whether the latency stays where it settled: the second after the first against the last tenth.
    if (latencySecondTo_ != std::numeric_limits<std::size_t>::max() &&
        latencySecondTo_ > latencySecondFrom_) {
        const std::vector<double> second(latencyMs_.begin() + static_cast<std::ptrdiff_t>(latencySecondFrom_),
                                         latencyMs_.begin() + static_cast<std::ptrdiff_t>(latencySecondTo_));
        j["stream_latency"]["first_settled_second_median_ms"] = distribution(second).median;
    }
    if (sequenceChannel_ >= 0) {
        j["fidelity"] = fidelityJson(sequence_, settledFrom_);
    }
    // Second by second: enough for a plot of an hour's capture, where every frame would be too many.
    nlohmann::json perSecond = {{"frames", nlohmann::json::array()},
                                {"zero_frames", nlohmann::json::array()},
                                {"latency_median_ms", nlohmann::json::array()},
                                {"latency_max_ms", nlohmann::json::array()}};
    for (std::size_t s = 0; s < seconds_.size(); ++s) {
        // Each second's latencies run from its latencyFrom to the next second's, the last second's
        // to the end of latencyMs_; an empty range gives null in both latency series.
        const std::size_t to = s + 1 < seconds_.size() ? seconds_[s + 1].latencyFrom : latencyMs_.size();
        perSecond["frames"].push_back(seconds_[s].frames);
        perSecond["zero_frames"].push_back(seconds_[s].zeroFrames);
        if (to > seconds_[s].latencyFrom) {
            const std::vector<double> latency(latencyMs_.begin() + static_cast<long>(seconds_[s].latencyFrom),
                                              latencyMs_.begin() + static_cast<long>(to));
            const Distribution d = distribution(latency);
            perSecond["latency_median_ms"].push_back(d.median);
            perSecond["latency_max_ms"].push_back(d.worst);
        } else {
            perSecond["latency_median_ms"].push_back(nullptr);
            perSecond["latency_max_ms"].push_back(nullptr);
        }
    }
    j["per_second"] = perSecond;
    j["zero_stretches"] = nlohmann::json::array();
    for (const auto& [at, frames] : zeroStretches_) {
        j["zero_stretches"].push_back({{"at_seconds", at}, {"frames", frames}});
    }
    if (!memory_.empty()) {
        // memory_[tenth − 1] is the last sample of the first tenth. The settled time is
        // kSettledSeconds or half the last sample's time, whichever is less, so lower_bound always
        // finds a sample at or after it.
        const std::size_t tenth = std::max<std::size_t>(1, memory_.size() / 10);
        j["resident_bytes_first_tenth"] = memory_[tenth - 1];
        j["resident_bytes_last"] = memory_.back();
        j["resident_bytes_peak"] = *std::max_element(memory_.begin(), memory_.end());
        const double settled = std::min(kSettledSeconds, memorySeconds_.back() / 2.0);
        const auto at = std::lower_bound(memorySeconds_.begin(), memorySeconds_.end(), settled);
        const auto index = static_cast<std::size_t>(at - memorySeconds_.begin());
        j["resident_settled_at_seconds"] = memorySeconds_[index];
        j["resident_bytes_settled"] = memory_[index];
    }
    return j;
}

} // namespace ferrox_tools
