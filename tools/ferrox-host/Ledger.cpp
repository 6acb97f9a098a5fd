/*
 * Parses device log lines that begin with the ledger prefix and files each JSON object under its
 * scope, in the order the lines arrive. Lines that fail to parse, or name any other scope, are
 * kept as text with the reason. ledgerJson returns the three lists as one object, and ledgerText
 * renders one capture line, printing "?" for any count it lacks.
 */
#include "tools/ferrox-host/Ledger.h"

#include <sstream>
#include <utility>

namespace ferrox_host {

namespace {
// A count the line may lack (an older device, a malformed line): shown as "?" rather than throwing.
std::string countAt(const nlohmann::json& line, const nlohmann::json::json_pointer& at) {
    if (!line.contains(at)) {
        return "?";
    }
    // Strings print without JSON quotes and other values through dump, so 3 gives "3" and
    // "every-sample" gives every-sample.
    const nlohmann::json& value = line.at(at);
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// "drift 0, late 3" from {"late": 3, "drift": 0}: every cause the line names, by name.
std::string causesText(const nlohmann::json& line, const std::string& at) {
    const nlohmann::json::json_pointer pointer(at);
    // A missing or non-object map gives "?", while an empty object gives nothing, printed as
    // "dropped ()".
    if (!line.contains(pointer) || !line.at(pointer).is_object()) {
        return "?";
    }
    std::string text;
    // Causes come in the object's iteration order, which for nlohmann::json's default map is
    // sorted by key.
    for (const auto& [cause, count] : line.at(pointer).items()) {
        text += (text.empty() ? "" : ", ") + cause + ' ' + count.dump();
    }
    return text;
}
} // namespace

bool addLedgerLine(const std::string& text, Ledger& ledger) {
    // rfind at position 0 tests for the prefix only. Any line that has it returns true, even when
    // malformed, so the caller knows the line was taken.
    if (text.rfind(kLedgerPrefix, 0) != 0) {
        return false;
    }
    const std::string body = text.substr(std::string(kLedgerPrefix).size());
    // With exceptions off, bad JSON yields a discarded value instead of throwing.
    nlohmann::json line = nlohmann::json::parse(body, nullptr, false);
    if (line.is_discarded() || !line.is_object()) {
        ledger.malformed.push_back("not a JSON object: " + body);
        return true;
    }
    // A line without "scope" reads as empty and is filed as malformed.
    const std::string scope = line.value("scope", std::string());
    if (scope == "connection") {
        ledger.connections.push_back(std::move(line));
    } else if (scope == "capture") {
        ledger.captures.push_back(std::move(line));
    } else {
        ledger.malformed.push_back("scope neither \"connection\" nor \"capture\": " + body);
    }
    return true;
}

nlohmann::json ledgerJson(const Ledger& ledger) {
    return {
        {"connections", ledger.connections}, {"captures", ledger.captures}, {"malformed", ledger.malformed}};
}

std::string ledgerText(const nlohmann::json& line) {
    using Pointer = nlohmann::json::json_pointer;
    std::ostringstream out;
    out << "delay " << countAt(line, Pointer("/delay_ms")) << " ms, " << countAt(line, Pointer("/delivery"))
        << ", " << countAt(line, Pointer("/connection")) << " connections; blocks "
        << countAt(line, Pointer("/blocks/received"))
        << " received: " << countAt(line, Pointer("/blocks/shown")) << " shown, dropped ("
        << causesText(line, "/blocks/dropped") << "), " << countAt(line, Pointer("/blocks/waiting"))
        << " waiting; frames " << countAt(line, Pointer("/frames/written"))
        << " written: " << countAt(line, Pointer("/frames/new_block")) << " new, repeated ("
        << causesText(line, "/frames/repeated") << "), zeros (" << causesText(line, "/frames/zeros") << "); "
        << countAt(line, Pointer("/reanchors")) << " reanchors, " << countAt(line, Pointer("/stalls"))
        << " stalls";
    return out.str();
}

} // namespace ferrox_host
