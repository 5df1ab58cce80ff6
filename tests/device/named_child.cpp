// A program run on the image by the named-object tests: what it sees of the objects of another program.
//   named_child see   exit code: 1 the mutex existed, 2 the event existed, 4 the event was set, 8 the mutex
//                     was owned elsewhere, 16 it knows its phone path
//   named_child hold  makes "vt-child-mutex", sets "vt-child-ready", waits for "vt-child-go"; exit 0
//   named_child reboot  asks for a restart; exit 3 when the request comes back
#include "platform/kernel.h"
#include "platform/sim/sim.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    std::string why;
    if (argc != 2 || !sim::programs::AttachFromEnvironment(&why)) {
        std::fprintf(stderr, "named_child: %s\n", why.c_str());
        return 100;
    }
    int code = 0;
    const std::string mode = argv[1];
    if (mode == "see") {
        HANDLE mutex = CreateMutexW(nullptr, FALSE, u"vt-shared-mutex");
        if (GetLastError() == ERROR_ALREADY_EXISTS) code |= 1;
        HANDLE event = CreateEventW(nullptr, TRUE, FALSE, u"vt-shared-event");
        if (GetLastError() == ERROR_ALREADY_EXISTS) code |= 2;
        if (WaitForSingleObject(event, 0) == WAIT_OBJECT_0) code |= 4;
        if (WaitForSingleObject(mutex, 0) == WAIT_TIMEOUT) code |= 8;
        WCHAR path[MAX_PATH] = {};
        if (GetModuleFileNameW(nullptr, path, MAX_PATH) > 0 &&
            std::u16string(path) == u"\\Windows\\named_child.exe")
            code |= 16;
        CloseHandle(mutex);
        CloseHandle(event);
    } else if (mode == "hold") {
        HANDLE mutex = CreateMutexW(nullptr, TRUE, u"vt-child-mutex");
        HANDLE go = CreateEventW(nullptr, TRUE, FALSE, u"vt-child-go");
        HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, u"vt-child-ready");
        EventModify(ready, EVENT_SET);
        if (WaitForSingleObject(go, 30000) != WAIT_OBJECT_0) code = 1;
        CloseHandle(ready);
        CloseHandle(go);
        CloseHandle(mutex);
    } else if (mode == "reboot") {
        KernelIoControl(IOCTL_HAL_REBOOT, nullptr, 0, nullptr, 0, nullptr);
        code = 3;
    } else {
        code = 101;
    }
    sim::Shutdown();
    return code;
}
