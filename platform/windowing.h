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
#define WM_APP 0x8000u
#ifndef ERROR_INVALID_WINDOW_HANDLE
#define ERROR_INVALID_WINDOW_HANDLE 1400L
#endif

// Finds a top-level window of any program by class name and title (either null: any), both compared
// without regard to case. Null when there is none.
HWND FindWindowW(LPCWSTR className, LPCWSTR windowName);
// Queues a message for the window and returns at once: TRUE when it was queued, FALSE with
// ERROR_INVALID_WINDOW_HANDLE when the handle names no window.
BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// ---- Window system ---------------------------------------------------------------------------------------
// One user-interface thread per program; every window belongs to the thread that made it, and its
// procedure runs only on that thread. Posting works from any thread; sending only within the window's
// thread (a send to another thread's window fails with ERROR_ACCESS_DENIED and returns 0).
// Handles are even, image-wide and never reused while the image runs. The window system never sends or
// posts a message of the WM_USER range on its own: those numbers belong to the programs.

typedef intptr_t INT_PTR;
typedef uintptr_t UINT_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
typedef DWORD COLORREF;
typedef WORD ATOM;
struct HMENU__;
typedef HMENU__* HMENU;
struct HDC__;
typedef HDC__* HDC;
typedef HANDLE HGDIOBJ;
typedef HGDIOBJ HFONT;
typedef HGDIOBJ HBRUSH;
typedef HANDLE HICON;
typedef HANDLE HCURSOR;
typedef HANDLE HACCEL;
typedef struct HDWP__* HDWP;

typedef LRESULT (*WNDPROC)(HWND, UINT, WPARAM, LPARAM);
typedef INT_PTR (*DLGPROC)(HWND, UINT, WPARAM, LPARAM);
typedef void (*TIMERPROC)(HWND, UINT, UINT_PTR, DWORD);

#define MAKEWPARAM(l, h) ((WPARAM)(DWORD)MAKELONG(l, h))
#define MAKELPARAM(l, h) ((LPARAM)(DWORD)MAKELONG(l, h))
#define RGB(r, g, b) ((COLORREF)(((BYTE)(r)) | ((WORD)((BYTE)(g)) << 8) | (((DWORD)(BYTE)(b)) << 16)))
#define GET_X_LPARAM(lp) ((int)(short)LOWORD(lp))
#define GET_Y_LPARAM(lp) ((int)(short)HIWORD(lp))

typedef struct tagPOINT {
    LONG x;
    LONG y;
} POINT, *LPPOINT;
typedef struct tagRECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
} RECT, *LPRECT;
typedef const RECT* LPCRECT;

typedef struct tagMSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
} MSG, *LPMSG;

// Messages.
#define WM_NULL 0x0000u
#define WM_CREATE 0x0001u
#define WM_DESTROY 0x0002u
#define WM_MOVE 0x0003u
#define WM_SIZE 0x0005u
#define WM_ACTIVATE 0x0006u
#define WM_SETFOCUS 0x0007u
#define WM_KILLFOCUS 0x0008u
#define WM_ENABLE 0x000Au
#define WM_SETTEXT 0x000Cu
#define WM_GETTEXT 0x000Du
#define WM_GETTEXTLENGTH 0x000Eu
#define WM_PAINT 0x000Fu
#define WM_CLOSE 0x0010u
#define WM_QUIT 0x0012u
#define WM_SETTINGCHANGE WM_WININICHANGE
#define WM_SHOWWINDOW 0x0018u
#define WM_SETFONT 0x0030u
#define WM_GETFONT 0x0031u
#define WM_NOTIFY 0x004Eu
#define WM_HELP 0x0053u
#define WM_KEYDOWN 0x0100u
#define WM_KEYUP 0x0101u
#define WM_CHAR 0x0102u
#define WM_INITDIALOG 0x0110u
#define WM_COMMAND 0x0111u
#define WM_TIMER 0x0113u
#define WM_INITMENUPOPUP 0x0117u
#define WM_CTLCOLORSTATIC 0x0138u
#define WM_LBUTTONDOWN 0x0201u
#define WM_LBUTTONUP 0x0202u
#define WM_DEVICECHANGE 0x0219u

#define SIZE_RESTORED 0
#define WA_INACTIVE 0
#define WA_ACTIVE 1
#define MK_LBUTTON 0x0001

// Virtual keys.
#define VK_BACK 0x08
#define VK_TAB 0x09
#define VK_RETURN 0x0D
#define VK_ESCAPE 0x1B
#define VK_SPACE 0x20

// Window styles.
#define WS_OVERLAPPED 0x00000000u
#define WS_TABSTOP 0x00010000u
#define WS_GROUP 0x00020000u
#define WS_SYSMENU 0x00080000u
#define WS_BORDER 0x00800000u
#define WS_CAPTION 0x00C00000u
#define WS_DISABLED 0x08000000u
#define WS_VISIBLE 0x10000000u
#define WS_CHILD 0x40000000u
#define WS_POPUP 0x80000000u
#define WS_EX_TOPMOST 0x00000008u
#define CW_USEDEFAULT ((int)0x80000000)

// Window longs: pointer-sized values.
#define GWL_WNDPROC (-4)
#define GWL_HINSTANCE (-6)
#define GWL_ID (-12)
#define GWL_STYLE (-16)
#define GWL_EXSTYLE (-20)
#define GWL_USERDATA (-21)
#define DWL_MSGRESULT 0
#define DWL_DLGPROC 4
#define DWL_USER 8

// Window classes. A class belongs to the program that registered it; the built-in control classes
// ("BUTTON", "STATIC", "SysListView32", "SysHeader32", "msctls_progress32", "EDIT", "LISTBOX", "COMBOBOX")
// exist in every program.
#define CS_VREDRAW 0x0001u
#define CS_HREDRAW 0x0002u
typedef struct tagWNDCLASSW {
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCWSTR lpszMenuName;
    LPCWSTR lpszClassName;
} WNDCLASSW;
// 0 with ERROR_CLASS_ALREADY_EXISTS when the program has a class of that name, ERROR_INVALID_PARAMETER
// without a name or procedure.
#define ERROR_CLASS_ALREADY_EXISTS 1410L
#define ERROR_CLASS_DOES_NOT_EXIST 1411L
#define ERROR_INVALID_THREAD_ID 1444L
#define ERROR_INVALID_DATA 13L
ATOM RegisterClassW(const WNDCLASSW* windowClass);
BOOL UnregisterClassW(LPCWSTR className, HINSTANCE instance);

// Makes a window of a registered class. WM_CREATE is sent during the call (a -1 answer destroys the
// window and fails the call). CW_USEDEFAULT gives a top-level window the work area. Null with
// ERROR_CLASS_DOES_NOT_EXIST for an unknown class, ERROR_INVALID_WINDOW_HANDLE for a dead parent.
HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y,
                     int width, int height, HWND parent, HMENU menuOrId, HINSTANCE instance, LPVOID param);
// Destroys the window, its children and the windows it owns (WM_DESTROY to each, the parent first).
// FALSE with ERROR_INVALID_WINDOW_HANDLE when it is already gone.
BOOL DestroyWindow(HWND window);
BOOL IsWindow(HWND window);
LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT CallWindowProcW(WNDPROC procedure, HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// GWL_WNDPROC replaces the procedure (sub-classing) and returns the previous one. 0 with
// ERROR_INVALID_WINDOW_HANDLE or ERROR_INVALID_PARAMETER (an unknown index).
LONG_PTR SetWindowLongW(HWND window, int index, LONG_PTR value);
LONG_PTR GetWindowLongW(HWND window, int index);

// Messages and queues. Each thread has its own queue, made when it first needs one.
// PostMessageW (above) queues for the window's thread and wakes whatever loop that thread runs.
BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
// Calls the window's procedure at once (same thread only).
LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int exitCode);
// Takes the next message of the calling thread's queue: posted messages first, then paints, then due
// timers. While there is none the thread asks the user agent for input and otherwise waits (a platform
// wait, so the virtual clock can move on). Returns 0 for WM_QUIT (its wParam is the exit code), -1 for a
// bad argument.
BOOL GetMessageW(LPMSG message, HWND window, UINT first, UINT last);
#define PM_NOREMOVE 0x0000u
#define PM_REMOVE 0x0001u
// The same without waiting: FALSE when nothing is there.
BOOL PeekMessageW(LPMSG message, HWND window, UINT first, UINT last, UINT remove);
// A key-down of a character key (Back, Enter, Escape, Tab, letters, digits, blank) posts its WM_CHAR.
BOOL TranslateMessage(const MSG* message);
// Calls the procedure of message->hwnd (a timer's procedure for WM_TIMER with one).
LRESULT DispatchMessageW(const MSG* message);
// The dialog keys of `dialog`: Enter is the default button's command, Escape IDCANCEL, Tab the next
// tab stop. TRUE when the message was for the dialog and is handled.
BOOL IsDialogMessageW(HWND dialog, LPMSG message);

// Windows, geometry and state.
BOOL SetWindowTextW(HWND window, LPCWSTR text);
int GetWindowTextW(HWND window, LPWSTR buffer, int max);
int GetWindowTextLengthW(HWND window);
#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_SHOW 5
// Returns whether the window was visible before.
BOOL ShowWindow(HWND window, int command);
BOOL UpdateWindow(HWND window);
BOOL IsWindowVisible(HWND window);
// A disabled window takes no input and cannot hold the focus; returns whether it was disabled before.
BOOL EnableWindow(HWND window, BOOL enable);
BOOL IsWindowEnabled(HWND window);
// For a child, its parent; for a top-level window, its owner.
HWND GetParent(HWND window);
HWND SetFocus(HWND window);
HWND GetFocus();
HWND GetActiveWindow();
// Brings the window's top-level ancestor to the front; with the low bit of the handle set, also the
// windows it owns (its dialogs and boxes).
BOOL SetForegroundWindow(HWND window);
HWND GetForegroundWindow();
BOOL GetWindowRect(HWND window, LPRECT rect);
BOOL GetClientRect(HWND window, LPRECT rect);
BOOL ClientToScreen(HWND window, LPPOINT point);
BOOL ScreenToClient(HWND window, LPPOINT point);
// Moving sends WM_MOVE, a new size WM_SIZE (client width and height in lParam).
BOOL MoveWindow(HWND window, int x, int y, int width, int height, BOOL repaint);
#define HWND_TOP ((HWND)0)
#define HWND_TOPMOST ((HWND)(intptr_t)-1)
#define HWND_NOTOPMOST ((HWND)(intptr_t)-2)
#define SWP_NOSIZE 0x0001u
#define SWP_NOMOVE 0x0002u
#define SWP_NOZORDER 0x0004u
#define SWP_NOACTIVATE 0x0010u
#define SWP_SHOWWINDOW 0x0040u
#define SWP_HIDEWINDOW 0x0080u
BOOL SetWindowPos(HWND window, HWND after, int x, int y, int width, int height, UINT flags);
// Moves collected by DeferWindowPos are applied together at EndDeferWindowPos.
HDWP BeginDeferWindowPos(int count);
HDWP DeferWindowPos(HDWP positions, HWND window, HWND after, int x, int y, int width, int height, UINT flags);
BOOL EndDeferWindowPos(HDWP positions);
BOOL InvalidateRect(HWND window, LPCRECT rect, BOOL erase);

#define SM_CXSCREEN 0
#define SM_CYSCREEN 1
int GetSystemMetrics(int index);

// Painting: the window system keeps what is shown; WM_PAINT lets the program set colours and validates.
typedef struct tagPAINTSTRUCT {
    HDC hdc;
    BOOL fErase;
    RECT rcPaint;
    BOOL fRestore;
    BOOL fIncUpdate;
    BYTE rgbReserved[32];
} PAINTSTRUCT, *LPPAINTSTRUCT;
HDC BeginPaint(HWND window, LPPAINTSTRUCT paint);
BOOL EndPaint(HWND window, const PAINTSTRUCT* paint);
COLORREF SetTextColor(HDC dc, COLORREF color);
COLORREF SetBkColor(HDC dc, COLORREF color);
#define CLR_INVALID 0xFFFFFFFFu

// Stock objects and fonts. A font is an id with face, height, weight, pitch and character set; a deleted
// font still set on a control draws as the system font.
#define WHITE_BRUSH 0
#define LTGRAY_BRUSH 1
#define BLACK_BRUSH 4
#define NULL_BRUSH 5
#define SYSTEM_FONT 13
#define LF_FACESIZE 32
#define FW_NORMAL 400
#define FW_BOLD 700
#define DEFAULT_PITCH 0
#define FIXED_PITCH 1
#define VARIABLE_PITCH 2
#define ANSI_CHARSET 0
#define DEFAULT_CHARSET 1
#define SHIFTJIS_CHARSET 128
#define CLEARTYPE_QUALITY 5
typedef struct tagLOGFONTW {
    LONG lfHeight;
    LONG lfWidth;
    LONG lfEscapement;
    LONG lfOrientation;
    LONG lfWeight;
    BYTE lfItalic;
    BYTE lfUnderline;
    BYTE lfStrikeOut;
    BYTE lfCharSet;
    BYTE lfOutPrecision;
    BYTE lfClipPrecision;
    BYTE lfQuality;
    BYTE lfPitchAndFamily;
    WCHAR lfFaceName[LF_FACESIZE];
} LOGFONTW, *LPLOGFONTW;
HGDIOBJ GetStockObject(int object);
HFONT CreateFontIndirectW(const LOGFONTW* font);
// For a font: copies its LOGFONTW (size must be sizeof(LOGFONTW)) and returns the bytes copied; 0 else.
int GetObjectW(HGDIOBJ object, int size, LPVOID buffer);
// Stock objects are never deleted (TRUE, no effect).
BOOL DeleteObject(HGDIOBJ object);

// Timers: WM_TIMER (wParam = id) goes to the window, periodically until killed, produced only when the
// thread's queue is otherwise empty, at most one pending per timer. Setting an id again restarts it.
// Time is the phone clock's (virtual in tests).
UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapseMs, TIMERPROC procedure);
BOOL KillTimer(HWND window, UINT_PTR id);

// A beep of the kind of a box icon (MB_ICONQUESTION, ...), recorded.
BOOL MessageBeep(UINT type);

// Icons and accelerators: the programs store none under a number, so these find none.
HICON LoadIconW(HINSTANCE instance, LPCWSTR name);
HACCEL LoadAcceleratorsW(HINSTANCE instance, LPCWSTR name);
int TranslateAcceleratorW(HWND window, HACCEL table, LPMSG message);

// ---- Dialogs ---------------------------------------------------------------------------------------------
// Built from classic DIALOG templates. Creation, in order: the window is placed (template position in
// dialog units, or centred with DS_CENTER) and gets one WM_SIZE; the controls are made in template order
// (tab and z-order follow it) and get WM_SETFONT with the template font; WM_INITDIALOG (wParam the first
// tab stop, lParam the parameter); a non-zero answer puts the focus on the first enabled tab stop; shown.
// A dialog procedure answers FALSE for "default": WM_CLOSE then becomes WM_COMMAND IDCANCEL, dropped
// like Escape when the dialog's IDCANCEL control exists and is disabled.
#define DS_SETFONT 0x40u
#define DS_MODALFRAME 0x80u
#define DS_CENTER 0x0800u
#define WC_DIALOG MAKEINTRESOURCEW(0x8002)

// Runs a modal dialog from template `name` of `instance`: the owner is disabled until it returns; the
// loop dispatches every message of the calling thread. Returns the EndDialog value once the window is
// gone; -1 with ERROR_RESOURCE_NAME_NOT_FOUND (no such template) or ERROR_INVALID_DATA (a damaged one).
INT_PTR DialogBoxParamW(HINSTANCE instance, LPCWSTR name, HWND owner, DLGPROC procedure, LPARAM param);
// Modeless: returns the dialog, shown during the call when the template has WS_VISIBLE; null on the
// failures above.
HWND CreateDialogParamW(HINSTANCE instance, LPCWSTR name, HWND owner, DLGPROC procedure, LPARAM param);
HWND CreateDialogIndirectParamW(HINSTANCE instance, LPCVOID dialogTemplate, HWND owner, DLGPROC procedure,
                                LPARAM param);
// Sets the result and hides the dialog; its modal loop ends when control returns to it. On a modeless
// dialog only hides it.
BOOL EndDialog(HWND dialog, INT_PTR result);
LRESULT DefDlgProcW(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
// The child with that id (compared in 16 bits); null with ERROR_CONTROL_ID_NOT_FOUND.
#define ERROR_CONTROL_ID_NOT_FOUND 1421L
HWND GetDlgItem(HWND dialog, int id);
int GetDlgCtrlID(HWND control);
BOOL SetDlgItemTextW(HWND dialog, int id, LPCWSTR text);
// Returns the length copied (at most max - 1, always terminated); an empty string for a missing control.
UINT GetDlgItemTextW(HWND dialog, int id, LPWSTR buffer, int max);
LRESULT SendDlgItemMessageW(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam);
// Dialog units to pixels by the dialog's font (fixed base units per face and size).
BOOL MapDialogRect(HWND dialog, LPRECT rect);

// ---- Controls --------------------------------------------------------------------------------------------
// Buttons: a tap (button down and up over it) of an enabled button sends WM_COMMAND (id, BN_CLICKED) to
// the parent from the button-up. An auto check box toggles first; an auto radio button checks itself and
// unchecks the others of its group (from a WS_GROUP control to the next). Checks set by the program send
// nothing; a disabled box keeps and reports its check.
#define BS_PUSHBUTTON 0x0u
#define BS_DEFPUSHBUTTON 0x1u
#define BS_CHECKBOX 0x2u
#define BS_AUTOCHECKBOX 0x3u
#define BS_RADIOBUTTON 0x4u
#define BS_3STATE 0x5u
#define BS_AUTO3STATE 0x6u
#define BS_GROUPBOX 0x7u
#define BS_AUTORADIOBUTTON 0x9u
#define BS_TYPEMASK 0xFu
#define BN_CLICKED 0
#define BM_GETCHECK 0x00F0u
#define BM_SETCHECK 0x00F1u
#define BM_GETSTATE 0x00F2u
#define BM_SETSTATE 0x00F3u
#define BM_CLICK 0x00F5u
#define BST_UNCHECKED 0
#define BST_CHECKED 1
#define BST_INDETERMINATE 2
BOOL CheckDlgButton(HWND dialog, int id, UINT check);
UINT IsDlgButtonChecked(HWND dialog, int id);
BOOL CheckRadioButton(HWND dialog, int first, int last, int check);

// Statics: the alignment is read from the style at every paint; painting asks the parent for colours
// with WM_CTLCOLORSTATIC (wParam the HDC, lParam the static) on the program's thread.
#define SS_LEFT 0x0u
#define SS_CENTER 0x1u
#define SS_RIGHT 0x2u
#define SS_ICON 0x3u
#define SS_BITMAP 0xEu
#define SS_TYPEMASK 0x1Fu
#define SS_NOPREFIX 0x80u

// Progress bar: range 0..100 and position 0 at first; the position is kept inside the range.
#define PBM_SETRANGE 0x0401u
#define PBM_SETPOS 0x0402u
#define PBM_DELTAPOS 0x0403u
#define PBM_SETSTEP 0x0404u
#define PBM_STEPIT 0x0405u
#define PBM_SETRANGE32 0x0406u
#define PBM_GETRANGE 0x0407u
#define PBM_GETPOS 0x0408u
typedef struct {
    int iLow;
    int iHigh;
} PBRANGE, *PPBRANGE;

// List view (report view) with its header, a child window of class "SysHeader32".
#define LVS_REPORT 0x0001u
#define LVS_SINGLESEL 0x0004u
#define LVS_SHOWSELALWAYS 0x0008u
#define LVS_NOSCROLL 0x2000u
#define LVS_NOSORTHEADER 0x8000u
#define LVS_EX_FULLROWSELECT 0x00000020u
#define LVIF_TEXT 0x0001u
#define LVIF_PARAM 0x0004u
#define LVIF_STATE 0x0008u
#define LVIS_FOCUSED 0x0001u
#define LVIS_SELECTED 0x0002u
#define LVNI_ALL 0x0000u
#define LVNI_FOCUSED 0x0001u
#define LVNI_SELECTED 0x0002u
#define LVCF_FMT 0x0001u
#define LVCF_WIDTH 0x0002u
#define LVCF_TEXT 0x0004u
#define LVCFMT_LEFT 0x0000
#define LVHT_ONITEM 0x000Eu
#define LVHT_NOWHERE 0x0001u
#define LVM_FIRST 0x1000u
#define LVM_GETITEMCOUNT (LVM_FIRST + 4)
#define LVM_DELETEITEM (LVM_FIRST + 8)
#define LVM_DELETEALLITEMS (LVM_FIRST + 9)
#define LVM_GETNEXTITEM (LVM_FIRST + 12)
#define LVM_HITTEST (LVM_FIRST + 18)
#define LVM_GETCOLUMNWIDTH (LVM_FIRST + 29)
#define LVM_SETCOLUMNWIDTH (LVM_FIRST + 30)
#define LVM_GETHEADER (LVM_FIRST + 31)
#define LVM_SETITEMSTATE (LVM_FIRST + 43)
#define LVM_GETITEMSTATE (LVM_FIRST + 44)
#define LVM_SETEXTENDEDLISTVIEWSTYLE (LVM_FIRST + 54)
#define LVM_GETEXTENDEDLISTVIEWSTYLE (LVM_FIRST + 55)
#define LVM_INSERTITEMW (LVM_FIRST + 77)
#define LVM_INSERTCOLUMNW (LVM_FIRST + 97)
#define LVM_GETITEMTEXTW (LVM_FIRST + 115)
#define LVM_SETITEMTEXTW (LVM_FIRST + 116)
typedef struct tagLVITEMW {
    UINT mask;
    int iItem;
    int iSubItem;
    UINT state;
    UINT stateMask;
    LPWSTR pszText;
    int cchTextMax;
    int iImage;
    LPARAM lParam;
} LVITEMW, *LPLVITEMW;
typedef struct tagLVCOLUMNW {
    UINT mask;
    int fmt;
    int cx;
    LPWSTR pszText;
    int cchTextMax;
    int iSubItem;
} LVCOLUMNW, *LPLVCOLUMNW;
typedef struct tagLVHITTESTINFO {
    POINT pt;
    UINT flags;
    int iItem;
    int iSubItem;
} LVHITTESTINFO, *LPLVHITTESTINFO;

// What WM_CREATE carries in lParam.
typedef struct tagCREATESTRUCTW {
    LPVOID lpCreateParams;
    HINSTANCE hInstance;
    HMENU hMenu;
    HWND hwndParent;
    int cy;
    int cx;
    int y;
    int x;
    LONG style;
    LPCWSTR lpszName;
    LPCWSTR lpszClass;
    DWORD dwExStyle;
} CREATESTRUCTW, *LPCREATESTRUCTW;

// ---- Menus -----------------------------------------------------------------------------------------------
#define MF_BYCOMMAND 0x0000u
#define MF_ENABLED 0x0000u
#define MF_GRAYED 0x0001u
#define MF_DISABLED 0x0002u
#define MF_BYPOSITION 0x0400u
#define TPM_LEFTALIGN 0x0000u
#define TPM_RETURNCMD 0x0100u
// A classic menu of the module; null with the resource error, or ERROR_INVALID_DATA for a damaged one.
HMENU LoadMenuW(HINSTANCE instance, LPCWSTR name);
// The popup at `position`; null when that item is no popup.
HMENU GetSubMenu(HMENU menu, int position);
BOOL DestroyMenu(HMENU menu);
// Returns the item's previous state (MF_GRAYED, MF_DISABLED), or 0xFFFFFFFF when there is no such item.
// A grayed or disabled item cannot be chosen.
DWORD EnableMenuItem(HMENU menu, UINT item, UINT flags);
// Shows the popup at a screen point and runs its loop until the user chooses or dismisses. The chosen
// command is posted to `owner` as WM_COMMAND once the menu is gone (with TPM_RETURNCMD it is returned
// instead); a dismissal posts nothing. Returns TRUE (or the command, 0 when none).
BOOL TrackPopupMenuEx(HMENU menu, UINT flags, int x, int y, HWND owner, LPVOID params);

// ---- Program entry ---------------------------------------------------------------------------------------
// Every program defines its entry. `instance` is the program's own module (its resources); `commandLine`
// is what follows the program's path, never null; the result is the process's exit code.
int WinMain(HINSTANCE instance, HINSTANCE previous, LPWSTR commandLine, int showCommand);
