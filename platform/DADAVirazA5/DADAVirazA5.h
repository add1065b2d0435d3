// The UI library's exports (C linkage). Dialogs are headless here:
//  - PIN dialogs read the PIN from the file named by [DADAVirazA5] PinFile (readable by its
//    owner alone; the new PIN of a change from NewPinFile), else from the terminal when one
//    is attached; [DADAVirazA5] PinDialog=cancel answers "cancelled" (10007).
//  - The selection dialog picks the certificate whose serial is [DADAVirazA5] SelectSerial,
//    else the one at SelectIndex (default 0); SelectCancel=1 closes it without a choice.
//  - Messages and tips go to the log, to the terminal when attached, and as one JSON line
//    each to <data root>/ui/events.log. The tips dialog answers [DADAVirazA5] TipsAnswer.
//  - The renewal dialog accepts when [DADAVirazA5] ExpandAccept=1.
//  - The browser opens the URL with the program named by [DADAVirazA5] BrowserCommand.
#pragma once

#include <cstdint>
#include <string>

struct cert_info_s;

typedef int (*QXUI_PinCallback)(int op, const char* text, uint32_t* retry, void* certObj, const char* text2);
typedef int (*QXUI_ExpandCallback)(int op, void* certObj, void* expandObj, std::string* notAfter);

extern "C" {
int QXUI_SelectCert(cert_info_s* head, void* parent, char* buf, int* len);
int QXUI_OpenBrowser(void* hwnd, const char* url, const char* second);
int QXUI_CloseBrowser(void* hwnd);
int QXUI_GetPin(const char* ukeySN, const char* certName, const char* certOrg, QXUI_PinCallback cb, void* certObj,
                int tipFlag);
int QXUI_SetIsUseCachePin(int cachePin);
int QXUI_ChangePin(const char* ukeySN, const char* certName, const char* certOrg, QXUI_PinCallback cb,
                   void* certObj);
int QXUI_CertExpand(const char* ukeySN, const char* certName, QXUI_ExpandCallback cb, int flag, void* certObj,
                    void* expandObj);
int QXUI_GetLastError(int, int);
int QXUI_ShowMessage(const char* msg, const char* title, int);
int QXUI_OpenErrorTipsDlg(const char* json);
}
