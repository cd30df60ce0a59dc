// Identifiers of Ostrel's resources, controls and commands.
#pragma once

#include "platform/mfc/types.h"

// Dialog templates
constexpr UINT IDD_ABOUTBOX = 100;
constexpr UINT IDD_MAIN = 102;

// Strings
constexpr UINT IDS_ABOUTBOX = 101;
constexpr UINT IDS_SOCKETS_INIT_FAILED = 103;
// Tooltips of the main dialog and its title while it measures
constexpr UINT IDS_TIP_HOSTS = 140;
constexpr UINT IDS_TIP_COUNT = 141;
constexpr UINT IDS_TIP_START = 142;
constexpr UINT IDS_TIP_INDICATOR = 143;
constexpr UINT IDS_TITLE_PROGRESS = 144;
constexpr UINT IDS_TITLE_CAPACITY = 145;
constexpr UINT IDS_TIP_STOP = 146;
// The shaping choice: its tooltip, the budget its label shows, and the title during the load
constexpr UINT IDS_TIP_SHAPING = 147;
constexpr UINT IDS_SHAPING_BUDGET = 148;
constexpr UINT IDS_TITLE_LOAD = 149;

// Icons and bitmaps
constexpr UINT IDR_MAINFRAME = 128;
constexpr UINT IDB_STATUS_ICONS = 129;
constexpr UINT IDI_HOST = 131;
constexpr UINT IDI_HOST_ALT = 132;

// Controls of IDD_MAIN (the Close button is IDCANCEL)
constexpr int IDC_ABOUT = 3;
constexpr int IDC_HOSTS = 1001;
constexpr int IDC_STATUS_LIST = 1002;
constexpr int IDC_START = 1003;
constexpr int IDC_ICON_LEFT = 1004;
constexpr int IDC_ICON_RIGHT = 1005;
constexpr int IDC_RETRIES = 1006;
constexpr int IDC_RETRIES_SPIN = 1007;
// The result summary above the status list and the round-trip plot under it
constexpr int IDC_SUMMARY = 1008;
constexpr int IDC_RTT_PLOT = 1009;
// Beside Start: ends the measurement under way and keeps the window as it is
constexpr int IDC_STOP = 1010;
// Whether a measurement goes on to load the path and look for shaping
constexpr int IDC_MEASURE_SHAPING = 1011;
// The Results menu: the host's earlier measurements, export of the shown one
constexpr int IDC_RESULTS = 1012;
