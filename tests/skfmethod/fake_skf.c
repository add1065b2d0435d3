/* A scriptable driver for the holder and event-thread tests: records what it was called
   with and lets the test deliver device events and choose how a cancel behaves. */
#include <pthread.h>
#include <string.h>
#include <time.h>

typedef unsigned int ULONG;
typedef int BOOL;

/* lk and cv form the handshake between a thread blocked in SKF_WaitForDevEvent and the test: push,
   cancel and release set their flag under lk and broadcast cv, so that the waiter tests its
   condition again. */
static pthread_mutex_t lk = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
static char pending_name[64];
/* One slot, not a queue: a second push before the first is picked up replaces its name and code. */
static ULONG pending_event;
static int have_event, cancelled, cancel_mode, release_all, waits, cancels;
/* 99 stands for "not called yet", since 0 is a value the tests expect: an offset that goes from 99
   to 0 proves that the call arrived. fake_reset leaves these records alone. */
static ULONG last_pin_type = 99, last_offset = 99, last_digest_alg = 99, last_id_len = 99;
static char last_id[32];
static ULONG last_session_alg = 99, last_keyspec = 99;
static ULONG wait_result;

void fake_reset(void) {
    pthread_mutex_lock(&lk);
    have_event = cancelled = cancel_mode = release_all = waits = cancels = 0;
    wait_result = 0;
    pthread_mutex_unlock(&lk);
}
void fake_push_event(const char* name, ULONG ev) {
    pthread_mutex_lock(&lk);
    strncpy(pending_name, name, sizeof pending_name - 1);
    pending_event = ev;
    have_event = 1;
    pthread_cond_broadcast(&cv);
    pthread_mutex_unlock(&lk);
}
/* 0: a cancel releases the wait with success; 1: a cancel succeeds but the wait stays;
   2: a cancel fails with SAR_FAIL. */
void fake_set_cancel_mode(int m) { cancel_mode = m; }
void fake_set_wait_result(ULONG r) { wait_result = r; }
void fake_release_all(void) {
    pthread_mutex_lock(&lk);
    release_all = 1;
    pthread_cond_broadcast(&cv);
    pthread_mutex_unlock(&lk);
}
int fake_waits(void) { return waits; }
/* 1 while a pushed event waits for a caller of SKF_WaitForDevEvent to take it. */
int fake_pending(void) {
    pthread_mutex_lock(&lk);
    int p = have_event;
    pthread_mutex_unlock(&lk);
    return p;
}
/* Callers inside SKF_WaitForDevEvent now. */
static int inside;
int fake_inside(void) {
    pthread_mutex_lock(&lk);
    int n = inside;
    pthread_mutex_unlock(&lk);
    return n;
}
int fake_cancels(void) { return cancels; }
ULONG fake_last_pin_type(void) { return last_pin_type; }
ULONG fake_last_offset(void) { return last_offset; }
ULONG fake_last_digest_alg(void) { return last_digest_alg; }
ULONG fake_last_id_len(void) { return last_id_len; }
const char* fake_last_id(void) { return last_id; }
ULONG fake_last_session_alg(void) { return last_session_alg; }
ULONG fake_last_keyspec(void) { return last_keyspec; }

ULONG SKF_WaitForDevEvent(char* name, ULONG* len, ULONG* ev) {
    pthread_mutex_lock(&lk);
    ++waits;
    if (wait_result) { pthread_mutex_unlock(&lk); return wait_result; }
    ++inside;
    while (!have_event && !cancelled && !release_all) pthread_cond_wait(&cv, &lk);
    --inside;
    ULONG rv = 0;
    if (have_event) {
        strcpy(name, pending_name);
        *len = (ULONG)strlen(pending_name) + 1;
        *ev = pending_event;
        have_event = 0;
    } else {
        cancelled = 0;
    }
    pthread_mutex_unlock(&lk);
    return rv;
}
ULONG SKF_CancelWaitForDevEvent(void) {
    pthread_mutex_lock(&lk);
    ++cancels;
    ULONG rv = 0;
    if (cancel_mode == 0) { cancelled = 1; pthread_cond_broadcast(&cv); }
    if (cancel_mode == 2) rv = 0x0A000001u;
    pthread_mutex_unlock(&lk);
    return rv;
}
ULONG SKF_EnumDev(BOOL present, char* names, ULONG* size) {
    if (!present) return 0x0A000006u;
    static const char list[] = "devA\0devB\0";
    if (names && *size >= sizeof list) memcpy(names, list, sizeof list);
    *size = sizeof list;
    return 0;
}
ULONG SKF_VerifyPIN(void* app, ULONG type, const char* pin, ULONG* retry) {
    last_pin_type = type;
    if (retry) *retry = 5;
    return strcmp(pin, "123456") == 0 ? 0 : 0x0A000024u;
}
ULONG SKF_ChangePIN(void* app, ULONG type, const char* o, const char* n, ULONG* retry) { last_pin_type = type; return 0; }
ULONG SKF_ReadFile(void* app, const char* name, ULONG off, ULONG size, unsigned char* out, ULONG* outLen) {
    last_offset = off;
    *outLen = 0;
    return 0;
}
ULONG SKF_WriteFile(void* app, const char* name, ULONG off, const unsigned char* data, ULONG size) {
    last_offset = off;
    return 0x0A000031u;
}
ULONG SKF_DigestInit(void* dev, ULONG alg, const void* pub, const unsigned char* id, ULONG idLen, void** h) {
    last_digest_alg = alg;
    last_id_len = idLen;
    memset(last_id, 0, sizeof last_id);
    if (id && idLen < sizeof last_id) memcpy(last_id, id, idLen);
    *h = (void*)1;
    return 0;
}
ULONG SKF_ImportSessionKey(void* c, ULONG alg, const unsigned char* w, ULONG wl, void** k) {
    last_session_alg = alg;
    return 0;
}
ULONG SKF_RSADecrypt(void* c, ULONG spec, const unsigned char* in, ULONG inl, unsigned char* out, ULONG* outl) {
    last_keyspec = spec;
    return 0;
}
