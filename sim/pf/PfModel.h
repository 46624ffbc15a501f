#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pf/PfRules.h"
#include "platform/expected.h"

// The simulated Mac's packet filter: the main ruleset and the anchor tree, the plain enable and
// the enable references, the state table and the per-rule counters. Kept as the "pf" record of
// the machine state; every change goes through a LockedState.
namespace ulvex::sim::pf {

inline constexpr const char* facility = "pf";

struct RuleEntry {
    Rule rule;
    std::uint64_t evaluations = 0;
    std::uint64_t packets = 0;
    std::uint64_t bytes = 0;
    std::uint64_t states = 0;
};

struct Reference {
    std::string token;
    long long since = 0;
    long long pid = 0;    // the process that took it (pfctl -E: pfctl itself)
    std::string process;  // its name, as the kernel keeps it
};

struct StateEntry {
    int family = 4;
    int protocol = protoTCP;
    std::string interface;
    AddressBytes source{};
    AddressBytes destination{};
    unsigned sourcePort = 0;
    unsigned destinationPort = 0;
    std::uint64_t packets = 0;
    std::uint64_t bytes = 0;
};

struct Verdict {
    bool passed = true;
    bool skipped = false;  // interface under "set skip", or pf not enforcing
    bool byState = false;  // an existing state let it through
    std::string anchor;    // where the deciding rule stands ("" the main ruleset)
    std::string ruleText;  // empty: no rule matched (pf's default pass)
};

class Model {
  public:
    bool plainEnable = false;
    std::vector<Reference> references;
    long long statusSince = 0;  // when pf last changed between enabled and disabled
    std::vector<std::string> skip;
    std::map<std::string, std::vector<RuleEntry>> anchors;  // "" is the main ruleset
    std::vector<StateEntry> states;

    static Model fromJson(const nlohmann::json& record);
    nlohmann::json toJson() const;

    bool enforcing() const { return plainEnable || !references.empty(); }
    void setEnforcingChangedIfNeeded(bool wasEnforcing);

    // Parses `text` and, when the whole of it (and every file it loads) is accepted, replaces
    // the rules of `anchor` ("" the main ruleset). Otherwise nothing changes. Returns the error
    // lines for stderr.
    [[nodiscard]] Expected<void> loadText(const std::string& anchor, std::string_view text,
                                          std::string_view source);
    // "rules": filter and scrub rules; "nat": nat and rdr rules; "all": both and the states.
    void flush(const std::string& anchor, const std::string& what);
    void flushStates();

    std::string takeReference(long long pid, const std::string& process);
    // Whether pf has this ruleset ("" is the main one, always there).
    bool hasRuleset(const std::string& anchor) const {
        return anchor.empty() || anchors.count(anchor) > 0;
    }
    [[nodiscard]] bool releaseReference(const std::string& token);

    // pfctl's listings.
    std::string listRules(const std::string& anchor, int verbose, bool translation) const;
    std::string listAnchors(const std::string& anchor, bool recursive) const;
    std::string listStates() const;
    std::string listInfo() const;
    std::string listReferences() const;

    // Offers a packet to pf the way pf evaluates it; counters and the state table follow.
    Verdict offer(const Packet& packet);

    // Adds the anchors that rules call (and every parent), drops empty unreferenced ones.
    void normaliseTree();
    std::vector<std::string> children(const std::string& anchor) const;

  private:
    bool evaluate(const std::string& anchor, const Packet& packet, int depth,
                  std::pair<std::string, size_t>& last, bool& matched);
};

// The anchor a call in `within` names ("com.apple/*" in the main ruleset -> base "com.apple",
// wildcard true).
std::string resolveAnchor(const std::string& within, const std::string& called, bool& wildcard);

bool validAnchorName(const std::string& name);

long long nowSeconds();

}  // namespace ulvex::sim::pf
