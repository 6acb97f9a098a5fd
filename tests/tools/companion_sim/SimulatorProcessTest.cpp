// The simulator process as the plug-in starts it: its stream, its commands and its end. What it reports
// and the state file it writes or leaves alone are checked through the plug-in itself, in
// tests/entry/PluginTest.cpp and tests/e2e/SessionTest.cpp.
#include "SimHarness.h"

#include "Console.h"
#include "StreamSender.h"

#include "companion/CompanionController.h"

#include <gtest/gtest.h>

#include "platform/Pipe.h"

#include <cmath>

namespace ferrox_test {
namespace {

using companion_sim::Block;
using Variables = ScopedEnvs::Variables;

constexpr int kSensors = 2;

// Values past the sensors are 0 (up to the block number in value 126) and value 127 is a stamp of
// milliseconds to the microsecond: a block read at a shifted offset would break both.
::testing::AssertionResult isAlignedStampedBlock(const Block& b) {
    for (std::size_t i = static_cast<std::size_t>(kSensors) * companion_sim::kValuesPerSensor;
         i < companion_sim::kPreviousReturnIndex; ++i) {
        if (b[i] != 0.0) {
            return ::testing::AssertionFailure() << "value " << i << " is " << b[i];
        }
    }
    const double stamp = b[companion_sim::kLatencyStampIndex];
    const double us = stamp * 1000.0;
    if (!(stamp >= 0 && stamp < 1000 && std::abs(us - std::round(us)) < 1e-6)) {
        return ::testing::AssertionFailure() << "stamp " << stamp;
    }
    return ::testing::AssertionSuccess();
}

bool isAccelerometerLayout(const Block& b) {
    for (int u = 0; u < kSensors; ++u) {
        const double* v = &b[static_cast<std::size_t>(u) * 4];
        const double g = std::sqrt(v[1] * v[1] + v[2] * v[2] + v[3] * v[3]);
        if (std::abs(v[0]) > companion_sim::kEmgBoundMillivolts || std::abs(g - 1.0) > 0.05) {
            return false;
        }
    }
    return true;
}

bool isEmgOnlyLayout(const Block& b) {
    for (int i = 0; i < kSensors * 4; ++i) {
        if (std::abs(b[static_cast<std::size_t>(i)]) > companion_sim::kEmgBoundMillivolts) {
            return false;
        }
    }
    // Gravity's 1 g on some axis would show in the norm; three EMG channels stay well below it.
    return std::sqrt(b[1] * b[1] + b[2] * b[2] + b[3] * b[3]) < 0.9 || std::abs(b[3]) < 0.7;
}

class SimulatorProcess : public ::testing::Test {
protected:
    Sandbox sandbox;
    StreamListener listener;

    Variables streamVariables(const char* shape = "physiological") {
        return {{"FERROX_SIM_PORT", std::to_string(listener.port())},
                {"FERROX_SIM_SENSORS", std::to_string(kSensors)},
                {"FERROX_SIM_SIGNAL", shape},
                {"FERROX_SIM_LATENCY_STAMP", "1"}};
    }
};

// The stream in the commanded layouts: whole blocks from the first byte, "Stop" pauses without
// dropping the connection or cutting a block, and "EMG" resumes in the EMG-only layout.
TEST_F(SimulatorProcess, StreamsWholeBlocksPausesOnStopAndSwitchesLayout) {
    LaunchedSimulator sim(streamVariables());
    ASSERT_TRUE(listener.accept(10s));
    for (int i = 0; i < 200; ++i) {
        const auto block = listener.readBlock();
        ASSERT_TRUE(block) << "block " << i;
        ASSERT_TRUE(isAlignedStampedBlock(*block)) << "block " << i;
        ASSERT_TRUE(isAccelerometerLayout(*block)) << "block " << i;
    }

    sim.send("Stop");
    ASSERT_TRUE(sim.waitForMessage("Stop: stream paused"));
    listener.drainUntilQuiet(300ms, 10s);
    EXPECT_EQ(listener.received() % companion_sim::kBlockBytes, 0u) << "a pause never cuts a block";
    EXPECT_EQ(listener.drainUntilQuiet(500ms, 2s), 0u) << "nothing is sent while paused";

    sim.send("EMG");
    ASSERT_TRUE(sim.waitForMessage("EMG: streaming"));
    for (int i = 0; i < 200; ++i) {
        const auto block = listener.readBlock();
        ASSERT_TRUE(block) << "block " << i;
        ASSERT_TRUE(isAlignedStampedBlock(*block)) << "block " << i;
        ASSERT_TRUE(isEmgOnlyLayout(*block)) << "block " << i;
    }
    EXPECT_LT(sim.indexOf("connection lost"), 0) << "the pause kept the connection";
}

TEST_F(SimulatorProcess, ReconnectsWhenTheDeviceDropsTheConnection) {
    LaunchedSimulator sim(streamVariables("ramp"));
    for (int connection = 0; connection < 3; ++connection) {
        ASSERT_TRUE(listener.accept(10s)) << "connection " << connection;
        for (int i = 0; i < 50; ++i) {
            const auto block = listener.readBlock();
            ASSERT_TRUE(block) << "connection " << connection << ", block " << i;
            // Ramp: value v carries v in its whole part on every connection, so each starts aligned.
            ASSERT_EQ(std::floor((*block)[5]), 5.0);
        }
        listener.closeConnection();
        ASSERT_TRUE(sim.waitForMessage("Stream connection lost")) << "connection " << connection;
    }
}

TEST_F(SimulatorProcess, ScansAndEndsInOrderAtEndOfStandardInput) {
    auto variables = streamVariables();
    variables.push_back({"FERROX_SIM_JITTER_MS", "lots"}); // read from the environment, and refused
    LaunchedSimulator sim(variables);
    ASSERT_TRUE(listener.accept(10s));
    EXPECT_TRUE(sim.waitForMessage("Setting ignoring FERROX_SIM_JITTER_MS=\"lots\""));
    sim.send("Scan_Sensor");
    ASSERT_TRUE(sim.waitForMessage("Scan: found 2 sensors: slot 1 sensor 101, slot 2 sensor 102"));
    sim.send("Bogus"); // the plug-in only empties the file for a word it does not know
    QuillmarkPluginDevices::writeCommandFile("Bogus");
    ASSERT_TRUE(sim.waitForMessage("Ignoring unknown command \"Bogus\""));
    sim.send("EMG");

    ASSERT_TRUE(sim.waitForMessage("EMG: streaming"));
    sim.closeInput();
    const auto code = sim.waitForExit(10s);
    ASSERT_TRUE(code) << "the simulator must end when its standard input closes";
    EXPECT_EQ(*code, 0);
    ASSERT_TRUE(sim.waitForMessage("simulator stopped", 2s));
    EXPECT_LT(sim.indexOf("Scan: found"), sim.indexOf("Standard input closed"));
    EXPECT_LT(sim.indexOf("Standard input closed"), sim.indexOf("simulator stopped"));
    listener.drainUntilQuiet(200ms, 5s);
    EXPECT_EQ(listener.received() % companion_sim::kBlockBytes, 0u) << "the stream ends on a block boundary";
}

// A machine busy with other work may hold up this process for a while: the lag allowed before the
// sender skips blocks, and the bound on how far behind it may be at the end, leave room for that.
constexpr auto kMaxLag = std::chrono::milliseconds(300);
constexpr double kBehindAtTheEndMs = 250.0;

struct SenderCase {
    const char* name;
    int burst;
    double rateHz;
    int holdMs; // every holdEverySeconds; longer than the lag allowed, kMaxLag
    double holdEverySeconds;
    int blocks; // read; with a hold-up, past the first one's end and before the second
};

void PrintTo(const SenderCase& c, std::ostream* os) {
    *os << c.name;
}

// How late each block was written against its place on the sender's schedule, relative to the first
// block: the send stamps and the schedule's periods, both modulo 1000 ms.
double lateness(double stamp, double firstStamp, int n, double rateHz) {
    return std::remainder(stamp - firstStamp - n * 1000.0 / rateHz, 1000.0);
}

// The sender in this process, so that its own counts can be read: each write carries `burst` blocks,
// the block numbers in value 126 run on from 0 without a gap across the writes, and every write but
// the first says in value 125 when the one before it returned: after that one's stamp, by the time its
// own was taken. The stream keeps its rate (no block ends up far behind the schedule), and a hold-up
// longer than the lag allowed holds blocks back, then sends them all: the ramp's block index runs on
// without a gap, and the stream is back on its schedule by the end.
class StreamSenderSettings : public ::testing::TestWithParam<SenderCase> {};

TEST_P(StreamSenderSettings, WritesCarryTheBurstAndNumberEveryBlock) {
    const SenderCase& c = GetParam();
    StreamListener listener;
    companion_sim::Settings settings;
    settings.port = listener.port();
    settings.sensors = kSensors;
    settings.shape = companion_sim::SignalShape::Ramp;
    settings.latencyStamp = true;
    settings.sequence = true;
    settings.burst = c.burst;
    settings.rateHz = c.rateHz;
    settings.hold = std::chrono::milliseconds(c.holdMs);
    settings.holdEverySeconds = c.holdEverySeconds;
    settings.maxLag = kMaxLag;
    platform::NativeHandle readEnd = platform::kInvalidHandle, writeEnd = platform::kInvalidHandle;
    ASSERT_TRUE(platform::createPipe(readEnd, writeEnd));
    {
        companion_sim::Console console(writeEnd); // nobody reads it: messages are dropped, never waited on
        ASSERT_TRUE(console.start());
        companion_sim::StreamSender sender(settings, console, std::chrono::steady_clock::now());
        ASSERT_TRUE(sender.start());
        sender.collect();
        ASSERT_TRUE(listener.accept(10s));
        double previousStamp = 0.0;
        double firstStamp = 0.0;
        double latest = 0.0;
        double last = 0.0;
        double previousRamp = 0.0;
        for (int i = 0; i < c.blocks; ++i) {
            const auto block = listener.readBlock();
            ASSERT_TRUE(block) << "block " << i;
            ASSERT_TRUE(isAlignedStampedBlock(*block)) << "block " << i;
            ASSERT_EQ((*block)[companion_sim::kSequenceIndex], i);
            const double returned = (*block)[companion_sim::kPreviousReturnIndex];
            const double stamp = (*block)[companion_sim::kLatencyStampIndex];
            if (i < c.burst) {
                ASSERT_EQ(returned, 0.0) << "block " << i;
            } else if (i % c.burst == 0) {
                // Both modulo 1000 ms, and far less than half of that apart.
                ASSERT_GE(std::remainder(returned - previousStamp, 1000.0), 0.0) << "block " << i;
                ASSERT_LE(std::remainder(returned - stamp, 1000.0), 0.0) << "block " << i;
            }
            previousStamp = i % c.burst == 0 ? stamp : previousStamp;
            // Value 1 is 1 + (k mod 1000) / 1000 for block k of the schedule.
            const double ramp = (*block)[1] - 1.0;
            if (i > 0) {
                ASSERT_NEAR(std::remainder(ramp - previousRamp - 0.001, 1.0), 0.0, 1e-6) << "block " << i;
            }
            previousRamp = ramp;
            firstStamp = i == 0 ? stamp : firstStamp;
            last = lateness(stamp, firstStamp, i, c.rateHz);
            latest = std::max(latest, last);
        }
        sender.stop();
        EXPECT_GE(sender.writes(), static_cast<unsigned>(c.blocks / c.burst));
        EXPECT_EQ(sender.blocksSent(), sender.writes() * static_cast<unsigned>(c.burst));
        EXPECT_LT(std::abs(last), kBehindAtTheEndMs) << "ms behind the schedule at the end";
        if (c.holdMs > 0) {
            EXPECT_GE(sender.holdUps(), 1u);
            EXPECT_EQ(sender.blocksSkipped(), 0u);
            EXPECT_GT(latest, 0.6 * c.holdMs) << "ms: blocks were held back, and sent";
        }
        console.stop();
    }
    platform::closeHandle(readEnd);
    platform::closeHandle(writeEnd);
}

INSTANTIATE_TEST_SUITE_P(
    Senders, StreamSenderSettings,
    ::testing::Values(SenderCase{"OneBlockAWrite", 1, 1000.0, 0, 3.0, 200},
                      SenderCase{"TenBlocksAWrite", 10, 1000.0, 0, 3.0, 200},
                      // Sent at 1000 Hz, 1000 blocks would end 500 ms off the schedule.
                      SenderCase{"TwiceTheDefaultRate", 1, 2000.0, 0, 3.0, 1000},
                      // A hold-up from 1 s to 1.4 s: blocks due up to 1.5 s are read, at 500 Hz.
                      SenderCase{"HeldUpLongerThanTheLagAllowed", 1, 500.0, 400, 1.0, 750}),
    [](const ::testing::TestParamInfo<SenderCase>& param) { return std::string(param.param.name); });

} // namespace
} // namespace ferrox_test
