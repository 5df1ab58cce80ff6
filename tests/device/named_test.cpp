// Named events and mutexes across two programs of one image (the second a child process), and the
// process snapshot showing the program while it runs.
#include "platform/kernel.h"
#include "platform/sim/programs.h"
#include "tests/support/testkit.h"

#include <gmock/gmock.h>

#include <fstream>

#include <unistd.h>

namespace {

class NamedObjectTest : public vt::test::ImageTest {
  protected:
    void SetUp() override {
        ImageTest::SetUp();
        ASSERT_TRUE(
            vt::test::PutPhoneFile(u"\\Windows\\named_child.exe", vt::test::ReadHost(VT_NAMED_CHILD_PATH)));
    }
    int RunChild(const char16_t* mode) {
        std::string why;
        auto child = sim::programs::Start(image, u"\\Windows\\named_child.exe", mode, &why);
        EXPECT_TRUE(child) << why;
        return child ? sim::programs::Wait(*child, &why) : -1;
    }
    // The child in the mode where it makes its objects, signals that it is ready and waits to be let go.
    std::optional<sim::programs::Started> StartHoldingChild() {
        std::string why;
        auto child = sim::programs::Start(image, u"\\Windows\\named_child.exe", u"hold", &why);
        EXPECT_TRUE(child) << why;
        if (!child) return std::nullopt;
        HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, u"vt-child-ready");
        const bool isReady = WaitForSingleObject(ready, INFINITE) == WAIT_OBJECT_0;
        CloseHandle(ready);
        EXPECT_TRUE(isReady);
        return isReady ? child : std::nullopt;
    }
};

TEST_F(NamedObjectTest, SecondProgramOpensTheFirstsObjects) {
    HANDLE mutex = CreateMutexW(nullptr, TRUE, u"vt-shared-mutex");
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(GetLastError(), 0u);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, u"vt-shared-event");
    EXPECT_EQ(GetLastError(), 0u);
    EventModify(event, EVENT_SET);
    // Mutex and event exist, the event is set, the mutex is this program's, the child knows its path.
    EXPECT_EQ(RunChild(u"see"), 1 | 2 | 4 | 8 | 16);
    CloseHandle(mutex);
    CloseHandle(event);
    // Gone with the last handle: the child makes them anew and nothing holds the mutex.
    EXPECT_EQ(RunChild(u"see"), 16);
}

TEST_F(NamedObjectTest, ObjectsOfARunningProgramExistUntilItEnds) {
    auto child = StartHoldingChild();
    ASSERT_TRUE(child);
    std::string why;
    HANDLE mutex = CreateMutexW(nullptr, FALSE, u"vt-child-mutex");
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_TIMEOUT); // owned by the child
    CloseHandle(mutex);

    // The child is in the snapshot by its file name, running.
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32 entry{};
    entry.dwSize = sizeof entry;
    DWORD id = 0;
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry))
        if (std::u16string(entry.szExeFile) == u"named_child.exe") id = entry.th32ProcessID;
    CloseToolhelp32Snapshot(snapshot);
    ASSERT_EQ(id, child->processId);
    HANDLE process = OpenProcess(0, FALSE, id);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(process, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    CloseHandle(process);

    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, u"vt-child-go");
    EventModify(go, EVENT_SET);
    EXPECT_EQ(sim::programs::Wait(*child, &why), 0) << why;
    CloseHandle(go);
    // The child's mutex went with it.
    mutex = CreateMutexW(nullptr, FALSE, u"vt-child-mutex");
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_FALSE(ReleaseMutex(mutex));
    CloseHandle(mutex);
    EXPECT_EQ(OpenProcess(0, FALSE, id), nullptr);
}

// A program's entry left behind when it ended without its starter seeing it names a host pid that the
// host gives to other processes: such a process is not the program, so it is neither listed nor opened,
// and so never killed. This test process stands for the stranger that got the pid.
TEST_F(NamedObjectTest, AnEntryWhosePidIsAnotherProcessesNowIsNoProgram) {
    const int stranger = getpid();
    const DWORD id = sim::programs::ProcessIdOf(stranger);
    for (const char* record : {R"({"hostPid": %d, "hostStart": 1, "path": "\\Windows\\named_child.exe"})",
                               R"({"hostPid": %d, "path": "\\Windows\\named_child.exe"})"}) {
        SCOPED_TRACE(record);
        char text[200];
        std::snprintf(text, sizeof text, record, stranger);
        std::filesystem::create_directories(image / "state" / "programs");
        std::ofstream(image / "state" / "programs" / (std::to_string(stranger) + ".json")) << text;

        HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        PROCESSENTRY32 entry{};
        entry.dwSize = sizeof entry;
        for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry))
            EXPECT_NE(entry.th32ProcessID, id);
        CloseToolhelp32Snapshot(snapshot);
        EXPECT_EQ(OpenProcess(0, FALSE, id), nullptr);
    }
}

TEST_F(NamedObjectTest, TerminateProcessEndsTheRunningProgram) {
    auto child = StartHoldingChild();
    ASSERT_TRUE(child);
    std::string why;
    HANDLE process = OpenProcess(0, FALSE, child->processId);
    ASSERT_NE(process, nullptr);
    EXPECT_TRUE(TerminateProcess(process, 7));
    EXPECT_EQ(sim::programs::Wait(*child, &why), -1);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(process, &code));
    EXPECT_EQ(code, 7u);
    EXPECT_FALSE(TerminateProcess(process, 7));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    CloseHandle(process);
}

} // namespace
