/*
 * Turns one SessionResult into the outputs the tool gives: a JSON summary whose keys scripts read,
 * a CSV of the captured frames and a plain-text console report, while writeTextFile puts any text
 * on disk. summaryJson and consoleSummary each read the result on their own, so a new
 * SessionResult field shows up only where it is added. Empty optionals become JSON null instead of
 * missing keys, so the keys set here appear in every summary. Nothing keeps state between calls.
 */
#include "tools/ferrox-host/SessionOutput.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <utility>

namespace ferrox_host {

namespace {
// An empty optional gives JSON null, so the key stays in the object with a null value instead of
// being left out.
template <typename T> nlohmann::json optionalJson(const std::optional<T>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// Each of the six keys is read with at(), so a fidelity object lacking one throws instead of
// printing a partial line. The last two counts appear only when nonzero: blocks 10, repeated 2,
// skipped 0, slips 2, going_back 0, restarts 1 gives "10 blocks, 2 repeated, 0 skipped, 2 slips, 1
// restarts".
std::string fidelityText(const nlohmann::json& counts) {
    std::ostringstream out;
    out << counts.at("blocks") << " blocks, " << counts.at("repeated") << " repeated, "
        << counts.at("skipped") << " skipped, " << counts.at("slips") << " slips";
    for (const auto& [key, label] : {std::pair<const char*, const char*>{"going_back", "going back"},
                                     std::pair<const char*, const char*>{"restarts", "restarts"}}) {
        if (counts.at(key) != 0) {
            out << ", " << counts.at(key) << ' ' << label;
        }
    }
    return out.str();
}

std::string formatFloat(float value) {
    // Nine significant digits bring every float back exactly.
    char text[32];
    // %g drops trailing zeros and switches to exponent form for very large or small magnitudes, so
    // 0.5f is written as "0.5".
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
    return text;
}
} // namespace

nlohmann::json summaryJson(const SessionResult& result) {
    using nlohmann::json;
    json summary = json::object();
    // The version goes in as whatever JSON its stored value converts to; consoleSummary reads its
    // first three elements.
    summary["version"] = result.version ? json(*result.version) : json(nullptr);
    summary["enumerate_result"] = optionalJson(result.enumerateResult);
    summary["factories"] = result.factories;
    summary["factory_names"] = result.factoryNames;

    if (result.device) {
        const DeviceInfo& device = *result.device;
        json channels = json::array();
        for (const ChannelInfo& channel : device.channels) {
            channels.push_back({{"name", channel.name},
                                {"analog_name", optionalJson(channel.analogName)},
                                {"enabled", channel.enabled}});
        }
        summary["device"] = {{"name", device.name},
                             {"display_name", device.displayName},
                             {"model", device.model},
                             {"serial", device.serial},
                             {"rate", optionalJson(device.rate)},
                             {"mocap_rate_multiple", optionalJson(device.mocapRateMultiple)},
                             {"channels", channels}};
    } else {
        summary["device"] = nullptr;
    }

    summary["stream_accepted"] = result.streamAccepted;
    summary["connect_attempts"] = result.connectAttempts;
    summary["status_texts"] = result.statusTexts;
    json log = json::array();
    // Log entries are paired by index with logSeenUnixNs; an entry past the end of that vector
    // gets a null time instead of a read out of range.
    for (std::size_t i = 0; i < result.log.size(); ++i) {
        const AnalogSystem::LogEntry& entry = result.log[i];
        log.push_back({{"level", entry.level},
                       {"text", entry.text},
                       {"seen_unix_ns",
                        i < result.logSeenUnixNs.size() ? json(result.logSeenUnixNs[i]) : json(nullptr)}});
    }
    summary["log"] = log;
    summary["ledger"] = ledgerJson(result.ledger);
    json pairs = json::array();
    for (const auto& [steady, system] : result.clockPairs) {
        pairs.push_back({{"steady_ns", steady}, {"system_ns", system}});
    }
    summary["clock_pairs"] = pairs;

    const CaptureResult& capture = result.capture;
    // The capture object starts from the shared figures and the keys below are added to it,
    // replacing any of the same name.
    json captureJson = ferrox_tools::figuresJson(capture);
    captureJson["ran"] = capture.ran;
    captureJson["columns"] = capture.columns;
    json changes = json::array();
    for (const auto& [at, count] : capture.reconnectChanges) {
        changes.push_back({{"end_seen_at_seconds", at}, {"app_run_mode_changes", count}});
    }
    captureJson["reconnect"] = {{"stream_ends", capture.streamEnds},
                                {"reconnects", capture.reconnects},
                                {"attempts", capture.reconnectAttempts},
                                {"seconds", capture.reconnectSeconds},
                                {"taken_by_device", capture.takenByDevice},
                                {"still_waiting", capture.reconnecting},
                                {"each", changes}};
    summary["capture"] = captureJson;

    summary["unload"] = {{"result", optionalJson(result.unloadResult)},
                         {"identifier", optionalJson(result.unloadIdentifier)}};
    summary["errors"] = result.errors;
    summary["exit_code"] = result.exitCode;
    return summary;
}

// Quotes a field only when it holds a comma, quote, CR or LF, doubling each quote inside: a"b,c
// becomes "a""b,c" while abc stays as it is.
std::string csvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        return text;
    }
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') {
            quoted += '"';
        }
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

// The header is "frame" and then the column names; each row is its frame ID and then its values,
// written as they are without checking their count against the columns.
void writeCsv(const CaptureResult& capture, std::ostream& out) {
    out << "frame";
    for (const std::string& column : capture.columns) {
        out << ',' << csvField(column);
    }
    out << '\n';
    for (const ferrox_tools::FrameRow& row : capture.rows) {
        out << row.id;
        for (float value : row.values) {
            out << ',' << formatFloat(value);
        }
        out << '\n';
    }
}

std::string consoleSummary(const SessionResult& result) {
    std::ostringstream out;
    // Fixed notation with one decimal applies to every floating value written below, so 12.345
    // seconds prints as 12.3.
    out.setf(std::ios::fixed);
    out.precision(1);
    if (result.version) {
        out << "plug-in version " << (*result.version)[0] << '.' << (*result.version)[1] << '.'
            << (*result.version)[2] << '\n';
    }
    if (result.enumerateResult) {
        out << "enumeration: result " << *result.enumerateResult << ", " << result.factories << " factor"
            << (result.factories == 1 ? "y" : "ies");
        if (!result.factoryNames.empty()) {
            out << " (" << result.factoryNames.front() << ')';
        }
        out << '\n';
    }
    if (result.device) {
        const DeviceInfo& device = *result.device;
        out << "device: " << device.name << ", model \"" << device.model << "\", serial " << device.serial;
        if (device.rate) {
            out << ", " << *device.rate << " Hz";
        }
        out << ", " << device.channels.size() << " channels\n";
        for (std::size_t i = 0; i < device.channels.size(); ++i) {
            const ChannelInfo& channel = device.channels[i];
            out << "  " << i << ' ' << (channel.enabled ? "[on]  " : "[off] ") << channel.name;
            if (channel.analogName) {
                out << "  -> " << *channel.analogName;
            }
            out << '\n';
        }
    }
    if (result.capture.ran) {
        const CaptureResult& capture = result.capture;
        out << "capture: " << capture.frames << " frames in " << capture.seconds << " s, "
            << capture.framesPerSecond << " frames/s, " << capture.missingFrames << " missing\n";
        const auto fidelity = capture.timing.find("fidelity");
        if (fidelity != capture.timing.end() && fidelity->is_object()) {
            out << "fidelity: " << fidelityText(*fidelity);
            // at() throws when the key is absent; a present but non-object value, such as null,
            // just leaves out the bracketed part.
            const nlohmann::json& settled = fidelity->at("after_first_second");
            if (settled.is_object()) {
                out << " (after the first second: " << fidelityText(settled) << ')';
            }
            out << '\n';
        }
        for (const nlohmann::json& line : result.ledger.captures) {
            out << "ledger: " << ledgerText(line) << '\n';
        }
        if (!result.ledger.connections.empty()) {
            out << "ledger: " << result.ledger.connections.size() << " connection line"
                << (result.ledger.connections.size() == 1 ? "" : "s") << " (summary: ledger.connections)\n";
        }
        // The stream line is written only once zero frames or stream ends have been seen.
        if (capture.zeroFrames > 0 || capture.streamEnds > 0) {
            out << "stream: " << capture.zeroFrames << " zero frames in " << capture.zeroGaps.count
                << " gaps (longest " << capture.zeroGaps.longest << "), " << capture.streamEnds << " ends, "
                << capture.reconnects << " reconnects\n";
        }
    }
    // This line is always printed, as a bare "status texts:" when there are none.
    out << "status texts:";
    for (const std::string& text : result.statusTexts) {
        out << " \"" << text << '"';
    }
    out << '\n';
    if (result.unloadResult) {
        out << "unload: result " << *result.unloadResult << ", identifier \""
            << result.unloadIdentifier.value_or("") << "\"\n";
    }
    for (const std::string& error : result.errors) {
        out << "error: " << error << '\n';
    }
    return out.str();
}

bool writeTextFile(const std::string& path, const std::string& text, std::string& error) {
    // Binary mode keeps "\n" from turning into CRLF on Windows, and trunc replaces any earlier
    // content.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) {
        error = "cannot open " + path + " for writing";
        return false;
    }
    file << text;
    // A failed write can surface only when the buffer is flushed, so the stream is checked again
    // after close.
    file.close();
    if (!file) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

} // namespace ferrox_host
