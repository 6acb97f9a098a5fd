#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ferrox_test {

// Measures a resampler with pure tones, one per channel: what a frame should show at input place x is
// the tone itself there. Shared by the resampler's test (its targets, with margin) and its benchmark
// (the figures themselves).
//
// Figures are in dB against the tone's own RMS:
//  - error: RMS of value - tone(x), what a reader of the frames sees;
//  - gain: the tone fitted to the values at its own frequency (amplitude and phase free) over the tone;
//  - spurious: RMS of what that fit leaves (images and aliases of the tone, noise);
//  - level: RMS of the values, for a tone that should not come through at all.
class ToneFigures {
public:
    ToneFigures(double hz, double inputRate, double phase) : hz_(hz), inputRate_(inputRate), phase_(phase) {}

    double hz() const { return hz_; }
    double at(double place) const { return std::sin(angle(place)); }
    void add(double x, double value) {
        places_.push_back(x);
        values_.push_back(value);
    }

    double errorDb() const {
        double sum = 0.0;
        for (std::size_t i = 0; i < values_.size(); ++i) {
            const double e = values_[i] - at(places_[i]);
            sum += e * e;
        }
        return rmsDb(sum);
    }
    double gainDb() const {
        const Fit f = fit();
        return 20.0 * std::log10(std::hypot(f.sine, f.cosine));
    }
    double spuriousDb() const {
        const Fit f = fit();
        double sum = 0.0;
        for (std::size_t i = 0; i < values_.size(); ++i) {
            const double theta = angle(places_[i]);
            const double e = values_[i] - f.sine * std::sin(theta) - f.cosine * std::cos(theta);
            sum += e * e;
        }
        return rmsDb(sum);
    }
    // How far ahead of x the values were taken, in input samples, from the fitted tone's phase (within
    // half the tone's period): what lines up a resampler that places its values itself.
    double leadSamples() const {
        const Fit f = fit();
        return std::atan2(f.cosine, f.sine) / (2.0 * kPi * hz_) * inputRate_;
    }
    void moveBy(double samples) {
        for (double& place : places_) {
            place += samples;
        }
    }
    double levelDb() const {
        double sum = 0.0;
        for (const double v : values_) {
            sum += v * v;
        }
        return rmsDb(sum);
    }

private:
    static constexpr double kPi = 3.14159265358979323846;
    struct Fit {
        double sine = 0.0;
        double cosine = 0.0;
    };

    double angle(double place) const { return 2.0 * kPi * hz_ * place / inputRate_ + phase_; }
    // Least squares of value = a sin(angle) + b cos(angle).
    Fit fit() const {
        double ss = 0.0;
        double cc = 0.0;
        double sc = 0.0;
        double ys = 0.0;
        double yc = 0.0;
        for (std::size_t i = 0; i < values_.size(); ++i) {
            const double s = std::sin(angle(places_[i]));
            const double c = std::cos(angle(places_[i]));
            ss += s * s;
            cc += c * c;
            sc += s * c;
            ys += values_[i] * s;
            yc += values_[i] * c;
        }
        const double det = ss * cc - sc * sc;
        return Fit{(ys * cc - yc * sc) / det, (yc * ss - ys * sc) / det};
    }
    // Against the tone's RMS, 1 / sqrt(2); a floor keeps a perfect match finite.
    double rmsDb(double sumOfSquares) const {
        const double meanSquare =
            sumOfSquares / static_cast<double>(std::max<std::size_t>(values_.size(), 1));
        return 10.0 * std::log10(std::max(meanSquare * 2.0, 1e-30));
    }

    double hz_;
    double inputRate_;
    double phase_;
    std::vector<double> places_;
    std::vector<double> values_;
};

// The figures of one input rate, each the worst over its tones.
struct ResamplerFigures {
    double passbandDb = 0.0; // largest |gain| of the tones up to 0.45 of the output rate
    double aliasDb = 0.0;    // highest level of a tone from 0.55 of the output rate up, or spurious of any
    double errorDb = 0.0;    // highest error of the tones up to 0.42 of the lower rate
};

// One measuring run at an input rate: the tones it carries (one per channel), the input blocks, and the
// frames' values gathered once the start-up is over (x past kSettled).
class ToneBench {
public:
    // Beyond the longest filter's reach from the stream's start, at the fastest input.
    static constexpr double kSettled = 800.0;

    explicit ToneBench(double inputRate, double outputRate = 1000.0) {
        const double lower = std::min(inputRate, outputRate);
        auto addTone = [&](double hz, Role role) {
            tones_.emplace_back(hz, inputRate, 0.7 * static_cast<double>(tones_.size()));
            roles_.push_back(role);
        };
        for (const double share : {0.01, 0.05, 0.10, 0.15, 0.20, 0.25, 0.30, 0.35, 0.40, 0.42, 0.44, 0.45}) {
            const double hz = share * outputRate;
            addTone(hz, hz <= 0.42 * lower + 1e-9 ? Role::PassAndError : Role::Pass);
        }
        if (std::abs(0.42 * lower - 0.42 * outputRate) > 1e-9) {
            addTone(0.42 * lower, Role::PassAndError);
        }
        // Tones that would fold below 0.45 of the output rate, as far as the input can carry them.
        for (int i = 0; 0.55 * outputRate + i * 0.025 * outputRate < 0.4975 * inputRate; ++i) {
            addTone(0.55 * outputRate + i * 0.025 * outputRate, Role::Stop);
        }
    }

    int channels() const { return static_cast<int>(tones_.size()); }
    const std::vector<ToneFigures>& tones() const { return tones_; }

    // Input block `index`: each tone at that place.
    void block(uint64_t index, double* values) const {
        for (std::size_t c = 0; c < tones_.size(); ++c) {
            values[c] = tones_[c].at(static_cast<double>(index));
        }
    }
    // A frame's values (one per channel) at input place x.
    void take(double x, const float* values) {
        if (x < kSettled) {
            return;
        }
        for (std::size_t c = 0; c < tones_.size(); ++c) {
            tones_[c].add(x, values[c]);
        }
    }

    // Moves every value's place by how far ahead the lowest tone's values lie.
    void alignByLowestTone() {
        const double lead = tones_.front().leadSamples();
        for (ToneFigures& tone : tones_) {
            tone.moveBy(lead);
        }
    }

    ResamplerFigures figures() const {
        ResamplerFigures f;
        f.aliasDb = -300.0;
        f.errorDb = -300.0;
        for (std::size_t c = 0; c < tones_.size(); ++c) {
            if (roles_[c] == Role::Stop) {
                f.aliasDb = worse(f.aliasDb, tones_[c].levelDb());
                continue;
            }
            f.passbandDb = worse(f.passbandDb, std::abs(tones_[c].gainDb()));
            f.aliasDb = worse(f.aliasDb, tones_[c].spuriousDb());
            if (roles_[c] == Role::PassAndError) {
                f.errorDb = worse(f.errorDb, tones_[c].errorDb());
            }
        }
        return f;
    }

private:
    enum class Role : uint8_t { Pass, PassAndError, Stop };
    // The larger, and a figure that could not be had (no values, a failed fit) beats every other.
    static double worse(double a, double b) {
        return std::isnan(a) || std::isnan(b) ? std::nan("") : std::max(a, b);
    }
    std::vector<ToneFigures> tones_;
    std::vector<Role> roles_;
};

} // namespace ferrox_test
