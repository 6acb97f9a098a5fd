#include "device/Resampler.h"

#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace QuillmarkPluginDevices {

namespace {

int converterType(Resampler::Quality quality) {
    switch (quality) {
    case Resampler::Quality::Fastest:
        return SRC_SINC_FASTEST;
    case Resampler::Quality::Medium:
        return SRC_SINC_MEDIUM_QUALITY;
    case Resampler::Quality::Best:
        break;
    }
    return SRC_SINC_BEST_QUALITY;
}

// The half filter length, in input samples at a ratio of 1, of a converter type: libsamplerate makes its
// first value (at place 0) once it holds that many samples beyond it and two more. Asked of the library
// itself rather than written down here, so that it holds for whichever build is linked.
int probeHalfTaps(int type) {
    int error = 0;
    SRC_STATE* probe = src_new(type, 1, &error);
    if (probe == nullptr) {
        throw std::runtime_error(std::string("libsamplerate: ") + src_strerror(error));
    }
    float in = 0.0F;
    float out = 0.0F;
    int held = 0;
    int half = -1;
    while (half < 0 && held < 100000) {
        SRC_DATA data{};
        data.data_in = &in;
        data.input_frames = 1;
        data.data_out = &out;
        data.output_frames = 1;
        data.src_ratio = 1.0;
        if (src_process(probe, &data) != 0) {
            break;
        }
        held += static_cast<int>(data.input_frames_used);
        if (data.output_frames_gen == 1) {
            half = held - 2;
        }
    }
    src_delete(probe);
    if (half < 1) {
        throw std::runtime_error("libsamplerate: its filter length could not be found");
    }
    return half;
}

// libsamplerate's own split of its place into whole samples and a fraction in [0, 1).
double fractionOf(double x) {
    const double rest = x - static_cast<double>(std::lrint(x));
    return rest < 0.0 ? rest + 1.0 : rest;
}

} // namespace

Resampler::Resampler(int channels, Quality quality, std::size_t history) : channels_(channels) {
    if (channels < 1 || channels > kMaxChannels) {
        throw std::invalid_argument("Resampler: channels must be 1 to 128");
    }
    const int type = converterType(quality);
    halfTaps_ = probeHalfTaps(type);
    // A restart reaches back a look-ahead at the widest step, and the input ahead of x is held as well.
    const auto leastHistory = static_cast<std::size_t>(4.0 * reachFor(kMostStep));
    history_ = std::max(history, leastHistory);
    ring_.assign(history_ * static_cast<std::size_t>(channels_), 0.0F);
    value_.assign(static_cast<std::size_t>(channels_), 0.0F);
    discard_.assign(static_cast<std::size_t>(channels_), 0.0F);
    int error = 0;
    state_ = src_new(type, channels_, &error);
    if (state_ == nullptr) {
        throw std::runtime_error(std::string("libsamplerate: ") + src_strerror(error));
    }
}

Resampler::~Resampler() {
    src_delete(state_);
}

void Resampler::reset(double expectedStep) noexcept {
    // The converter itself is started again by the first valueAt, which knows where.
    pushed_ = 0;
    fed_ = 0;
    origin_ = 0;
    whole_ = 0;
    frac_ = 0.0;
    running_ = false;
    asked_ = false;
    askedX_ = 0.0;
    haveValue_ = false;
    valueX_ = 0.0;
    const double step = std::isfinite(expectedStep) ? std::clamp(expectedStep, kLeastStep, kMostStep) : 1.0;
    steps_ = {step, step};
    counts_ = Counts{};
}

void Resampler::push(const double* block) noexcept {
    // The block about to be overwritten may not have reached the converter yet: it then has a gap, and
    // starts again at the next value.
    if (pushed_ >= history_ && pushed_ - history_ >= fed_) {
        running_ = false;
    }
    float* slot = &ring_[static_cast<std::size_t>(pushed_ % history_) * static_cast<std::size_t>(channels_)];
    for (int c = 0; c < channels_; ++c) {
        slot[c] = static_cast<float>(block[c]);
    }
    ++pushed_;
}

double Resampler::predictedStep() const {
    return std::clamp(std::min(steps_[0], steps_[1]), kLeastStep, kMostStep);
}

// How far from the converter's place its filter reaches on either side, in input samples, when it steps
// by `step` (above one sample the filter widens by the step, to cut off at the output's band), with room
// for a step made up by up to kNear, a place up to kNear past x, and a step 1 % longer than the one
// expected when the caller asked lookAhead().
double Resampler::reachFor(double step) const {
    return std::ceil((halfTaps_ + 0.5) * std::max(1.0, step * 1.01 + kNear)) + 3.0;
}

double Resampler::lookAhead() const noexcept {
    return reachFor(predictedStep());
}

bool Resampler::valueAt(double x, const int* channelIds, int count, float* out) noexcept {
    if (!(x >= 0.0) || !std::isfinite(x) || count < 0 ||
        (count > 0 && (channelIds == nullptr || out == nullptr))) {
        return false;
    }
    for (int i = 0; i < count; ++i) {
        if (channelIds[i] < 0 || channelIds[i] >= channels_) {
            return false;
        }
    }
    if (asked_ && x < askedX_) {
        return false;
    }
    if (!(haveValue_ && x == valueX_)) {
        if (asked_ && x > askedX_) {
            steps_[0] = steps_[1];
            steps_[1] = x - askedX_;
        }
        asked_ = true;
        askedX_ = x;

        const double step = predictedStep();
        const double reach = reachFor(step);
        if (static_cast<double>(pushed_) < std::floor(x) + reach) {
            return false;
        }
        const double ahead = x - position();
        if (!running_ || ahead < -kNear || ahead > reach) {
            if (!restart(x, step)) {
                return false;
            }
        }
        if (x - position() >= kNear && !skipTo(x)) {
            return false;
        }
        // The value, then the step to where the next frame is expected.
        const double at = position();
        const double advance = std::clamp(x + step - at, kLeastStep, kMostStep);
        if (filter(1.0 / advance, value_.data()) != Filtered::Done) {
            return false;
        }
        ++counts_.values;
        if (std::abs(x - at) > 1e-9) {
            ++counts_.near;
        }
        haveValue_ = true;
        valueX_ = x;
    }
    for (int i = 0; i < count; ++i) {
        out[i] = value_[static_cast<std::size_t>(channelIds[i])];
    }
    return true;
}

bool Resampler::restart(double x, double step) {
    // The converter's first place is the block it starts at, with silence before it: start a reach
    // before x, so that the filter at x sees only the stream (or the stream's own start).
    const double back = std::floor(x) - reachFor(step);
    const uint64_t start = back > 0.0 ? static_cast<uint64_t>(back) : 0;
    if (pushed_ > history_ && start < pushed_ - history_) {
        running_ = false;
        return false;
    }
    if (src_reset(state_) != 0) {
        running_ = false;
        return false;
    }
    origin_ = start;
    fed_ = start;
    whole_ = 0;
    frac_ = 0.0;
    running_ = true;
    ++counts_.restarts;
    return true;
}

bool Resampler::skipTo(double x) {
    // Steps of at most one sample keep the filter at its shortest (a longer step widens it by as much, so
    // costs the same per sample) and within the input pushed.
    const int steps = static_cast<int>(std::ceil(x - position()));
    for (int left = steps; left > 0; --left) {
        const double hop = (x - position()) / left;
        if (hop < kLeastStep) {
            break; // within kNear already
        }
        const Filtered done = filter(1.0 / hop, discard_.data());
        if (done != Filtered::Done) {
            return false;
        }
        ++counts_.skips;
    }
    return true;
}

Resampler::Filtered Resampler::filter(double ratio, float* out) {
    if (src_set_ratio(state_, ratio) != 0) {
        running_ = false;
        return Filtered::Failed;
    }
    // The converter takes what it needs of the held input not yet given to it; the ring may split that
    // in two.
    for (int part = 0; part < 2; ++part) {
        const uint64_t waiting = pushed_ - fed_;
        const auto slot = static_cast<std::size_t>(fed_ % history_);
        const std::size_t run = std::min(static_cast<std::size_t>(waiting), history_ - slot);
        SRC_DATA data{};
        data.data_in = run > 0 ? &ring_[slot * static_cast<std::size_t>(channels_)] : nullptr;
        data.input_frames = static_cast<long>(run);
        data.data_out = out;
        data.output_frames = 1;
        data.src_ratio = ratio;
        if (src_process(state_, &data) != 0) {
            running_ = false;
            return Filtered::Failed;
        }
        fed_ += static_cast<uint64_t>(data.input_frames_used);
        if (data.output_frames_gen == 1) {
            // libsamplerate steps its place by 1 / ratio after each value, in these same operations.
            frac_ += 1.0 / ratio;
            const double rest = fractionOf(frac_);
            whole_ += std::lrint(frac_ - rest);
            frac_ = rest;
            return Filtered::Done;
        }
        if (static_cast<std::size_t>(data.input_frames_used) < run || run == waiting) {
            break;
        }
    }
    return Filtered::NeedInput;
}

} // namespace QuillmarkPluginDevices
