/* Records the system calls a loaded module makes, by replacing entries of its
 * import address table with recording functions that call the real ones. */
#ifndef ZELTO_WINDOWS_IMPORT_HOOKS_H
#define ZELTO_WINDOWS_IMPORT_HOOKS_H

#include <windows.h>

enum { kMaxRecorded = 64 };

typedef struct DeviceCall {
  HANDLE device;
  DWORD code;
  DWORD inputLength;
  DWORD outputLength;
  unsigned char input[32]; /* first bytes of the input buffer */
  unsigned char ioData;    /* for a still-image request: the first data byte */
} DeviceCall;

typedef struct Recording {
  int deviceCalls;
  DeviceCall device[kMaxRecorded];
  int createFiles;
  char createPath[kMaxRecorded][64];
  DWORD createDisposition[kMaxRecorded];
  DWORD createFlags[kMaxRecorded];
  int createMutexes;
  int closeHandles;
  HANDLE closed[kMaxRecorded];
  int registryOpens;
  char registryKey[8][128];
  LONG registryOpenResult[8];
  int registryQueries;
  char registryValue[8][32];
  LONG registryQueryResult[8];
  char registryData[8][104];
  int registryCloses;
} Recording;

extern Recording g_recording;

/* Hooks the calls above in `module`; returns how many import slots were
 * replaced. */
int HookImports(HMODULE module);
void ClearRecording(void);

#endif
