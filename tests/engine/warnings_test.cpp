// The warning list of skipped files.
#include "engine/warnings.h"
#include "tests/support/section_harness.h"
#include "tests/support/testkit.h"

#include <string>

namespace {

// Tests how a path handed to PreAppendWarningMessage or AppendWarning ends up in job->warningText,
// the JF_WARNINGS flag and the debug text. List() reads the text back from the fixture's job, so a
// test can tell an added line from a dropped one.
class WarningListTest : public vt::test::ImageJobTest {
  protected:
    std::u16string List() const { return job->warningText; }
};

// The answer is 0 for the first two paths and 1 for the others, but neither answer may leave a
// flag, a list line or debug text.
TEST_F(WarningListTest, KeptAndSilentPathsRecordNothing) {
    const struct {
        const char16_t* path;
        int answer;
    } cases[] = {
        {u"\\PIM.VOL", 0},
        {u"\\windows\\activesync\\gcounterfile.MMF", 0},
        {u"\\cemail.vol", 1},
        {u"\\Documents and Settings\\DEFAULT\\user.hv", 1},
        {u"\\Windows\\Profiles\\guest\\History\\History.IE5\\index.dat", 1},
        {u"\\mxip_lang.vol", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PreAppendWarningMessage(job.get(), c.path), c.answer) << sim::ToUtf8(c.path);
    EXPECT_EQ(job->flags, 0u);
    EXPECT_EQ(List(), u"");
    EXPECT_EQ(DebugText(), u"");
}

TEST_F(WarningListTest, OtherPathIsLoggedListedAndFlagged) {
    // Only the whole path counts: a file inside a folder named like a kept file is reported.
    EXPECT_EQ(PreAppendWarningMessage(job.get(), u"\\pim.vol\\x"), 1);
    // The "%s" must come out unchanged in both texts, which fails if the path is ever used as a
    // format string.
    EXPECT_EQ(PreAppendWarningMessage(job.get(), u"\\My Documents\\100%s.txt"), 1);
    EXPECT_EQ(job->flags, JF_WARNINGS);
    EXPECT_EQ(List(), u"\\pim.vol\\x\n\\My Documents\\100%s.txt\n");
    EXPECT_EQ(DebugText(),
              u"PreAppendWarningMessage \\pim.vol\\x\nPreAppendWarningMessage \\My Documents\\100%s.txt\n");
}

TEST_F(WarningListTest, LineThatWouldNotFitIsDroppedWhole) {
    AppendWarning(job.get(), u"abcde");
    const std::u16string held = List();
    EXPECT_EQ(held, u"abcde\n"); // 6 units held
    // 6 + 2039 + 3 = 2048: dropped; 6 + 2038 + 3 = 2047: fits exactly with its line break and terminator.
    EXPECT_EQ(PreAppendWarningMessage(job.get(), std::u16string(2039, u'x').c_str()), 1);
    EXPECT_EQ(List(), held);
    // The flag is set although the line was dropped, so a set flag does not mean the list is
    // complete.
    EXPECT_EQ(job->flags, JF_WARNINGS);
    AppendWarning(job.get(), std::u16string(2038, u'y').c_str());
    EXPECT_EQ(List(), held + std::u16string(2038, u'y') + u"\n");
}

TEST_F(WarningListTest, PathOf2040UnitsIsDroppedWhenFiveAreHeld) {
    // Filled by hand because AppendWarning would add a line break. 5 + 2040 + 3 = 2048, which is
    // again one unit too many.
    job->warningText[0] = 0;
    for (int i = 0; i < 5; i++)
        job->warningText[i] = u'h';
    job->warningText[5] = 0;
    EXPECT_EQ(PreAppendWarningMessage(job.get(), std::u16string(2040, u'p').c_str()), 1);
    EXPECT_EQ(List(), u"hhhhh");
    EXPECT_EQ(job->flags, JF_WARNINGS);
}

TEST_F(WarningListTest, WithoutWorkAreaPathsAreOnlyFlagged) {
    FreeWorkArea(job.get());
    EXPECT_EQ(PreAppendWarningMessage(job.get(), u"\\a.txt"), 1);
    EXPECT_EQ(job->flags, JF_WARNINGS);
}

} // namespace
