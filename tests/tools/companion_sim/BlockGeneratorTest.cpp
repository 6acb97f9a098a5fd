/*
 * Tests the simulator's block generator through its free functions. makeBlock must depend only on
 * the settings, the run mode and the block index. Its values must keep each run mode's layout and
 * ranges, with EMG coming in per-sensor bursts and the Ramp and Tones shapes following fixed
 * formulas at known samples. The file also covers the latency stamp written into one value, the
 * byte encoding and decoding of a block, and the parsing of run-mode command text.
 */
#include "BlockGenerator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace companion_sim {
namespace {

// A count of block indexes, used as the upper bound for k.
constexpr std::uint64_t kFiveSeconds = 5000;

// The length of the three values after a sensor's first (EMG) value; in accelerometer mode it
// should be gravity, about 1.
double norm3(const Block& b, int first) {
    return std::sqrt(b[first + 1] * b[first + 1] + b[first + 2] * b[first + 2] + b[first + 3] * b[first + 3]);
}

struct LayoutCase {
    RunMode mode;
    int sensors;
};

// gtest calls this to print a failing parameter readably instead of as raw bytes.
void PrintTo(const LayoutCase& c, std::ostream* os) {
    *os << commandText(c.mode) << ", " << c.sensors << " sensors";
}

std::string layoutName(const ::testing::TestParamInfo<LayoutCase>& info) {
    // The table is indexed by the mode's integer value, so its order must follow RunMode's;
    // {EmgGyroscope, 4} becomes "Gyroscope4Sensors".
    static const char* const kModeNames[] = {"Emg", "Accelerometer", "Gyroscope"};
    return kModeNames[static_cast<int>(info.param.mode)] + std::to_string(info.param.sensors) + "Sensors";
}

class PhysiologicalLayout : public ::testing::TestWithParam<LayoutCase> {};

// Over five seconds of signal (two burst cycles), every value stays in the range of its kind, and
// values past the last sensor stay exactly zero.
TEST_P(PhysiologicalLayout, EveryValueIsInTheRangeOfItsKind) {
    const auto param = GetParam();
    // Only the third field separates the two settings in the determinism test, which names it a
    // seed.
    const SignalSettings settings{param.sensors, SignalShape::Physiological, 7, kBlocksPerSecond, {}};
    for (std::uint64_t k = 0; k < kFiveSeconds; ++k) {
        const Block b = makeBlock(settings, param.mode, k);
        for (int u = 1; u <= param.sensors; ++u) {
            // Each sensor takes kValuesPerSensor consecutive values, EMG first. With four per
            // sensor, as the ramp case implies (3 sensors, 12 values), sensor 3 starts at 8.
            const int first = (u - 1) * kValuesPerSensor;
            ASSERT_LE(std::abs(b[first]), kEmgBoundMillivolts) << "EMG of sensor " << u << " at block " << k;
            switch (param.mode) {
            case RunMode::Emg:
                for (int c = 1; c < kValuesPerSensor; ++c) {
                    ASSERT_LE(std::abs(b[first + c]), kEmgBoundMillivolts) << "block " << k;
                }
                break;
            case RunMode::EmgAccelerometer:
                ASSERT_NEAR(norm3(b, first), 1.0, 0.02) << "gravity, sensor " << u << ", block " << k;
                ASSERT_GT(b[first + 3], 0.7) << "the limb never turns upside down";
                break;
            case RunMode::EmgGyroscope:
                for (int c = 1; c < kValuesPerSensor; ++c) {
                    ASSERT_LE(std::abs(b[first + c]), 250.0) << "deg/s, block " << k;
                }
                break;
            }
        }
        // The cast lets the bound be compared with a size_t index; every value from the first
        // unused sensor's slot to the block's end must be exactly zero.
        for (std::size_t i = static_cast<std::size_t>(param.sensors) * kValuesPerSensor; i < kValuesPerBlock;
             ++i) {
            ASSERT_EQ(b[i], 0.0) << "value " << i << " belongs to no sensor";
        }
    }
}

// Each mode is covered with four sensors, plus the widest layout and a single sensor.
INSTANTIATE_TEST_SUITE_P(Modes, PhysiologicalLayout,
                         ::testing::Values(LayoutCase{RunMode::Emg, 4},
                                           LayoutCase{RunMode::EmgAccelerometer, 4},
                                           LayoutCase{RunMode::EmgGyroscope, 4},
                                           LayoutCase{RunMode::EmgAccelerometer, kMaxSensors},
                                           LayoutCase{RunMode::Emg, 1}),
                         layoutName);

double rms(const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) {
        sum += x * x;
    }
    return std::sqrt(sum / static_cast<double>(v.size()));
}

// EMG is activity in bursts: much stronger inside a burst than at rest, zero-mean, and each sensor
// bursts at its own time. The gyroscope sees the movement the bursts drive.
TEST(PhysiologicalSignal, EmgComesInBurstsThatDifferPerSensor) {
    const SignalSettings settings{2, SignalShape::Physiological, 3, kBlocksPerSecond, {}};
    // Sensor 1 is active during [0.1 s, 0.9 s) of every 2.5 s cycle and at rest in [1.1 s, 2.4 s).
    std::vector<double> active1, rest1, sameTime2;
    double sum = 0;
    for (std::uint64_t k = 0; k < 2500; ++k) {
        const Block b = makeBlock(settings, RunMode::EmgAccelerometer, k);
        // Summing over one whole 2.5 s cycle is what lets the mean test ignore where the bursts
        // fall.
        sum += b[0];
        if (k >= 100 && k < 900) {
            active1.push_back(b[0]);
            // b[4] is sensor 2's EMG over the same blocks; a different RMS shows it does not share
            // sensor 1's burst timing.
            sameTime2.push_back(b[4]);
        } else if (k >= 1100 && k < 2400) {
            rest1.push_back(b[0]);
        }
    }
    EXPECT_GT(rms(active1), 0.1);
    EXPECT_LT(rms(rest1), 0.02);
    EXPECT_NEAR(sum / 2500, 0.0, 0.01);
    EXPECT_NE(rms(active1), rms(sameTime2)) << "sensor 2 must not copy sensor 1";

    double peakRate = 0;
    for (std::uint64_t k = 0; k < 2500; ++k) {
        const Block b = makeBlock(settings, RunMode::EmgGyroscope, k);
        // b[2] is one of sensor 1's gyroscope values, tracked over a full cycle.
        peakRate = std::max(peakRate, std::abs(b[2]));
    }
    EXPECT_GT(peakRate, 20.0) << "a burst lifts the limb, which the gyroscope must show in deg/s";
}

// The generator is a pure function of its arguments: a restart or a benchmark can start anywhere.
TEST(PhysiologicalSignal, SameArgumentsGiveTheSameBlockAndSeedsDiffer) {
    const SignalSettings a{4, SignalShape::Physiological, 1, kBlocksPerSecond, {}};
    const SignalSettings b{4, SignalShape::Physiological, 2, kBlocksPerSecond, {}};
    const Block first = makeBlock(a, RunMode::EmgAccelerometer, 123456);
    // A call at another index in between must not change the repeat result, so nothing carries
    // over between calls.
    makeBlock(a, RunMode::EmgAccelerometer, 99); // no hidden state in between
    EXPECT_EQ(first, makeBlock(a, RunMode::EmgAccelerometer, 123456));
    // The two settings differ only in the third field.
    EXPECT_NE(first[0], makeBlock(b, RunMode::EmgAccelerometer, 123456)[0]);
}

TEST(TestShapes, RampEncodesValueIndexAndBlockPhase) {
    const SignalSettings settings{3, SignalShape::Ramp, 1, kBlocksPerSecond, {}};
    const Block b = makeBlock(settings, RunMode::EmgGyroscope, 2345);
    // Block 2345 adds .345 to each value's index across the 3 sensors' 12 values; b[12], past the
    // sensors, stays zero.
    for (int i = 0; i < 12; ++i) {
        EXPECT_DOUBLE_EQ(b[i], i + 0.345) << i;
    }
    EXPECT_EQ(b[12], 0.0);
}

struct SampleCase {
    const char* name;
    SignalSettings settings;
    RunMode mode;
    std::uint64_t k;
    std::size_t value;
    double expected;
};

// Values at known samples, worked out by hand from the formulas in the help text: block k is the
// signal at t = k / rate, and the tones add a phase of pi i / 64 for value i.
TEST(TestShapes, ValuesAtKnownSamplesFollowTheRate) {
    const double kHalfRoot2 = std::sqrt(0.5);
    // Worked cases: a 1 Hz sine at rate 2000 at block 500 is t = 0.25 s, so sin(pi/2) = 1. At rate
    // 1000, a 250 Hz tone at k = 1 has angle pi/2, so 1. Value 64 lags by pi, giving -1. Two tones
    // at half amplitude give 0.5 sin(pi/2) + 0.5 sin(pi/4). At rate 2000, 500 Hz at k = 3 is 1.5
    // pi, and value 32 lags pi/2, so sin(pi) = 0.
    const SampleCase cases[] = {
        {"sine at 2000 Hz, a quarter period of 1 Hz",
         {1, SignalShape::Sine, 1, 2000.0, {}},
         RunMode::Emg,
         500,
         0,
         1.0},
        {"tone a quarter of the rate", {32, SignalShape::Tones, 1, 1000.0, {250}}, RunMode::Emg, 1, 0, 1.0},
        {"value 64 half a turn behind",
         {32, SignalShape::Tones, 1, 1000.0, {250}},
         RunMode::EmgGyroscope,
         1,
         64,
         -1.0},
        {"two tones, each of half the amplitude",
         {32, SignalShape::Tones, 1, 1000.0, {250, 125}},
         RunMode::EmgAccelerometer,
         1,
         0,
         0.5 + 0.5 * kHalfRoot2},
        {"at 2000 Hz", {32, SignalShape::Tones, 1, 2000.0, {500}}, RunMode::Emg, 3, 32, 0.0},
        {"a thousand hours in",
         {1, SignalShape::Tones, 1, 1000.0, {7}},
         RunMode::Emg,
         3'600'000'001,
         0,
         std::sin(2.0 * 3.14159265358979323846 * 0.007)},
        {"no value past the sensors", {2, SignalShape::Tones, 1, 1000.0, {250}}, RunMode::Emg, 1, 8, 0.0},
    };
    // For the case far in, 7 Hz at k = 3,600,000,001 leaves 0.007 of a turn after whole cycles, so
    // the 1e-9 tolerance checks that a huge k keeps its precision. With 2 sensors, value 8 lies
    // past them.
    for (const auto& c : cases) {
        EXPECT_NEAR(makeBlock(c.settings, c.mode, c.k)[c.value], c.expected, 1e-9) << c.name;
    }
}

TEST(LatencyStamp, CarriesSteadyMillisecondsModulo1000ToTheMicrosecondInValue127) {
    using namespace std::chrono;
    const SignalSettings settings{kMaxSensors, SignalShape::Ramp, 1, kBlocksPerSecond, {}};
    Block b = makeBlock(settings, RunMode::Emg, 0);
    // 7,654,321 ms modulo 1000 leaves 321 ms, and the extra 999 µs add .999, giving 321.999.
    const steady_clock::time_point when{milliseconds(7'654'321) + microseconds(999)};
    stampLatency(b, when);
    EXPECT_DOUBLE_EQ(b[kLatencyStampIndex], 321.999);
    EXPECT_FLOAT_EQ(static_cast<float>(b[kLatencyStampIndex]), 321.999f) << "the fraction survives a float";
    // At block 0 the ramp makes value i equal to i, so 126 still reading 126.0 shows the stamp
    // wrote only its own index.
    EXPECT_DOUBLE_EQ(b[126], 126.0) << "only value 127 is replaced";
}

TEST(WireFormat, LittleEndianDoublesRoundTrip) {
    Block b{};
    b[0] = 1.0;
    b[1] = -0.5;
    b[127] = 999.0;
    const WireBlock wire = encodeBlock(b);
    // 128 doubles of 8 bytes each make 1024.
    ASSERT_EQ(wire.size(), 1024u);
    // 1.0 is 0x3FF0000000000000: the least significant byte first.
    const unsigned char one[8] = {0, 0, 0, 0, 0, 0, 0xF0, 0x3F};
    EXPECT_EQ(std::memcmp(wire.data(), one, 8), 0);
    // Decoding must restore every value, the sign and the untouched zeros included.
    EXPECT_EQ(decodeBlock(wire.data()), b);
}

TEST(RunModes, CommandLinesMapToLayoutsExactly) {
    EXPECT_EQ(runModeFromCommand("EMG"), RunMode::Emg);
    EXPECT_EQ(runModeFromCommand("EMG plus Accelerometer"), RunMode::EmgAccelerometer);
    // Matching is exact text, so only this spelling selects EmgGyroscope.
    EXPECT_EQ(runModeFromCommand("EMG plus Gyrscope"), RunMode::EmgGyroscope);
    for (const char* other : {"emg", "EMG plus Gyroscope", "EMG ", "Stop", ""}) {
        // Lowercase, the other spelling, a trailing space and empty text all give an empty result.
        EXPECT_FALSE(runModeFromCommand(other)) << other;
    }
}

} // namespace
} // namespace companion_sim
