// Ids of the script probe's resources.
#pragma once

#define IDD_PROBE 100
#define IDS_QUESTION 10

#define IDC_ASK 1000
#define IDC_REBOOT 1001
#define IDC_STATE 1002
#define IDC_CHECK 1003
#define IDC_HELP 1004
#define IDC_ACTIVATIONS 1005
#define IDC_DEVICE 1006
#define IDC_WORK 1007
