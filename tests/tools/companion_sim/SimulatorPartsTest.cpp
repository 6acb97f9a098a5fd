/*
 * Tests the simulator's parts one at a time, with no simulator process. Settings are built from an
 * in-memory map of environment variables. The command line is parsed directly. A command file
 * tracker is fed successive polls of file content and stamp. The report and state files are
 * written atomically into a sandbox and read back with the plug-in's own readers. A Console is
 * driven over an anonymous pipe, once with a reader and once with none.
 */
#include "CommandFileTracker.h"
#include "Console.h"
#include "Settings.h"
#include "SystemFiles.h"

#include "companion/CompanionController.h"
#include "companion/Paths.h"
#include "inventory/ConfigurationReport.h"
#include "platform/Pipe.h"
#include "tests/support/Companion.h"
#include "tests/support/Sandbox.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

namespace companion_sim {
namespace {

using Environment = std::map<std::string, std::string>;
using namespace std::string_literals;

// Adapts a map to the lookup callback that settingsFromEnvironment takes, so each test passes only
// the variables it cares about. A name missing from the map reads as unset, and any complaint is
// appended to warnings.
Settings settingsFrom(const Environment& environment, std::vector<std::string>& warnings) {
    return settingsFromEnvironment(
        [&](const char* name) -> std::optional<std::string> {
            const auto it = environment.find(name);
            // A present but empty value is still handed over as a value; the empty-port check
            // below shows settingsFromEnvironment itself treats it as unset.
            return it == environment.end() ? std::nullopt : std::optional<std::string>(it->second);
        },
        warnings);
}

// Every variable is set at once, so the checks that tie values together are met with non-default
// partners: tones against the 2000 Hz rate, and the hold against the 20 ms lag and the 0.5 s
// interval.
TEST(SettingsFromEnvironment, ValidValuesAreTaken) {
    std::vector<std::string> warnings;
    const Settings s = settingsFrom({{"FERROX_SIM_SENSORS", "032"}, // decimal, not octal
                                     {"FERROX_SIM_STATIONS", "9"},
                                     {"FERROX_SIM_PORT", "40123"},
                                     {"FERROX_SIM_MODE", "gyro"},
                                     {"FERROX_SIM_RATE_HZ", "2000"},
                                     // Above half the default rate: the range follows the rate set.
                                     {"FERROX_SIM_SIGNAL", "tones:7,50.5,999.5"},
                                     {"FERROX_SIM_LATENCY_STAMP", "1"},
                                     {"FERROX_SIM_IGNORE_STDIN", "1"},
                                     {"FERROX_SIM_DEVICE_ID", "000123"},
                                     {"FERROX_SIM_FIRST_SENSOR_ID", "7"},
                                     {"FERROX_SIM_SEQUENCE", "1"},
                                     {"FERROX_SIM_NODELAY", "0"},
                                     {"FERROX_SIM_BURST", "1000"},
                                     {"FERROX_SIM_CLOCK_PPM", "-100000"},
                                     {"FERROX_SIM_JITTER_MS", "0"},
                                     {"FERROX_SIM_MAX_LAG_MS", "20"},
                                     // Longer than the lag allowed, and shorter than its interval.
                                     {"FERROX_SIM_HOLD_EVERY_S", "0.5"},
                                     {"FERROX_SIM_HOLD_MS", "499"}},
                                    warnings);
    // The streamed front() is evaluated only when the expectation fails, which is only when
    // warnings holds an element.
    EXPECT_TRUE(warnings.empty()) << warnings.front();
    EXPECT_EQ(s.sensors, 32);
    EXPECT_EQ(s.stations, 9);
    EXPECT_EQ(s.port, 40123);
    EXPECT_EQ(s.initialMode, RunMode::EmgGyroscope);
    EXPECT_EQ(s.rateHz, 2000.0);
    EXPECT_EQ(s.shape, SignalShape::Tones);
    EXPECT_EQ(s.tones, (std::vector<double>{7.0, 50.5, 999.5}));
    EXPECT_TRUE(s.latencyStamp);
    EXPECT_FALSE(s.watchStandardInput);
    EXPECT_EQ(s.deviceId, "000123");
    // Ids run on from the first sensor id: 32 sensors from 7 end at 7 + 31 = 38.
    EXPECT_EQ(s.sensorIds().back(), 38);
    EXPECT_TRUE(s.sequence);
    EXPECT_FALSE(s.noDelay);
    EXPECT_EQ(s.burst, 1000);
    EXPECT_EQ(s.clockPpm, -100000);
    // A jitter of 0 is accepted, unlike a maximum lag of 0 in the bad-value cases.
    EXPECT_EQ(s.jitter.count(), 0);
    EXPECT_EQ(s.maxLag.count(), 20);
    EXPECT_EQ(s.holdEverySeconds, 0.5);
    EXPECT_EQ(s.hold.count(), 499);
    // Cleared so that the three single-variable checks below are judged only on their own
    // warnings.
    warnings.clear();
    EXPECT_EQ(settingsFrom({{"FERROX_SIM_CLOCK_PPM", "+500"}}, warnings).clockPpm, 500);
    EXPECT_EQ(settingsFrom({{"FERROX_SIM_SIGNAL", "ramp"}}, warnings).shape, SignalShape::Ramp);
    // An empty value is neither applied nor warned about; the next line checks that no warning
    // came from it.
    EXPECT_EQ(settingsFrom({{"FERROX_SIM_PORT", ""}}, warnings).port, Settings().port) << "empty is unset";
    EXPECT_TRUE(warnings.empty()) << warnings.front();
}

// Each bad value keeps the default and names its variable: the simulator runs on rather than
// writing a report the plug-in would misread.
TEST(SettingsFromEnvironment, BadValuesKeepTheDefaultAndWarn) {
    // Each pair is the only variable set for its run, so its single warning can come from nothing
    // else.
    const std::pair<const char*, const char*> cases[] = {
        {"FERROX_SIM_SENSORS", "0"},
        {"FERROX_SIM_SENSORS", "33"},
        {"FERROX_SIM_SENSORS", "4x"},
        {"FERROX_SIM_SENSORS", "-1"},
        {"FERROX_SIM_SENSORS", "0x10"},
        {"FERROX_SIM_STATIONS", "10"}, // the report's count reads only the digits 1 to 9
        {"FERROX_SIM_PORT", "65536"},
        {"FERROX_SIM_PORT", " 80"},
        {"FERROX_SIM_DEVICE_ID", "12a"},
        {"FERROX_SIM_HARDWARE_NAME", "Base ID: 9"},
        {"FERROX_SIM_HARDWARE_NAME", "two\nlines"},
        {"FERROX_SIM_MODE", "EMG plus Gyroscope"},
        {"FERROX_SIM_FIRST_SENSOR_ID", "2147483647"}, // the fourth sensor's id would not fit 32 bits
        {"FERROX_SIM_LATENCY_STAMP", "maybe"},
        {"FERROX_SIM_MAX_LAG_MS", "0"},
        {"FERROX_SIM_BURST", "0"},
        {"FERROX_SIM_BURST", "1001"},
        {"FERROX_SIM_CLOCK_PPM", "+100001"},
        {"FERROX_SIM_CLOCK_PPM", "+-5"},
        {"FERROX_SIM_CLOCK_PPM", "-"},
        {"FERROX_SIM_JITTER_MS", "1001"},
        {"FERROX_SIM_SEQUENCE", "2"},
        {"FERROX_SIM_RATE_HZ", "499.9"},
        {"FERROX_SIM_RATE_HZ", "4001"},
        {"FERROX_SIM_RATE_HZ", "nan"},
        {"FERROX_SIM_RATE_HZ", "1000Hz"},
        {"FERROX_SIM_SIGNAL", "tones"},
        {"FERROX_SIM_SIGNAL", "tones:"},
        {"FERROX_SIM_SIGNAL", "tones:0"},
        {"FERROX_SIM_SIGNAL", "tones:500"}, // half the default rate: it would alias
        {"FERROX_SIM_SIGNAL", "tones:7,,50"},
        {"FERROX_SIM_SIGNAL", "tones:7,"},
        {"FERROX_SIM_SIGNAL", "tones:1,2,3,4,5,6,7,8,9"},
        {"FERROX_SIM_HOLD_MS", "-1"},
        {"FERROX_SIM_HOLD_MS", "3000"}, // as long as the default interval: it would never let go
        {"FERROX_SIM_HOLD_EVERY_S", "0.4"},
        {"FERROX_SIM_HOLD_EVERY_S", "inf"},
    };
    // Default-constructed settings are the reference that a rejected value must leave untouched.
    const Settings defaults;
    for (const auto& [name, value] : cases) {
        std::vector<std::string> warnings;
        const Settings s = settingsFrom({{name, value}}, warnings);
        // ASSERT ends the whole test on the first case that breaks. The streamed name=value
        // identifies which case it was.
        ASSERT_EQ(warnings.size(), 1u) << name << "=" << value;
        EXPECT_NE(warnings[0].find(name), std::string::npos);
        EXPECT_EQ(s.sensors, defaults.sensors);
        EXPECT_EQ(s.stations, defaults.stations);
        EXPECT_EQ(s.port, defaults.port);
        EXPECT_EQ(s.deviceId, defaults.deviceId);
        EXPECT_EQ(s.hardwareName, defaults.hardwareName);
        EXPECT_EQ(s.firstSensorId, defaults.firstSensorId);
        EXPECT_EQ(s.initialMode, defaults.initialMode);
        EXPECT_EQ(s.burst, defaults.burst);
        EXPECT_EQ(s.clockPpm, defaults.clockPpm);
        EXPECT_EQ(s.rateHz, defaults.rateHz);
        EXPECT_EQ(s.shape, defaults.shape);
        // A rejected tones list leaves no partly parsed frequencies behind, even for
        // "tones:7,,50", whose first entry was valid.
        EXPECT_TRUE(s.tones.empty());
        EXPECT_EQ(s.hold, defaults.hold);
        EXPECT_EQ(s.holdEverySeconds, defaults.holdEverySeconds);
    }
}

// One command line and its expected result. When exitCode has a value, the simulator exits instead
// of running, and only the output is checked.
struct CommandLineCase {
    std::vector<std::string> arguments;
    std::optional<int> exitCode; // nullopt: the simulator runs
    std::string pipeName;
    std::vector<std::string> ignored;
    int sensors; // 0: not given, whatever the environment of the test says
};

// The plug-in passes the pipe name alone; a person may add options, or ask for the help.
TEST(CommandLine, PipeNameOptionsAndHelp) {
    // In the second case the first positional argument becomes the pipe name. Later positionals
    // and unknown options are kept in ignored in their given order.
    const CommandLineCase cases[] = {
        {{R"(\\.\pipe\test_pipe)"}, std::nullopt, R"(\\.\pipe\test_pipe)", {}, 0},
        {{"--sensors=3", "pipe", "more", "--unknown"}, std::nullopt, "pipe", {"more", "--unknown"}, 3},
        {{"--sensors", "5"}, std::nullopt, "", {}, 5},
        {{"--help"}, 0, "", {}, 0},
        {{"/?"}, 0, "", {}, 0},
        {{"--sensors"}, 1, "", {}, 0}, // CLI11's code for a missing value is not 0
    };
    for (const auto& c : cases) {
        // Failures are labelled by the first argument; the two cases that start with "--sensors"
        // differ by the lone "5".
        SCOPED_TRACE(c.arguments.front());
        Invocation invocation;
        std::vector<std::string> warnings;
        std::string output;
        // Returns an exit code only when the simulator should stop at once, as for help or a bad
        // option. Otherwise it fills invocation.
        const auto code = parseCommandLine(c.arguments, invocation, warnings, output);
        ASSERT_EQ(code.has_value(), c.exitCode.has_value());
        if (code) {
            // Only success versus failure is compared, not the exact non-zero code, which is
            // CLI11's choice.
            EXPECT_EQ(*code == 0, *c.exitCode == 0) << output;
            // The help text must reach the environment variables, down to FERROX_SIM_HOLD_EVERY_S.
            // An error message must name the option at fault.
            EXPECT_NE(output.find(*code == 0 ? "FERROX_SIM_HOLD_EVERY_S" : "--sensors"), std::string::npos);
            continue;
        }
        EXPECT_EQ(invocation.pipeName, c.pipeName);
        EXPECT_EQ(invocation.ignored, c.ignored);
        // A sensors value of 0 skips the check, because the default then depends on the test
        // process's environment.
        if (c.sensors != 0) {
            EXPECT_EQ(invocation.settings.sensors, c.sensors);
        }
    }
}

// Successive polls of the command file, and the commands each poll must yield.
struct Poll {
    // nullopt stands for an absent file. The tracker sees only this content and stamp pair on each
    // poll.
    std::optional<std::string> content;
    std::int64_t stamp;
    std::vector<std::string> expected;
};

struct TrackerCase {
    const char* name;
    std::vector<Poll> polls;
};

// Lets gtest name each case in its output rather than dumping the struct's bytes.
void PrintTo(const TrackerCase& c, std::ostream* os) {
    *os << c.name;
}

class CommandFileTracking : public ::testing::TestWithParam<TrackerCase> {};

// One tracker lives across all of a case's polls; each observe returns only the commands that poll
// adds.
TEST_P(CommandFileTracking, YieldsEachCommandOnce) {
    CommandFileTracker tracker;
    int n = 0;
    for (const auto& poll : GetParam().polls) {
        EXPECT_EQ(tracker.observe({poll.content, poll.stamp}), poll.expected) << "poll " << n;
        ++n;
    }
}

using S = std::vector<std::string>;
// Text with the same content and stamp as the last poll yields nothing, while a new stamp yields
// the same line again. After appends, only the new lines are returned. An unterminated line is
// taken when two successive polls show it unchanged. Its later newline under a new stamp then adds
// nothing. Each case's name becomes the instance name.
INSTANTIATE_TEST_SUITE_P(
    Sequences, CommandFileTracking,
    ::testing::Values(
        TrackerCase{"PresentAtStartWithCrLf",
                    {{"AppRunMode\r\n", 1, S{"AppRunMode"}}, {"AppRunMode\r\n", 1, S{}}}},
        TrackerCase{"EmptiedThenRewritten",
                    {{"EMG\r\n", 1, S{"EMG"}},
                     {"", 2, S{}},
                     {"Stop\r\n", 3, S{"Stop"}},
                     {std::nullopt, 0, S{}},
                     {"Stop\r\n", 4, S{"Stop"}}}},
        TrackerCase{"ReplacedBetweenPolls",
                    {{"Stop\n", 1, S{"Stop"}}, {"EMG plus Gyrscope\n", 2, S{"EMG plus Gyrscope"}}}},
        TrackerCase{"SameLineWrittenAgainBetweenPolls",
                    {{"Scan\r\n", 1, S{"Scan"}}, {"Scan\r\n", 2, S{"Scan"}}}},
        TrackerCase{"TwoWritersAppended",
                    {{"EMG\n", 1, S{"EMG"}},
                     {"EMG\nStop\n", 2, S{"Stop"}},
                     {"EMG\nStop\nScan\nEMG\n", 3, S{"Scan", "EMG"}}}},
        TrackerCase{"HalfWrittenLineWaitsForItsEnd",
                    {{"EMG plus", 1, S{}}, {"EMG plus Accelerometer\n", 2, S{"EMG plus Accelerometer"}}}},
        TrackerCase{"UnterminatedLineTakenOnceStable",
                    {{"Stop", 1, S{}}, {"Stop", 1, S{"Stop"}}, {"Stop", 1, S{}}, {"Stop\n", 2, S{}}}},
        TrackerCase{"BlankLinesAndSpacesIgnored", {{"\r\n  \r\n Scan \r\n", 1, S{"Scan"}}}}),
    [](const ::testing::TestParamInfo<TrackerCase>& param) { return std::string(param.param.name); });

// The report must survive the plug-in's own two-pass parse: the count before the line that completes
// name and identifier, every occupied slot after it.
TEST(ConfigurationReportFile, ThePlugInsParserReadsEveryFact) {
    ferrox_test::Sandbox sandbox;
    Settings settings;
    settings.sensors = 3;
    settings.stations = 2;
    settings.hardwareName = "Lab Base 2";
    settings.deviceId = "9876543210987";
    // The three sensors get ids 2147483645, 2147483646 and 2147483647, the last being the largest
    // 32-bit signed value.
    settings.firstSensorId = 2147483645; // the largest ids that still fit
    const std::string path = *QuillmarkPluginDevices::configurationReportPath();
    std::string error;
    // writeFileAtomically writes through path + ".writing"; the last check shows that name is gone
    // afterwards.
    ASSERT_TRUE(writeFileAtomically(path, composeReport(settings), error)) << error;

    // The report is parsed by the plug-in's reader, not the simulator's, so both sides must agree
    // on its format.
    const auto report = QuillmarkPluginDevices::readConfigurationReport(path);
    EXPECT_TRUE(report.reportOpened);
    EXPECT_EQ(report.stationCount, 2);
    EXPECT_EQ(report.hardwareName, "Lab Base 2");
    EXPECT_EQ(report.deviceId, "9876543210987");
    EXPECT_EQ(report.occupiedSensorIds, (std::vector<int32_t>{2147483645, 2147483646, 2147483647}));
    EXPECT_FALSE(fileExists(path + ".writing")) << "no temporary file is left behind";
}

TEST(ConfigurationReportFile, RewritingReplacesTheWholeContent) {
    ferrox_test::Sandbox sandbox;
    // The folders do not exist yet; the write must still succeed.
    const std::string path = sandbox.programData() + "/new/folder/report.txt";
    std::string error;
    // A long first file makes an in-place overwrite without truncation show: 5000 bytes of x would
    // remain after "short\n".
    ASSERT_TRUE(writeFileAtomically(path, std::string(5000, 'x'), error)) << error;
    ASSERT_TRUE(writeFileAtomically(path, "short\n", error)) << error;
    auto content = readWholeFile(path);
    ASSERT_TRUE(content);
    EXPECT_EQ(content->substr(0, 5), "short");
    EXPECT_LT(content->size(), 10u);
}

TEST(SensorStateFile, ThePlugInsReaderFindsTheReportedSensorsWithFourChannels) {
    ferrox_test::Sandbox sandbox;
    Settings settings;
    settings.sensors = 5;
    const auto path = QuillmarkPluginDevices::sensorStateFilePath();
    ASSERT_TRUE(path);
    std::string error;
    // The plug-in's controller reads the file from the same path, found on its own, so the paths
    // must match.
    ASSERT_TRUE(writeFileAtomically(*path, composeStateFile(settings), error)) << error;

    QuillmarkPluginDevices::CompanionController controller;
    const auto records = controller.readSensorStates();
    ASSERT_EQ(records.size(), 5u);
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].SensorId, settings.sensorIds()[i]);
        // Channel names are looked up by the 1-based slot, matching SlotNumber.
        EXPECT_EQ(records[i].ChannelNames, channelNamesFor(static_cast<int>(i) + 1));
        EXPECT_EQ(records[i].SlotNumber, static_cast<int>(i) + 1);
        EXPECT_FALSE(records[i].IsQuarantined);
    }
    // The plug-in skips channels named exactly "IMP 1" or "IMP RMS 1"; none of ours may be dropped.
    for (const auto& name : channelNamesFor(1)) {
        EXPECT_NE(name, "IMP 1");
        EXPECT_NE(name, "IMP RMS 1");
    }
}

TEST(ConsoleOutput, MessagesLeaveInOrderEachEndedByNul) {
    platform::NativeHandle readEnd = platform::kInvalidHandle, writeEnd = platform::kInvalidHandle;
    // The console writes into writeEnd, and the capture reads readEnd.
    ASSERT_TRUE(platform::createPipe(readEnd, writeEnd));
    {
        Console console(writeEnd);
        ASSERT_TRUE(console.start());
        ferrox_test::ConsoleCapture capture(readEnd);
        console.post("first");
        console.post("second\twith a tab");
        // The tab comes out as '?', and each message ends with a newline and a NUL. Waiting for
        // the second message suffices because messages leave in order.
        EXPECT_TRUE(capture.waitFor("second?with a tab\n"s + '\0'));
        console.stop();
        // The captured messages are split at each NUL, which is not part of them.
        EXPECT_EQ(capture.messages(), (std::vector<std::string>{"first\n", "second?with a tab\n"}));
        EXPECT_EQ(console.dropped(), 0u);
    }
    // Both ends are closed by the test after the console's scope ends.
    platform::closeHandle(readEnd);
    platform::closeHandle(writeEnd);
}

// Nobody reads the console (the plug-in reads it only while a device exists): posting never blocks,
// and stop() still ends the writer, which is blocked on the full pipe.
TEST(ConsoleOutput, AFullPipeNeverHoldsUpPostingOrStopping) {
    platform::NativeHandle readEnd = platform::kInvalidHandle, writeEnd = platform::kInvalidHandle;
    ASSERT_TRUE(platform::createPipe(readEnd, writeEnd));
    {
        Console console(writeEnd);
        ASSERT_TRUE(console.start());
        const std::string text(900, 'm');
        // 2000 × 900 bytes is 1,800,000 bytes, with nobody reading the pipe.
        for (int i = 0; i < 2000; ++i) { // about 1.8 MB: far more than any pipe holds
            console.post(text);
        }
        const auto before = std::chrono::steady_clock::now();
        // The 100 ms limit is kept loose by the 10 s bound; the point is that stop returns at all
        // while the writer is blocked.
        console.stop(std::chrono::milliseconds(100));
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
        // A non-zero drop count shows posting refused messages rather than waiting for room.
        EXPECT_GT(console.dropped(), 0u);
    }
    platform::closeHandle(readEnd);
    platform::closeHandle(writeEnd);
}

} // namespace
} // namespace companion_sim
