// The program as devsim installs and starts it: the built vantrell2 on a new phone's card, run from
// there on a model it refuses, so that it ends by itself after its message.
#include "tests/support/testkit.h"

#include <gmock/gmock.h>

namespace {

class ProgramOnCardTest : public vt::test::SimTest {};

TEST_F(ProgramOnCardTest, DevsimNewInstallsItAndDevsimRunStartsIt) {
    const auto dir = work / "phone";
    ASSERT_TRUE(vt::test::RunQuietly(VT_DEVSIM_PATH, {"new", "--model", "MV310KA", dir.string()}));
    const auto onCard = dir / "card" / "Program Files" / "Vantrell2" / "vantrell2.exe";
    EXPECT_EQ(vt::test::ReadHost(onCard), vt::test::ReadHost(VT_VANTRELL2_PATH));

    const auto run = vt::test::RunCapturing(
        VT_DEVSIM_PATH, {"run", dir.string(), "\\miniSDｶｰﾄﾞ\\Program Files\\Vantrell2\\vantrell2.exe"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_THAT(vt::test::ReadHost(dir / "state" / "log.txt"),
                testing::HasSubstr("Vantrell Ver.2: 本機種には対応しておりません。"));
}

} // namespace
