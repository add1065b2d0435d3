// Vendor calls of the software SKF token (softskf.so), beside its GM/T 0016 entry points.
//
// A device is a folder under <data root>/tokens/ ($QX_HOME/tokens); it is present while
// the folder is there. Everything on a device beyond its creation (applications, PINs,
// containers, keys, certificates, files) is provisioned through the SKF calls themselves.
#pragma once

#include "SKFApi.h"

extern "C" {

// Creates a present device. serial: 1 to 31 bytes (the device name SKF_EnumDev reports and
// the SerialNumber of DEVINFO); label: up to 31 bytes (null: the serial); devAuthKey16: the
// 16-byte SM4 device-authentication key. SAR_FILE_ALREADY_EXIST when the serial is taken.
ULONG SOFTSKF_CreateDevice(const char* serial, const char* label, const BYTE* devAuthKey16);

// Removes a device (as pulling the token out): open handles then answer SAR_DEVICE_REMOVED.
ULONG SOFTSKF_RemoveDevice(const char* serial);

// Test hooks, a JSON object with any of:
//   "callLog": true/false        record each entry point's name, arguments and result
//                                (lengths and ids only; never PINs, keys or data)
//   "clearLog": true             empty the record and the call counters
//   "faults": [{"fn": "SKF_VerifyPIN", "code": 154, "count": 1, "skip": 0}, ...]
//                                answer code for the next count calls of fn (-1: every
//                                call) after skip calls went through
//   "clearFaults": true
//   "cancelMode": "release" | "error" | "ignore"
//                                what SKF_CancelWaitForDevEvent does to a blocked wait:
//                                release it with SAR_OK and event 0, release it with
//                                SAR_NOT_EVENTERR (the default), or leave it blocked
ULONG SOFTSKF_Control(const char* json);

// The call record as JSON {"calls": [{"fn", "args", "rv"}...], "counts": {"fn": n}}, with
// the size-query protocol (buf null: *len = size needed, terminator included).
ULONG SOFTSKF_GetCallLog(char* buf, ULONG* len);

typedef ULONG (*PFN_SOFTSKF_CreateDevice)(const char*, const char*, const BYTE*);
typedef ULONG (*PFN_SOFTSKF_RemoveDevice)(const char*);
typedef ULONG (*PFN_SOFTSKF_Control)(const char*);
typedef ULONG (*PFN_SOFTSKF_GetCallLog)(char*, ULONG*);
}
