// Platform windowing: resources, message boxes, top-level windows and posted messages.
#pragma once

#include "platform/base.h"

#define MB_OK 0x00000000u
#define MB_OKCANCEL 0x00000001u
#define MB_ABORTRETRYIGNORE 0x00000002u
#define MB_YESNOCANCEL 0x00000003u
#define MB_YESNO 0x00000004u
#define MB_RETRYCANCEL 0x00000005u
#define MB_ICONHAND 0x00000010u
#define MB_ICONERROR MB_ICONHAND
#define MB_ICONSTOP MB_ICONHAND
#define MB_ICONQUESTION 0x00000020u
#define MB_ICONEXCLAMATION 0x00000030u
#define MB_ICONWARNING MB_ICONEXCLAMATION
#define MB_ICONASTERISK 0x00000040u
#define MB_ICONINFORMATION MB_ICONASTERISK
#define MB_DEFBUTTON1 0x00000000u
#define MB_DEFBUTTON2 0x00000100u
#define MB_DEFBUTTON3 0x00000200u
#define MB_APPLMODAL 0x00000000u
#define MB_SETFOREGROUND 0x00010000u
#define MB_TOPMOST 0x00040000u

#define IDOK 1
#define IDCANCEL 2
#define IDABORT 3
#define IDRETRY 4
#define IDIGNORE 5
#define IDYES 6
#define IDNO 7

// The module of the running program (null name) or a module with resources by name ("vantrell2",
// "vantrell2.exe" or a path ending in it); null with ERROR_MOD_NOT_FOUND when there is none.
HMODULE GetModuleHandleW(LPCWSTR moduleName);

// Copies string `id` of the module's string table into buffer (at most max - 1 units, terminated) and
// returns its length; 0 when there is no such string. With max 0 it stores a read-only pointer to the
// string in *buffer and returns its length.
int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int max);

// Resources of a module: its compiled resource image. A name or type is either a number made with
// MAKEINTRESOURCEW or a string ("#102" is the number 102); string names compare without regard to case.
typedef struct HRSRC__* HRSRC;
typedef HANDLE HGLOBAL;
#define MAKEINTRESOURCEW(i) ((LPWSTR)(uintptr_t)(WORD)(i))
#define MAKEINTRESOURCE MAKEINTRESOURCEW
#define IS_INTRESOURCE(p) ((((uintptr_t)(p)) >> 16) == 0)
#define RT_MENU MAKEINTRESOURCEW(4)
#define RT_DIALOG MAKEINTRESOURCEW(5)
#define RT_STRING MAKEINTRESOURCEW(6)
#define RT_RCDATA MAKEINTRESOURCEW(10)

// Finds a resource of the module (null: the running program); null with ERROR_RESOURCE_TYPE_NOT_FOUND or
// ERROR_RESOURCE_NAME_NOT_FOUND when there is none.
HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type);
// The resource's bytes, read-only, valid while the program runs (no separate unlock or free).
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
LPVOID LockResource(HGLOBAL loaded);
DWORD SizeofResource(HMODULE module, HRSRC resource);

// Shows a message box and returns the button pressed. Callable from any thread; blocks only the calling
// thread until the user answers.
int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);

// ---- Top-level windows and posted messages -----------------------------------------------------------
// Window handles are the same for every program on one phone and are never reused while it runs, so a
// program can find and post to a window of another program (the shell's desktop window).
#define WM_WININICHANGE 0x001Au
#define WM_USER 0x0400u
#ifndef ERROR_INVALID_WINDOW_HANDLE
#define ERROR_INVALID_WINDOW_HANDLE 1400L
#endif

// Finds a top-level window of any program by class name and title (either null: any), both compared
// without regard to case. Null when there is none.
HWND FindWindowW(LPCWSTR className, LPCWSTR windowName);
// Queues a message for the window and returns at once: TRUE when it was queued, FALSE with
// ERROR_INVALID_WINDOW_HANDLE when the handle names no window.
BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
