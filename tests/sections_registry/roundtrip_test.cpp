// Round trips on realistic phones: the registry sections written on one devsim image and restored into a
// second, different one leave the second registry equal to the first, apart from what the restore spares,
// keeps or overrides. A backup of all data and each category alone.
#include "tests/sections_registry/registry_kit.h"

#include "platform/files.h"
#include "platform/sim/registry_host.h"
#include "platform/sim/sim.h"
#include "sections/registry/registry_section.h"
#include "tests/support/testkit.h"

#include <gtest/gtest.h>

#include <map>

namespace {

namespace fs = std::filesystem;
using namespace regtest;
using vt::test::AtOrBelow;
using vt::test::LeafName;
using vt::test::ParentPath;

constexpr DWORD kRestore = JF_WIPE | JF_KEEP_GOING;

bool RunDevsim(std::vector<std::string> args) {
    return vt::test::RunQuietly(VT_DEVSIM_PATH, std::move(args));
}

// ---- The registry as the comparison sees it: every key by its folded full path ----------------------------
struct KeyState {
    std::u16string name;
    std::u16string keyClass;
    std::vector<std::string> values;      // name, type and bytes, in enumeration order
    std::vector<std::u16string> children; // folded names, in enumeration order
    bool operator==(const KeyState&) const = default;
};
using Registry = std::map<std::u16string, KeyState>;

std::string DescribeValue(std::u16string_view name, DWORD type, std::span<const uint8_t> data) {
    return sim::ToUtf8(name) + " " + std::to_string(type) + " " + vt::test::Hex(data);
}

Registry Capture() {
    Registry registry;
    sim::registry::Walk(u"", [&](const sim::registry::KeyView& k) {
        const std::u16string path = sim::Fold(k.path);
        KeyState& state = registry[path];
        state.name = k.name;
        state.keyClass = k.keyClass;
        for (const auto& v : k.values)
            state.values.push_back(DescribeValue(v.name, v.type, v.data));
        if (k.depth > 0 || path.find(u'\\') != std::u16string::npos)
            registry[ParentPath(path)].children.push_back(sim::Fold(k.name));
    });
    return registry;
}

void EraseSubtree(Registry& r, const std::u16string& top) {
    for (auto it = r.begin(); it != r.end();)
        it = AtOrBelow(it->first, top) ? r.erase(it) : std::next(it);
}

void CopySubtree(Registry& to, const Registry& from, const std::u16string& top) {
    for (const auto& [path, state] : from)
        if (AtOrBelow(path, top)) to[path] = state;
}

// The differing keys, for the failure message; empty when equal.
std::string Differences(const Registry& expected, const Registry& actual) {
    std::string out;
    int shown = 0;
    auto show = [&](const std::u16string& path, const char* what) {
        if (shown++ < 12) out += std::string(what) + " " + sim::ToUtf8(path) + "\n";
    };
    for (const auto& [path, state] : expected) {
        auto it = actual.find(path);
        if (it == actual.end())
            show(path, "missing");
        else if (!(it->second == state))
            show(path, "differs");
    }
    for (const auto& [path, state] : actual)
        if (!expected.count(path)) show(path, "extra");
    if (shown > 12) out += std::to_string(shown - 12) + " more\n";
    return out;
}

const std::u16string kHklm = u"hkey_local_machine";
const std::u16string kActive = kHklm + u"\\drivers\\active";
const std::u16string kControlSet = kHklm + u"\\system\\currentcontrolset";

// Keys that a restore of all data leaves in place on the target (emptied, or as they were): their place
// among their siblings and their class are the target's, which the comparison leaves out.
struct Kept {
    std::vector<std::u16string> paths;
    bool Contains(const std::u16string& path) const {
        return std::find(paths.begin(), paths.end(), path) != paths.end();
    }
};

Kept KeptKeys(const Registry& target) {
    Kept kept;
    for (const auto& [path, state] : target) {
        if (path == kActive || path == kControlSet) kept.paths.push_back(path);
        if (!AtOrBelow(path, kHklm) || path == kHklm) continue;
        const std::u16string below = path.substr(kHklm.size() + 1);
        const size_t depth = std::count(below.begin(), below.end(), u'\\') + 1;
        const bool hasState = std::count(state.children.begin(), state.children.end(), u"state") > 0;
        if ((depth == 1 && (below == u"system" || below == u"drivers" || hasState)) ||
            (depth == 2 && LeafName(path) == u"state"))
            kept.paths.push_back(path);
    }
    return kept;
}

void Normalize(Registry& r, const Kept& kept) {
    for (auto& [path, state] : r) {
        std::erase_if(state.children,
                      [&](const std::u16string& child) { return kept.Contains(path + u"\\" + child); });
        if (kept.Contains(path)) {
            state.keyClass.clear();
            state.name = sim::Fold(state.name);
        }
    }
}

void OverrideFirstByte(Registry& r, const std::u16string& path, std::u16string_view name, uint8_t value) {
    auto it = r.find(sim::Fold(path));
    if (it == r.end()) return;
    const std::string prefix = sim::ToUtf8(name) + " ";
    for (std::string& v : it->second.values) {
        if (v.compare(0, prefix.size(), prefix) != 0) continue;
        const size_t hex = v.find(' ', prefix.size()) + 1;
        if (hex + 2 <= v.size()) v.replace(hex, 2, value ? "01" : "00");
    }
}

class RegistryRoundTripTest : public vt::test::SimTest {
  protected:
    static void SetUpTestSuite() {
        images_ = vt::test::MakeTempDir("registry-roundtrip");
        ASSERT_TRUE(RunDevsim({"new", (images_ / "source").string(), "--model", "MV220KA", "--seed", "11"}));
        ASSERT_TRUE(RunDevsim({"new", (images_ / "target").string(), "--model", "MV310KA", "--seed", "29"}));
    }
    static void TearDownTestSuite() { fs::remove_all(images_); }

    void SetUp() override {
        SimTest::SetUp();
        fs::copy(images_ / "source", work / "source", fs::copy_options::recursive);
        fs::copy(images_ / "target", work / "target", fs::copy_options::recursive);
    }

    // Backs up the source's registry for `mask`, restores it into the target (wiping as the restore does),
    // and captures the registries involved.
    void RoundTrip(DWORD mask) {
        auto job = vt::test::NewJob();
        job->header.categoryMask = mask;
        job->radioSuspended = 0; // the phone's radio was on and its wireless LAN off before the job
        job->wlanPoweredOff = 0;
        Boot(work / "source");
        source_ = Capture();
        CreateDirectoryW(u"\\miniSDｶｰﾄﾞ\\CEBACKUP", nullptr);
        ASSERT_TRUE(WriteRegistryBackup(job.get())) << job->flags;
        const std::string file = vt::test::ReadPhoneFile(kBackupPath);
        EXPECT_NE(file, "<missing>");
        ASSERT_EQ(Capture(), source_) << "the backup changed the source";

        Boot(work / "target");
        CreateDirectoryW(u"\\miniSDｶｰﾄﾞ\\CEBACKUP", nullptr);
        ASSERT_TRUE(vt::test::PutPhoneFile(kBackupPath, file));
        before_ = Capture();
        auto verified = RestoreBackup(job.get(), JF_SIZE_ONLY);
        ASSERT_TRUE(verified.ok) << verified.why;
        ASSERT_EQ(Capture(), before_) << "the verification changed the target";
        if (mask != 0) {
            job->flags = kRestore;
            WipeCategoryKeys(job.get());
        }
        auto restored = RestoreBackup(job.get(), kRestore);
        ASSERT_TRUE(restored.ok) << restored.why;
        EXPECT_EQ(job->flags, kRestore);
        after_ = Capture();
        Boot(work / "target"); // what was restored is what the next program finds
        EXPECT_EQ(Capture(), after_);
    }

    static fs::path images_;
    Registry source_, before_, after_;
};

fs::path RegistryRoundTripTest::images_;

TEST_F(RegistryRoundTripTest, RestoreOfAllDataMakesTheTargetRegistryTheSources) {
    RoundTrip(0);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NE(source_, before_) << "the two phones must differ for the test to mean anything";
    ASSERT_TRUE(before_.count(kActive) && before_.count(kControlSet));

    const Kept kept = KeptKeys(before_);
    Registry expected = source_;
    EraseSubtree(expected, kActive);
    EraseSubtree(expected, kControlSet);
    CopySubtree(expected, before_, kActive);
    CopySubtree(expected, before_, kControlSet);
    // Kept keys the source does not have stay behind, empty.
    for (const std::u16string& path : kept.paths)
        if (!expected.count(path)) expected[path] = KeyState{before_.at(path).name, {}, {}, {}};
    OverrideFirstByte(expected, u"HKEY_CURRENT_USER\\Software\\Talmo\\RovPhoneLib", u"RsSuspendRadio", 0);
    OverrideFirstByte(expected, u"HKEY_CURRENT_USER\\ControlPanel\\Utility", u"WLanPower", 0);
    Registry actual = after_;
    Normalize(expected, kept);
    Normalize(actual, kept);
    EXPECT_EQ(Differences(expected, actual), "");
    EXPECT_GT(actual.size(), 1000u);
}

class RegistryCategoryRoundTripTest : public RegistryRoundTripTest,
                                      public ::testing::WithParamInterface<DWORD> {};

TEST_P(RegistryCategoryRoundTripTest, RestoreOfOneCategoryReplacesItsKeysAndNothingElse) {
    const DWORD mask = GetParam();
    RoundTrip(mask);
    ASSERT_FALSE(HasFatalFailure());
    Registry expected = before_;
    int listed = 0;
    for (DWORD row = 0; row < CategoryKeyCount; row++) {
        const CategoryKey& key = CategoryKeys[row];
        if (key.category != mask) continue;
        listed++;
        const std::u16string path = sim::Fold(
            std::u16string(key.root == HKEY_CURRENT_USER ? u"HKEY_CURRENT_USER\\" : u"HKEY_LOCAL_MACHINE\\") +
            key.path);
        EraseSubtree(expected, path);
        std::erase(expected[ParentPath(path)].children, LeafName(path));
        if (!source_.count(path)) continue;
        // The chain down to the key: keys the target lacks are made, with the source's class and no values;
        // a made or restored key is the newest of its siblings.
        for (size_t cut = path.find(u'\\'); cut != std::u16string::npos; cut = path.find(u'\\', cut + 1)) {
            const std::u16string step = path.substr(0, path.find(u'\\', cut + 1));
            if (step == path || expected.count(step)) continue;
            expected[step] = KeyState{source_.at(step).name, source_.at(step).keyClass, {}, {}};
            auto& siblings = expected[ParentPath(step)].children;
            siblings.insert(siblings.begin(), LeafName(step));
        }
        CopySubtree(expected, source_, path);
        auto& siblings = expected[ParentPath(path)].children;
        siblings.insert(siblings.begin(), LeafName(path));
    }
    EXPECT_EQ(Differences(expected, after_), "");
    if (mask == CATEGORY_MY_DOCUMENTS || mask == CATEGORY_ATOK_DICTIONARY) {
        EXPECT_EQ(listed, 0);
        EXPECT_EQ(after_, before_);
    }
}

INSTANTIATE_TEST_SUITE_P(EachCategory, RegistryCategoryRoundTripTest,
                         ::testing::Values(CATEGORY_MY_DOCUMENTS, CATEGORY_PIM, CATEGORY_ORVANE_MAIL,
                                           CATEGORY_JIMURA_MAIL, CATEGORY_JAVA_APPS,
                                           CATEGORY_ATOK_DICTIONARY),
                         [](const auto& info) { return "Mask" + std::to_string(info.param); });

} // namespace
