// Resource ids of the phone programs, shared by their resource scripts and their code. Vantrell2 and
// Dovrik2 each have their own string table, so the same number can name different texts in the two
// programs; Dovrik2's ids carry the IDS_HELPER_ prefix. Only #define lines: the resource compiler reads
// this file too.
#pragma once

// ---- Vantrell2: string table ---------------------------------------------------------------------------
// Texts shown in message boxes are named IDS_MSG_*; the rest go into controls, captions and lists.
#define IDS_CAPTION 1
#define IDS_MSG_UNKNOWN_DEVICE 3
#define IDS_NO_DESTINATION 4
#define IDS_CAPACITY_UNKNOWN 5
#define IDS_CARD_SPACE 6
#define IDS_BACKUP_TIME 7
#define IDS_BACKUP_UNUSABLE 8
#define IDS_BACKUP_OTHER_DEVICE 9
#define IDS_MSG_BACKUP_DONE 12
#define IDS_MSG_BACKUP_FAILED 13
#define IDS_MSG_RESTORE_FAILED 16
#define IDS_CANCELLING 20
#define IDS_SIZE_KB 21
#define IDS_TITLE_SIZE 22
#define IDS_TITLE_BACKUP 23
#define IDS_TITLE_RESTORE 24
#define IDS_TITLE_VERIFY 25
#define IDS_TEXT_BACKUP 27
#define IDS_TEXT_RESTORE 28
#define IDS_TEXT_VERIFY 29
#define IDS_TEXT_SIZE 30
#define IDS_MSG_LOW_MEMORY 32
#define IDS_MSG_LOW_STORAGE 34
#define IDS_MSG_RESTORE_SKIPPED 35
#define IDS_MSG_VERSION 36
#define IDS_MSG_FILES_IN_USE 37
#define IDS_MSG_BACKUP_SKIPPED 39
#define IDS_MSG_BUILTIN_BACKUP 40
#define IDS_MSG_REBOOTING 41
#define IDS_MSG_REBOOT_FAILED 42
#define IDS_MSG_CARD_FULL 46
#define IDS_MSG_VERIFY_FAILED 49
#define IDS_CLASS_NAME 101
#define IDS_ASK_DELETE_ONE 102
#define IDS_MSG_NAME_EXISTS 103
#define IDS_DATA_LIST 105
#define IDS_MSG_NO_BACKUPS 106
#define IDS_MSG_ASK_DELETE_ALL 107
#define IDS_STATUS_UNUSABLE 108
#define IDS_STATUS_OTHER_DEVICE 109
#define IDS_CALCULATING 110
#define IDS_COLUMN_FILE_NAME 111
#define IDS_COLUMN_DATA_INFO 112
#define IDS_NEWEST_MARK 113
#define IDS_ALL_DATA 114
#define IDS_SELECTION_MAIN 115
#define IDS_MSG_UNPLUG_USB 116
#define IDS_MSG_SOME_NOT_DELETED 117
#define IDS_MSG_NOT_DELETED 118
#define IDS_MSG_DELETED 119
#define IDS_MSG_NO_SELECTION 120
#define IDS_MSG_NOTHING_ON_CARD 122
#define IDS_CONFIRM_BACKUP 123
#define IDS_NOTICE_BACKUP 124
#define IDS_CONFIRM_RESTORE 125
#define IDS_NOTICE_RESTORE 126
#define IDS_NO_RESTORE_DATA 127
#define IDS_SELECTION_LIST 128
#define IDS_MSG_BACKUP_CANCELLED 129
#define IDS_MSG_ASK_DELETE_NEWEST 130
#define IDS_MSG_CHECK_USB 131
#define IDS_MSG_BACKUP_RESET 132
#define IDS_MSG_RESTORE_CANCELLED 133
#define IDS_MSG_NOT_ON_CARD 134
#define IDS_MSG_MODEL_UNSUPPORTED 135
#define IDS_MSG_FILES_MISSING 136

// ---- Vantrell2: dialogs and their controls -------------------------------------------------------------
#define IDD_MAIN_PORTRAIT 131
#define IDD_MAIN_LANDSCAPE 132
#define IDD_PROGRESS 136
#define IDD_LIST_PORTRAIT 137
#define IDD_LIST_LANDSCAPE 138
#define IDD_CONFIRM 141

// Main screen (131, 132). Category box IDC_CATEGORY_MY_DOCUMENTS + k stands for selection bit 1 << k.
#define IDC_START_RESTORE 102
#define IDC_START_BACKUP 1000
#define IDC_CATEGORY_MY_DOCUMENTS 1003
#define IDC_CATEGORY_PIM 1004
#define IDC_CATEGORY_DEVICE_MAIL 1005
#define IDC_CATEGORY_SHORT_MAIL 1006
#define IDC_CATEGORY_JAVA 1007
#define IDC_CATEGORY_DICTIONARY 1008
#define IDC_RESTORE_INFO 1009
#define IDC_CARD_SPACE 1011
#define IDC_NEEDED_LABEL 1012
#define IDC_NEEDED_SIZE 1013
#define IDC_ALL_DATA 1018
#define IDC_SELECTED_DATA 1019
#define IDC_GROUP_BACKUP 1020
#define IDC_GROUP_CATEGORIES 1021
#define IDC_GROUP_CARD 1022
#define IDC_GROUP_RESTORE 1023

// Progress dialog (136); its Cancel button is IDCANCEL.
#define IDC_PROGRESS_TEXT 1017
#define IDC_PROGRESS_BAR 1018
#define IDC_PROGRESS_COUNTERS 1019

// Backup list (137, 138).
#define IDC_BACKUP_LIST 1024
#define IDC_LIST_LABEL 1026

// Start confirmation (141); its buttons are IDOK and IDCANCEL.
#define IDC_CONFIRM_TEXT 1025
#define IDC_CONFIRM_NOTICE 1026

// ---- Vantrell2: menus, menu bars and commands ------------------------------------------------------------
// Menus (type MENU).
#define IDM_DATA_MENU 118
#define IDM_LIST_BAR 138
#define IDM_LIST_POPUP 139
// Menu-bar resources (type RCDATA, the shell's menu-bar layout).
#define IDR_MAIN_BAR 4
#define IDR_DATA_BAR 118

// Commands.
#define IDM_DATA_LIST 118
#define IDM_CHANGE_RESTORE_DATA 32774
#define IDM_BACKUP_LIST 32776
#define IDM_DELETE_ALL 32777
#define IDM_DELETE_NEWEST 32778
#define IDM_DELETE 32786
#define IDM_SELECT 32787
#define IDM_CLOSE 40000
#define IDM_KEY_CTRL_A 40002 // Ctrl+A in the accelerator table; nothing handles it

// ---- Dovrik2: string table -----------------------------------------------------------------------------
#define IDS_HELPER_RESTORING 101
#define IDS_HELPER_CAPTION 102
#define IDS_HELPER_DONE 103

// ---- Dovrik2: dialog -------------------------------------------------------------------------------------
#define IDD_HELPER_RESTORING 102
#define IDC_HELPER_TEXT 1001
