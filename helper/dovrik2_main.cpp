// Dovrik2's entry: the shell starts it from the Startup shortcut with "-O" or "-N".
#include "helper/helper_main.h"

int WinMain(HINSTANCE instance, HINSTANCE, LPWSTR commandLine, int) {
    return HelperMain(instance, commandLine);
}
