// The fault kit itself: which calls a rule fails, what it counts, and the names it refuses.
#include "platform/base.h"
#include "platform/sim/sim.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace {

// Allocates `calls` times; 'x' for each failed allocation, '.' for each that succeeded.
std::string Allocations(int calls) {
    std::string pattern;
    for (int i = 0; i < calls; ++i) {
        // One call per turn, so the character at index i stands for call i + 1: "..x" means the
        // third call failed.
        HLOCAL block = LocalAlloc(LPTR, 8);
        pattern += block ? '.' : 'x';
        if (block) LocalFree(block);
    }
    return pattern;
}

// Rules and counts are held behind the free functions of sim::faults, not in the fixture. Clearing
// on both sides of a test keeps a rule from reaching the next one, even when a failed assertion
// leaves the test early.
class Faults : public ::testing::Test {
  protected:
    void SetUp() override { sim::faults::Clear(); }
    void TearDown() override { sim::faults::Clear(); }
};

// Fired counts failed calls, not rules: one persistent rule from the third of six calls fails
// calls 3 to 6 and so gives 4.
TEST_F(Faults, CountedRulesFailTheirCallOnceOrFromThereOn) {
    struct Case {
        const char* what;
        std::function<void()> set;
        std::string pattern;
        int fired;
    } cases[] = {
        {"one-shot at the third call", [] { sim::faults::FailNth("LocalAlloc", 3, ERROR_OUTOFMEMORY); },
         "..x...", 1},
        {"persistent from the third call", [] { sim::faults::FailFrom("LocalAlloc", 3, ERROR_OUTOFMEMORY); },
         "..xxxx", 4},
        {"persistent from the first call", [] { sim::faults::FailFrom("LocalAlloc", 1, ERROR_OUTOFMEMORY); },
         "xxxxxx", 6},
        {"one-shot beyond the last call", [] { sim::faults::FailNth("LocalAlloc", 7, ERROR_OUTOFMEMORY); },
         "......", 0},
        {"two one-shots each count every call",
         [] {
             // Both rules count the same calls, and a call that one rule fails still counts for
             // the other. If failed calls were left out, the second rule would fire at the fifth
             // call and the pattern would be ".x..x.".
             sim::faults::FailNth("LocalAlloc", 2, ERROR_OUTOFMEMORY);
             sim::faults::FailNth("LocalAlloc", 4, ERROR_OUTOFMEMORY);
         },
         ".x.x..", 2},
        {"a rule of another operation", [] { sim::faults::FailFrom("WriteFile", 1, ERROR_WRITE_FAULT); },
         "......", 0},
        {"a power cut at the third call", [] { sim::faults::FailAllFrom(3, ERROR_WRITE_FAULT); }, "..xxxx",
         4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.set();
        // Six calls for each case, so the rule set for call 7 is never reached and fires nothing.
        EXPECT_EQ(Allocations(6), c.pattern);
        EXPECT_EQ(sim::faults::Fired(), c.fired);
        // LocalAlloc is the one operation called here, so its count equals the total even for the
        // power cut. WriteFile stays at 0 even in the case that has a rule for it.
        EXPECT_EQ(sim::faults::Fired("LocalAlloc"), c.fired);
        EXPECT_EQ(sim::faults::Fired("WriteFile"), 0);
        // The fixture clears only between tests, so each case has to drop its own rule, or a
        // persistent one would spill into the next case.
        sim::faults::Clear();
        EXPECT_EQ(sim::faults::Fired(), 0);
        EXPECT_EQ(Allocations(2), "..") << "Clear drops every rule";
    }
}

TEST_F(Faults, FailedCallGivesTheRulesError) {
    // Two different errors, so that an error kept from the first failure cannot pass for the
    // second. Each is read straight after its call, before another call can replace it.
    sim::faults::FailNth("LocalAlloc", 1, ERROR_NOT_ENOUGH_MEMORY);
    sim::faults::FailNth("LocalAlloc", 2, ERROR_OUTOFMEMORY);
    EXPECT_EQ(LocalAlloc(LPTR, 8), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_EQ(LocalAlloc(LPTR, 8), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_OUTOFMEMORY));
}

TEST_F(Faults, RecordingCountsCallsAndFailsNone) {
    EXPECT_EQ(Allocations(2), "..");
    EXPECT_EQ(sim::faults::Calls("LocalAlloc"), 0) << "nothing is counted before Record";
    sim::faults::Record();
    EXPECT_EQ(Allocations(5), ".....");
    EXPECT_EQ(sim::faults::Calls("LocalAlloc"), 5);
    EXPECT_EQ(sim::faults::Calls("WriteFile"), 0);
    EXPECT_EQ(sim::faults::Fired(), 0);

    // Counting goes on beside rules, failed calls included.
    sim::faults::FailNth("LocalAlloc", 1, ERROR_OUTOFMEMORY);
    // A rule counts from the moment it is set, not from Record: five calls have already been
    // recorded, yet the next one is call 1 for this rule and fails.
    EXPECT_EQ(Allocations(2), "x.");
    // The five calls from before the rule plus these two, of which one failed.
    EXPECT_EQ(sim::faults::Calls("LocalAlloc"), 7);
    sim::faults::Clear();
    EXPECT_EQ(sim::faults::Calls("LocalAlloc"), 0);
    Allocations(1);
    EXPECT_EQ(sim::faults::Calls("LocalAlloc"), 0) << "Clear ends the recording";
}

TEST_F(Faults, PowerCutFailsEveryOperationFromItsCall) {
    sim::faults::Record();
    // The call number runs over all operations together. The WriteFile check is call 1 and passes,
    // the two allocations are calls 2 and 3, and the last two checks are calls 4 and 5.
    sim::faults::FailAllFrom(2, ERROR_WRITE_FAULT);
    // Check counts as a call of the named operation and returns the error to fail with, or 0 when
    // the call may go ahead.
    EXPECT_EQ(sim::faults::Check("WriteFile"), 0u);
    EXPECT_EQ(Allocations(2), "xx");
    EXPECT_EQ(sim::faults::Check("WriteFile"), DWORD(ERROR_WRITE_FAULT));
    EXPECT_EQ(sim::faults::Check("MoveFileW"), DWORD(ERROR_WRITE_FAULT));
    EXPECT_EQ(sim::faults::Fired("LocalAlloc"), 2);
    // Two allocations, one WriteFile and one MoveFileW; the first WriteFile was counted but did
    // not fail.
    EXPECT_EQ(sim::faults::Fired(), 4);
    EXPECT_EQ(sim::faults::Calls(), 5) << "every operation's calls, in all";
}

TEST_F(Faults, ActionRunsOnceAtItsCallBeforeTheCallAndFailsNothing) {
    // The action allocates too: its own call is counted after the one it runs at, and is not failed by
    // the rule beside it.
    std::string seen;
    sim::faults::RunAtNth("LocalAlloc", 2, [&] {
        seen += "action";
        seen += Allocations(1);
    });
    // The action's allocation takes number 3, so call 4 is the third allocation of the loop below,
    // which is why the 'x' stands in third place.
    sim::faults::FailNth("LocalAlloc", 4, ERROR_OUTOFMEMORY);
    EXPECT_EQ(Allocations(4), "..x.") << "the 2nd call goes ahead; the action's is the 3rd";
    EXPECT_EQ(seen, "action.");
    // Only the failed call counts as fired; running the action adds nothing.
    EXPECT_EQ(sim::faults::Fired(), 1);
    EXPECT_EQ(Allocations(3), "...");
    EXPECT_EQ(seen, "action.") << "one-shot";

    sim::faults::RunAtNth("LocalAlloc", 1, [&] { seen += "dropped"; });
    sim::faults::Clear();
    Allocations(1);
    EXPECT_EQ(seen, "action.") << "Clear drops it";
    // The misspelt name is deliberate: an action needs a known operation and a call number of at
    // least 1, as the failing rules do.
    EXPECT_THROW(sim::faults::RunAtNth("LocalAloc", 1, [] {}), std::invalid_argument);
    EXPECT_THROW(sim::faults::RunAtNth("LocalAlloc", 0, [] {}), std::invalid_argument);
}

TEST_F(Faults, UnknownOperationAndCallNumberBelowOneAreRefused) {
    // Gives the refusal's text, or "<accepted>" when nothing was thrown. An exception of another
    // type is not caught here and fails the test.
    auto message = [](const std::function<void()>& call) {
        try {
            call();
        } catch (const std::invalid_argument& e) {
            return std::string(e.what());
        }
        return std::string("<accepted>");
    };
    // The message has to contain the refused name, so that a misspelt rule can be found from the
    // error alone.
    EXPECT_NE(message([] { sim::faults::FailNth("LocalAloc", 1, ERROR_OUTOFMEMORY); }).find("LocalAloc"),
              std::string::npos);
    EXPECT_NE(message([] { sim::faults::FailFrom("WriteFiles", 1, ERROR_WRITE_FAULT); }).find("WriteFiles"),
              std::string::npos);
    EXPECT_NE(message([] {
                  sim::faults::FailPath("createfilew", u"\\x", ERROR_ACCESS_DENIED);
              }).find("createfilew"),
              std::string::npos)
        << "names are compared exactly";
    EXPECT_NE(message([] { sim::faults::Calls("Sleep"); }).find("Sleep"), std::string::npos);
    // Call numbers start at 1. Only the refusal is checked here, not its wording.
    EXPECT_NE(message([] { sim::faults::FailNth("LocalAlloc", 0, ERROR_OUTOFMEMORY); }), "<accepted>");
    EXPECT_NE(message([] { sim::faults::FailFrom("LocalAlloc", -1, ERROR_OUTOFMEMORY); }), "<accepted>");
    EXPECT_NE(message([] { sim::faults::FailAllFrom(0, ERROR_WRITE_FAULT); }), "<accepted>");
    // Had the rule from -1 or the power cut from 0 been kept, it could show up as an 'x' among
    // these calls.
    EXPECT_EQ(Allocations(3), "...") << "a refused rule is not kept";
}

} // namespace
