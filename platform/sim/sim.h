// The simulated phone's host-side interface: for the simulation's own areas, the host tools and the test
// kit. Phone code never includes this.
#pragma once

#include "platform/base.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sim {

// ---- The device image -------------------------------------------------------------------------------
// An image is a folder: device.json (the hardware), store/ (the object store "\"), card/ (the storage
// card, mounted as "\" + card folder name), state/ (registry, attributes, clock, log).

// Attaches this process to an image: reads device.json, checked field by field, and the persisted state.
// Returns false with a line naming the file (and field) for a missing or damaged image, which stays
// detached. Any previous image is detached first.
bool Boot(const std::filesystem::path& image, std::string* error);
// Writes the state atomically and detaches. Called when a program ends; safe to call when not attached.
void Shutdown();
// Drops every change that was not flushed, as a power loss would, and detaches.
void PowerLoss();
bool Attached();
// Makes an empty image folder: device.json from `device`, an empty store/, state/ with an empty registry,
// and card/ when `device["card"]["present"]` is true. Fails when the folder exists and is not empty.
bool CreateBlankImage(const std::filesystem::path& dir, const nlohmann::json& device, std::string* error);
const std::filesystem::path& ImageRoot();
// device.json, as read at boot. Access only while attached.
nlohmann::json& DeviceConfig();
// Writes device.json back (atomically).
void SaveDeviceConfig();
// Writes `text` to `path` through a temporary file and a rename.
bool WriteFileAtomically(const std::filesystem::path& path, std::string_view text);

// ---- One job per image -------------------------------------------------------------------------------
// Whatever changes an image (a job, an edit, a boot, a program run on it) holds its lock for its whole run;
// looking into an image needs none. The lock lives as long as the process that took it, so a crash
// releases it, and whoever holds it knows that no other job runs: what it finds half-done was left by a
// crash.
inline constexpr const char* kImageLockFile = "lock"; // in state/

class ImageLock {
  public:
    ImageLock(ImageLock&& other) noexcept;
    ImageLock& operator=(ImageLock&& other) noexcept;
    ImageLock(const ImageLock&) = delete;
    ImageLock& operator=(const ImageLock&) = delete;
    ~ImageLock(); // releases the lock

  private:
    friend std::optional<ImageLock> LockImage(const std::filesystem::path& image, std::string* error);
    explicit ImageLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Takes the image's lock at once, without waiting: nullopt with a one-line reason when another holder has
// it or its file (state/lock, made when missing) cannot be opened.
std::optional<ImageLock> LockImage(const std::filesystem::path& image, std::string* error);

// ---- Kernel objects ---------------------------------------------------------------------------------
// Every handle the layer gives out is an Object registered here, so that a stale or foreign handle is
// refused instead of dereferenced.
struct Object {
    virtual ~Object() = default;
    // The path fault injection matches CloseHandle of this object on (files: the path they were opened by).
    virtual std::u16string FaultPath() const { return {}; }
    // Its handle closes: 0, or the error the close reports (a file: bytes it kept back that the host
    // refused).
    virtual DWORD Closing() { return 0; }
};
HANDLE RegisterHandle(std::shared_ptr<Object> object);
std::shared_ptr<Object> LookupHandle(HANDLE handle);
template <class T> std::shared_ptr<T> Lookup(HANDLE handle) {
    return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}
// Forgets the handle; the object lives on while others hold it. False when the handle is not open.
bool ReleaseHandle(HANDLE handle);
size_t OpenHandleCount();

// ---- Fault injection ----------------------------------------------------------------------------------
// Operation names are the platform call names ("WriteFile", "CreateFileW", "LocalAlloc", "RegCreateKeyExW").
namespace faults {

// Every operation the layer checks, and so every name a fault can be set on. A Check site names its
// operation with a literal that must be in this table: anything else does not compile.
inline constexpr std::string_view kOperations[] = {
    // memory
    "LocalAlloc",
    // files and their handles
    "CloseHandle", "CopyFileW", "CreateDirectoryW", "CreateFileW", "DeleteFileW", "FindClose",
    "FindFirstFileW", "FindNextFileW", "FlushFileBuffers", "GetDiskFreeSpaceExW", "GetFileAttributesW",
    "GetFileSize", "GetFileTime", "GetStoreInformation", "MoveFileW", "OpenHostFile", "ReadFile",
    "RemoveDirectoryW", "SetEndOfFile", "SetFileAttributesW", "SetFilePointer", "SetFileTime", "WriteFile",
    // registry
    "RegCloseKey", "RegCreateKeyExW", "RegDeleteKeyW", "RegDeleteValueW", "RegEnumKeyExW", "RegEnumValueW",
    "RegFlushKey", "RegOpenKeyExW", "RegQueryInfoKeyW", "RegQueryValueExW", "RegSetValueExW",
    // databases
    "CeCreateDatabaseEx", "CeCreateDatabaseEx2", "CeDeleteRecord", "CeEnumDBVolumes", "CeFindFirstDatabaseEx",
    "CeFindNextDatabaseEx", "CeFlushDBVol", "CeMountDBVol", "CeMountDBVolEx", "CeOidGetInfoEx",
    "CeOidGetInfoEx2", "CeOpenDatabaseEx", "CeOpenDatabaseInSession", "CeReadRecordPropsEx", "CeSeekDatabase",
    "CeUnmountDBVol", "CeWriteRecordProps",
    // shell
    "FindFirstFlashCard", "FindNextFlashCard", "RegistryGetDWORD", "RegistryGetString", "RegistrySetDWORD",
    "SHCreateShortcut",
    // kernel, processes, windows
    "CreateToolhelp32Snapshot", "GetSystemPowerStatusEx2", "KernelIoControl", "Process32First",
    "Process32Next", "ReadKernelBytes", "FindWindowW", "PostMessageW",
    // named objects, processes, libraries
    "CreateEventW", "CreateMutexW", "OpenProcess", "TerminateProcess", "LoadLibraryW", "GetProcAddressW",
    // messaging (platform/messaging.h): functions, then interface methods
    "MAPIInitialize", "MAPILogonEx", "MAPIAllocateBuffer", "IUnknown::QueryInterface",
    "IMAPISession::GetMsgStoresTable", "IMAPISession::OpenMsgStore", "IMAPISession::Logoff",
    "IMAPITable::SetColumns", "IMAPITable::QueryRows", "IMsgStore::GetProps", "IMsgStore::OpenEntry",
    "IMAPIFolder::GetProps", "IMAPIFolder::GetContentsTable", "IMAPIFolder::GetHierarchyTable",
    "IMAPIFolder::OpenEntry", "IMAPIFolder::CreateFolder", "IMAPIFolder::CopyMessages",
    "IMAPIFolder::DeleteFolder", "IMessage::GetProps",
    // window system
    "RegisterClassW", "CreateWindowExW", "SetTimer",
    // system programs, a modeless dialog from a template, the threads a program starts
    "CreateProcessW", "CreateDialogIndirectParamW", "CreateThread",
    // the system's error texts
    "FormatMessageW",
    // threads: a job's worker
    "CreateThread"};
inline constexpr size_t kOperationCount = std::size(kOperations);

// Position of a name in kOperations; kOperationCount when it is not there.
constexpr size_t OperationIndex(std::string_view name) {
    for (size_t i = 0; i < kOperationCount; ++i)
        if (kOperations[i] == name) return i;
    return kOperationCount;
}

// Only reached while compiling a Check site whose name is not in kOperations: the build stops here.
void NotAnOperationInTheFaultTable();

// An operation of the table, chosen at compile time.
class Operation {
  public:
    consteval Operation(const char* name) : index_(OperationIndex(name)) {
        if (index_ == kOperationCount) NotAnOperationInTheFaultTable();
    }
    size_t Index() const { return index_; }
    std::string_view Name() const { return kOperations[index_]; }

  private:
    size_t index_;
};

// The setters throw std::invalid_argument for a name that is not in kOperations and for n < 1.
// One-shot: the n-th call (1-based, counted from now) of the operation fails with `error`.
void FailNth(std::string_view operation, int n, DWORD error);
// Persistent: the n-th call from now and every later call of the operation fail with `error`.
void FailFrom(std::string_view operation, int n, DWORD error);
// A power cut: the n-th call from now of any operation, and every later call of every operation, fail
// with `error`, so nothing from there on reaches the phone's storage. Throws for n < 1.
void FailAllFrom(int n, DWORD error);
// Every call of the operation on this path (compared case-insensitively) fails with `error`.
void FailPath(std::string_view operation, std::u16string_view path, DWORD error);
// Counts the calls of every operation from now on without failing any, until Clear.
void Record();
// Calls of the operation since Record; 0 when not recording. Throws like the setters.
int Calls(std::string_view operation);
// Calls of every operation since Record, in all.
int Calls();
// Faults that fired since the last Clear: all of them, or those of one operation (throws like the setters).
int Fired();
int Fired(std::string_view operation);
// Drops every rule, the counts of fired faults and the recording.
void Clear();
// Called by the layer at the start of an operation: 0 to go ahead, else the error to fail with.
DWORD Check(Operation operation, std::u16string_view path = {});
// False while no rule is set and nothing is recorded: Check then passes every call whatever its path,
// so a caller may skip working the path out.
bool Armed();

// A point of a run held for a test: the n-th call (1-based, from now) of the operation first runs
// `action` on the calling thread, outside the kit's lock, and then goes on as the other rules say (the
// action fails nothing). One-shot; Clear drops it. Throws like the setters.
void RunAtNth(std::string_view operation, int n, std::function<void()> action);
} // namespace faults

// ---- Clock --------------------------------------------------------------------------------------------
// Real under devsim. Virtual in tests: time moves only when every participating thread is blocked in a
// platform wait, and then jumps to the earliest wake-up. A thread participates once it has called a
// platform wait or CreateThread (threads made by CreateThread participate from their start).
namespace clock {
void UseVirtual(bool on);
bool IsVirtual();
// Milliseconds since boot.
uint64_t NowMs();
// Milliseconds of local time since 1601-01-01 (FILETIME epoch / 10000), following SetLocalTime.
int64_t LocalNowMs();
void SetLocalNowMs(int64_t ms);
// UTC now as a FILETIME (100 ns units since 1601).
FILETIME NowFileTime();
// Runs `action` when the clock reaches `atMs` (virtual: when all threads are blocked and that is the
// earliest wake-up; real: from a helper thread).
void At(uint64_t atMs, std::function<void()> action);

// Blocks the calling thread until `ready()` is true or `timeoutMs` passed (INFINITE: no limit). `ready` is
// evaluated under the kernel lock; state it reads must change only inside Signal(). True when ready.
bool WaitUntil(const std::function<bool()>& ready, DWORD timeoutMs);
// Runs `change` under the kernel lock and wakes every waiter to re-check.
void Signal(const std::function<void()>& change);
// Marks the calling thread as taking part in (or leaving) the virtual clock's accounting.
void Participate();
void Leave();
} // namespace clock

// ---- Debug output and log ------------------------------------------------------------------------------
// Every debug line goes to the capture when one is set (tests), else to state/log.txt of the image (or
// standard error when no image is attached and SIM_DEBUG_STDERR is set).
void SetDebugCapture(std::function<void(std::u16string_view)> capture);
void DebugOutput(std::u16string_view text);

// ---- User agent ---------------------------------------------------------------------------------------
// Answers what a user would: the layer asks it to answer every message box.
struct UserAgent {
    virtual ~UserAgent() = default;
    // Returns the button id pressed (IDOK, IDYES, ...), or 0 to leave the box open for now: the box then
    // runs its loop (the thread's timers and posts go on) and asks again whenever the thread is idle.
    virtual int AnswerMessageBox(HWND owner, std::u16string_view text, std::u16string_view caption,
                                 UINT type) = 0;
    // The calling thread has nothing to do in a message loop, a modal loop or a menu: the agent may queue
    // input (sim::ui::QueueTap, ...) or change the world, and returns true when it did. With false the
    // thread waits (a platform wait) for a post, a timer or the clock.
    virtual bool Idle() { return false; }
    // How long (phone time) the thread may wait after Idle answered false before asking again.
    virtual DWORD IdleTimeoutMs() { return 0xFFFFFFFFu; } // INFINITE
    // Whether the press the program is handling is a tap-and-hold.
    virtual bool Holding() { return false; }
};
// The default agent presses the default button and logs the box.
void SetUserAgent(std::shared_ptr<UserAgent> agent);
std::shared_ptr<UserAgent> CurrentUserAgent();
// The button a box of this type has as its default.
int DefaultButton(UINT type);

// ---- Host files ---------------------------------------------------------------------------------------
// A handle to a file on the PC (a backup being inspected) that phone code reads and writes with ReadFile,
// WriteFile, SetFilePointer, GetFileSize and CloseHandle. Works without an image.
HANDLE OpenHostFile(const std::filesystem::path& path, bool write, bool create);

// ---- Text ---------------------------------------------------------------------------------------------
// UTF-16 to UTF-8 and back. Ill-formed text is not refused: each lone surrogate, and each maximal
// ill-formed UTF-8 subsequence (an over-long form, an encoded surrogate, a cut-off sequence, a value
// above U+10FFFF), becomes one U+FFFD.
std::string ToUtf8(std::u16string_view text);
std::u16string FromUtf8(std::string_view text);
// Simple case folding of a code point; the one comparison rule of files, registry and lstrcmpiW.
char32_t FoldCodePoint(char32_t c);
std::u16string Fold(std::u16string_view text);
// Fold into `out`, which keeps its room: for callers that fold name after name.
void FoldInto(std::u16string_view text, std::u16string& out);
// <0, 0, >0 comparing the folded forms (code point order).
int CompareFolded(std::u16string_view a, std::u16string_view b);
bool EqualFolded(std::u16string_view a, std::u16string_view b);
// <0, 0, >0 comparing UTF-16 text in code point order without folding (units from U+E000 up sort after
// the surrogates, which code unit order would not do).
int CompareCodePoints(std::u16string_view a, std::u16string_view b);

// ---- Module resources ---------------------------------------------------------------------------------
// A program registers its compiled resource image (.res bytes) at start-up; GetModuleHandleW(null) then
// names that module and LoadStringW finds strings in it.
// The image is copied and checked; a truncated or damaged image is refused (null, with the reason in the
// debug output). Registering a name again replaces the module for later look-ups; handles given out
// before stay valid. The first module registered is the program's, unless SetMainModule names another.
HMODULE RegisterModuleResources(std::u16string_view moduleName, const unsigned char* res, size_t size);
// Makes a registered module the one GetModuleHandleW(null) gives (a test program that links the
// resources of several programs). Null when no module has that name.
HMODULE SetMainModule(std::u16string_view moduleName);

// ---- Programs of the image ----------------------------------------------------------------------------
// A phone program stored in the image (a host executable at a phone path) runs as its own host process,
// told its image and the phone path it was started from through the environment (DEVSIM_IMAGE,
// DEVSIM_MODULE). While it runs it is in the process snapshot of every program on the image.
namespace programs {

struct Started {
    int hostPid = -1;
    DWORD processId = 0; // its identifier in the snapshot
};
// Starts the program at `phonePath` of `image` with `arguments` as its command line. The path is looked
// up in the image (booting it for that while this process has another or none attached). nullopt with a
// reason when there is no such file or it cannot be started.
std::optional<Started> Start(const std::filesystem::path& image, std::u16string_view phonePath,
                             std::u16string_view arguments, std::string* why);
// Waits for it to end: its exit code, or -1 with a reason when it ended by a signal.
int Wait(const Started& program, std::string* why);
// In a program started so: boots the image the environment names. False (with a reason) when it was not
// started so or the image does not boot.
bool AttachFromEnvironment(std::string* why);
// The phone path this process runs as (GetModuleFileNameW): the started program's, or one a test sets.
std::u16string ModulePath();
void SetModulePath(std::u16string path);
// True in a program started by Start: a granted restart then ends it (the tool that started it boots
// the image again); elsewhere the restart is only recorded.
bool IsStartedProgram();
// In a program started by Start, before its entry runs: installs the user agent the environment asks for
// (the default agent when it asks for none). False, with a reason, when that agent cannot be made.
bool InstallAgentFromEnvironment(std::string* why);

// ---- The end of a program run with a script (script.h) ----
// The script agent's hook, run as the program ends: how it ends ("exit code 0", "rebooted") and its exit
// code; it answers the code the process ends with. Without a hook, Ending answers `code`.
void SetEndingHook(std::function<int(std::string_view how, int code)> hook);
int Ending(std::string_view how, int code);

// ---- The phone screen of a started program (DEVSIM_SCREEN=1, DEVSIM_SHOTS=folder) ----
// The host entry hands in the routine that installs the screen's agents (platform/sim/screen), so that
// the layer itself depends on no drawing library: InstallAgentFromEnvironment calls it with what the
// environment asks for. Without one, a program asked for the screen or screenshots does not start.
using ScreenInstaller = bool (*)(bool screen, const std::filesystem::path& shotsDir, std::string* why);
void SetScreenInstaller(ScreenInstaller installer);
// The user closed the phone screen's window: the program ends, and its process with 0.
void NoteScreenClosed();
bool ScreenClosed();

} // namespace programs

} // namespace sim
