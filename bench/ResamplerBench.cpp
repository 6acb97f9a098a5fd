// The resampler's figures and cost at each input rate: libsamplerate through the device's Resampler (its
// three sinc converters), beside a copy of the samples (what a playout without resampling does) and
// libsoxr, which the plug-in does not link: it is compared here only.
//
// Figures/<engine>/<rate> runs once and reports, in dB: passband (largest |gain| up to 0.45 of the output
// rate), alias (highest level of a tone that would fold below 0.45 of it, or of anything but the tone
// itself), error (RMS against the true signal at each output's place, tones up to 0.42 of the lower
// rate), and lookahead_ms (how much input beyond a frame's place the engine needed, in time).
// Cost/<engine>/<rate> is one frame of 128 channels per iteration; core_pct is the share of one core at
// 1000 frames per second.
#include "device/Resampler.h"
#include "tests/support/ToneFigures.h"

#include <benchmark/benchmark.h>
#include <soxr.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using QuillmarkPluginDevices::Resampler;

namespace {

constexpr double kOutputRate = 1000.0;
constexpr int kCostChannels = 128;
constexpr int kFigureFrames = 3500;

struct Rate {
    const char* name;
    double hz;
};
const Rate kRates[] = {{"1024Hz", 1024.0},
                       {"1111Hz", 1111.0},
                       {"2148Hz", 2148.0},
                       {"1000Hz-2%", 980.0},
                       {"1000Hz+0.05%", 1000.5}};

enum class Engine : uint8_t { Copy, SincBest, SincMedium, SincFastest, SoxrHQ, SoxrSpec, SoxrVR };
struct EngineName {
    Engine engine;
    const char* name;
};
const EngineName kEngines[] = {{Engine::Copy, "copy"},
                               {Engine::SincBest, "lsr-sinc-best"},
                               {Engine::SincMedium, "lsr-sinc-medium"},
                               {Engine::SincFastest, "lsr-sinc-fastest"},
                               {Engine::SoxrHQ, "soxr-hq"},
                               {Engine::SoxrSpec, "soxr-16bit-0.9-1.1"},
                               {Engine::SoxrVR, "soxr-vr"}};

// Input blocks by index, from a function of (block, values).
using Source = std::function<void(uint64_t, double*)>;

// One engine at one input rate: each call of frame() is one output frame at place x = frame * step, for
// which it takes the input blocks due (up to what it needs) and gives every channel's value, or false
// while the engine has not started giving values. `place` says which x a value belongs to.
class Run {
public:
    virtual ~Run() = default;
    virtual bool frame(float* out, double& place) = 0;
    // Input blocks taken beyond the place of the newest value.
    virtual double aheadSamples() const = 0;
};

// A playout without resampling: blocks go into a ring as they come, and a frame copies block floor(x).
class CopyRun final : public Run {
public:
    CopyRun(int channels, double step, Source source)
        : channels_(channels), step_(step), source_(std::move(source)),
          ring_(kRing * static_cast<std::size_t>(channels)), block_(128) {}
    bool frame(float* out, double& place) override {
        const double x = static_cast<double>(frame_++) * step_;
        while (static_cast<double>(pushed_) <= x) {
            source_(pushed_, block_.data());
            float* slot = &ring_[(pushed_ % kRing) * static_cast<std::size_t>(channels_)];
            for (int c = 0; c < channels_; ++c) {
                slot[c] = static_cast<float>(block_[static_cast<std::size_t>(c)]);
            }
            ++pushed_;
        }
        const auto index = static_cast<uint64_t>(x);
        std::memcpy(out, &ring_[(index % kRing) * static_cast<std::size_t>(channels_)],
                    static_cast<std::size_t>(channels_) * sizeof(float));
        place = x;
        return true;
    }
    double aheadSamples() const override { return 1.0; }

private:
    static constexpr std::size_t kRing = 4096;
    int channels_;
    double step_;
    Source source_;
    std::vector<float> ring_;
    std::vector<double> block_;
    uint64_t frame_ = 0;
    uint64_t pushed_ = 0;
};

class SincRun final : public Run {
public:
    SincRun(int channels, double step, Source source, Resampler::Quality quality)
        : resampler_(channels, quality), step_(step), source_(std::move(source)), ids_(channels),
          block_(128) {
        std::iota(ids_.begin(), ids_.end(), 0);
        resampler_.reset(step);
    }
    bool frame(float* out, double& place) override {
        const double x = static_cast<double>(frame_++) * step_;
        while (static_cast<double>(resampler_.pushed()) < std::floor(x) + resampler_.lookAhead()) {
            source_(resampler_.pushed(), block_.data());
            resampler_.push(block_.data());
        }
        place = x;
        return resampler_.valueAt(x, ids_.data(), static_cast<int>(ids_.size()), out);
    }
    double aheadSamples() const override { return resampler_.lookAhead(); }

private:
    Resampler resampler_;
    double step_;
    Source source_;
    std::vector<int> ids_;
    std::vector<double> block_;
    uint64_t frame_ = 0;
};

// libsoxr as a stream: each frame gives it the blocks due by then and asks for one value. Its values are
// at k * step for the k-th it gives (the variable-rate engine's lie a little off that, which the figures
// line up by the lowest tone).
class SoxrRun final : public Run {
public:
    SoxrRun(int channels, double inputRate, Source source, Engine engine)
        : channels_(channels), step_(inputRate / kOutputRate), source_(std::move(source)), block_(128) {
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
        soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        double in = inputRate;
        double out = kOutputRate;
        if (engine == Engine::SoxrSpec) {
            // What the targets ask and no more: flat to 0.45 of the output rate, aliases from 0.55 of it.
            quality = soxr_quality_spec(SOXR_16_BITQ, 0);
            quality.passband_end = 0.9;
            quality.stopband_begin = 1.1;
        } else if (engine == Engine::SoxrVR) {
            quality = soxr_quality_spec(SOXR_HQ, SOXR_VR);
            in = 1.5 * step_; // the largest input-to-output ratio it is to take
            out = 1.0;
        }
        soxr_error_t error = nullptr;
        soxr_ = soxr_create(in, out, static_cast<unsigned>(channels), &error, &io, &quality, &runtime);
        if (soxr_ == nullptr) {
            throw std::runtime_error(std::string("soxr_create: ") + error);
        }
        if (engine == Engine::SoxrVR) {
            soxr_set_io_ratio(soxr_, step_, 0);
        }
        due_.reserve(16 * static_cast<std::size_t>(channels));
    }
    ~SoxrRun() override { soxr_delete(soxr_); }
    SoxrRun(const SoxrRun&) = delete;
    SoxrRun& operator=(const SoxrRun&) = delete;

    bool frame(float* out, double& place) override {
        const double x = static_cast<double>(frame_++) * step_;
        due_.clear();
        while (static_cast<double>(pushed_) <= x) {
            source_(pushed_++, block_.data());
            for (int c = 0; c < channels_; ++c) {
                due_.push_back(static_cast<float>(block_[static_cast<std::size_t>(c)]));
            }
        }
        std::size_t used = 0;
        std::size_t made = 0;
        soxr_process(soxr_, due_.data(), due_.size() / static_cast<std::size_t>(channels_), &used, out, 1,
                     &made);
        if (made != 1) {
            return false;
        }
        place = static_cast<double>(given_++) * step_;
        newest_ = place;
        return true;
    }
    double aheadSamples() const override { return static_cast<double>(pushed_) - newest_; }

private:
    int channels_;
    double step_;
    Source source_;
    soxr_t soxr_ = nullptr;
    std::vector<double> block_;
    std::vector<float> due_;
    uint64_t frame_ = 0;
    uint64_t pushed_ = 0;
    uint64_t given_ = 0;
    double newest_ = 0.0;
};

std::unique_ptr<Run> makeRun(Engine engine, int channels, double inputRate, Source source) {
    const double step = inputRate / kOutputRate;
    switch (engine) {
    case Engine::Copy:
        return std::make_unique<CopyRun>(channels, step, std::move(source));
    case Engine::SincBest:
        return std::make_unique<SincRun>(channels, step, std::move(source), Resampler::Quality::Best);
    case Engine::SincMedium:
        return std::make_unique<SincRun>(channels, step, std::move(source), Resampler::Quality::Medium);
    case Engine::SincFastest:
        return std::make_unique<SincRun>(channels, step, std::move(source), Resampler::Quality::Fastest);
    case Engine::SoxrHQ:
    case Engine::SoxrSpec:
    case Engine::SoxrVR:
        break;
    }
    return std::make_unique<SoxrRun>(channels, inputRate, std::move(source), engine);
}

void figures(benchmark::State& state, Engine engine, Rate rate) {
    ferrox_test::ResamplerFigures f;
    double ahead = 0.0;
    for (auto _ : state) {
        ferrox_test::ToneBench bench(rate.hz);
        const auto run = makeRun(engine, bench.channels(), rate.hz,
                                 [&](uint64_t i, double* values) { bench.block(i, values); });
        std::vector<float> out(static_cast<std::size_t>(bench.channels()));
        for (int k = 0; k < kFigureFrames; ++k) {
            double place = 0.0;
            if (run->frame(out.data(), place)) {
                bench.take(place, out.data());
            }
        }
        ahead = run->aheadSamples();
        if (engine == Engine::SoxrVR) {
            bench.alignByLowestTone();
        }
        f = bench.figures();
    }
    state.counters["passband_dB"] = f.passbandDb;
    state.counters["alias_dB"] = f.aliasDb;
    state.counters["error_dB"] = f.errorDb;
    state.counters["lookahead_ms"] = ahead / rate.hz * 1000.0;
}

// A second of tones per channel, over and over, as input blocks: the values do not change the work.
class CostInput {
public:
    explicit CostInput(double rate) : blocks_(static_cast<std::size_t>(rate)), table_(blocks_ * 128) {
        for (std::size_t i = 0; i < blocks_; ++i) {
            for (std::size_t c = 0; c < 128; ++c) {
                table_[i * 128 + c] = std::sin(0.01 * static_cast<double>((c + 1) * i));
            }
        }
    }
    const double* block(uint64_t i) const { return &table_[(i % blocks_) * 128]; }

private:
    std::size_t blocks_;
    std::vector<double> table_;
};

double cpuSeconds(std::clock_t since) {
    return static_cast<double>(std::clock() - since) / CLOCKS_PER_SEC;
}

void cost(benchmark::State& state, Engine engine, Rate rate) {
    const CostInput input(rate.hz);
    const auto run = makeRun(engine, kCostChannels, rate.hz, [&](uint64_t i, double* values) {
        std::memcpy(values, input.block(i), 128 * sizeof(double));
    });
    std::vector<float> out(kCostChannels);
    double place = 0.0;
    // Past the start-up, so that every timed frame is one of the stream's steady state.
    for (int k = 0; k < 2000; ++k) {
        run->frame(out.data(), place);
    }
    // The processor time of the process (one thread here), so that other work on the machine does not count.
    const std::clock_t started = std::clock();
    for (auto _ : state) {
        benchmark::DoNotOptimize(run->frame(out.data(), place));
        benchmark::ClobberMemory();
    }
    // Seconds of processor per frame, times 1000 frames a second, in percent.
    state.counters["core_pct"] =
        cpuSeconds(started) / static_cast<double>(state.iterations()) * kOutputRate * 100.0;
}

// What a restart of the converter costs (128 channels): each iteration's place leaps further ahead than
// the converter steps, so it starts again a look-ahead before it, clearing its buffer, and steps up to
// it; one ordinary frame follows, so that the step expected stays the stream's.
void restart(benchmark::State& state, Resampler::Quality quality, Rate rate) {
    const CostInput input(rate.hz);
    const double step = rate.hz / kOutputRate;
    Resampler resampler(kCostChannels, quality);
    resampler.reset(step);
    std::vector<int> ids(kCostChannels);
    std::iota(ids.begin(), ids.end(), 0);
    std::vector<float> out(kCostChannels);
    double x = 0.0;
    auto frameAt = [&](double place) {
        while (static_cast<double>(resampler.pushed()) < std::floor(place) + resampler.lookAhead()) {
            resampler.push(input.block(resampler.pushed()));
        }
        benchmark::DoNotOptimize(resampler.valueAt(place, ids.data(), kCostChannels, out.data()));
    };
    const std::clock_t started = std::clock();
    for (auto _ : state) {
        x += resampler.lookAhead() + 10.0;
        frameAt(x);
        x += step;
        frameAt(x);
    }
    state.counters["restart_ms"] = cpuSeconds(started) / static_cast<double>(state.iterations()) * 1000.0;
    state.counters["restarts_per_iteration"] =
        static_cast<double>(resampler.counts().restarts) / static_cast<double>(state.iterations());
}

} // namespace

int main(int argc, char** argv) {
    for (const EngineName& e : kEngines) {
        for (const Rate& r : kRates) {
            benchmark::RegisterBenchmark((std::string("Figures/") + e.name + "/" + r.name).c_str(), figures,
                                         e.engine, r)
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark((std::string("Cost/") + e.name + "/" + r.name).c_str(), cost,
                                         e.engine, r)
                ->Unit(benchmark::kMicrosecond);
        }
    }
    const Rate restartRates[] = {kRates[1], kRates[2]};
    const std::pair<Resampler::Quality, const char*> qualities[] = {
        {Resampler::Quality::Best, "lsr-sinc-best"}, {Resampler::Quality::Medium, "lsr-sinc-medium"}};
    for (const auto& [quality, name] : qualities) {
        for (const Rate& r : restartRates) {
            benchmark::RegisterBenchmark((std::string("Restart/") + name + "/" + r.name).c_str(), restart,
                                         quality, r)
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
