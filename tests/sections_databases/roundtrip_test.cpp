// Round trips between two phones made by devsim: the database sections of one phone, verified and then
// restored with the wipe into another that lacks some of its databases and holds other records in the
// rest, leave every carried database of the second phone as the first one's, with new records.
#include "tests/sections_databases/db_kit.h"

#include "platform/sim/sim.h"
#include "sections/databases/databases_section.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

using namespace dbtest;

namespace {

namespace fs = std::filesystem;

constexpr DWORD kRestore = JF_WIPE | JF_KEEP_GOING;

bool RunDevsim(std::vector<std::string> args) {
    return vt::test::RunQuietly(VT_DEVSIM_PATH, std::move(args));
}

// The volumes the database sections carry, by their kind and name.
bool Carried(const std::u16string& volume, DWORD mask) {
    if (mask != 0) return volume == u"\\cemail.vol";
    return volume != u"\\pim.vol" && volume != u"\\Documents and Settings\\default.vol" &&
           volume != u"\\mxip_system.vol";
}

struct Phone {
    std::map<std::u16string, std::string> dumps; // every mounted volume's dump
    std::string full;                            // with identifiers and times, to see that nothing moved
};

Phone Capture() {
    Phone p;
    for (const auto& v : sim::databases::MountedVolumes()) {
        p.dumps[v.name] = sim::databases::Dump(v.name);
        p.full += sim::ToUtf8(v.name) + "\n" + sim::databases::Dump(v.name, {true, true});
    }
    return p;
}

class DatabasesRoundTrip : public vt::test::SimTest, public ::testing::WithParamInterface<DWORD> {};

TEST_P(DatabasesRoundTrip, CarriedDatabasesComeBackOnAnotherPhoneWithNewRecords) {
    const DWORD mask = GetParam();
    // Seed 2 has three mail accounts, seed 1 one: the second phone lacks two of the first's databases.
    const fs::path a = work / "a", b = work / "b";
    ASSERT_TRUE(RunDevsim({"new", a.string(), "--seed", "2"}));
    ASSERT_TRUE(RunDevsim({"new", b.string(), "--seed", "1"}));
    auto job = vt::test::NewJob();

    Boot(a);
    const Phone source = Capture();
    job->flags = 0;
    job->header.categoryMask = mask;
    ASSERT_TRUE(vt::test::WriteContainer(job.get(), kBackup, {DatabaseSections()})) << std::hex << job->flags;
    sim::Shutdown();
    const auto sections = ParseSections(a / kBackupHost);
    fs::copy_file(a / kBackupHost, b / kBackupHost, fs::copy_options::overwrite_existing);

    Boot(b);
    const Phone target = Capture();
    std::set<CEOID> backedUp;
    size_t expectedSections = 0;
    for (const auto& [volume, dump] : source.dumps) {
        if (!Carried(volume, mask)) continue;
        for (const auto& name : DatabaseNames(dump)) {
            ++expectedSections;
            if (DatabaseDump(target.dumps.at(volume), name).empty()) backedUp.insert(0); // marks "missing"
        }
    }
    ASSERT_EQ(sections.size(), expectedSections);
    ASSERT_TRUE(backedUp.count(0)) << "the second phone must lack some of the databases";
    for (const auto& s : sections)
        backedUp.insert(s.identifiers.begin(), s.identifiers.end());

    // The verification reads every section and changes nothing.
    const std::string snapshot = vt::test::SnapshotImage(b);
    job->flags = JF_SIZE_ONLY;
    auto read = vt::test::ReadContainer(job.get(), kBackup, RestoreDatabases);
    ASSERT_TRUE(read.ok) << read.why;
    EXPECT_EQ(read.sectionsRead, static_cast<int>(expectedSections));
    EXPECT_EQ(Capture().full, target.full);
    sim::databases::FlushAll();
    EXPECT_EQ(vt::test::SnapshotImage(b), snapshot);

    job->flags = kRestore;
    read = vt::test::ReadContainer(job.get(), kBackup, RestoreDatabases);
    ASSERT_TRUE(read.ok) << read.why << std::hex << " flags " << job->flags;
    EXPECT_EQ(job->flags, kRestore);

    const Phone after = Capture();
    for (const auto& [volume, dump] : after.dumps) {
        SCOPED_TRACE(sim::ToUtf8(volume));
        const bool carried = source.dumps.count(volume) && Carried(volume, mask);
        for (const auto& name : DatabaseNames(dump)) {
            const std::string& from = carried && !DatabaseDump(source.dumps.at(volume), name).empty()
                                          ? source.dumps.at(volume)
                                          : target.dumps.at(volume);
            EXPECT_EQ(DatabaseDump(dump, name), DatabaseDump(from, name)) << sim::ToUtf8(name);
        }
        if (carried) {
            for (const auto& name : DatabaseNames(source.dumps.at(volume))) {
                EXPECT_FALSE(DatabaseDump(dump, name).empty()) << "missing " << sim::ToUtf8(name);
            }
        }
        // Every record of a restored database is a new one.
        if (!carried) continue;
        for (const auto& name : DatabaseNames(source.dumps.at(volume))) {
            auto records = sim::databases::ListRecords(volume, name);
            ASSERT_TRUE(records);
            for (const auto& r : *records)
                EXPECT_FALSE(backedUp.count(r.oid)) << sim::ToUtf8(name);
        }
    }
    for (const auto& v : sim::databases::MountedVolumes())
        EXPECT_EQ(v.references, 0) << sim::ToUtf8(v.name);
}

INSTANTIATE_TEST_SUITE_P(AllDataAndPim, DatabasesRoundTrip, ::testing::Values(0u, CATEGORY_PIM));

} // namespace
