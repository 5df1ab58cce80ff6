/*
 * Gives tests their surroundings: temporary folders, copies and snapshots of phone images, child
 * processes with captured output, and file and registry access. The host helpers work on an
 * image's folders directly, while the phone helpers go through the platform calls and so need a
 * booted image. SimTest sets up the simulator's process-wide state (faults, clock, debug capture)
 * and a work folder, and undoes it in TearDown. ImageTest builds on that by cloning the template
 * into the work folder and booting the clone.
 */
#include "tests/support/testkit.h"

#include "platform/sim/files_host.h"
#include "platform/sim/messaging_host.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program; passing it to posix_spawn gives the child the
// test's own environment.
extern char** environ;

namespace fs = std::filesystem;

namespace vt::test {

fs::path MakeTempDir(const std::string& tag) {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    fs::path base = fs::temp_directory_path();
    for (;;) {
        fs::path dir = base / ("vt-" + tag + "-" + std::to_string(getpid()) + "-" +
                               std::to_string(counter++) + "-" + std::to_string(rd() % 100000));
        std::error_code ec;
        // create_directory returns false without an error when the folder already exists; the loop
        // then tries the next counter and random number. A real error is thrown, since trying
        // again would not help.
        if (fs::create_directory(dir, ec)) return dir;
        if (ec) throw std::runtime_error("cannot make a temporary folder: " + ec.message());
    }
}

void CloneTemplate(const fs::path& into) {
    const char* from = std::getenv("VT_TEMPLATE_DIR");
    // Checked before copying, so that an unset variable or a wrong folder gives a clear message
    // instead of a copy error.
    if (from == nullptr || !fs::exists(fs::path(from) / "device.json"))
        throw std::runtime_error("VT_TEMPLATE_DIR does not name the template image");
    fs::copy(from, into, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

void CopyImage(const fs::path& image, const fs::path& into) {
    fs::copy(image, into, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    // The copy gets fresh modification times, so a second pass carries the old ones over.
    // SnapshotImage includes file times, and without this a copy would differ from its source. It
    // runs after the whole copy because adding entries to a folder changes that folder's time.
    for (const auto& entry : fs::recursive_directory_iterator(image))
        fs::last_write_time(into / fs::relative(entry.path(), image), fs::last_write_time(entry.path()));
}

// Gives one line per entry, sorted by path through the map because directory iteration has no
// fixed order, so two snapshots can be compared as plain text. Folders appear just as "dir",
// without their times.
std::string SnapshotImage(const fs::path& image) {
    sim::files::FinishRemovals(); // what this process deleted is gone from the host too
    std::map<std::string, std::string> entries;
    for (auto it = fs::recursive_directory_iterator(image); it != fs::recursive_directory_iterator(); ++it) {
        fs::path rel = fs::relative(it->path(), image);
        // The log grows with every boot; the lock file is the image's, not the phone's.
        if (rel == fs::path("state") / "log.txt" || rel == fs::path("state") / sim::kImageLockFile) continue;
        std::string line;
        if (it->is_directory()) {
            line = "dir";
        } else {
            std::ifstream in(it->path(), std::ios::binary);
            uint64_t hash = kFnvStart;
            char buffer[65536];
            uint64_t size = 0;
            // The last, short read fails but still delivers bytes, hence the gcount test: a file
            // of 70000 bytes is hashed as 65536 and then 4464. The hash of one chunk is the start
            // value for the next.
            while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
                hash = Fnv1a(std::string_view(buffer, size_t(in.gcount())), hash);
                size += static_cast<uint64_t>(in.gcount());
            }
            auto mtime = fs::last_write_time(it->path()).time_since_epoch().count();
            line = "file " + std::to_string(size) + " " + std::to_string(hash) + " " + std::to_string(mtime);
        }
        entries[rel.generic_string()] = line;
    }
    std::ostringstream out;
    for (auto& [path, line] : entries)
        out << path << ": " << line << "\n";
    return out.str();
}

std::string SnapshotImageLessClock(const fs::path& image) {
    std::string out;
    for (const std::string& line : Lines(SnapshotImage(image)))
        if (!line.starts_with("state/clock.json:")) out += line + "\n";
    return out;
}

// ---- Running the built tools ---------------------------------------------------------------------------

std::vector<char*> CommandLine(const std::string& program, const std::vector<std::string>& args,
                               std::vector<std::string>& words) {
    // `words` owns the text that argv points into. It is filled completely before the pointers are
    // taken, because growing it could move the strings, and the caller must keep it alive and
    // unchanged while argv is in use.
    words = {program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    return argv;
}

namespace {

// Starts `program` with `args` and the file actions given; its exit status, -1 when it could not be
// started or did not exit.
int Spawn(const std::string& program, const std::vector<std::string>& args,
          const posix_spawn_file_actions_t& actions) {
    std::vector<std::string> words;
    std::vector<char*> argv = CommandLine(program, args, words);
    pid_t pid = 0;
    // The program is taken as a path; PATH is not searched.
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

bool RunQuietly(const std::string& program, std::vector<std::string> args) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard output is dropped; error messages still appear in the test's own output.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const int code = Spawn(program, args, actions);
    posix_spawn_file_actions_destroy(&actions);
    return code == 0;
}

std::pair<std::string, int> RunShell(const std::string& command) {
    std::string out;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return {"", -1};
    std::array<char, 512> buffer;
    while (fgets(buffer.data(), buffer.size(), pipe))
        out += buffer.data();
    const int status = pclose(pipe);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A final newline adds no empty line, but empty lines in between are kept: "a\n\nb\n" gives
    // "a", "" and "b".
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Output goes to files rather than pipes, so the child can write any amount without blocking while
// the parent just waits for it to end.
ProgramRun RunCapturing(const std::string& program, const std::vector<std::string>& args, Streams streams) {
    const fs::path dir = MakeTempDir("run");
    const fs::path out = dir / "out", err = dir / "err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in the order they were added, so descriptor 1 is already the output file
    // when 2 is made a duplicate of it. The two then share one file position and do not overwrite
    // each other. In this mode no err file is made and run.err stays empty.
    if (streams == Streams::Merged)
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ProgramRun run;
    run.code = Spawn(program, args, actions);
    posix_spawn_file_actions_destroy(&actions);
    run.out = ReadHost(out);
    run.err = ReadHost(err);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return run;
}

// ---- Host files ----------------------------------------------------------------------------------------

std::vector<std::string> EntryNames(const fs::path& folder) {
    std::vector<std::string> names;
    // With the error code, a folder that is missing or unreadable gives an empty list instead of
    // an exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadHost(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

Bytes ReadHostBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes ReadUnscrambled(const fs::path& path) {
    return Unscramble(ReadHostBytes(path));
}

void WriteHost(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

void WriteHost(const fs::path& path, const Bytes& bytes) {
    WriteHost(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// ---- The booted phone, through the platform calls ------------------------------------------------------

std::string ReadPhoneFile(const std::u16string& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    // Returned for any failure to open, which keeps it apart from the empty string of an empty
    // file.
    if (file == INVALID_HANDLE_VALUE) return "<missing>";
    std::string bytes;
    char chunk[65536];
    DWORD read = 0;
    while (ReadFile(file, chunk, sizeof chunk, &read, nullptr) && read > 0)
        bytes.append(chunk, read);
    CloseHandle(file);
    return bytes;
}

bool PutPhoneFile(const std::u16string& path, std::string_view bytes, DWORD attributes, uint64_t lastWrite) {
    // CREATE_ALWAYS is refused on a read-only file, so an existing one is made normal first. The
    // result is ignored because the file may not exist yet.
    if (attributes != 0) SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    HANDLE file =
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "cannot create " << sim::ToUtf8(path) << ": error " << GetLastError();
        return false;
    }
    DWORD written = 0;
    bool ok = bytes.empty() || (WriteFile(file, bytes.data(), DWORD(bytes.size()), &written, nullptr) &&
                                written == bytes.size());
    if (ok && lastWrite != 0) {
        // FILETIME holds the low half first: 0x01D0000012345678 becomes 0x12345678 and 0x01D00000.
        // The time is set after the data, since writing would change it again.
        const FILETIME time{DWORD(lastWrite), DWORD(lastWrite >> 32)};
        ok = SetFileTime(file, nullptr, nullptr, &time);
    }
    // CloseHandle stands first so that it runs even when an earlier step failed.
    ok = CloseHandle(file) && ok;
    // Attributes come last, because read-only would get in the way of the steps above; 0 leaves
    // the file normal.
    if (ok && attributes != 0) ok = SetFileAttributesW(path.c_str(), attributes);
    if (!ok) ADD_FAILURE() << "cannot write " << sim::ToUtf8(path) << ": error " << GetLastError();
    return ok;
}

bool Exists(const std::u16string& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

WIN32_FIND_DATAW FindEntry(const std::u16string& path) {
    // A missing entry fails the test but does not stop it; the caller then gets zero-filled data.
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW(path.c_str(), &data);
    EXPECT_NE(find, INVALID_HANDLE_VALUE) << sim::ToUtf8(path);
    if (find != INVALID_HANDLE_VALUE) FindClose(find);
    return data;
}

void WalkPhoneTree(const std::u16string& folder, const EntryVisitor& visit) {
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW((folder + u"\\*.*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return;
    // The listing is finished and its handle closed before the first visit, so a visitor may
    // delete or rename entries, and deep trees do not hold a search open per level.
    std::vector<WIN32_FIND_DATAW> entries;
    do
        entries.push_back(data);
    while (FindNextFileW(find, &data));
    FindClose(find);
    for (const WIN32_FIND_DATAW& entry : entries) {
        const std::u16string path = folder + u"\\" + entry.cFileName;
        // A folder is visited before its contents, and returning false skips what is below it. For
        // a file the result has no effect.
        if (visit(path, entry) && (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            WalkPhoneTree(path, visit);
    }
}

std::optional<RegistryValue> ReadRegistryValue(HKEY root, const std::u16string& key,
                                               const std::u16string& name) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return std::nullopt;
    RegistryValue value;
    DWORD size = 0;
    // Asks for type and size first; the second query fills the buffer, which is then cut to the
    // size actually delivered.
    LONG rc = RegQueryValueExW(k, name.c_str(), nullptr, &value.type, nullptr, &size);
    if (rc == ERROR_SUCCESS) {
        value.data.resize(size);
        rc = RegQueryValueExW(k, name.c_str(), nullptr, &value.type, value.data.data(), &size);
        value.data.resize(size);
    }
    RegCloseKey(k);
    if (rc != ERROR_SUCCESS) return std::nullopt;
    return value;
}

fs::path HostPathIn(const fs::path& image, std::u16string_view phonePath) {
    constexpr std::u16string_view card = u"\\miniSDｶｰﾄﾞ\\";
    // \miniSDｶｰﾄﾞ\CEBACKUP\t.BK1 becomes card/CEBACKUP/t.BK1, and \Temp\a.txt becomes
    // store/Temp/a.txt. The prefix ends in a backslash, so a folder whose name merely begins like
    // the card's belongs to the store. Other paths must start with a backslash, as their first
    // character is dropped unchecked.
    const bool onCard = phonePath.starts_with(card);
    std::string relative = sim::ToUtf8(phonePath.substr(onCard ? card.size() : 1));
    std::replace(relative.begin(), relative.end(), '\\', '/');
    return image / (onCard ? "card" : "store") / relative;
}

// ---- Paths ---------------------------------------------------------------------------------------------

std::u16string ParentPath(const std::u16string& path) {
    // \Temp\a.txt gives \Temp, and \Temp gives an empty string.
    return path.substr(0, path.rfind(u'\\'));
}

std::u16string LeafName(const std::u16string& path) {
    // Without a backslash rfind returns npos, and npos + 1 wraps to 0, so the whole path comes
    // back.
    return path.substr(path.rfind(u'\\') + 1);
}

bool AtOrBelow(const std::u16string& path, const std::u16string& top) {
    // The character after `top` must be a backslash, so \Temp2 is not below \Temp. `top` is given
    // without a closing backslash, and case matters.
    return path == top ||
           (path.size() > top.size() && path.compare(0, top.size(), top) == 0 && path[top.size()] == u'\\');
}

// ---- Fixtures ------------------------------------------------------------------------------------------

void SimTest::SetUp() {
    sim::faults::Clear();
    sim::clock::UseVirtual(true);
    sim::SetDebugCapture([this](std::u16string_view text) {
        // Debug text may arrive on other threads of the program, so the append and DebugText share
        // this lock.
        std::lock_guard lock(debugMutex_);
        debug_ += text;
    });
    work = MakeTempDir("sim");
    // The count runs on through the process, so each test compares with the value at its own
    // start.
    messagingMisuses_ = sim::messaging::Misuses();
}

void SimTest::AcceptMessagingMisuses() {
    // Moves the baseline up to now: misuses provoked on purpose so far are forgiven, later ones
    // still fail the test.
    messagingMisuses_ = sim::messaging::Misuses();
}

void SimTest::TearDown() {
    EXPECT_EQ(sim::messaging::Misuses(), messagingMisuses_)
        << "a messaging object was used after its last release";
    // Shutdown comes before the capture is removed, since the callback uses this fixture, and
    // before `work` is deleted, since the booted image may lie in it.
    sim::Shutdown();
    sim::faults::Clear();
    sim::SetDebugCapture(nullptr);
    std::error_code ec;
    fs::remove_all(work, ec);
}

void SimTest::Boot(const fs::path& image) {
    // Ends a phone that is still running, so a test can boot again or change to another image.
    sim::Shutdown();
    std::string error;
    // ASSERT_TRUE leaves just this function; the calling test goes on unless it checks for a fatal
    // failure itself.
    ASSERT_TRUE(sim::Boot(image, &error)) << error;
}

std::u16string SimTest::DebugText() {
    std::lock_guard lock(debugMutex_);
    return debug_;
}

void ImageTest::SetUp() {
    // Must run first, because it creates the `work` folder that the image is cloned into.
    SimTest::SetUp();
    image = work / "image";
    CloneTemplate(image);
    Boot(image);
}

} // namespace vt::test
