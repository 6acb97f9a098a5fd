// The resampler: its figures at each input rate against the targets, the place of its values whatever
// the schedule does, and what it refuses.
#include "device/Resampler.h"
#include "tests/support/ToneFigures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numeric>
#include <vector>

using QuillmarkPluginDevices::Resampler;

namespace {

constexpr double kOutputRate = 1000.0;

// Pushes input blocks until the resampler holds what valueAt(x) needs, `spare` blocks more.
template <typename Source> void feed(Resampler& resampler, double x, Source&& source, double spare = 0.0) {
    std::vector<double> block(Resampler::kMaxChannels, 0.0);
    while (static_cast<double>(resampler.pushed()) < std::floor(x) + resampler.lookAhead() + spare) {
        source(static_cast<uint64_t>(resampler.pushed()), block.data());
        resampler.push(block.data());
    }
}

std::vector<int> allChannels(int count) {
    std::vector<int> ids(static_cast<std::size_t>(count));
    std::iota(ids.begin(), ids.end(), 0);
    return ids;
}

TEST(Resampler, MeetsTheTargetsAtEachInputRate) {
    struct Row {
        const char* name;
        double inputRate;
    };
    const Row rows[] = {
        {"1024 Hz", 1024.0},     {"1111 Hz", 1111.0},         {"2148 Hz", 2148.0},
        {"1000 Hz -2 %", 980.0}, {"1000 Hz +0.05 %", 1000.5},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ferrox_test::ToneBench bench(row.inputRate);
        Resampler resampler(bench.channels());
        const double step = row.inputRate / kOutputRate;
        resampler.reset(step);
        const std::vector<int> ids = allChannels(bench.channels());
        std::vector<float> out(ids.size());
        for (int k = 0; k < 3500; ++k) {
            const double x = k * step;
            feed(resampler, x, [&](uint64_t i, double* values) { bench.block(i, values); });
            ASSERT_TRUE(resampler.valueAt(x, ids.data(), bench.channels(), out.data())) << "frame " << k;
            bench.take(x, out.data());
        }
        const ferrox_test::ResamplerFigures f = bench.figures();
        std::printf("%-16s passband %.5f dB, alias %.1f dB, error %.1f dB\n", row.name, f.passbandDb,
                    f.aliasDb, f.errorDb);
        EXPECT_LE(f.passbandDb, 0.1);
        EXPECT_LE(f.aliasDb, -60.0);
        EXPECT_LE(f.errorDb, -50.0);
        // A straight schedule: one start, every value filtered at its own x.
        EXPECT_EQ(resampler.counts().restarts, 1U);
        EXPECT_EQ(resampler.counts().near, 0U);
    }
}

// Each frame's value against the signal at its x, on schedules that do what a fitted one may: change
// its slope, jump ahead, fall back, stall. A ramp and three tones at 1111 Hz in.
TEST(Resampler, ValuesLandAtTheirPlaceWhateverTheSchedule) {
    constexpr double kRate = 1111.0;
    constexpr double kStep = kRate / kOutputRate;
    constexpr double kSlope = 0.001; // the ramp's rise per input sample
    const ferrox_test::ToneFigures tones[] = {{37.0, kRate, 0.1}, {180.0, kRate, 0.9}, {400.0, kRate, 2.0}};
    auto truth = [&](int channel, double x) { return channel == 0 ? kSlope * x : tones[channel - 1].at(x); };
    auto source = [&](uint64_t i, double* values) {
        for (int c = 0; c < 4; ++c) {
            values[c] = truth(c, static_cast<double>(i));
        }
    };

    struct Schedule {
        const char* name;
        double (*step)(int k); // x of frame k less x of frame k - 1
        bool (*asks)(int k);   // whether frame k asks at all (a stalled playout does not)
        int restarts;          // converter starts expected
    };
    const Schedule schedules[] = {
        {"straight", +[](int) { return kStep; }, +[](int) { return true; }, 1},
        {"slope refined up and down", +[](int k) { return kStep + ((k / 200) % 2 == 0 ? 3e-4 : -3e-4); },
         +[](int) { return true; }, 1},
        {"jumps ahead",
         +[](int k) { return kStep + (k % 150 == 0 ? 0.5 : 0.0) + (k % 400 == 0 ? 40.25 : 0.0); },
         +[](int) { return true; }, 1},
        {"leaps far ahead", +[](int k) { return kStep + (k == 800 ? 3000.0 : 0.0); },
         +[](int) { return true; }, 2},
        {"falls back", +[](int k) { return kStep - (k % 250 == 0 ? 0.3 : 0.0); }, +[](int) { return true; },
         7},
        {"stalls", +[](int) { return kStep; },
         +[](int k) { return (k < 600 || k >= 700) && (k < 1000 || k >= 1500); }, 2},
        {"jitters", +[](int k) { return kStep + static_cast<double>((k * 7919) % 13 - 6) * 3e-4; },
         +[](int) { return true; }, 1},
    };
    for (const Schedule& schedule : schedules) {
        SCOPED_TRACE(schedule.name);
        Resampler resampler(4);
        resampler.reset(kStep);
        const std::vector<int> ids = allChannels(4);
        float out[4] = {};
        double x = 0.0;
        for (int k = 1; k <= 1600; ++k) {
            x += schedule.step(k);
            if (!schedule.asks(k)) {
                continue;
            }
            feed(resampler, x, source, 20.0);
            const uint64_t nearBefore = resampler.counts().near;
            ASSERT_TRUE(resampler.valueAt(x, ids.data(), 4, out)) << "frame " << k;
            if (x < 400.0) {
                continue; // the stream's start: silence before it is in the filter
            }
            // A value taken within kNear of x is off by at most the signal's slope times kNear.
            const bool near = resampler.counts().near != nearBefore;
            for (int c = 0; c < 4; ++c) {
                const double slope = c == 0 ? kSlope : 2.0 * 3.14159265 * tones[c - 1].hz() / kRate;
                const double allowed = 1e-5 + (near ? slope * Resampler::kNear : 0.0);
                EXPECT_NEAR(out[c], truth(c, x), allowed) << "frame " << k << " channel " << c;
            }
        }
        EXPECT_EQ(resampler.counts().restarts, static_cast<uint64_t>(schedule.restarts));
    }
}

TEST(Resampler, RefusesWhatItCannotAnswerAndNothingElse) {
    Resampler resampler(4);
    resampler.reset(1.0);
    auto source = [](uint64_t i, double* values) {
        for (int c = 0; c < 4; ++c) {
            values[c] = static_cast<double>(c) + 0.001 * static_cast<double>(i);
        }
    };
    const int ids[] = {0, 3};
    const int outside[] = {0, 4};
    const int negative[] = {-1};
    float out[2] = {};

    EXPECT_FALSE(resampler.valueAt(-0.5, ids, 2, out));
    // Input up to x + lookAhead() is needed, and enough.
    feed(resampler, 500.0, source, -1.0);
    EXPECT_FALSE(resampler.valueAt(500.0, ids, 2, out));
    feed(resampler, 500.0, source);
    EXPECT_FALSE(resampler.valueAt(500.0, outside, 2, out));
    EXPECT_FALSE(resampler.valueAt(500.0, negative, 1, out));
    ASSERT_TRUE(resampler.valueAt(500.0, ids, 2, out));
    EXPECT_NEAR(out[0], 0.5, 1e-5);
    EXPECT_NEAR(out[1], 3.5, 1e-5);
    // The same x again is the same value, not filtered again; an earlier x is refused.
    const uint64_t values = resampler.counts().values;
    ASSERT_TRUE(resampler.valueAt(500.0, ids, 2, out));
    EXPECT_NEAR(out[1], 3.5, 1e-5);
    EXPECT_EQ(resampler.counts().values, values);
    EXPECT_FALSE(resampler.valueAt(499.9, ids, 2, out));

    // Blocks pushed for long without a value overwrite what x still needs; a later x is served again.
    feed(resampler, 30000.0, source);
    EXPECT_FALSE(resampler.valueAt(501.0, ids, 2, out));
    ASSERT_TRUE(resampler.valueAt(29000.25, ids, 2, out));
    EXPECT_NEAR(out[0], 29.00025, 1e-4);

    // A new stream starts from nothing.
    resampler.reset(1.0);
    EXPECT_EQ(resampler.pushed(), 0U);
    EXPECT_EQ(resampler.counts().values, 0U);
    feed(resampler, 600.0, source);
    ASSERT_TRUE(resampler.valueAt(600.0, ids, 2, out));
    EXPECT_NEAR(out[1], 3.6, 1e-5);
}

} // namespace
