#include "pf/HardKillProof.h"

#include <gtest/gtest.h>

#include "pf/StatePaths.h"

namespace ulvex {
namespace {

using Strings = std::vector<std::string>;

TEST(HardKillProof, SiblingAnchorNames) {
    const std::string ours = pf::blackoutAnchor;
    const std::string listing = "  com.apple/200.AirDrop\n" + ours +
                                "\n"
                                "# comment/anchor\n"
                                "250.ApplicationFirewall\n"
                                "two words\n"
                                "\n";
    EXPECT_EQ(pf::HardKillProof::siblingAnchorNames(listing, ours),
              (Strings{"com.apple/200.AirDrop", "com.apple/250.ApplicationFirewall"}));
    // Our leaf under another parent, or bare, is still ours.
    const std::string leaf = ours.substr(ours.find('/') + 1);
    EXPECT_EQ(pf::HardKillProof::siblingAnchorNames("other/" + leaf + "\n" + leaf + "\n", ours),
              Strings{});
    // An own name without a parent puts nothing before bare names.
    EXPECT_EQ(pf::HardKillProof::siblingAnchorNames("x\n", "mine"), Strings{"x"});
}

TEST(HardKillProof, BypassReasonRows) {
    const std::string apple = "anchor \"com.apple/*\" all";
    const std::string pass = "pass quick on en0 inet from any to 10.0.0.1";
    struct Case {
        const char* what;
        bool readable;
        std::string main;
        std::optional<Strings> siblings;
        std::optional<std::string> reason;
    };
    const std::vector<Case> cases = {
        {"unreadable main ruleset", false, "", Strings{},
         "the current pf ruleset could not be read, so ULVEX cannot tell whether another rule "
         "would let traffic past the blackout"},
        {"quick pass ahead of the Apple call", true, pass + "\n" + apple + "\n", Strings{},
         "another pf rule passes traffic before ULVEX's blackout is reached, so the cut would not "
         "be complete: " +
             pass},
        {"two passes joined, indentation trimmed", true,
         "  pass quick all\n\tpass in quick proto tcp\n" + apple, Strings{},
         "another pf rule passes traffic before ULVEX's blackout is reached, so the cut would not "
         "be complete: pass quick all; pass in quick proto tcp"},
        {"the same pass after the Apple call", true, apple + "\n" + pass + "\n", Strings{},
         std::nullopt},
        {"pass without quick", true, "pass in all\n" + apple, Strings{}, std::nullopt},
        {"quick only inside a longer word", true, "pass out quickly all\n" + apple, Strings{},
         std::nullopt},
        {"not a pass rule", true, "passage quick all\nblock quick all\n" + apple, Strings{},
         std::nullopt},
        {"foreign anchor called first, even if empty", true,
         "anchor \"other.product\" all\n" + apple, Strings{"ignored"},
         "another firewall's rules are evaluated before ULVEX's and cannot be read from here, so "
         "the cut cannot be shown to be complete: anchor \"other.product\" all"},
        {"a pass wins over a foreign call", true, "anchor \"x\" all\n" + pass + "\n" + apple,
         Strings{},
         "another pf rule passes traffic before ULVEX's blackout is reached, so the cut would not "
         "be complete: " +
             pass},
        {"foreign anchor after the Apple call", true, apple + "\nanchor \"late\" all", Strings{},
         std::nullopt},
        {"siblings unreadable", true, apple, std::nullopt,
         "the anchors that sit beside ULVEX's under Apple's own rules could not be read, so "
         "nothing ahead of the blackout can be ruled out"},
        {"sibling passes", true, apple, Strings{"com.apple/a: pass quick all", "com.apple/b: pass"},
         "a rule in another anchor under Apple's own rules passes traffic and may be evaluated "
         "before ULVEX's blackout: com.apple/a: pass quick all; com.apple/b: pass"},
        {"nothing ahead", true, "scrub-anchor \"com.apple/*\" all fragment reassemble\n" + apple,
         Strings{}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pf::HardKillProof::bypassReason(c.readable, c.main, c.siblings), c.reason)
            << c.what;
    }
    // Rules after the Apple call count when the caller does not stop there.
    EXPECT_EQ(pf::HardKillProof::preemptingPasses(apple + "\n" + pass, false, "com.apple/*"),
              Strings{pass});
    EXPECT_EQ(pf::HardKillProof::preemptingPasses("pass quick\npass", false, "com.apple/*"),
              Strings{"pass quick"});
}

TEST(HardKillProof, CatchAllEvaluations) {
    const std::string catchAll = "block drop quick all";
    struct Case {
        const char* what;
        std::string listing;
        std::optional<std::int64_t> count;
    };
    const std::vector<Case> cases = {
        {"zero",
         "pass quick on lo0 all no state\n  [ Evaluations: 5 Packets: 5 ]\n" + catchAll +
             "\n  [ Evaluations: 0         Packets: 0 ]\n",
         0},
        {"seventeen", catchAll + "\n  [ Evaluations: 17   Packets: 3 ]\n", 17},
        {"another rule's statistics only", "pass quick on lo0 all no state\n  [ Evaluations: 9 ]\n",
         std::nullopt},
        {"no catch-all", "", std::nullopt},
        {"a later rule's line is not counted", catchAll + "\npass all\n  [ Evaluations: 4 ]\n",
         std::nullopt},
        {"other statistics lines are skipped",
         catchAll + "\n  [ Inserted: uid 0 pid 1 ]\n  [ Evaluations:\t23 ]\n", 23},
        {"no digits", catchAll + "\n  [ Evaluations: many ]\n", std::nullopt},
        {"too large", catchAll + "\n  [ Evaluations: 99999999999999999999 ]\n", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pf::HardKillProof::catchAllEvaluations(c.listing, catchAll), c.count) << c.what;
    }
}

TEST(HardKillProof, NormalisedDumpAndShapes) {
    EXPECT_EQ(pf::HardKillProof::normalisedDump("\n\n  pass quick all\n\n\tblock all  \n"),
              pf::HardKillProof::normalisedDump("pass quick all\n\nblock all"));
    EXPECT_EQ(pf::HardKillProof::normalisedDump("\n\n  a\n b\n"), "a\nb");
    EXPECT_NE(pf::HardKillProof::normalisedDump("a\nb"),
              pf::HardKillProof::normalisedDump("a\n\nb"));
    EXPECT_EQ(pf::HardKillProof::normalisedDump(" \n\t\n"), "");

    for (auto shape : {pf::HardKillProof::OwnRulesetShape::isolation,
                       pf::HardKillProof::OwnRulesetShape::isolationSuspended}) {
        EXPECT_EQ(pf::HardKillProof::ownRulesetShape(pf::HardKillProof::rawValue(shape)), shape);
    }
    EXPECT_EQ(pf::HardKillProof::rawValue(pf::HardKillProof::OwnRulesetShape::isolationSuspended),
              "isolationSuspended");
    EXPECT_FALSE(pf::HardKillProof::ownRulesetShape("takeover").has_value());
}

}  // namespace
}  // namespace ulvex
