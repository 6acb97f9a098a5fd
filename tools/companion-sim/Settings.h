#pragma once

#include "BlockGenerator.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace companion_sim {

// What the simulator is told through its environment (or the same options on its command line); the
// plug-in passes nothing but the pipe name. The option table in Settings.cpp holds each one's range.
struct Settings {
    int sensors = 4;                                    // FERROX_SIM_SENSORS, 1 .. 32
    int stations = 1;                                   // FERROX_SIM_STATIONS, 1 .. 9
    std::string hardwareName = "Sablet Base Simulator"; // FERROX_SIM_HARDWARE_NAME
    std::string deviceId = "40001";                     // FERROX_SIM_DEVICE_ID, decimal digits
    int firstSensorId = 101;     // FERROX_SIM_FIRST_SENSOR_ID, sensors get consecutive ids
    unsigned short port = 35692; // FERROX_SIM_PORT, on 127.0.0.1
    RunMode initialMode = RunMode::EmgAccelerometer; // FERROX_SIM_MODE
    SignalShape shape = SignalShape::Physiological;  // FERROX_SIM_SIGNAL
    std::vector<double> tones;                       // FERROX_SIM_SIGNAL=tones:F1,F2,... in Hz
    std::uint64_t seed = 1;                          // FERROX_SIM_SEED
    bool latencyStamp = false;                       // FERROX_SIM_LATENCY_STAMP=1
    bool watchStandardInput = true;                  // FERROX_SIM_IGNORE_STDIN=1 turns it off
    std::chrono::milliseconds maxLag{100};           // FERROX_SIM_MAX_LAG_MS, 1 .. 60000
    // How the stream is written, for testing receivers against senders that are not a steady 1 ms.
    double rateHz = kBlocksPerSecond;    // FERROX_SIM_RATE_HZ, kMinRateHz .. kMaxRateHz blocks a second
    bool noDelay = true;                 // FERROX_SIM_NODELAY=0 leaves Nagle's algorithm on
    int burst = 1;                       // FERROX_SIM_BURST, blocks per write, 1 .. kMaxBurst
    int clockPpm = 0;                    // FERROX_SIM_CLOCK_PPM, -kMaxClockPpm .. +kMaxClockPpm
    std::chrono::milliseconds jitter{0}; // FERROX_SIM_JITTER_MS, 0 .. 1000
    std::chrono::milliseconds hold{0};   // FERROX_SIM_HOLD_MS, 0 (none) .. 10000, below the interval
    double holdEverySeconds = 3.0;       // FERROX_SIM_HOLD_EVERY_S, 0.5 .. 3600
    bool sequence = false;               // FERROX_SIM_SEQUENCE=1 puts the block counter in value 126

    static constexpr int kMaxBurst = 1000;
    static constexpr int kMaxClockPpm = 100000;
    static constexpr double kMinRateHz = 500.0;
    static constexpr double kMaxRateHz = 4000.0;

    std::vector<int> sensorIds() const;
    SignalSettings signal() const { return SignalSettings{sensors, shape, seed, rateHz, tones}; }
    // The signal shape as FERROX_SIM_SIGNAL names it ("tones:7,50" with the frequencies).
    std::string signalName() const;
};

constexpr const char* kStreamHost = "127.0.0.1";

// A variable's value, or nothing when it is unset (a table in tests).
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// What the command line says besides the settings.
struct Invocation {
    Settings settings;
    std::string pipeName;             // the first argument, as the plug-in passes it
    std::string programData;          // FERROX_SIM_PROGRAM_DATA: replaces ProgramData when set
    std::string appData;              // FERROX_SIM_APP_DATA: replaces APPDATA when set
    std::vector<std::string> ignored; // arguments after the pipe name and options nobody knows
};

// Reads the command line (the arguments after the program's name) and, for every option it leaves
// out, that option's FERROX_SIM_ variable from the process environment (an empty variable counts as
// unset). A value that does not parse, or lies outside its range, is not used: the default stays and
// a warning naming the variable is added. Returns an exit code when the simulator is not to run:
// 0 after --help (in `output`: usage, every option with its variable and default, the block layout,
// the units, the signals' formulas, the latency stamp, the sequence and the pacing), non-zero for a
// command line that cannot be read (the reason in `output`).
std::optional<int> parseCommandLine(const std::vector<std::string>& arguments, Invocation& invocation,
                                    std::vector<std::string>& warnings, std::string& output);

// The same for the variables alone, read through `lookup` rather than the process environment.
Settings settingsFromEnvironment(const EnvironmentLookup& lookup, std::vector<std::string>& warnings);

} // namespace companion_sim
