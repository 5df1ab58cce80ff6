// The simulated database volumes at the largest size a database can have (65,535 records): what a record
// costs to write, to reach by position (near the start, the middle and the end: the same cost is the
// point), to reach by identifier and read as the backup does, and to delete as the restore empties a
// database.
//
//   db_read [benchmark flags]
#include "platform/databases.h"
#include "platform/sim/sim.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr DWORD kRecords = 65535;

fs::path g_image;
CEGUID g_volume;
CEOID g_full = 0; // a database with kRecords records

CEPROPVAL Ui4(WORD id, ULONG v) {
    CEPROPVAL p;
    std::memset(&p, 0, sizeof p);
    p.propid = PropIDFromType(id, CEVT_UI4);
    p.val.ulVal = v;
    return p;
}
CEPROPVAL Text(WORD id, const char16_t* s) {
    CEPROPVAL p;
    std::memset(&p, 0, sizeof p);
    p.propid = PropIDFromType(id, CEVT_LPWSTR);
    p.val.lpwstr = const_cast<LPWSTR>(s);
    return p;
}

// A database of its own for every round of a benchmark that changes one.
CEOID NewDatabase(const char* prefix) {
    static int round = 0;
    std::u16string name = sim::FromUtf8(prefix + std::to_string(++round));
    CEDBASEINFO info;
    std::memset(&info, 0, sizeof info);
    info.dwFlags = CEDB_VALIDNAME;
    std::copy(name.begin(), name.end(), info.szDbaseName);
    return CeCreateDatabaseEx(&g_volume, &info);
}

// A mail-like record: an identifier, a subject and a sender.
bool Fill(CEOID db, DWORD n) {
    HANDLE h = CeOpenDatabaseEx(&g_volume, &db, nullptr, 0, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool ok = true;
    for (DWORD i = 0; i < n && ok; ++i) {
        CEPROPVAL v[3] = {Ui4(1, i), Text(2, u"会議の議事録について（第二回）"),
                          Text(3, u"yamada@example.jp")};
        ok = CeWriteRecordProps(h, 0, 3, v) != 0;
    }
    return CloseHandle(h) && ok;
}

bool Setup() {
    g_image = fs::temp_directory_path() / ("vt-bench-db-" + std::to_string(getpid()));
    nlohmann::json device = {
        {"format", 1},
        {"oemInfo", "TALMO MV220KA"},
        {"store", {{"capacity", 1ull << 30}}},
        {"card", {{"present", false}}},
        {"processes", nlohmann::json::array()},
    };
    std::string error;
    if (!sim::CreateBlankImage(g_image, device, &error) || !sim::Boot(g_image, &error)) {
        std::fprintf(stderr, "db_read: %s\n", error.c_str());
        return false;
    }
    CREATE_INVALIDGUID(&g_volume);
    if (!CeMountDBVol(&g_volume, u"\\bench.vol", OPEN_ALWAYS)) return false;
    g_full = NewDatabase("Full");
    return g_full != 0 && Fill(g_full, kRecords) && CeFlushDBVol(&g_volume);
}

void BM_WriteRecords(benchmark::State& state) {
    for (auto _ : state) {
        CEOID db = NewDatabase("Write");
        if (db == 0 || !Fill(db, kRecords) || !CeFlushDBVol(&g_volume)) state.SkipWithError("write failed");
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_WriteRecords)->Unit(benchmark::kMillisecond)->Iterations(3);

// Seek to one position and read the record there, again and again.
void BM_ReadAtPosition(benchmark::State& state) {
    CEOID db = g_full;
    HANDLE h = CeOpenDatabaseEx(&g_volume, &db, nullptr, 0, 0, nullptr);
    DWORD position = static_cast<DWORD>(state.range(0));
    for (auto _ : state) {
        WORD count = 0;
        LPBYTE buffer = nullptr;
        DWORD size = 0;
        if (CeSeekDatabase(h, CEDB_SEEK_BEGINNING, position, nullptr) == 0 ||
            CeReadRecordPropsEx(h, CEDB_ALLOWREALLOC, &count, nullptr, &buffer, &size, nullptr) == 0)
            state.SkipWithError("read failed");
        LocalFree(buffer);
    }
    CloseHandle(h);
}
BENCHMARK(BM_ReadAtPosition)->Arg(0)->Arg(kRecords / 2)->Arg(kRecords - 1);

// The backup's way through a database: every position from the last for the identifier list, then every
// record by identifier.
void BM_BackupPass(benchmark::State& state) {
    for (auto _ : state) {
        CEOID db = g_full;
        HANDLE h = CeOpenDatabaseEx(&g_volume, &db, nullptr, 0, 0, nullptr);
        std::vector<CEOID> list(kRecords);
        for (DWORD i = 0; i < kRecords; ++i)
            list[i] = CeSeekDatabase(h, CEDB_SEEK_BEGINNING, kRecords - 1 - i, nullptr);
        for (CEOID oid : list) {
            WORD count = 0;
            LPBYTE buffer = nullptr;
            DWORD size = 0;
            if (CeSeekDatabase(h, CEDB_SEEK_CEOID, oid, nullptr) != oid ||
                CeReadRecordPropsEx(h, CEDB_ALLOWREALLOC, &count, nullptr, &buffer, &size, nullptr) != oid)
                state.SkipWithError("read failed");
            LocalFree(buffer);
        }
        CloseHandle(h);
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_BackupPass)->Unit(benchmark::kMillisecond);

// The restore's emptying of a database: note every position, then delete each record.
void BM_DeleteAll(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        CEOID db = NewDatabase("Delete");
        bool ok = db != 0 && Fill(db, kRecords);
        state.ResumeTiming();
        HANDLE h = CeOpenDatabaseEx(&g_volume, &db, nullptr, 0, 0, nullptr);
        std::vector<CEOID> list(kRecords);
        for (DWORD i = 0; i < kRecords; ++i)
            list[i] = CeSeekDatabase(h, CEDB_SEEK_BEGINNING, i, nullptr);
        for (CEOID oid : list)
            ok = CeDeleteRecord(h, oid) && ok;
        ok = CloseHandle(h) && CeFlushDBVol(&g_volume) && ok;
        if (!ok) state.SkipWithError("delete failed");
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_DeleteAll)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!Setup()) return 1;
    benchmark::RunSpecifiedBenchmarks();
    sim::Shutdown();
    std::error_code ec;
    fs::remove_all(g_image, ec);
    return 0;
}
