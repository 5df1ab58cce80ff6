// The database sections' cost against a database's size: one database of 6,553 and of 65,535 records (the
// largest a database can hold), each record like a message of the mail store (numbers, a time, a
// subject, a sender and a 64-byte blob), backed up as a PIM backup, verified, and restored with the wipe
// into the same database (so the restore first deletes every record, then writes them all back). Work
// should grow linearly: the per-record times of the two sizes should match, and the printed ratios of
// the totals should be near 10. BM_RecordRead is what the backup pays per record to the platform and the
// conversion: the seek by identifier, the read of all properties into a buffer of the platform's, and the
// turning of its pointers into offsets.
//
//   database_sections [benchmark flags]
#include "bench/bench_kit.h"
#include "platform/databases.h"
#include "platform/files.h"
#include "platform/sim/databases_host.h"
#include "platform/sim/sim.h"
#include "sections/databases/databases_section.h"
#include "tests/support/section_harness.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using sim::databases::Property;

namespace {

const std::u16string kVolume = u"\\cemail.vol";
const std::u16string kDatabase = u"Messages";
const std::u16string kBackup = u"\\miniSDｶｰﾄﾞ\\bench-databases.BK1";

fs::path g_image;
int g_records = -1; // the size of the database now on the image

bool MakeImage() {
    std::string error;
    if (!bench::MakeImage("database_sections", bench::Device(1ull << 30, 1ull << 30), g_image)) return false;
    if (!sim::databases::CreateVolume(kVolume, &error)) {
        std::fprintf(stderr, "database_sections: %s\n", error.c_str());
        return false;
    }
    sim::DeviceConfig()["mountedVolumes"] = {sim::ToUtf8(kVolume)};
    sim::SaveDeviceConfig();
    sim::Shutdown();
    if (!sim::Boot(g_image, &error)) {
        std::fprintf(stderr, "database_sections: %s\n", error.c_str());
        return false;
    }
    return true;
}

std::vector<Property> Message(int i) {
    std::vector<uint8_t> blob(64);
    for (size_t k = 0; k < blob.size(); ++k)
        blob[k] = static_cast<uint8_t>(i * 31 + k);
    return {Property::UI4(1, static_cast<uint32_t>(i)),
            Property::UI4(2, static_cast<uint32_t>(0x100 + i % 5)),
            Property::Text(3, u"会議の件について Re: 資料 " + sim::FromUtf8(std::to_string(i))),
            Property::Text(4, u"山田 太郎 <taro.yamada@example.jp>"),
            Property::Time(6, FILETIME{static_cast<DWORD>(i) * 10000000u, 0x01C7B000u}),
            Property::Bool(9, i % 3 == 0),
            Property::I2(10, static_cast<int16_t>(i % 3 - 1)),
            Property::Blob(13, std::move(blob))};
}

// Makes the volume hold one database of `records` records (a new volume file each time the size changes).
void UseDatabaseOf(int records) {
    if (g_records == records) return;
    sim::Shutdown();
    std::error_code ec;
    fs::remove(g_image / "store" / "cemail.vol", ec);
    std::string error;
    if (!sim::Boot(g_image, &error) || !sim::databases::CreateVolume(kVolume, &error)) std::abort();
    sim::Shutdown();
    if (!sim::Boot(g_image, &error)) std::abort();
    if (!sim::databases::CreateDatabase(kVolume, {kDatabase, 0x00010003u, {}, 0}, &error)) std::abort();
    std::vector<std::vector<Property>> all;
    for (int i = 0; i < records; ++i)
        all.push_back(Message(i));
    if (!sim::databases::AddRecords(kVolume, kDatabase, all, &error)) std::abort();
    g_records = records;
}

bool Backup(BackupJob* job) {
    job->flags = 0;
    job->header.categoryMask = CATEGORY_PIM;
    return vt::test::WriteContainer(job, kBackup,
                                    {{vt::test::SectionKind::Databases, BackupDatabaseSections}});
}

bool Read(BackupJob* job, DWORD flags) {
    job->flags = flags;
    return vt::test::ReadContainer(job, kBackup,
                                   [](BackupJob* j, const BYTE*) { return DoRestoreCedbDatabase(j); })
        .ok;
}

void PerRecord(benchmark::State& state) {
    state.counters["ns/record"] = benchmark::Counter(
        double(state.range(0)), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_DatabaseBackup(benchmark::State& state) {
    UseDatabaseOf(int(state.range(0)));
    auto job = vt::test::NewJob();
    for (auto _ : state)
        if (!Backup(job.get())) state.SkipWithError("backup failed");
    PerRecord(state);
}

void BM_DatabaseVerify(benchmark::State& state) {
    UseDatabaseOf(int(state.range(0)));
    auto job = vt::test::NewJob();
    if (!Backup(job.get())) state.SkipWithError("backup failed");
    for (auto _ : state)
        if (!Read(job.get(), JF_SIZE_ONLY)) state.SkipWithError("verification failed");
    PerRecord(state);
}

void BM_DatabaseRestore(benchmark::State& state) {
    UseDatabaseOf(int(state.range(0)));
    auto job = vt::test::NewJob();
    if (!Backup(job.get())) state.SkipWithError("backup failed");
    for (auto _ : state)
        if (!Read(job.get(), JF_WIPE | JF_KEEP_GOING)) state.SkipWithError("restore failed");
    PerRecord(state);
}

// One record as the backup reads it, at positions spread over the whole database.
void BM_RecordRead(benchmark::State& state) {
    UseDatabaseOf(65535);
    auto job = vt::test::NewJob();
    CEGUID guid;
    CREATE_INVALIDGUID(&guid);
    CEOID oid = 0;
    HANDLE db = CeOpenDatabaseEx(&guid, &oid, kDatabase.c_str(), 0, 0, nullptr);
    if (db == INVALID_HANDLE_VALUE) {
        state.SkipWithError("cannot open the database");
        return;
    }
    std::vector<CEOID> ids;
    for (DWORD i = 0; i < 65535; i += 257)
        ids.push_back(CeSeekDatabase(db, CEDB_SEEK_BEGINNING, i, nullptr));
    size_t next = 0;
    for (auto _ : state) {
        if (CeSeekDatabase(db, CEDB_SEEK_CEOID, ids[next], nullptr) == 0) state.SkipWithError("seek failed");
        next = (next + 1) % ids.size();
        WORD count = 0;
        BYTE* buffer = nullptr;
        DWORD size = 0, area = 0;
        if (CeReadRecordPropsEx(db, CEDB_ALLOWREALLOC, &count, nullptr, &buffer, &size, nullptr) == 0 ||
            !PackRecordBuffer(job.get(), buffer, count, size, &area))
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(area);
        LocalFree(buffer);
    }
    CloseHandle(db);
}

BENCHMARK(BM_DatabaseBackup)
    ->Arg(6553)
    ->Arg(65535)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5)
    ->UseRealTime();
BENCHMARK(BM_DatabaseVerify)
    ->Arg(6553)
    ->Arg(65535)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5)
    ->UseRealTime();
BENCHMARK(BM_DatabaseRestore)
    ->Arg(6553)
    ->Arg(65535)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5)
    ->UseRealTime();
BENCHMARK(BM_RecordRead)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // The restore's wait for an emptied database to stay empty is time on the phone, not work.
    sim::clock::UseVirtual(true);
    sim::SetDebugCapture([](std::u16string_view) {});
    if (!MakeImage()) return 1;
    bench::TimesReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    bench::PrintSizeRatios(reporter, {"BM_DatabaseBackup", "BM_DatabaseVerify", "BM_DatabaseRestore"}, "6553",
                           "65535", "65,535 / 6,553 records", "10");
    sim::Shutdown();
    std::error_code ec;
    fs::remove_all(g_image, ec);
    return 0;
}
