/* Resource numbers of the program: the notification icons and the dialog
   are found by these numbers at run time. */
#define IDI_APPLICATION_ICON 111
#define IDI_IDLE 112
#define IDI_CONNECTED 113
#define IDD_SETTINGS 117
#define IDB_BANNER 122
#define IDS_SERVER_NAME 1

#define IDC_ENCODING 5003
#define IDC_SECURITY 5004
#define IDC_PASSWORD 5007
#define IDC_NAME 5008
#define IDC_FREQ 5009
#define IDC_DISPLAY 5010
#define IDC_SAVE 1000
#define IDC_OK 2
#define IDC_SHUTDOWN 3
