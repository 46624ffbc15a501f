/*
 * Checks how a finished run's status and streams become the sentences shown for a failed tool. A
 * table feeds one BoundedProcess::Result at a time to ToolFailure and compares its kind and its
 * wordings, which share one choice of words: trimmed standard error, or trimmed standard output
 * when the error stream is blank. The second test takes a known warning out of the error text
 * before the sentence is built.
 */
#include "service/ToolFailure.h"

#include <gtest/gtest.h>

#include <string>

namespace ulvex {
namespace {

using service::ToolFailure;

// Every form of a tool's failure, from each kind of run, in the one wording.
TEST(ToolFailure, EachKindOfRunInEachForm) {
    struct Case {
        const char* what;
        BoundedProcess::Result result;
        ToolFailure::Kind kind;
        std::string sentence;
        std::string failed;
    };
    // With no words at all, sentence drops its colon but failedSentence keeps "): " with nothing
    // after it. The start failure and the spent budget show their codes, -1 and 124, in the same
    // place as a real exit status.
    const Case cases[] = {
        {"standard error, trimmed",
         {4, "ignored", " \tbad flag\r\n"},
         ToolFailure::Kind::exited,
         "tool exited 4: bad flag",
         "tool failed (4): bad flag"},
        {"standard output when the error stream is blank",
         {4, "\nnot a service.\n", " \n"},
         ToolFailure::Kind::exited,
         "tool exited 4: not a service.",
         "tool failed (4): not a service."},
        {"no words: no colon",
         {1, "", ""},
         ToolFailure::Kind::exited,
         "tool exited 1",
         "tool failed (1): "},
        {"a start failure",
         {BoundedProcess::couldNotStart, "", "spawn failed: No such file"},
         ToolFailure::Kind::couldNotStart,
         "tool exited -1: spawn failed: No such file",
         "tool failed (-1): spawn failed: No such file"},
        {"a spent budget",
         {BoundedProcess::budgetRanOut, "partial", "timed out after 3s and was killed"},
         ToolFailure::Kind::budgetRanOut,
         "tool exited 124: timed out after 3s and was killed",
         "tool failed (124): timed out after 3s and was killed"},
        {"a refusal printed with status 0",
         {0, "** Error: no such service\n", ""},
         ToolFailure::Kind::exited,
         "tool exited 0: ** Error: no such service",
         "tool failed (0): ** Error: no such service"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ToolFailure failure(c.result);
        EXPECT_EQ(failure.kind(), c.kind);
        EXPECT_EQ(failure.sentence("tool"), c.sentence);
        EXPECT_EQ(failure.failedSentence("tool"), c.failed);
        // The headline carries the status alone, whatever the streams hold, so the first case
        // gives "tool exited 4".
        EXPECT_EQ(failure.headline("tool"), "tool exited " + std::to_string(c.result.code));
        // Standard output comes back untrimmed, newlines included, even when its trimmed form was
        // used in the sentence.
        EXPECT_EQ(failure.out(), c.result.out);
    }
    // The start sentence leaves out the -1, which is not a status the tool returned.
    EXPECT_EQ(ToolFailure({BoundedProcess::couldNotStart, "", "spawn failed: EACCES"})
                  .startSentence("networksetup"),
              "networksetup could not be started — spawn failed: EACCES");
}

// A warning printed on every run is not why the tool failed: taken out, the rest are its words.
TEST(ToolFailure, WithoutAWarningItsOtherWordsRemain) {
    const std::string warning = "tool: a warning on every run\n";
    ToolFailure failure({1, "", warning + "tool: the real reason\n"});
    EXPECT_EQ(failure.without(warning).sentence("tool"), "tool exited 1: tool: the real reason");
    // Once the warning is removed nothing is left, so this reads like a run without words: no
    // colon.
    EXPECT_EQ(ToolFailure({1, "", warning}).without(warning).sentence("tool"), "tool exited 1");
    // Text that does not occur leaves the error stream as it was.
    EXPECT_EQ(failure.without("absent").err(), failure.err());
}

}  // namespace
}  // namespace ulvex
