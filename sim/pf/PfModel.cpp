#include "pf/PfModel.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <set>

#include "platform/fs.h"

namespace ulvex::sim::pf {
namespace {

using nlohmann::json;

bool isFilterKind(RuleKind kind) {
    return kind == RuleKind::pass || kind == RuleKind::block || kind == RuleKind::anchor ||
           kind == RuleKind::scrubAnchor;
}

std::string padRight(std::string text, size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

json addressJson(int family, const AddressBytes& bytes) {
    return addressText(family, bytes);
}

AddressBytes addressFrom(const json& value) {
    auto parsed = parseAddress(value.get<std::string>());
    return parsed ? parsed->bytes : AddressBytes{};
}

int protocolNumber(const std::string& name) {
    if (name == "tcp") return protoTCP;
    if (name == "udp") return protoUDP;
    if (name == "icmp") return protoICMP;
    if (name == "ipv6-icmp") return protoICMP6;
    return 0;
}

bool sameFlow(const StateEntry& state, const Packet& packet) {
    return state.family == packet.family && state.protocol == packet.protocol &&
           state.source == packet.source && state.destination == packet.destination &&
           state.sourcePort == packet.sourcePort && state.destinationPort == packet.destinationPort;
}

}  // namespace

long long nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool validAnchorName(const std::string& name) {
    if (name.empty() || name.size() > 1024 || name.front() == '/' || name.back() == '/')
        return false;
    if (name.find("//") != std::string::npos) return false;
    for (char c : name)
        if (static_cast<unsigned char>(c) <= 0x20 || c == '*' || c == '"' || c == 0x7f)
            return false;
    return true;
}

std::string resolveAnchor(const std::string& within, const std::string& called, bool& wildcard) {
    std::string name = called;
    wildcard = false;
    if (name == "*" || (name.size() >= 2 && name.compare(name.size() - 2, 2, "/*") == 0)) {
        wildcard = true;
        name.resize(name == "*" ? 0 : name.size() - 2);
    }
    if (!name.empty() && name.front() == '/') return name.substr(1);
    if (within.empty()) return name;
    if (name.empty()) return within;
    return within + "/" + name;
}

Model Model::fromJson(const json& record) {
    Model model;
    if (!record.is_object()) return model;
    model.plainEnable = record.value("plainEnable", false);
    model.statusSince = record.value("statusSince", 0LL);
    for (const auto& reference : record.value("references", json::array()))
        model.references.push_back({reference.at("token").get<std::string>(),
                                    reference.value("since", 0LL), reference.value("pid", 0LL),
                                    reference.value("process", std::string("pfctl"))});
    for (const auto& name : record.value("skip", json::array()))
        model.skip.push_back(name.get<std::string>());
    auto readRules = [](const json& list) {
        std::vector<RuleEntry> rules;
        for (const auto& item : list) {
            auto rule = parseRule(item.at("rule").get<std::string>());
            if (!rule) continue;
            rules.push_back({*rule, item.value("evaluations", std::uint64_t{0}),
                             item.value("packets", std::uint64_t{0}),
                             item.value("bytes", std::uint64_t{0}),
                             item.value("states", std::uint64_t{0})});
        }
        return rules;
    };
    model.anchors[""] = readRules(record.value("main", json::array()));
    const json anchorRecords = record.value("anchors", json::object());
    for (const auto& [name, list] : anchorRecords.items())
        if (!name.empty()) model.anchors[name] = readRules(list);
    for (const auto& item : record.value("states", json::array())) {
        StateEntry state;
        state.family = item.value("af", 4);
        state.protocol = protocolNumber(item.value("proto", std::string("tcp")));
        state.interface = item.value("if", std::string());
        state.source = addressFrom(item.at("src"));
        state.destination = addressFrom(item.at("dst"));
        state.sourcePort = item.value("sport", 0u);
        state.destinationPort = item.value("dport", 0u);
        state.packets = item.value("packets", std::uint64_t{0});
        state.bytes = item.value("bytes", std::uint64_t{0});
        model.states.push_back(state);
    }
    return model;
}

json Model::toJson() const {
    auto rulesJson = [](const std::vector<RuleEntry>& rules) {
        json list = json::array();
        for (const auto& entry : rules)
            list.push_back({{"rule", entry.rule.storedText()},
                            {"evaluations", entry.evaluations},
                            {"packets", entry.packets},
                            {"bytes", entry.bytes},
                            {"states", entry.states}});
        return list;
    };
    json record;
    record["enabled"] = enforcing();
    record["plainEnable"] = plainEnable;
    record["statusSince"] = statusSince;
    record["references"] = json::array();
    for (const auto& reference : references)
        record["references"].push_back({{"token", reference.token},
                                        {"since", reference.since},
                                        {"pid", reference.pid},
                                        {"process", reference.process}});
    record["skip"] = skip;
    auto main = anchors.find("");
    record["main"] = main == anchors.end() ? json::array() : rulesJson(main->second);
    record["anchors"] = json::object();
    for (const auto& [name, rules] : anchors)
        if (!name.empty()) record["anchors"][name] = rulesJson(rules);
    record["states"] = json::array();
    for (const auto& state : states)
        record["states"].push_back({{"af", state.family},
                                    {"proto", protocolText(state.protocol)},
                                    {"if", state.interface},
                                    {"src", addressJson(state.family, state.source)},
                                    {"sport", state.sourcePort},
                                    {"dst", addressJson(state.family, state.destination)},
                                    {"dport", state.destinationPort},
                                    {"packets", state.packets},
                                    {"bytes", state.bytes}});
    return record;
}

void Model::setEnforcingChangedIfNeeded(bool wasEnforcing) {
    if (wasEnforcing != enforcing()) statusSince = nowSeconds();
}

Expected<void> Model::loadText(const std::string& anchor, std::string_view text,
                               std::string_view source) {
    std::map<std::string, Ruleset> loaded;
    // A load can pull in further files ("load anchor … from …"); read them all before
    // anything changes, so a failure anywhere leaves pf as it was.
    struct Pending {
        std::string anchor;
        std::string text;
        std::string source;
        int depth;
    };
    std::vector<Pending> pending{{anchor, std::string(text), std::string(source), 0}};
    while (!pending.empty()) {
        Pending next = std::move(pending.back());
        pending.pop_back();
        auto parsed = parseRuleset(next.text, next.source);
        if (!parsed)
            return fail(parsed.error().message +
                        "\npfctl: Syntax error in config file: pf rules not loaded");
        auto& ruleset = *parsed;
        for (const auto& load : ruleset.loads) {
            bool wildcard = false;
            std::string target = resolveAnchor(next.anchor, load.anchor, wildcard);
            if (wildcard || !validAnchorName(target) || next.depth >= 8)
                return fail("pfctl: invalid anchor name " + load.anchor);
            auto contents = platform::fs::readFile(load.file);
            if (!contents) return fail("pfctl: " + load.file + ": No such file or directory");
            pending.push_back({target, *contents, load.file, next.depth + 1});
        }
        loaded[next.anchor] = std::move(ruleset);
    }
    for (auto& [name, ruleset] : loaded) {
        auto& rules = anchors[name];
        rules.clear();
        for (auto& rule : ruleset.rules)
            rules.push_back({std::move(rule)});
        if (name.empty()) skip = ruleset.skip;
    }
    normaliseTree();
    return {};
}

void Model::flush(const std::string& anchor, const std::string& what) {
    auto it = anchors.find(anchor);
    if (it != anchors.end()) {
        auto& rules = it->second;
        rules.erase(std::remove_if(rules.begin(), rules.end(),
                                   [&](const RuleEntry& entry) {
                                       bool filter = isFilterKind(entry.rule.kind);
                                       return what == "all" || (what == "rules") == filter;
                                   }),
                    rules.end());
    }
    if (what == "all") flushStates();
    normaliseTree();
}

void Model::flushStates() {
    states.clear();
    for (auto& [name, rules] : anchors)
        for (auto& entry : rules)
            entry.states = 0;
}

std::string Model::takeReference(long long pid, const std::string& process) {
    static std::mt19937_64 generator{std::random_device{}()};
    std::string token;
    do {
        // pf's reference numbers are large; keep them well inside 63 bits
        token = std::to_string((generator() >> 2) | (1ULL << 60));
    } while (std::any_of(references.begin(), references.end(),
                         [&](const Reference& r) { return r.token == token; }));
    references.push_back({token, nowSeconds(), pid, process});
    return token;
}

bool Model::releaseReference(const std::string& token) {
    auto it = std::find_if(references.begin(), references.end(),
                           [&](const Reference& r) { return r.token == token; });
    if (it == references.end()) return false;
    references.erase(it);
    return true;
}

void Model::normaliseTree() {
    std::set<std::string> keep;
    auto addWithParents = [&](std::string name) {
        while (!name.empty()) {
            keep.insert(name);
            auto slash = name.find_last_of('/');
            if (slash == std::string::npos) break;
            name.resize(slash);
        }
    };
    for (const auto& [name, rules] : anchors) {
        if (!name.empty() && !rules.empty()) addWithParents(name);
        for (const auto& entry : rules) {
            if (!isAnchorCall(entry.rule.kind)) continue;
            bool wildcard = false;
            std::string target = resolveAnchor(name, entry.rule.anchor, wildcard);
            if (validAnchorName(target)) addWithParents(target);
        }
    }
    for (auto it = anchors.begin(); it != anchors.end();) {
        if (!it->first.empty() && !keep.count(it->first))
            it = anchors.erase(it);
        else
            ++it;
    }
    for (const auto& name : keep)
        anchors.try_emplace(name);
    anchors.try_emplace("");
}

std::vector<std::string> Model::children(const std::string& anchor) const {
    std::vector<std::string> names;
    std::string prefix = anchor.empty() ? "" : anchor + "/";
    for (const auto& [name, rules] : anchors) {
        if (name.empty() || name.size() <= prefix.size()) continue;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        if (name.find('/', prefix.size()) != std::string::npos) continue;
        names.push_back(name);
    }
    return names;  // std::map keeps them in name order
}

std::string Model::listRules(const std::string& anchor, int verbose, bool translation) const {
    std::string out;
    auto it = anchors.find(anchor);
    if (it == anchors.end()) return out;
    for (const auto& entry : it->second) {
        bool isTranslation =
            entry.rule.kind == RuleKind::natAnchor || entry.rule.kind == RuleKind::rdrAnchor;
        if (entry.rule.kind == RuleKind::dummynetAnchor || isTranslation != translation) continue;
        out += entry.rule.text() + "\n";
        if (verbose > 0) {
            char line[160];
            std::snprintf(line, sizeof line,
                          "  [ Evaluations: %-8llu  Packets: %-8llu  Bytes: %-10llu  States: "
                          "%-6llu]\n",
                          static_cast<unsigned long long>(entry.evaluations),
                          static_cast<unsigned long long>(entry.packets),
                          static_cast<unsigned long long>(entry.bytes),
                          static_cast<unsigned long long>(entry.states));
            out += line;
        }
    }
    return out;
}

std::string Model::listAnchors(const std::string& anchor, bool recursive) const {
    std::string out;
    for (const auto& child : children(anchor)) {
        out += "  " + child + "\n";
        if (recursive) out += listAnchors(child, true);
    }
    return out;
}

std::string Model::listStates() const {
    std::string out;
    for (const auto& state : states) {
        auto endpoint = [&](const AddressBytes& address, unsigned port) {
            std::string text = addressText(state.family, address);
            if (state.family == 6) return text + "[" + std::to_string(port) + "]";
            return text + ":" + std::to_string(port);
        };
        std::string flow = endpoint(state.source, state.sourcePort) + " -> " +
                           endpoint(state.destination, state.destinationPort);
        const char* condition = state.protocol == protoTCP   ? "SYN_SENT:CLOSED"
                                : state.protocol == protoUDP ? "SINGLE:NO_TRAFFIC"
                                                             : "0:0";
        out += "ALL " + padRight(protocolText(state.protocol), 4) + " " + padRight(flow, 44) +
               "  " + condition + "\n";
    }
    return out;
}

std::string Model::listInfo() const {
    long long elapsed = std::max(0LL, nowSeconds() - statusSince);
    char status[128];
    std::snprintf(status, sizeof status, "Status: %s for %lld days %.2lld:%.2lld:%.2lld",
                  enforcing() ? "Enabled" : "Disabled", elapsed / 86400, (elapsed / 3600) % 24,
                  (elapsed / 60) % 60, elapsed % 60);
    // pfctl's print_status: "%-44s%15s\n\n", then "%-27s %14s %16s\n" and
    // "  %-25s %14u %14s\n" for the state table
    char line[160];
    std::snprintf(line, sizeof line, "%-44s%15s\n\n", status, "Debug: Urgent");
    std::string out = line;
    std::snprintf(line, sizeof line, "%-27s %14s %16s\n", "State Table", "Total", "Rate");
    out += line;
    std::snprintf(line, sizeof line, "  %-25s %14zu %14s\n", "current entries", states.size(), "");
    out += line;
    return out;
}

// pfctl's -s References: "No pf starter references held" when pf holds none (the ioctl's
// ENOENT), else the TOKENS title, a header of four columns and one line per reference.
std::string Model::listReferences() const {
    if (references.empty()) return "No pf starter references held\n";
    char line[256];
    std::snprintf(line, sizeof line, "%-8s %-28s %-24s %-s\n", "PID", "Process Name", "TOKEN",
                  "TIMESTAMP");
    std::string out = std::string("TOKENS:\n") + line;
    for (const auto& reference : references) {
        long long elapsed = std::max(0LL, nowSeconds() - reference.since);
        std::snprintf(line, sizeof line, "%-8lld %-28s %-24s %lld days %.2lld:%.2lld:%.2lld\n",
                      reference.pid, reference.process.c_str(), reference.token.c_str(),
                      elapsed / 86400, (elapsed / 3600) % 24, (elapsed / 60) % 60, elapsed % 60);
        out += line;
    }
    return out;
}

bool Model::evaluate(const std::string& anchor, const Packet& packet, int depth,
                     std::pair<std::string, size_t>& last, bool& matched) {
    auto it = anchors.find(anchor);
    if (it == anchors.end() || depth > 16) return false;
    for (size_t i = 0; i < it->second.size(); ++i) {
        auto& entry = it->second[i];
        RuleKind kind = entry.rule.kind;
        if (kind != RuleKind::pass && kind != RuleKind::block && kind != RuleKind::anchor) continue;
        ++entry.evaluations;
        if (kind == RuleKind::anchor) {
            if (!entry.rule.criteriaMatch(packet)) continue;
            bool wildcard = false;
            std::string target = resolveAnchor(anchor, entry.rule.anchor, wildcard);
            std::vector<std::string> targets =
                wildcard ? children(target) : std::vector<std::string>{target};
            for (const auto& name : targets)
                if (evaluate(name, packet, depth + 1, last, matched)) return true;
            // a quick rule inside an anchor ends the whole evaluation; `it` stays valid
            // because evaluation never adds or removes anchors
            continue;
        }
        if (!entry.rule.matches(packet)) continue;
        last = {anchor, i};
        matched = true;
        if (entry.rule.quick) return true;
    }
    return false;
}

Verdict Model::offer(const Packet& packet) {
    Verdict verdict;
    if (!enforcing() || std::find(skip.begin(), skip.end(), packet.interface) != skip.end()) {
        verdict.skipped = true;
        return verdict;
    }
    for (auto& state : states) {
        if (sameFlow(state, packet)) {
            ++state.packets;
            state.bytes += packet.bytes;
            verdict.byState = true;
            return verdict;
        }
    }
    std::pair<std::string, size_t> last;
    bool matched = false;
    evaluate("", packet, 0, last, matched);
    if (!matched) return verdict;  // pf passes what no rule matched, without a state
    auto& entry = anchors[last.first][last.second];
    ++entry.packets;
    entry.bytes += packet.bytes;
    verdict.anchor = last.first;
    verdict.ruleText = entry.rule.text();
    verdict.passed = entry.rule.kind == RuleKind::pass;
    if (verdict.passed && entry.rule.keepsState()) {
        StateEntry state;
        state.family = packet.family;
        state.protocol = packet.protocol;
        state.interface = packet.interface;
        state.source = packet.source;
        state.destination = packet.destination;
        state.sourcePort = packet.sourcePort;
        state.destinationPort = packet.destinationPort;
        state.packets = 1;
        state.bytes = packet.bytes;
        states.push_back(state);
        ++entry.states;
    }
    return verdict;
}

}  // namespace ulvex::sim::pf
