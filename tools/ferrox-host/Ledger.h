#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace ferrox_host {

// The device accounts for every block and every frame in its log: one line per connection end and per
// capture end, "[FerroxEMG] Ledger " followed by one JSON object (scope "connection" or "capture").
constexpr const char* kLedgerPrefix = "[FerroxEMG] Ledger ";

// The ledger lines of a device log, in the order logged, and the lines that began like one but did not
// hold a JSON object with a known scope (each with the reason), which a script must see as a fault.
struct Ledger {
    std::vector<nlohmann::json> connections;
    std::vector<nlohmann::json> captures;
    std::vector<std::string> malformed;

    bool empty() const { return connections.empty() && captures.empty() && malformed.empty(); }
};

// Reads one log line into the ledger; lines that are no ledger line are left alone (false).
bool addLedgerLine(const std::string& text, Ledger& ledger);

// {"connections": [...], "captures": [...], "malformed": [...]}
nlohmann::json ledgerJson(const Ledger& ledger);

// One capture line as the printed report shows it, e.g. "delay 20 ms, every-sample; blocks 9990
// received: 9980 shown, dropped 3 late, 7 drift, ...; frames 10000 written: ...".
std::string ledgerText(const nlohmann::json& line);

} // namespace ferrox_host
