/* A driver that exports a single entry point. */
typedef unsigned int ULONG;
ULONG SKF_EnumDev(int present, char* names, ULONG* size) {
    if (!size) return 0x0A000006u;
    if (names && *size >= 2) { names[0] = 'A'; names[1] = 0; }
    *size = 2;
    return 0;
}
