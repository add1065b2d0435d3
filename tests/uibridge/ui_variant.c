/* UI libraries that lack some exports, for the bridge's loading rules. */
#include <string.h>
int QXUI_SelectCert(void* head, void* parent, char* buf, int* len) {
    /* Reports more than it was given, to check that the bridge clamps. */
    memset(buf, 'S', 256);
    buf[255] = 0;
    *len = 100000;
    return 1;
}
int QXUI_OpenBrowser(void* h, const char* a, const char* b) { return 1; }
int QXUI_CloseBrowser(void* h) { return 1; }
int QXUI_GetPin(const char* a, const char* b, const char* c, void* cb, void* o, int f) { return 0; }
int QXUI_SetIsUseCachePin(int c) { return 1; }
int QXUI_ChangePin(const char* a, const char* b, const char* c, void* cb, void* o) { return 0; }
#ifndef UI_NO_EXPAND
int QXUI_CertExpand(const char* a, const char* b, void* cb, int f, void* o, void* e) { return 0; }
#endif
int QXUI_GetLastError(int a, int b) { return 0; }
#ifndef UI_NO_OPTIONAL
int QXUI_ShowMessage(const char* m, const char* t, int x) { return 0; }
int QXUI_OpenErrorTipsDlg(const char* j) { return 0; }
#endif
