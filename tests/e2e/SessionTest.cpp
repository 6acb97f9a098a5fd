// Whole capture sessions with the companion simulator as the companion, as a lab engineer runs them.
#include "companion/CompanionController.h"
#include "companion/Paths.h"
#include "device/FerroxEMG.h"
#include "entry/PluginLifecycle.h"
#include "host/DeviceFactory.h"
#include "host/HostDeviceManager.h"
#include "platform/ChildProcess.h"
#include "platform/Os.h"
#include "platform/Process.h"
#include "tests/support/Companion.h"
#include "tests/support/Sandbox.h"
#include "tools/ferrox-host/PluginModule.h"

#include "FerroxVersion.h"

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace {

// Built with AddressSanitizer or ThreadSanitizer (the plug-in and ferrox-host too, so their threads run
// several times slower).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

using namespace std::chrono_literals;
using ferrox_test::eventually;
using nlohmann::json;
using namespace nlohmann::literals;
using ::testing::Contains;
using ::testing::ElementsAre;

// A process seen running: its id and its start time (field 22 of /proc/PID/stat), so that an id the
// system has handed to another process since is not taken for it.
struct SeenProcess {
    long id = 0;
    std::string started;
};

// Field `index` (1-based, as proc(5) counts) of /proc/PID/stat, or "" when the process is gone. The name in
// field 2 may hold blanks and parentheses, so the fields after it are counted from its closing parenthesis.
std::string statField(long id, std::size_t index) {
    const std::string stat = ferrox_test::readFile("/proc/" + std::to_string(id) + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || index < 3) {
        return std::string();
    }
    std::istringstream rest(stat.substr(close + 1));
    std::string field;
    for (std::size_t i = 3; i <= index && rest >> field; ++i) {
        if (i == index) {
            return field;
        }
    }
    return std::string();
}

// The companions running now as children of `parent` (this system's process list, POSIX only).
void noteCompanionChildren(long parent, std::vector<SeenProcess>& seen) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const long id = std::stol(name);
        if (statField(id, 4) != std::to_string(parent) ||
            ferrox_test::readFile("/proc/" + name + "/comm") !=
                std::string(QuillmarkPluginDevices::kCompanionImageName) + "\n") {
            continue;
        }
        const std::string started = statField(id, 22);
        const bool known = std::any_of(seen.begin(), seen.end(), [&](const SeenProcess& p) {
            return p.id == id && p.started == started;
        });
        if (!started.empty() && !known) {
            seen.push_back(SeenProcess{id, started});
        }
    }
}

// Still the process that was seen, and not yet ended (a zombie has ended).
bool stillRunning(const SeenProcess& process) {
    const std::string state = statField(process.id, 3);
    return !state.empty() && state != "Z" && state != "X" && statField(process.id, 22) == process.started;
}

// Runs ferrox-host to its end against the built plug-in with the sandbox's folders, then `options`, and
// reads the summary it writes. A fatal failure when it is still running after 180 s or leaves no summary.
// With `companions`, the companions ferrox-host started while it ran (POSIX only): its children of the
// companion's image name, looked for every 50 ms.
void runFerroxHost(const ferrox_test::Sandbox& sandbox, const std::vector<std::string>& options,
                   int& exitCode, json& summary, std::vector<SeenProcess>* companions = nullptr) {
    const std::string summaryPath = sandbox.root() + "/summary.json";
    std::vector<std::string> arguments = {
        "--plugin",        ferrox_test::besideExecutable(FERROX_PLUGIN_FILE),
        "--program-files", sandbox.programFiles(),
        "--program-data",  sandbox.programData(),
        "--app-data",      sandbox.appData(),
        "--summary",       summaryPath};
    arguments.insert(arguments.end(), options.begin(), options.end());
    platform::ChildProcess host;
    ASSERT_TRUE(host.start(ferrox_test::besideExecutable(FERROX_HOST_FILE), arguments));
    const auto deadline = std::chrono::steady_clock::now() + 180s;
    std::optional<int> code;
    while (!code && std::chrono::steady_clock::now() < deadline) {
        if (companions) {
            noteCompanionChildren(host.id(), *companions);
        }
        code = host.waitFor(50ms);
    }
    ASSERT_TRUE(code.has_value()) << "ferrox-host still runs after 180 s";
    exitCode = *code;
    summary = json::parse(ferrox_test::readFile(summaryPath), nullptr, false);
    ASSERT_FALSE(summary.is_discarded()) << "no summary from ferrox-host, exit code " << exitCode;
}

// ferrox-host loads the built plug-in, which starts the simulator it finds through --program-files. With
// the simulator's ramp signal value i of block k is i + (k mod 1000) / 1000, so each value names its
// channel ID. The report is parsed, the descriptors follow the state file, the panel's changes reach the
// device, frames come at the rate with each value from the channel its descriptor names, and unload cleans
// up.
TEST(Session, FerroxHostCapturesTheSimulatorsStreamAndUnloadCleansUp) {
    ferrox_test::Sandbox sandbox;
    const ferrox_test::ScopedEnvs simulator(
        {{"FERROX_SIM_SIGNAL", "ramp"}, {"FERROX_SIM_SENSORS", "2"}, {"FERROX_SIM_FIRST_SENSOR_ID", "21"}});
    ferrox_test::installAsCompanion(ferrox_test::besideExecutable(FERROX_SIMULATOR_FILE));
    ferrox_test::writeFile(*QuillmarkPluginDevices::sensorStateFilePath(), R"({"Sensors": [
        {"SensorId": 21, "SensorName": "Left", "ChannelNames": ["EMG 1", "ACC X 1", "ACC Y 1", "ACC Z 1", "IMP 1"]},
        {"SensorId": 22, "SensorName": "Right", "ChannelNames": ["EMG 1", "ACC X 1", "ACC Y 1", "ACC Z 1"]}]})");
    const std::string csvPath = sandbox.root() + "/frames.csv";

    int exitCode = -1;
    json summary;
    std::vector<SeenProcess> companions;
    ASSERT_NO_FATAL_FAILURE(
        runFerroxHost(sandbox,
                      {"--configuration", "1", "--seconds", "2", "--enable", "0,2,5", "--change",
                       "Scan_Sensor", "--connect-timeout", "30", "--csv", csvPath},
                      exitCode, summary, &companions));
    EXPECT_EQ(exitCode, 0) << summary.dump(2).substr(0, 2000);
    EXPECT_TRUE(summary["errors"].empty()) << summary["errors"].dump();

    EXPECT_EQ(summary["version"], json({FERROX_VERSION_MAJOR, FERROX_VERSION_MINOR, FERROX_VERSION_PATCH}));
    EXPECT_EQ(summary["enumerate_result"], 1);
    EXPECT_EQ(summary["factories"], 1);
    const json& device = summary["device"];
    EXPECT_EQ(device["name"], "FerroxEMG");
    EXPECT_EQ(device["display_name"], "FerroxEMG");
    EXPECT_EQ(device["model"], "Sablet Base Simulator");
    EXPECT_EQ(device["serial"], "40001-serial");
    EXPECT_EQ(device["rate"], 1000.0);
    EXPECT_EQ(device["mocap_rate_multiple"], 5);
    ASSERT_EQ(device["channels"].size(), 8u);
    EXPECT_EQ(device["channels"][0]["name"], "EMG 1 Sensor 0");
    EXPECT_EQ(device["channels"][0]["analog_name"], "Sensor 1 EMG");
    EXPECT_EQ(device["channels"][5]["name"], "ACC X 1 Sensor 1");
    EXPECT_EQ(device["channels"][5]["analog_name"], "Sensor 2 ACCX");
    std::vector<bool> enabled;
    for (const json& channel : device["channels"]) {
        enabled.push_back(channel["enabled"].get<bool>());
    }
    EXPECT_THAT(enabled, ElementsAre(true, false, true, false, false, true, false, false));
    // Then "Collecting Data" once for each "AppRunMode" until the stream is accepted.
    const auto texts = summary["status_texts"].get<std::vector<std::string>>();
    ASSERT_GE(texts.size(), 3u);
    EXPECT_THAT(std::vector<std::string>(texts.begin(), texts.begin() + 3),
                ElementsAre("Scanning Sensor", "Scanned Sensor Succesfully", "Collecting Data"));
    EXPECT_TRUE(summary["stream_accepted"].get<bool>());
    std::vector<std::string> log;
    for (const json& entry : summary["log"]) {
        log.push_back(entry["text"].get<std::string>());
    }
    EXPECT_THAT(log, Contains("[Ferrox EMG] Mapped Property state: EMG plus Accelerometer"));

    // Frames: about rate x time, consecutive, each value from the channel its descriptor names.
    const json& capture = summary["capture"];
    const double frames = capture["frames"].get<double>();
    const double seconds = capture["seconds"].get<double>();
    EXPECT_NEAR(frames, 1000.0 * seconds, 0.05 * 1000.0 * seconds);
    EXPECT_TRUE(capture["missing_frame_ids"].empty());
    EXPECT_EQ(capture["last_frame"].get<int64_t>() - capture["first_frame"].get<int64_t>() + 1,
              capture["frames"].get<int64_t>() + capture["missing_frames"].get<int64_t>());
    const auto rows = ferrox_test::readCsv(csvPath);
    ASSERT_FALSE(rows.empty());
    EXPECT_THAT(rows[0], ElementsAre("frame", "Sensor 1 EMG", "Sensor 1 ACCY", "Sensor 2 ACCX"));
    ASSERT_EQ(static_cast<double>(rows.size() - 1), frames);
    long previous = -1;
    int live = 0;
    for (std::size_t r = 1; r < rows.size(); ++r) {
        ASSERT_EQ(rows[r].size(), 4u) << "row " << r;
        EXPECT_GT(std::stol(rows[r][0]), previous);
        previous = std::stol(rows[r][0]);
        if (std::stod(rows[r][1]) == 0.0 && std::stod(rows[r][2]) == 0.0 && std::stod(rows[r][3]) == 0.0) {
            continue; // before two blocks had arrived
        }
        ++live;
        const double channels[] = {0.0, 2.0, 5.0};
        for (std::size_t c = 0; c < 3; ++c) {
            EXPECT_EQ(std::floor(std::stod(rows[r][c + 1])), channels[c]) << "row " << r;
        }
    }
    EXPECT_GT(live, 1000);

    // Unload: command file deleted, report empty, identifier handed back.
    EXPECT_EQ(summary["unload"]["result"], 0);
    EXPECT_EQ(summary["unload"]["identifier"], "40001");
    EXPECT_FALSE(ferrox_test::fileExists(*QuillmarkPluginDevices::commandFilePath()));
    EXPECT_TRUE(ferrox_test::fileExists(*QuillmarkPluginDevices::configurationReportPath()));
    EXPECT_EQ(ferrox_test::readFile(*QuillmarkPluginDevices::configurationReportPath()), "");

    // No companion this host started outlives it: natively unload ended it; under Wine it ends at the end
    // of its standard input, and the system's process list cannot be asked there. Only the host's own
    // children count: another session's companion on this machine is none of this test's business.
    if (!platform::kIsWindows) {
        ASSERT_FALSE(companions.empty()) << "ferrox-host was never seen running a companion";
        EXPECT_TRUE(eventually(
            [&] { return std::none_of(companions.begin(), companions.end(), stillRunning); }, 10s));
    }
}

// What the host sees when the companion dies mid-capture and a new one is started.
TEST(Session, CompanionKilledMidCaptureAndStartedAgain) {
    ferrox_test::Sandbox sandbox;
    const ferrox_test::ScopedEnvs ramp({{"FERROX_SIM_SIGNAL", "ramp"}, {"FERROX_SIM_SENSORS", "4"}});
    const ferrox_test::ScopedEnv ignoreInput("FERROX_SIM_IGNORE_STDIN", "1");
    const std::string simulator =
        ferrox_test::installAsCompanion(ferrox_test::besideExecutable(FERROX_SIMULATOR_FILE));

    ferrox_host::FactoryCollector sink;
    ASSERT_EQ(QuillmarkPluginDevices::enumerateDeviceFactories(&sink, 30s), 1);
    auto* controller = QuillmarkPluginDevices::CompanionController::instance();
    ASSERT_TRUE(controller->launched());

    AnalogSystem::HostDeviceManager manager;
    manager.SetEcho(false);
    std::unique_ptr<AnalogSystem::IDevice> device = sink.factories.at(0)->CreateDevice();
    ASSERT_NE(device, nullptr);
    auto* emg = dynamic_cast<QuillmarkPluginDevices::FerroxEMG*>(device.get());
    ASSERT_NE(emg, nullptr);
    device->SetDeviceManager(&manager);
    for (int i = 0; i < device->ChannelDescriptorCount(); ++i) {
        device->ChannelDescriptor(i)->SetProperty("AnalogChannel_Enabled", true);
    }
    auto accept = [&] {
        return eventually(
            [&] {
                device->PropertyChanged("AppRunMode");
                return emg->connected();
            },
            30s);
    };
    ASSERT_TRUE(accept());
    ASSERT_TRUE(device->StartCapture());

    // Channel 5 carries 5.xxx while the stream is live.
    auto channel5 = [&] {
        std::vector<float> samples;
        int64_t committed = 0;
        const int32_t newest = device->GetMostRecentFrameID();
        return emg->ReadFrame(newest, samples, committed) && samples.size() > 5 ? samples[5] : -1.0f;
    };
    ASSERT_TRUE(eventually([&] { return std::floor(channel5()) == 5.0f; }, 10s));

    // The companion dies: frames turn to zeros.
    ASSERT_TRUE(platform::terminateProcess(controller->companionProcess()));
    const bool ended = eventually([&] { return !emg->connected(); }, 10s);
    if (!ended && platform::kIsWindows) {
        // Wine's server holds a copy of every socket, and on a loaded machine it has been seen to keep a
        // killed process's socket open: the connection never ends, so the device cannot see it end.
        // Windows closes it with the process; the native run checks the whole path.
        GTEST_SKIP() << "the killed companion's socket was kept open by the Wine server";
    }
    ASSERT_TRUE(ended);
    ASSERT_TRUE(eventually([&] { return channel5() == 0.0f; }, 5s));

    // A new companion connects; after the next "AppRunMode" frames are live again.
    platform::ChildProcess restarted;
    ASSERT_TRUE(restarted.start(simulator, {QuillmarkPluginDevices::kCompanionPipeName}));
    ASSERT_TRUE(accept());
    EXPECT_TRUE(eventually([&] { return std::floor(channel5()) == 5.0f; }, 10s));
    const int32_t before = device->GetMostRecentFrameID();

    EXPECT_TRUE(device->StopCapture());
    EXPECT_GT(before, 0);
    device.reset();
    sink.factories.clear();
    ferrox_host::UnloadRecorder unload;
    EXPECT_EQ(QuillmarkPluginDevices::unloadPlugin(&unload), 0);
    EXPECT_EQ(unload.identifier, "40001");
    restarted.kill();
}

// Every block the companion sends reaches exactly one frame, also from a companion that leaves Nagle's
// algorithm on: the device keeps the connection's acknowledgements prompt, so the stream does not come
// in bursts, and the frames show each numbered block once and in order. Wine refuses prompt
// acknowledgements (real Windows grants them): there the stream comes in bursts of up to the system's
// delayed acknowledgement, about 40 ms, which only a delay above that covers.
TEST(Session, EveryBlockOnceFromACompanionThatLeavesNagleOn) {
    ferrox_test::Sandbox sandbox;
    // 32 sensors, so channel ID 126, which carries the block numbers, is one of the frame's channels.
    const ferrox_test::ScopedEnvs simulator(
        {{"FERROX_SIM_SENSORS", "32"}, {"FERROX_SIM_SEQUENCE", "1"}, {"FERROX_SIM_NODELAY", "0"}});
    ferrox_test::installAsCompanion(ferrox_test::besideExecutable(FERROX_SIMULATOR_FILE));

    int exitCode = -1;
    json summary;
    // Under Wine the bursts, and under a sanitizer a machine loaded by the other tests, hold blocks up for
    // longer than the default delay: a sender held up by 120 ms beside a busy neighbour has been seen to
    // cost 100 repeats and a skip of 91 blocks at 20 ms, as the fixed delay must. There the frames play at
    // the longest delay, so only the order and the count of blocks are on trial.
    const bool jittery = platform::kIsWindows || kSanitized;
    std::vector<std::string> args = {"--configuration", "1", "--seconds", "4", "--connect-timeout", "30"};
    if (jittery) {
        args.insert(args.end(), {"--delay", "200"});
    }
    ASSERT_NO_FATAL_FAILURE(runFerroxHost(sandbox, args, exitCode, summary));
    ASSERT_EQ(exitCode, 0) << summary.dump(2).substr(0, 2000);
    const json fidelity = summary.value("/capture/timing/fidelity"_json_pointer, json());
    ASSERT_TRUE(fidelity.is_object()) << summary.dump(2).substr(0, 2000);
    const json& settled = fidelity.at("after_first_second");
    // None out of order, and at most the few single slips of a schedule still settling on a loaded machine
    // (the drift allowance of a stream in step with the device: 3); sampling the stream instead would
    // repeat or skip nearly every block.
    // Under Wine the stream comes in bursts of about 40 blocks, and under a sanitizer the capture thread's
    // reads are late by milliseconds at a time; the schedule fitted to when blocks were read then moves by
    // a block or two now and then: there, a few more slips, of two blocks at most.
    EXPECT_LE(settled["skipped"].get<int>(), jittery ? 10 : 3) << settled.dump();
    EXPECT_LE(settled["largest_skip"].get<int>(), jittery ? 2 : 1) << settled.dump();
    EXPECT_EQ(settled["going_back"], 0) << settled.dump();
    EXPECT_LT(settled["repeated"].get<double>(), 0.02 * settled["blocks"].get<double>()) << settled.dump();
    EXPECT_GT(settled["blocks"].get<double>(), 2500.0) << settled.dump();
}

} // namespace
