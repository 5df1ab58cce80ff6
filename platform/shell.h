// Platform shell: shortcuts, the storage-card enumeration and the shell's registry helpers.
#pragma once

#include "platform/files.h"
#include "platform/registry.h"

// Creates the shortcut file `shortcutPath` that starts `target` (a program path, optionally followed by a
// blank and its command line). The file holds, in the ANSI code page and with no line end, the number of
// characters of `target` in decimal, "#", then `target`: "23#\Windows\dovrik2.exe -O". An existing file is
// not replaced: FALSE with ERROR_ALREADY_EXISTS (delete it first to replace it). FALSE with the file
// error when the file cannot be written.
BOOL SHCreateShortcut(LPWSTR shortcutPath, LPWSTR target);

// Enumerates the storage cards: the folders of the object store's root that are mounted volumes, with
// FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_TEMPORARY in their attributes and the folder name (no
// backslash, e.g. "miniSDｶｰﾄﾞ") in cFileName. FindFirstFlashCard returns INVALID_HANDLE_VALUE with
// ERROR_NO_MORE_FILES when no card is mounted; FindNextFlashCard FALSE with ERROR_NO_MORE_FILES after the
// last. Close the handle with FindClose.
HANDLE FindFirstFlashCard(LPWIN32_FIND_DATAW data);
BOOL FindNextFlashCard(HANDLE find, LPWIN32_FIND_DATAW data);

// The shell's registry helpers: one value of the key `subKey` below the open key or root `root`.
// RegistryGetDWORD fails when the key or value is missing or the value is not REG_DWORD, and leaves
// *value unchanged then. RegistryGetString fails the same way for a value that is not REG_SZ, and with
// HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER) when the string and its terminator do not fit `chars`
// characters (the buffer is then left as it was). RegistrySetDWORD writes a REG_DWORD value, creating the
// value but not the key: it fails without change when the key is missing or an existing value of that
// name is not REG_DWORD. Failures are HRESULT_FROM_WIN32 of the registry error, or E_DATATYPE_MISMATCH
// for a value of the wrong type.
#define E_DATATYPE_MISMATCH HRESULT_FROM_WIN32(1629L)
HRESULT RegistryGetDWORD(HKEY root, LPCWSTR subKey, LPCWSTR valueName, DWORD* value);
HRESULT RegistryGetString(HKEY root, LPCWSTR subKey, LPCWSTR valueName, LPWSTR buffer, UINT chars);
HRESULT RegistrySetDWORD(HKEY root, LPCWSTR subKey, LPCWSTR valueName, DWORD value);

// ---- Applications --------------------------------------------------------------------------------------
// Closes other applications until `bytesNeeded` bytes of memory are free, or every one it can close.
// TRUE when that much is free afterwards.
BOOL SHCloseApps(DWORD bytesNeeded);

// ---- Routines the shell library exports by number only -------------------------------------------------
// (ordinal 403) Keeps the phone awake: resets its idle timer for the reason given (9: long work in
// progress) and returns the shell's answer.
int ShellKeepAwake(DWORD reason);
// (ordinal 423) Tells the shell that the setting whose saved copy is valueName under root\subKey has been
// put back, so the saved copy is dropped.
HRESULT ShellSettingRestored(HKEY root, LPCWSTR subKey, LPCWSTR valueName);

// ---- The shell's user interface -------------------------------------------------------------------------
#include "platform/windowing.h"

// Makes a dialog a full-screen shell dialog. SHIDIF_SIZEDLGFULLSCREEN sizes it to the work area at once
// (between the top bar and the soft-key bar) and sends WM_SIZE, also when the size did not change, and
// again on every rotation; SHIDIF_DONEBUTTON gives the top bar an OK button (WM_COMMAND IDOK);
// SHIDIF_SIPDOWN lowers the input panel. FALSE with ERROR_INVALID_PARAMETER for a bad record or window.
#define SHIDIM_FLAGS 0x0001u
#define SHIDIF_DONEBUTTON 0x0001u
#define SHIDIF_SIZEDLGFULLSCREEN 0x0004u
#define SHIDIF_SIPDOWN 0x0008u
typedef struct tagSHINITDLGINFO {
    DWORD dwMask;
    HWND hDlg;
    DWORD dwFlags;
} SHINITDLGINFO, *PSHINITDLGINFO;
BOOL SHInitDialog(PSHINITDLGINFO info);
// Nothing to set up in the simulation; always TRUE.
BOOL SHInitExtraControls();

// Soft-key bars. SHCreateMenuBar makes the bar of `hwndParent` (a window at the bottom of the screen owned
// by it, in hwndMB): without SHCMBF_HMENU from the menu-bar resource nToolBarId (buttons with their string
// ids and commands, drop-downs from its menu); with it from the menu nToolBarId, each top-level item a key
// (a popup is a menu key). A plain key posts WM_COMMAND (its command) to the parent; a menu key sends
// WM_INITMENUPOPUP to the parent and opens its popup. A bar takes input only while its parent is enabled.
// SHCMBM_GETSUBMENU (lParam a command) answers the drop-down of the key with that command, or null.
#define SHCMBF_HMENU 0x0010u
#define SHCMBM_GETSUBMENU (WM_USER + 401)
typedef struct tagSHMENUBARINFO {
    DWORD cbSize;
    HWND hwndParent;
    DWORD dwFlags;
    UINT nToolBarId;
    HINSTANCE hInstRes;
    int nBmpId;
    int cBmpImages;
    HWND hwndMB;
    COLORREF clrBk;
} SHMENUBARINFO, *PSHMENUBARINFO;
BOOL SHCreateMenuBar(SHMENUBARINFO* info);

// The tap-and-hold gesture: GN_CONTEXTMENU when the user holds (with SHRG_RETURNCMD), 0 for a tap.
#define SHRG_RETURNCMD 0x00000001u
#define GN_CONTEXTMENU 1000
typedef struct tagSHRGINFO {
    DWORD cbSize;
    HWND hwndClient;
    POINT ptDown;
    DWORD dwFlags;
} SHRGINFO, *PSHRGINFO;
DWORD SHRecognizeGesture(SHRGINFO* info);

// Activation and setting changes of a program's main window, handed to the shell from WM_ACTIVATE and
// WM_SETTINGCHANGE. The record keeps the input panel's state between activations (cbSize: its sizeof).
typedef struct tagSHACTIVATEINFO {
    DWORD cbSize;
    HWND hwndLastFocus;
    UINT fSipUp;
    UINT fSipOnDeactivation;
    UINT fActive;
    UINT fReserved;
} SHACTIVATEINFO, *PSHACTIVATEINFO;
// FALSE with ERROR_INVALID_PARAMETER for a missing record or one of another size.
BOOL SHHandleWMActivate(HWND window, WPARAM wParam, LPARAM lParam, PSHACTIVATEINFO info, DWORD flags);
// Sizes a full-screen window to the work area as it is now (after a rotation).
BOOL SHHandleWMSettingChange(HWND window, WPARAM wParam, LPARAM lParam, PSHACTIVATEINFO info);

// ---- The shell's open-file dialog (exported by number only, ordinal 2042) --------------------------------
// The request: cbSize its sizeof; the owner; the filter as pairs of zero-terminated texts (a label, then
// its patterns) ended by an empty text; the buffer for the chosen path and its size in characters; the
// folder it opens in; its title; the shell's extended flags.
typedef struct tagSHELLOPENFILE {
    DWORD cbSize;
    HWND owner;
    LPCWSTR filter;
    LPWSTR file;
    DWORD fileChars;
    LPCWSTR initialFolder;
    LPCWSTR title;
    DWORD extendedFlags;
} SHELLOPENFILE, *PSHELLOPENFILE;
// Lets the user choose a file. TRUE with its full path in `file`; FALSE when the user cancels, the path
// does not fit, or the request is malformed (ERROR_INVALID_PARAMETER). Simulation: the dialog shows
// nothing; it records "file picker" (the folder it opens in) in the window system's journal and answers
// with what sim::ui::SetFilePickerAnswer gave (the user cancels when nothing was given).
BOOL ShellOpenFileDialog(PSHELLOPENFILE request);
