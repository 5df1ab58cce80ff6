// The main screen's dialog-free texts and checks that the backup list and the restore field share: the
// content text in both forms, the built-in tool's name check and the category boxes a model offers.
#include "platform/windowing.h"
#include "tests/support/section_harness.h"
#include "tests/support/testkit.h"
#include "ui/mainscreen/commands.h"

#include <cstring>

namespace {

class CommandsTest : public vt::test::ImageJobTest {
  protected:
    void SetUp() override {
        ImageJobTest::SetUp();
        job->instance = GetModuleHandleW(nullptr);
        std::memset(&app, 0, sizeof app);
        app.job = job.get();
    }
    AppContext app;
};

TEST_F(CommandsTest, ContentTextKeepsEachCategoryInItsColumnAndAppends) {
    struct Case {
        DWORD mask;
        BOOL listForm;
        const char16_t* expected;
    };
    const Case cases[] = {
        {0x00, FALSE, u"前:全てのデータ"},    {0x00, TRUE, u"前:全てのデータ"},
        {0x05, FALSE, u"前:選択:①  ③      "}, {0x05, TRUE, u"前:①  ③      "},
        {0x3F, FALSE, u"前:選択:①②③④⑤⑥"},     {0x20, TRUE, u"前:          ⑥"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        job->header.categoryMask = c.mask;
        WCHAR text[64] = u"前:";
        FormatSelection(&app, text, 64, c.listForm);
        EXPECT_EQ(sim::ToUtf8(text), sim::ToUtf8(c.expected));
    }
    // A text that does not fit is cut, never overrun.
    job->header.categoryMask = 0x3F;
    WCHAR small[6] = u"";
    FormatSelection(&app, small, 6, FALSE);
    EXPECT_EQ(sim::ToUtf8(small), "選択:①②");
}

TEST_F(CommandsTest, OnlyTheBuiltInToolsExactFileNameIsRefused) {
    struct Case {
        const char16_t* path;
        BOOL refused;
    };
    const Case cases[] = {
        {u"miniSDｶｰﾄﾞ\\CEBACKUP\\BACKUP.BK1", TRUE},
        {u"miniSDｶｰﾄﾞ\\CEBACKUP\\backup.BK1", FALSE},
        {u"miniSDｶｰﾄﾞ\\CEBACKUP\\XBACKUP.BK1", FALSE},
        {u"BACKUP.BK1", FALSE},
        {u"", FALSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(sim::ToUtf8(c.path));
        lstrcpynW(job->filePath, c.path, MAX_PATH);
        EXPECT_EQ(IsBuiltinBackupFile(job.get()), c.refused);
    }
}

TEST_F(CommandsTest, MailAndDictionaryHaveNoBoxOfTheirOwnOnTheFirstThreeModels) {
    for (DWORD model = 0; model <= 4; model++)
        for (int k = 0; k < CATEGORY_COUNT; k++) {
            const bool boxless = (k == 2 || k == 5) && model >= 1 && model <= 3;
            EXPECT_EQ(CategoryBoxEnabled(model, k), boxless ? FALSE : TRUE) << model << " " << k;
        }
}

} // namespace
