// Ids of the window-system test program's resources.
#pragma once

// These numbers go to WindowingTest::Run, which passes them to the window system through
// MAKEINTRESOURCEW instead of names.
#define IDD_CONTROLS 100
#define IDD_INNER 101
#define IDD_MODELESS 102
#define IDD_DEFAULT_BY_STYLE 103
#define IDD_CANCEL_DISABLED 104
#define IDD_LIST 105
#define IDD_CENTERED 106
#define IDD_TRUNCATED 200
#define IDD_EXTENDED 201

// WM_COMMAND carries control and menu ids alike in its low word, so none of them may equal IDOK
// (1) or IDCANCEL (2), on which RecordingProc ends the dialog.
#define IDC_OPEN 1000
#define IDC_CHECK 1001
#define IDC_RADIO_A 1002
#define IDC_RADIO_B 1003
#define IDC_RADIO_C 1004
#define IDC_RADIO_OTHER 1005
#define IDC_GROUP 1006
#define IDC_LEFT 1007
#define IDC_CENTER 1008
#define IDC_RIGHT 1009
#define IDC_PROGRESS 1010
#define IDC_GO 1020
#define IDC_TEXT 1021
#define IDC_NOTICE 1022
#define IDC_LIST 1024

#define IDS_TITLE 1

#define IDM_BAR 300
#define IDM_POPUP 301
#define IDM_DAMAGED 302
#define IDR_BAR 310
#define IDR_BAR_DAMAGED 311
#define IDM_FIRST 3001
#define IDM_SECOND 3002
#define IDM_PLAIN_KEY 3010
#define IDM_MENU_KEY 3011
