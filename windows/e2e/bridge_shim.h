/* What Wine cannot give a kernel driver, given by the host instead.
 *
 * Windows runs a driver's request handler in the caller's address space, so
 * a driver may follow the data pointer inside a still-image IO_BLOCK and may
 * write into the caller's input buffer. Wine runs drivers in a process of
 * their own and hands them copies of the buffers only: the IO_BLOCK's pointer
 * means nothing there, and bytes written into the input copy never come back.
 *
 * This shim replaces the DeviceIoControl entry of a loaded module's import
 * table (ZeltoLD.dll's) for the bridge's handles only, and rewrites exactly
 * two kinds of request into forms the bridge driver accepts:
 *  - IOCTL_WRITE_REGISTERS: the data bytes the IO_BLOCK points to are put
 *    right after the block in the input buffer;
 *  - the private bulk read (0x8004): sent wrapped in the bridge's
 *    ZELTO_BRIDGE_IOCTL_WITH_BACK request, whose output carries the bytes the
 *    driver fills into the input buffer; the shim copies them there.
 * Every other call, and every call on another handle, goes to the system
 * unchanged. The module's own code is not touched. */
#ifndef ZELTO_E2E_BRIDGE_SHIM_H
#define ZELTO_E2E_BRIDGE_SHIM_H

#include <windows.h>

#define ZELTO_BRIDGE_IOCTL_WITH_BACK CTL_CODE(FILE_DEVICE_UNKNOWN, 0xA00, METHOD_BUFFERED, FILE_ANY_ACCESS)

typedef struct ShimCounts {
  int passed;         /* calls on a bridge handle sent unchanged */
  int inlinedWrites;  /* still-image register writes sent with their data inline */
  int wrappedReads;   /* private bulk reads sent in the wrapped form */
} ShimCounts;

extern ShimCounts g_shimCounts;

/* Installs the shim into `module`'s import table. Returns 0 when the module
 * imports no DeviceIoControl. */
int InstallBridgeShim(HMODULE module);
/* The handles whose requests the shim rewrites (at most two). */
void ShimBridgeHandle(HANDLE handle);

#endif
