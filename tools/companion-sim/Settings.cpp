/*
 * Turns the simulator's command line, or a set of environment variables, into a Settings value
 * plus a list of warnings. declareOptions builds one CLI11 option table through OptionTable,
 * binding each option to a field of the Invocation's Settings, a variable name, a check and a
 * default; parseCommandLine and settingsFromEnvironment both build that table and differ only in
 * where the arguments come from. Every check added through OptionTable is wrapped by orDefault, so
 * a bad value becomes a warning and the option's default rather than a parse error. Checks that
 * depend on other settings read them from the Settings being filled, which is why declaration
 * order matters. The help text comes from the same table plus the description and footer below.
 */
#include "Settings.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <sstream>

namespace companion_sim {

namespace {
// A warning is one console line: the first 60 characters, each non-printable one as "?".
std::string printable(const std::string& text) {
    // The cut to 60 characters happens before filtering, so a value of 80 characters yields 60,
    // and a tab inside it becomes "?".
    std::string out;
    for (char c : text.substr(0, 60)) {
        out.push_back(c >= 0x20 && c <= 0x7E ? c : '?');
    }
    return out;
}

// Default stream formatting keeps six significant digits: 0.5 gives "0.5", 3600 gives "3600",
// 2147483647 gives "2.14748e+09".
std::string numberText(double value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// A bad value keeps the default: the check's complaint becomes a warning naming the variable, and the
// value becomes the default's text (passed through the check too, which may transform it). One bad
// variable never stops the simulator from starting with all the others as asked.
CLI::Validator orDefault(const CLI::Validator& check, const std::string& variable,
                         const std::string& fallback, std::vector<std::string>& warnings) {
    return CLI::Validator(
        [check, variable, fallback, &warnings](std::string& value) {
            // The check runs on a copy so that a transformation it makes reaches the option only
            // when the value passes.
            std::string taken = value;
            const std::string problem = check(taken);
            if (problem.empty()) {
                value = taken;
                return std::string();
            }
            // The warning quotes the value as given, shortened by printable, not the transformed
            // copy.
            warnings.push_back("ignoring " + variable + "=\"" + printable(value) + "\": " + problem +
                               "; the default stays");
            // The fallback is the option's default text; running the check again applies the same
            // transformation a typed value would get, and its verdict is ignored.
            value = fallback;
            check(value);
            // Always an empty string, so CLI11 never rejects the option; `warnings` is held by
            // reference and must outlive the parse.
            return std::string();
        },
        check.get_description());
}

// A whole decimal number in [low, high]. CLI11 reads integers with base 0 ("010" would be 8, "0x10"
// 16), so only plain digits are taken, with a sign where the range has negative numbers, and they are
// passed on without the sign "+" and leading zeros.
CLI::Validator wholeNumber(long long low, long long high) {
    const CLI::Range range(low, high);
    return CLI::Validator(
        [low, range](std::string& text) {
            // A sign is taken only when low is negative; with low of 1, "+5" keeps its "+", which
            // then fails the digit test.
            const bool sign = low < 0 && !text.empty() && (text[0] == '+' || text[0] == '-');
            std::string digits = text.substr(sign ? 1 : 0);
            // At most 18 digits keeps every value below 10^18, within long long, before the range
            // check parses it.
            if (digits.empty() || digits.size() > 18 ||
                digits.find_first_not_of("0123456789") != std::string::npos) {
                return std::string("not a whole decimal number");
            }
            // Leading zeros go but the last digit stays: "007" becomes "7", and "000" becomes "0"
            // because find_first_not_of gives npos and the minimum is size - 1.
            digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
            // A "+" is dropped and a "-" restored: with low of -100000, "+0050" becomes "50" and
            // "-0050" becomes "-50".
            text = (sign && text[0] == '-' ? "-" : "") + digits;
            return range(text);
        },
        std::to_string(low) + " to " + std::to_string(high));
}

// A decimal number in [low, high]; "nan", which passes every comparison, and "inf" are refused.
bool parseNumber(const std::string& text, double& value) {
    // strtod would skip leading white space, so a value beginning with a space or tab is refused
    // here instead.
    if (text.empty() || text[0] == ' ' || text[0] == '\t') {
        return false;
    }
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    // The whole text must be consumed, so "12abc" fails; isfinite refuses "nan", "inf" and a value
    // that overflows to infinity, such as "1e999".
    return end == text.c_str() + text.size() && std::isfinite(value);
}

CLI::Validator number(double low, double high) {
    const std::string expected = "expected a number from " + numberText(low) + " to " + numberText(high);
    return CLI::Validator(
        [low, high, expected](std::string& text) {
            // The message names both bounds, e.g. "expected a number from 0.5 to 3600" for
            // --hold-every-s.
            double value = 0.0;
            return parseNumber(text, value) && value >= low && value <= high ? std::string() : expected;
        },
        numberText(low) + " to " + numberText(high));
}

CLI::Validator onOff() {
    // Only membership is checked; the text is left as typed for the field's own conversion.
    CLI::Validator check = CLI::IsMember({"1", "0", "on", "off", "yes", "no", "true", "false"});
    return check.description("1 or 0 (on/off, yes/no, true/false)");
}

// The report is read line by line with patterns; a name with a line break, a non-printable byte or an
// "ID:" of its own would let it be taken for another line's content.
const CLI::Validator kHardwareName(
    [](std::string& text) {
        // Printable ASCII only, so a line break, a tab or any byte outside 0x20 to 0x7E is
        // refused.
        const bool usable =
            !text.empty() && text.size() <= 100 && text.find("ID:") == std::string::npos &&
            std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
        return usable ? std::string() : "expected printable text without \"ID:\", at most 100 characters";
    },
    "printable, without \"ID:\"");

const CLI::Validator kDecimalDigits(
    [](std::string& text) {
        // Unlike wholeNumber, the text is left unchanged: leading zeros stay, and no sign is
        // accepted.
        const bool digits =
            !text.empty() && text.size() <= 18 && text.find_first_not_of("0123456789") == std::string::npos;
        return digits ? std::string() : "expected 1 to 18 decimal digits";
    },
    "1 to 18 decimal digits");

// The run-mode command lines, and shorter names for a person at a shell.
CLI::Validator modes() {
    // Each key maps to its RunMode, so the plug-in's command lines and the short shell names
    // select the same three layouts.
    CLI::Validator check = CLI::CheckedTransformer(
        std::map<std::string, RunMode>{{"EMG", RunMode::Emg},
                                       {"EMG plus Accelerometer", RunMode::EmgAccelerometer},
                                       {"EMG plus Gyrscope", RunMode::EmgGyroscope},
                                       {"emg", RunMode::Emg},
                                       {"acc", RunMode::EmgAccelerometer},
                                       {"accelerometer", RunMode::EmgAccelerometer},
                                       {"gyro", RunMode::EmgGyroscope},
                                       {"gyroscope", RunMode::EmgGyroscope}});
    return check.description("EMG, EMG plus Accelerometer, EMG plus Gyrscope, or emg, acc, gyro");
}

// Shared by parseSignal and signalName, so a parsed list and its printed name use the same prefix.
constexpr const char* kTonesPrefix = "tones:";

// "physiological", "sine", "ramp", or "tones:" and 1 to kMaxTones frequencies in Hz separated by
// commas, each above 0 and below half the rate (above it, a tone would alias to another frequency).
bool parseSignal(const std::string& text, double rateHz, SignalShape& shape, std::vector<double>& tones) {
    // rfind from position 0 tests whether the text starts with "tones:"; anything else must be one
    // of the plain names.
    if (text.rfind(kTonesPrefix, 0) != 0) {
        const auto named = signalShapeFromName(text);
        // "tones" without the prefix is refused, since that shape needs its frequencies.
        if (!named || *named == SignalShape::Tones) {
            return false;
        }
        shape = *named;
        // Clearing keeps an earlier tone list from staying behind under a plain shape.
        tones.clear();
        return true;
    }
    // Results collect locally and reach shape and tones only on success, so a refused text leaves
    // both as they were.
    std::vector<double> found;
    std::istringstream list(text.substr(std::char_traits<char>::length(kTonesPrefix)));
    std::string item;
    while (std::getline(list, item, ',')) {
        double hz = 0.0;
        // At a rate of 1000, "tones:50,120.5" passes while "tones:500" fails at half the rate; an
        // empty item between two commas fails parseNumber, and a ninth frequency fails on the
        // count.
        if (!parseNumber(item, hz) || hz <= 0.0 || hz >= rateHz / 2.0 || found.size() == kMaxTones) {
            return false;
        }
        found.push_back(hz);
    }
    // getline yields no empty item after a final comma, so "tones:50," needs this test; "tones:"
    // alone leaves the list empty.
    if (found.empty() || text.back() == ',') {
        return false;
    }
    shape = SignalShape::Tones;
    tones = std::move(found);
    return true;
}

// The option table: every setting with its flag, its variable, its check, its default and its
// description, so that the command line, the environment and --help all come from here.
class OptionTable {
public:
    // Both are held by reference: the validators created through this table keep referring to
    // `warnings` after the table is gone.
    OptionTable(CLI::App& app, std::vector<std::string>& warnings) : app_(app), warnings_(warnings) {}

    // An option bound to `field`; its default is the field's value now, or `shown`.
    template <typename T>
    void add(const char* flag, const char* variable, T& field, const std::string& description,
             const CLI::Validator& check, const char* shown = nullptr) {
        // The default text is settled before finish, which reads it back as orDefault's fallback.
        auto* option = app_.add_option(flag, field, description);
        if (shown != nullptr) {
            option->default_str(shown);
        } else {
            // The field's value at this moment is recorded as the default, so each field must
            // already hold its default when declared.
            option->capture_default_str();
        }
        finish(option, variable, check);
    }

    // An option that hands its value to `apply`, with `shown` as its default.
    template <typename T, typename Apply>
    void addFunction(const char* flag, const char* variable, Apply apply, const std::string& shown,
                     const std::string& description, const CLI::Validator& check) {
        // No field is bound; apply receives the converted value, and `shown` is the only record of
        // the default.
        auto* option = app_.add_option_function<T>(flag, apply, description)->default_str(shown);
        finish(option, variable, check);
    }

    // Text taken as it is.
    void addText(const char* flag, const char* variable, std::string& field, const std::string& description) {
        // No check and no orDefault: any text is taken, and an absent one leaves the field as it
        // was.
        app_.add_option(flag, field, description)->envname(variable);
    }

private:
    void finish(CLI::Option* option, const char* variable, const CLI::Validator& check) {
        // The wrapped check is installed as a transform, so it may rewrite the text before CLI11
        // converts it to the field's type.
        option->envname(variable)->transform(
            orDefault(check, variable, option->get_default_str(), warnings_));
    }

    CLI::App& app_;
    std::vector<std::string>& warnings_;
};

// Options are checked and set in the order they are declared here: one whose range depends on another
// comes after it.
void declareOptions(CLI::App& app, Invocation& invocation, std::vector<std::string>& warnings) {
    using std::chrono::milliseconds;
    // The lambdas below capture s by reference, so the Invocation must outlive the parse.
    Settings& s = invocation.settings;
    OptionTable table(app, warnings);
    // This positional gets no variable name, so settingsFromEnvironment never fills it.
    app.add_option(
        "pipe", invocation.pipeName,
        "the pipe name the plug-in passes, \\\\.\\pipe\\test_pipe (shown; nothing is sent through it)");
    app.allow_extras(); // the plug-in's start must never fail over an argument; they are reported

    table.add("--sensors", "FERROX_SIM_SENSORS", s.sensors, "sensors", wholeNumber(1, kMaxSensors));
    // The plug-in's report parser reads the count with the digits 1 to 9 only, so 10 would read as 1.
    table.add("--stations", "FERROX_SIM_STATIONS", s.stations, "base stations in the report",
              wholeNumber(1, 9));
    table.add("--hardware-name", "FERROX_SIM_HARDWARE_NAME", s.hardwareName, "hardware name in the report",
              kHardwareName);
    table.add("--device-id", "FERROX_SIM_DEVICE_ID", s.deviceId, "identifier in the report", kDecimalDigits);
    // The last id must still fit the report parser's 32-bit conversion.
    table.add("--first-sensor-id", "FERROX_SIM_FIRST_SENSOR_ID", s.firstSensorId,
              "id of sensor 1; the others follow consecutively",
              CLI::Validator(
                  [&s](std::string& text) {
                      // The bound follows the sensor count: with 4 sensors it is 2147483647 - 4 +
                      // 1 = 2147483644, and the fourth id, 2147483647, is the largest int32.
                      return wholeNumber(1, std::numeric_limits<std::int32_t>::max() - s.sensors + 1)(text);
                  },
                  "1 to 2147483648 minus the sensor count"));
    table.add("--port", "FERROX_SIM_PORT", s.port, "stream port on 127.0.0.1", wholeNumber(1, 65535));
    // The shown default is a command line rather than the enum's own text, so a bad value's
    // fallback passes through modes() like a typed one.
    table.add("--mode", "FERROX_SIM_MODE", s.initialMode, "layout until a run-mode command arrives", modes(),
              "EMG plus Accelerometer");
    table.add("--rate", "FERROX_SIM_RATE_HZ", s.rateHz,
              "blocks a second on the simulator's own clock (the clock error applies on top)",
              number(Settings::kMinRateHz, Settings::kMaxRateHz));
    // The frequencies' upper bound depends on s.rateHz, set by --rate declared just above.
    table.addFunction<std::string>(
        "--signal", "FERROX_SIM_SIGNAL",
        [&s](const std::string& text) { parseSignal(text, s.rateHz, s.shape, s.tones); }, "physiological",
        "the signal (formulas below); tones: 1 to 8 frequencies in Hz, each above 0 and below half the rate",
        CLI::Validator(
            [&s](std::string& text) {
                // The check parses into locals so that validation never changes s; the function
                // above sets shape and tones once the value has passed.
                SignalShape shape = SignalShape::Physiological;
                std::vector<double> tones;
                // At a rate of 1000 the message names 500 Hz as the bound.
                return parseSignal(text, s.rateHz, shape, tones)
                           ? std::string()
                           : "expected physiological, sine, ramp or tones: and 1 to 8 frequencies above 0 "
                             "and below " +
                                 numberText(s.rateHz / 2.0) + " Hz, separated by commas";
            },
            "physiological, sine, ramp or tones:F1,F2,..."));
    table.add("--seed", "FERROX_SIM_SEED", s.seed, "noise realisation",
              wholeNumber(0, std::numeric_limits<long long>::max()));
    table.add("--latency-stamp", "FERROX_SIM_LATENCY_STAMP", s.latencyStamp,
              "1: value 127 carries the send time", onOff(), "0");
    // Stored inverted, so the default "0" leaves standard input watched.
    table.addFunction<bool>(
        "--ignore-stdin", "FERROX_SIM_IGNORE_STDIN", [&s](bool ignore) { s.watchStandardInput = !ignore; },
        "0", "1: do not end at end of standard input (for runs with </dev/null)", onOff());
    // The shown default is whatever s.maxLag holds before declaration, in whole milliseconds.
    table.addFunction<std::int64_t>(
        "--max-lag-ms", "FERROX_SIM_MAX_LAG_MS", [&s](std::int64_t ms) { s.maxLag = milliseconds(ms); },
        std::to_string(s.maxLag.count()),
        "a stream this many milliseconds behind its schedule skips the overdue blocks (hold-ups aside)",
        wholeNumber(1, 60000));
    table.add("--sequence", "FERROX_SIM_SEQUENCE", s.sequence,
              "1: value 126 carries the block counter, 125 the last write's return", onOff(), "0");
    table.add("--nodelay", "FERROX_SIM_NODELAY", s.noDelay,
              "0: leave Nagle's algorithm on (no TCP_NODELAY on the stream)", onOff(), "1");
    table.add("--burst", "FERROX_SIM_BURST", s.burst,
              "blocks written back to back each time; every N periods one write of N blocks, at the same "
              "average rate",
              wholeNumber(1, Settings::kMaxBurst));
    table.add("--clock-ppm", "FERROX_SIM_CLOCK_PPM", s.clockPpm,
              "the simulator clock's error in parts per million; positive runs fast: +100000 sends 1111 "
              "blocks a second at a rate of 1000",
              wholeNumber(-Settings::kMaxClockPpm, Settings::kMaxClockPpm));
    table.addFunction<std::int64_t>(
        "--jitter-ms", "FERROX_SIM_JITTER_MS", [&s](std::int64_t ms) { s.jitter = milliseconds(ms); }, "0",
        "a random delay of 0 to J milliseconds on each write", wholeNumber(0, 1000));
    table.add("--hold-every-s", "FERROX_SIM_HOLD_EVERY_S", s.holdEverySeconds,
              "seconds from one hold-up's start to the next's", number(0.5, 3600.0));
    // Declared after --hold-every-s, whose value bounds this one.
    table.addFunction<std::int64_t>(
        "--hold-ms", "FERROX_SIM_HOLD_MS", [&s](std::int64_t ms) { s.hold = milliseconds(ms); }, "0",
        "hold every write this many milliseconds at each hold-up, then send what fell due back to back "
        "(0: no hold-ups); shorter than the interval",
        CLI::Validator(
            [&s](std::string& text) {
                // ceil gives whole milliseconds: 1.2345 s gives 1235, so a hold of at most 1234
                // ms; at 3600 s the cap of 10000 ms applies instead.
                const auto every = static_cast<long long>(std::ceil(s.holdEverySeconds * 1000.0));
                return wholeNumber(0, std::min(10000LL, every - 1))(text);
            },
            "0 to 10000"));
    table.addText("--program-data", "FERROX_SIM_PROGRAM_DATA", invocation.programData,
                  "a folder that replaces ProgramData (Wine gives a program started from outside its "
                  "prefix's folders its own)");
    table.addText("--app-data", "FERROX_SIM_APP_DATA", invocation.appData, "a folder that replaces APPDATA");
}

// The help text's heading, printed before the option list.
constexpr const char* kDescription =
    R"(SabletBase.exe - a stand-in for the base-station companion of the FerroxEMG plug-in

Started by the plug-in with the pipe name as its only argument (the name is shown, nothing is sent
through it). It watches the command file for "AppRunMode", "Scan", "EMG", "EMG plus Accelerometer",
"EMG plus Gyrscope" and "Stop"; after "AppRunMode" it writes the device configuration report and
streams 1024-byte blocks of 128 little-endian doubles to 127.0.0.1 at 1000 blocks a second (or
FERROX_SIM_RATE_HZ), reconnecting whenever the device drops the connection. "Stop" pauses the stream
(the connection stays); a run-mode line switches the layout and resumes it. If the sensor state file
is missing it writes one for its sensors. It ends when its standard input reaches end of file, on
Ctrl+C/SIGTERM, or when killed.

Every option is also read from its variable (Env) when the command line leaves it out; the plug-in
sets nothing on the command line, so the variables are how a run is set up. A value that does not
parse keeps the default, with a warning on the console.
)";

// Printed after the option list; it documents the files, block layout, units, pacing and hold-ups
// for a person running the simulator.
constexpr const char* kFooter =
    R"(Files (the plug-in's own locations):
  %ProgramData%\Quillmark\QuillmarkFerrox\pipe_input1.txt          command file, polled every 20 ms
  %ProgramData%\Quillmark\QuillmarkFerrox\DeviceConfiguration.txt  report, written on "AppRunMode"
  %APPDATA%\Ferrox, Inc\Sablet Discover\BaseMemory\system-state.json  written only when missing

Block layout: values 4(u-1)+0..3 belong to sensor u (u = 1..sensors); all other values are 0.
  EMG                     four EMG channels per sensor
  EMG plus Accelerometer  EMG, then accelerometer X, Y, Z
  EMG plus Gyrscope       EMG, then gyroscope X, Y, Z
Units: EMG in millivolts (bursts of about 1 s every 2.5 s, peaks below 1 mV, 5 uV rest noise;
  each sensor's bursts 0.45 s after the previous sensor's); accelerometer in g (gravity of 1 g seen
  through the limb's slow sway and the lift of each burst); gyroscope in degrees per second (the
  rates of that movement, below 250 deg/s).
Block k is the k-th sample of the signal, at t = k / R seconds, R = FERROX_SIM_RATE_HZ; k counts the
  periods of the schedule since the simulator started (see Pacing).
  sine: value i is A sin(2 pi (1 + i mod 16) Hz t), A = 1 mV, 1 g or 100 deg/s by channel kind.
  ramp: value i of block k is i + (k mod 1000)/1000.
  tones:F1,...,FN: value i of block k is
      (1/N) sum over j = 1..N of sin(2 pi F_j k / R + pi i / 64)
    in each value's unit, for every value of a sensor (i < 4 * sensors) in every layout; it stays
    within -1 to +1. The true signal at a fractional position x (in samples at R) is the same sum
    with x for k. A block always carries the signal of its own k: the clock error changes when it
    is sent, not what it holds.
Latency stamp (FERROX_SIM_LATENCY_STAMP=1): value 127 is the send time in steady-clock milliseconds
  (to the microsecond) modulo 1000; a reader on the same machine takes (its own steady ms - stamp) mod
  1000 as the latency. With 32 sensors it replaces sensor 32's last axis.
Sequence (FERROX_SIM_SEQUENCE=1): value 126 counts the blocks written on the stream since the
  simulator started, 0, 1, 2, ... modulo 2^24 (whole numbers a float holds exactly: 4.6 hours at
  1000 blocks a second). Skipped blocks get no number, so a gap in the counter is a block the
  receiver lost. With 32 sensors it replaces sensor 32's third value (accelerometer or gyroscope Y).
  Value 125 is when the previous write's call returned, as the latency stamp (0 for a connection's
  first write): its bytes had reached the socket by then at the latest. It replaces sensor 32's
  second value. Block number n carries the signal of block k = n + d: the console says k and n each
  time the stream starts (a connection, a resumption after "Stop"), and d grows by the blocks
  skipped behind schedule, which the console counts.
Pacing: block k is due k periods after the simulator started, the period being
  1 s / R * (1 - ppm/1e6), ppm = FERROX_SIM_CLOCK_PPM; a write of N blocks is due with its last block,
  then waits its jitter, but never leaves before the write ahead of it; a send never starts early. The
  schedule is absolute: neither jitter nor a late write moves it. A stream more than
  FERROX_SIM_MAX_LAG_MS behind skips the overdue blocks and says how many on the console.
Hold-ups (FERROX_SIM_HOLD_MS > 0): hold-up h = 1, 2, ... starts h * FERROX_SIM_HOLD_EVERY_S seconds
  after the simulator started and lasts FERROX_SIM_HOLD_MS; no write begins during one. When it ends,
  every block that fell due meanwhile leaves at once, back to back, and the stream goes on on its
  unchanged schedule. A write held up is due at the hold-up's end, so a hold-up longer than
  FERROX_SIM_MAX_LAG_MS skips nothing. The number of hold-ups that held a write is shown at exit.

Console: every message ends with a NUL byte (the plug-in relays NUL-terminated messages as lines).
)";
} // namespace

std::vector<int> Settings::sensorIds() const {
    // Consecutive ids from firstSensorId; zero sensors give an empty list, and the bound on
    // --first-sensor-id keeps the last id within int32.
    std::vector<int> ids;
    for (int i = 0; i < sensors; ++i) {
        ids.push_back(firstSensorId + i);
    }
    return ids;
}

std::string Settings::signalName() const {
    if (shape != SignalShape::Tones) {
        return signalShapeName(shape);
    }
    // Tones {50, 120.5} give "tones:50,120.5"; numberText keeps six significant digits, so
    // 1234.5678 prints as "1234.57".
    std::string name = kTonesPrefix;
    for (std::size_t j = 0; j < tones.size(); ++j) {
        name += (j > 0 ? "," : "") + numberText(tones[j]);
    }
    return name;
}

std::optional<int> parseCommandLine(const std::vector<std::string>& arguments, Invocation& invocation,
                                    std::vector<std::string>& warnings, std::string& output) {
    CLI::App app(kDescription, "SabletBase.exe");
    app.footer(kFooter);
    app.get_formatter()->column_width(44);
    declareOptions(app, invocation, warnings);
    // CLI11 takes the arguments last first; "/?" is how Windows programs are asked for their help.
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
    // Replacing after the reversal is equivalent, since only whole arguments equal to "/?" change.
    std::replace(reversed.begin(), reversed.end(), std::string("/?"), std::string("--help"));
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        // 0 with the help text in output, so the caller prints it and stops.
        output = app.help();
        return 0;
    } catch (const CLI::ParseError& error) {
        // Otherwise CLI11's exit code and message; a value that fails a check never gets here,
        // since orDefault turns it into a warning.
        output = std::string(error.what()) + "\nRun with --help for more information.\n";
        return error.get_exit_code();
    }
    // allow_extras keeps unknown arguments from failing the parse; they are collected here to be
    // reported.
    invocation.ignored = app.remaining();
    // nullopt tells the caller to go on running with invocation filled.
    return std::nullopt;
}

Settings settingsFromEnvironment(const EnvironmentLookup& lookup, std::vector<std::string>& warnings) {
    // A fresh Invocation, so every setting starts at its default.
    Invocation invocation;
    CLI::App app;
    declareOptions(app, invocation, warnings);
    // Each variable the lookup finds becomes its option on the command line (an empty one counts as
    // unset, as for CLI11's own reading), and the process environment is left out.
    std::vector<std::string> arguments;
    for (CLI::Option* option : app.get_options()) {
        const std::string variable = option->get_envname();
        if (variable.empty()) {
            continue;
        }
        // Clearing the variable name stops CLI11 from consulting the process environment itself,
        // so only lookup decides.
        option->envname(std::string());
        if (const auto value = lookup(variable.c_str()); value && !value->empty()) {
            // The "=" form keeps a value such as "-100" for --clock-ppm attached to its option
            // instead of being read as another flag.
            arguments.push_back("--" + option->get_lnames().front() + "=" + *value);
        }
    }
    // Reversed because this parse overload takes its arguments last first, as in parseCommandLine.
    std::reverse(arguments.begin(), arguments.end());
    try {
        app.parse(arguments);
    } catch (const CLI::ParseError& error) {
        // A parse error becomes one more warning instead of an exception, and the settings are
        // returned regardless.
        warnings.push_back(std::string("the settings could not be read: ") + error.what());
    }
    return invocation.settings;
}

} // namespace companion_sim
