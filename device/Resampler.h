#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

struct SRC_STATE_tag; // libsamplerate's converter, kept out of this header

namespace QuillmarkPluginDevices {

// Each channel's band-limited value at a fractional place in the input stream, for a playout that shows
// the stream on a schedule of its own: frame k asks for place x_k (in input samples, 0 being the first
// block pushed), x growing by about the input rate over the frame rate per frame.
//
// libsamplerate's sinc converter does the filtering. It only moves forward: each value it makes is at
// its current place, after which it steps on by 1/ratio, the ratio also setting its cut-off. So the step
// after the value at x_k aims at where the next frame is expected, x_k + s (s: the smaller of the last two
// steps of x, so that a one-off jump is not taken for the rate), and when the schedule goes on straight
// the next frame finds the converter exactly at its x. When it does not:
//  - x within kNear of the converter (just over its least step, 1/256 sample, so it cannot step there):
//    the value is taken where the converter is, at most kNear off x, and the step after it makes the
//    difference up;
//  - x further ahead, up to the look-ahead: the converter steps there in steps of at most one sample,
//    making values nobody reads (each costs about one frame's filtering at the slower of the two rates);
//  - x behind, or further ahead: the converter starts again from the history held here, a look-ahead
//    before x, and steps up to x: about a look-ahead's worth of filterings, and libsamplerate clears its
//    buffer.
// A schedule whose step changes by less than kNear from frame to frame costs one filtering per frame.
//
// Storage is fixed at construction; nothing allocates afterwards. libsamplerate sizes its buffer for its
// widest ratio: with Quality::Best and 128 channels that is about 56 MB. Not thread-safe: one owner (the
// capture thread) makes every call.
class Resampler {
public:
    // libsamplerate's sinc converters. Best is the one whose pass band reaches 0.45 of the output rate
    // flat; the others are for comparison.
    enum class Quality : uint8_t { Fastest, Medium, Best };

    struct Counts {
        uint64_t values = 0;   // values filtered for valueAt (a repeated x reuses the last)
        uint64_t near = 0;     // of those, taken within kNear of x rather than at it
        uint64_t skips = 0;    // filterings only to move the converter ahead
        uint64_t restarts = 0; // converter starts, the first of a stream included
    };

    static constexpr int kMaxChannels = 128;
    static constexpr double kNear = 0.004;
    // The step the converter takes after a value is kept to this range (input samples per frame).
    static constexpr double kLeastStep = kNear;
    static constexpr double kMostStep = 8.0;
    // Input blocks held for restarts: a restart needs a look-ahead of them before x, so x must not lag the
    // newest block by more than this less a look-ahead. Raised to four look-aheads at kMostStep if less.
    static constexpr std::size_t kDefaultHistory = 4096;

    // `channels` (1 to kMaxChannels): the first values of each block pushed. Throws std::invalid_argument
    // for a count outside that range, std::runtime_error when libsamplerate cannot set up.
    explicit Resampler(int channels, Quality quality = Quality::Best, std::size_t history = kDefaultHistory);
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    // A new stream. `expectedStep` (input samples per frame) sets the cut-off and the look-ahead until
    // successive places tell the real step.
    void reset(double expectedStep = 1.0) noexcept;
    // The next input block (at least `channels` doubles), in order.
    void push(const double* block) noexcept;
    // Input blocks so far on this stream.
    std::size_t pushed() const noexcept { return static_cast<std::size_t>(pushed_); }
    // Input samples beyond x that valueAt needs pushed, at the step expected now.
    double lookAhead() const noexcept;
    // Each listed channel's value at input place x into out[0..count). False when the input up to
    // x + lookAhead() is not pushed yet (x still counts as this frame's place, for the step), x is below 0
    // or below the last x asked, a channel is out of range, or the input x needs is no longer held (after
    // blocks were pushed for a long time without valueAt).
    bool valueAt(double x, const int* channelIds, int count, float* out) noexcept;

    int channels() const { return channels_; }
    const Counts& counts() const { return counts_; }

private:
    enum class Filtered : uint8_t { Done, NeedInput, Failed };

    double predictedStep() const;
    double reachFor(double step) const;
    double position() const { return static_cast<double>(origin_ + whole_) + frac_; }
    bool restart(double x, double step);
    bool skipTo(double x);
    Filtered filter(double ratio, float* out);

    SRC_STATE_tag* state_ = nullptr;
    int channels_ = 0;
    int halfTaps_ = 0; // the converter's half filter length at a ratio of 1, in input samples
    std::size_t history_ = 0;
    std::vector<float> ring_;    // history_ blocks, channels_ floats each; block i at i % history_
    std::vector<float> value_;   // the last value made for valueAt
    std::vector<float> discard_; // values made only to move ahead

    uint64_t pushed_ = 0;
    uint64_t fed_ = 0;    // the next block to give the converter
    uint64_t origin_ = 0; // the block the converter started at
    // The converter's place since its start, kept the way libsamplerate keeps it (whole samples and a
    // fraction in [0, 1)), so that both agree to the last bit.
    int64_t whole_ = 0;
    double frac_ = 0.0;
    bool running_ = false;

    bool asked_ = false;
    double askedX_ = 0.0;
    bool haveValue_ = false;
    double valueX_ = 0.0;
    std::array<double, 2> steps_{1.0, 1.0}; // the last two steps of x, newest last

    Counts counts_;
};

} // namespace QuillmarkPluginDevices
