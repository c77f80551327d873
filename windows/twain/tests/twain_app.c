/* A TWAIN application that tests ZeltoDS.ds through Wine's source manager
 * (twain_32.dll, which loads the sources of C:\windows\twain_64).
 *
 *   zelto_twain_app list                  the manager lists our source
 *   zelto_twain_app caps                  every capability negotiated
 *   zelto_twain_app states                wrong-state calls; closing in 5, 6, 7
 *   zelto_twain_app scan MECH MODE FILE   one page (MECH native|memory|file-bmp|
 *                                         file-tiff, MODE colour|grey), its rows
 *                                         top-down in FILE (a file transfer
 *                                         leaves the BMP or TIFF itself)
 *   zelto_twain_app busy                  another program holds the scanner
 *   zelto_twain_app discover              the device found through SetupAPI
 *   zelto_twain_app hold EVENT            holds the source open until EVENT
 *   zelto_twain_app fault DIR             a memory transfer while the daemon is
 *                                         stopped mid-page (DIR: the files that
 *                                         signal the stage script)
 *   zelto_twain_app dialog DIR FILE       the source's dialog, a screenshot
 *                                         taken by the script, a scan from it
 *
 * The scanner is the simulated one behind the Wine bridge: the source's
 * device path setting names the bridge's still-image device, and the bridge
 * shim is put into ZeltoLD.dll's imports when the source loads it.
 * Prints one line per check and "N passed, N failed" last. */
#include <windows.h>

#include <math.h>
#include <psapi.h>
#include <setupapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bridge_shim.h"
#include "check.h"
#include "twain_protocol.h"

/* Wine's manager loads the sources of C:\windows\twain_64 by two fixed
 * names only (sane.ds, gphoto2.ds); the stage installs ZeltoDS.ds as the
 * first. */
static const wchar_t kSourcePath[] = L"C:\\windows\\twain_64\\sane.ds";
/* FindSource accepts a source only when its ProductName equals this text exactly, so the two must
   change together. */
static const char kProduct[] = "Gryphon Flatbed (ZeltoLD)";

static DSMENTRYPROC g_dsm;
/* g_ds goes through two stages: FindSource stores the identity the manager lists, and OpenSource
   replaces it with the one MSG_OPENDS has filled in. Callback later compares the Ids of both
   identities to recognise who is calling whom. */
static TW_IDENTITY g_app, g_ds;
static HWND g_window;
static HMODULE g_source;
/* The source's own entry point, for calls the manager would not pass on: those to a source in
   state 3, and the status of a source whose open has just failed. */
static DSENTRYPROC g_dsEntry;

/* ------------------------------------------------------------ the hooks */

typedef HANDLE(WINAPI* CreateFileWFn)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD,
                                      HANDLE);
typedef HMODULE(WINAPI* LoadLibraryExWFn)(LPCWSTR, HANDLE, DWORD);
/* The original import addresses, stored by ReplaceImport. Both hooks call through them, so they
   have to be set by the time a hook first runs. */
static CreateFileWFn g_realCreateFileW;
static LoadLibraryExWFn g_realLoadLibraryExW;
/* g_bridgeOpens counts successful opens of the bridge device, g_shimmed the library loads in which
   the shim replaced something. Scan expects exactly one of each after its first open; Discover
   sets the first back to 0 before it counts. */
static int g_bridgeOpens, g_shimmed;
/* Kept after the source is done with it, so that Fault can ask Windows whether this handle value
   is still open. */
static HANDLE g_lastDevice = INVALID_HANDLE_VALUE;

/* Stands in for the source's CreateFileW. Every open goes to the real function, and only a
   successful one whose path contains "ZeltoBridge" is handed to the shim and counted. A failed
   open returns with no further call in between, so the caller still finds the real error in
   GetLastError. */
static HANDLE WINAPI HookCreateFileW(LPCWSTR path, DWORD access, DWORD share,
                                     LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                                     HANDLE temp) {
  HANDLE h = g_realCreateFileW(path, access, share, security, disposition, flags, temp);
  if (h != INVALID_HANDLE_VALUE && path != NULL && wcsstr(path, L"ZeltoBridge") != NULL) {
    ShimBridgeHandle(h);
    g_lastDevice = h;
    ++g_bridgeOpens;
  }
  return h;
}

/* Stands in for the source's LoadLibraryExW. The library gets a fresh import table each time it is
   mapped again, so the shim has to go in at the load and not once at the start. */
static HMODULE WINAPI HookLoadLibraryExW(LPCWSTR name, HANDLE file, DWORD flags) {
  HMODULE m = g_realLoadLibraryExW(name, file, flags);
  /* The comparison gives 0 or 1, so g_shimmed grows by one per load however many imports the shim
     replaced. */
  if (m != NULL && name != NULL && wcsstr(name, L"ZeltoLD.dll") != NULL)
    g_shimmed += InstallBridgeShim(m) > 0;
  return m;
}

/* Redirects a function that `module` imports by name, by overwriting the address in its import
   table. Only calls made from that module change; this program's own CreateFile calls still reach
   the system directly. Returns the number of slots replaced, 0 if the module does not import the
   function by name. */
static int ReplaceImport(HMODULE module, const char* function, void* replacement, void** real) {
  const unsigned char* base = (const unsigned char*)module;
  const IMAGE_NT_HEADERS* nt = (const IMAGE_NT_HEADERS*)(base + ((const IMAGE_DOS_HEADER*)base)->e_lfanew);
  const IMAGE_DATA_DIRECTORY* dir = &nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  const IMAGE_IMPORT_DESCRIPTOR* d;
  int replaced = 0;
  /* The addresses in the headers are offsets from the module's base, and a descriptor with a zero
     Name ends the list. */
  for (d = (const IMAGE_IMPORT_DESCRIPTOR*)(base + dir->VirtualAddress); d->Name != 0; ++d) {
    /* Two parallel arrays describe each imported DLL. The loader overwrites the slots with
       addresses, so the names survive only in the original array, and both have to advance
       together. */
    const IMAGE_THUNK_DATA* names = (const IMAGE_THUNK_DATA*)(base + d->OriginalFirstThunk);
    IMAGE_THUNK_DATA* slots = (IMAGE_THUNK_DATA*)(base + d->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      DWORD old;
      /* An import by ordinal carries no name, so there is nothing to compare and its value must
         not be followed as an offset. */
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      if (strcmp((const char*)((const IMAGE_IMPORT_BY_NAME*)(base + names->u1.AddressOfData))->Name, function) != 0)
        continue;
      /* Only the first address found is kept. If the same slot were patched a second time it would
         already hold the hook, and saving that as the original would make the hook call itself
         without end. */
      if (*real == NULL) *real = (void*)slots->u1.Function;
      /* The import table may lie in a read-only page, so the slot is made writable for this one
         store and then given its former protection back. */
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &old);
      slots->u1.Function = (ULONG_PTR)replacement;
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old, &old);
      ++replaced;
    }
  }
  return replaced;
}

/* Loads the source before the manager does (the manager's load then finds
 * it loaded) and hooks its device open and library load. */
static int PrepareSource(void) {
  /* This reference is not released anywhere in the program. The module therefore stays mapped with
     its patched imports when the manager unloads the source after a close, and g_dsEntry remains
     callable. */
  g_source = LoadLibraryW(kSourcePath);
  if (!check(g_source != NULL, "ZeltoDS.ds loads from C:\\windows\\twain_64\\sane.ds (error %lu)",
             g_source ? 0ul : GetLastError()))
    return 0;
  g_dsEntry = (DSENTRYPROC)(void*)GetProcAddress(g_source, "DS_Entry");
  if (!check(g_dsEntry != NULL, "ZeltoDS.ds exports DS_Entry")) return 0;
  /* Both hooks are required: without the first the device handle never reaches the shim, without
     the second the library's imports stay as they are. A count of 0 from either one ends the run
     in main. */
  return check(ReplaceImport(g_source, "CreateFileW", (void*)HookCreateFileW, (void**)&g_realCreateFileW) > 0 &&
                   ReplaceImport(g_source, "LoadLibraryExW", (void*)HookLoadLibraryExW,
                                 (void**)&g_realLoadLibraryExW) > 0,
               "the source's device open and library load hooked");
}

/* ------------------------------------------------------------ TWAIN calls */

static TW_UINT16 Dsm(TW_IDENTITY* dest, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, void* data) {
  /* A `dest` of NULL addresses the manager itself, as for opening and closing a source; &g_ds
     makes the manager pass the message on to the source. */
  return g_dsm(&g_app, dest, dg, dat, msg, data);
}
static TW_UINT16 Ds(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, void* data) {
  return Dsm(&g_ds, dg, dat, msg, data);
}
static TW_UINT16 Condition(void) {
  /* The code starts at 0xFFFF so that a status call that fills in nothing is not read as
     TWCC_SUCCESS, which is 0. Call this directly after the failing message, since a later message
     may change the source's condition. */
  TW_STATUS status = {0xFFFF, 0};
  Ds(DG_CONTROL, DAT_STATUS, MSG_GET, &status);
  return status.ConditionCode;
}
/* The source's text for its last failure. */
static void FailureText(TW_UINT16 cc, char* out, size_t size) {
  /* DAT_STATUSUTF8 takes the condition code as input and returns a text for it, so the caller
     reads Condition first and passes the result in. `out` is an empty string if the source gives
     no text. */
  TW_STATUSUTF8 s;
  memset(&s, 0, sizeof s);
  s.Status.ConditionCode = cc;
  out[0] = '\0';
  if (Ds(DG_CONTROL, DAT_STATUSUTF8, MSG_GET, &s) == TWRC_SUCCESS && s.UTF8string != NULL) {
    const char* p = GlobalLock(s.UTF8string);
    if (p != NULL) snprintf(out, size, "%s", p);
    /* The text's memory belongs to the application once the call has succeeded, so it is unlocked
       and freed here after the copy. */
    GlobalUnlock(s.UTF8string);
    GlobalFree(s.UTF8string);
  }
}

static int OpenManager(void) {
  HMODULE dsm = LoadLibraryA("twain_32.dll");
  TW_UINT16 rc;
  if (!check(dsm != NULL, "twain_32.dll loads")) return 0;
  g_dsm = (DSMENTRYPROC)(void*)GetProcAddress(dsm, "DSM_Entry");
  if (!check(g_dsm != NULL, "twain_32.dll exports DSM_Entry")) return 0;
  /* The window is created without WS_VISIBLE. It is needed all the same: the manager wants a
     parent window in MSG_OPENDSM, and Enable passes it to the source as the parent of its dialog. */
  g_window = CreateWindowA("STATIC", "zelto twain app", WS_OVERLAPPED, 0, 0, 10, 10, NULL, NULL, NULL, NULL);
  memset(&g_app, 0, sizeof g_app);
  g_app.Version.MajorNum = 1;
  g_app.Version.Language = TWLG_USA;
  g_app.Version.Country = TWCY_USA;
  strcpy(g_app.Version.Info, "1.0");
  g_app.ProtocolMajor = TWON_PROTOCOLMAJOR;
  g_app.ProtocolMinor = TWON_PROTOCOLMINOR;
  /* DF_APP2 declares a TWAIN 2 application, and DG_IMAGE says that it works with image sources. */
  g_app.SupportedGroups = DG_CONTROL | DG_IMAGE | DF_APP2;
  strcpy(g_app.Manufacturer, "Zelto tests");
  strcpy(g_app.ProductFamily, "tests");
  strcpy(g_app.ProductName, "zelto_twain_app");
  /* The manager assigns g_app.Id in this call. Every later message carries that identity, and
     Callback checks against it. */
  rc = g_dsm(&g_app, NULL, DG_CONTROL, DAT_PARENT, MSG_OPENDSM, &g_window);
  return check(rc == TWRC_SUCCESS, "MSG_OPENDSM (rc %u)", rc);
}

/* Finds our source among the manager's. */
static int FindSource(int report) {
  TW_IDENTITY id;
  TW_UINT16 rc;
  int found = 0, listed = 0;
  memset(&id, 0, sizeof id);
  /* The walk runs to the end of the list even after a match, because the final return code is
     checked too: anything but TWRC_ENDOFLIST would mean the listing broke off. */
  for (rc = g_dsm(&g_app, NULL, DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, &id); rc == TWRC_SUCCESS;
       rc = g_dsm(&g_app, NULL, DG_CONTROL, DAT_IDENTITY, MSG_GETNEXT, &id)) {
    ++listed;
    if (report) note("source: \"%s\" by \"%s\", protocol %u.%u", id.ProductName, id.Manufacturer,
                     id.ProtocolMajor, id.ProtocolMinor);
    if (strcmp(id.ProductName, kProduct) == 0) {
      /* The copy in g_ds is what every later open starts from, so FindSource has to succeed before
         OpenSource is called. */
      g_ds = id;
      found = 1;
    }
  }
  if (report) {
    check(rc == TWRC_ENDOFLIST, "the list ends with TWRC_ENDOFLIST (%u, %d sources)", rc, listed);
    check(found && g_ds.ProtocolMajor == 2 && (g_ds.SupportedGroups & DF_DS2) &&
              (g_ds.SupportedGroups & DG_IMAGE) && strcmp(g_ds.Manufacturer, "Zelto") == 0,
          "our source is listed as a TWAIN 2 image source");
  }
  return found;
}

static int OpenSource(void) {
  TW_UINT16 rc;
  /* The open works on a copy, so a failed one leaves g_ds as it was and a later attempt starts
     from the same identity. */
  TW_IDENTITY id = g_ds;
  rc = Dsm(NULL, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &id);
  if (rc != TWRC_SUCCESS) {
    char text[256];
    TW_STATUS s = {0, 0};
    /* The manager and the source each keep a condition of their own. With no destination this asks
       the manager; the next line asks the source, and the message prints both. */
    g_dsm(&g_app, NULL, DG_CONTROL, DAT_STATUS, MSG_GET, &s);
    FailureText(Condition(), text, sizeof text);
    check(0, "MSG_OPENDS (rc %u, manager's condition %u: %s)", rc, s.ConditionCode, text);
    return 0;
  }
  g_ds = id;
  return 1;
}

/* Takes the source back to state 3 from whichever state it is in; States uses it from 4 to 7.
   Callers for whom the close is mere cleanup ignore the result. */
static TW_UINT16 CloseSource(void) { return Dsm(NULL, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &g_ds); }

/* Pumps the application's messages through the manager until the source
 * sends `wanted` or `ms` pass. */
static int WaitFor(TW_UINT16 wanted, DWORD ms) {
  /* Time is measured as an unsigned difference, which stays right when the tick counter wraps:
     from 0xFFFFFFF0 to 0x10 is 32 ms. The loop tests it at the end, so waiting messages are
     handled at least once. Callers that only want to keep messages flowing for `ms` pass 0xFFFF as
     a message that does not arrive. */
  DWORD start = GetTickCount();
  do {
    MSG message;
    while (PeekMessageA(&message, NULL, 0, 0, PM_REMOVE)) {
      TW_EVENT event;
      event.pEvent = &message;
      /* Cleared before each call so that a value left from an earlier message cannot be taken for
         a notification. */
      event.TWMessage = MSG_NULL;
      /* Each message is offered to the source first. TWRC_DSEVENT means the source has handled it,
         so it must not be dispatched again; if it carries a notification other than the wanted
         one, that notification is dropped. */
      if (Ds(DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &event) == TWRC_DSEVENT) {
        if (event.TWMessage == wanted) return 1;
        continue;
      }
      TranslateMessage(&message);
      DispatchMessageA(&message);
    }
    /* A short pause keeps the loop from using a whole processor while the queue is empty. */
    Sleep(10);
  } while (GetTickCount() - start < ms);
  return 0;
}

/* Allowed in state 4 only. With showUi 0 the source goes straight on to offering a transfer; with
   1 it shows its dialog and the transfer follows from there. Returns the bare code, so the caller
   can still read the condition. */
static TW_UINT16 Enable(int showUi) {
  TW_USERINTERFACE ui;
  ui.ShowUI = (TW_BOOL)showUi;
  ui.ModalUI = FALSE;
  ui.hParent = g_window;
  return Ds(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui);
}

static TW_UINT16 Disable(void) {
  TW_USERINTERFACE ui = {FALSE, FALSE, g_window};
  return Ds(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
}

/* Ends the current transfer and reports how many remain. The count starts at 0xEEEE so that a
   source that does not write it fails the callers' test for 0. `count` may be NULL. */
static TW_UINT16 EndXfer(TW_UINT16* count) {
  TW_PENDINGXFERS p = {0xEEEE, 0};
  TW_UINT16 rc = Ds(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &p);
  if (count) *count = p.Count;
  return rc;
}

/* ------------------------------------------------------------ capabilities */

static TW_HANDLE OneValue(TW_UINT16 type, TW_UINT32 item) {
  /* GHND gives zeroed, movable memory, which has an address only while locked. The size is that of
     the frame variant, the larger container, so there is room beyond the 32-bit item. The caller
     frees the handle. */
  TW_HANDLE h = GlobalAlloc(GHND, sizeof(TW_ONEVALUE_FRAME));
  TW_ONEVALUE* one = GlobalLock(h);
  one->ItemType = type;
  one->Item = item;
  GlobalUnlock(h);
  return h;
}

static TW_UINT16 SetCap(TW_UINT16 id, TW_UINT16 type, TW_UINT32 item) {
  /* For MSG_SET the container remains the application's, so it is freed here whether or not the
     source accepted the value. Freeing it sends the source no message, so the caller can still
     read Condition for this set. */
  TW_CAPABILITY cap = {id, TWON_ONEVALUE, OneValue(type, item)};
  TW_UINT16 rc = Ds(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &cap);
  GlobalFree(cap.hContainer);
  return rc;
}

/* Makes the 16.16 number TWAIN uses and returns its four bytes as they lie in memory, ready for a
   container's Item. 11.7 becomes 766771, which is Whole 11 and Frac 45875. Adding 0.5 before the
   cast rounds to nearest for values from zero up. */
static TW_UINT32 Fix(double v) {
  TW_INT32 x = (TW_INT32)(v * 65536.0 + 0.5);
  TW_FIX32 f;
  TW_UINT32 bits;
  f.Whole = (TW_INT16)(x >> 16);
  f.Frac = (TW_UINT16)(x & 0xFFFF);
  /* The bits are a memory image and not a number to compare or calculate with: 8.5 has Whole 8 in
     the low half and Frac 0x8000 in the high half, giving 0x80000008. UnfixBits turns them back. */
  memcpy(&bits, &f, 4);
  return bits;
}
/* Whole is signed and Frac adds upwards from it, so -0.5 is stored as Whole -1 and Frac 32768. */
static double Unfix(TW_FIX32 f) { return f.Whole + f.Frac / 65536.0; }
static double UnfixBits(TW_UINT32 bits) {
  TW_FIX32 f;
  memcpy(&f, &bits, 4);
  return Unfix(f);
}

/* A capability's one value (GETCURRENT or GETDEFAULT); -1 on failure. */
static int GetOne(TW_UINT16 id, TW_UINT16 msg, TW_UINT16* type, TW_UINT32* item) {
  /* TWON_DONTCARE16 leaves the choice of container to the source, which writes the one it used
     into ConType. */
  TW_CAPABILITY cap = {id, TWON_DONTCARE16, NULL};
  TW_ONEVALUE* one;
  /* A failed call, or a container other than one value, leaves both outputs untouched. Current
     depends on this to return its marker value. */
  if (Ds(DG_CONTROL, DAT_CAPABILITY, msg, &cap) != TWRC_SUCCESS || cap.ConType != TWON_ONEVALUE)
    return 0;
  one = GlobalLock(cap.hContainer);
  *type = one->ItemType;
  *item = 0;
  /* Only the bytes that belong to the type are copied, so whatever lies in the upper half of a
     16-bit item stays out of comparisons. A TW_INT16 of -1 therefore reads as 65535 and not as
     0xFFFFFFFF. */
  memcpy(item, &one->Item, one->ItemType == TWTY_UINT16 || one->ItemType == TWTY_INT16 || one->ItemType == TWTY_BOOL ? 2 : 4);
  GlobalUnlock(cap.hContainer);
  GlobalFree(cap.hContainer);
  return 1;
}

static TW_UINT32 Current(TW_UINT16 id) {
  TW_UINT16 type;
  /* The marker is returned when the capability cannot be read. It equals none of the values the
     checks expect, so a failed read shows up as a wrong value. */
  TW_UINT32 item = 0xDEADBEEF;
  GetOne(id, MSG_GETCURRENT, &type, &item);
  return item;
}

/* The items of an enumeration (MSG_GET); returns their number. */
static int GetEnum(TW_UINT16 id, TW_UINT32* items, int max, TW_UINT32* current, TW_UINT32* fallback) {
  /* `current` and `fallback` receive indices into the list and not values. The result is the full
     number of items, which may exceed `max`, though no more than `max` are copied; it is -1, with
     the outputs untouched, if the source fails or answers with another container. */
  TW_CAPABILITY cap = {id, TWON_DONTCARE16, NULL};
  TW_ENUMERATION* e;
  int n, i;
  size_t size;
  if (Ds(DG_CONTROL, DAT_CAPABILITY, MSG_GET, &cap) != TWRC_SUCCESS || cap.ConType != TWON_ENUMERATION)
    return -1;
  e = GlobalLock(cap.hContainer);
  /* The items are packed without gaps, so their size has to come from the type: 4 bytes for the
     32-bit types, 2 for the others read here. */
  size = e->ItemType == TWTY_FIX32 || e->ItemType == TWTY_UINT32 || e->ItemType == TWTY_INT32 ? 4 : 2;
  n = (int)e->NumItems;
  for (i = 0; i < n && i < max; ++i) {
    items[i] = 0;
    memcpy(&items[i], e->ItemList + i * size, size);
  }
  *current = e->CurrentIndex;
  *fallback = e->DefaultIndex;
  GlobalUnlock(cap.hContainer);
  GlobalFree(cap.hContainer);
  return n;
}

/* One row of the table that drives the loop in Caps: what a capability must answer and which
   values it must take and refuse. A new capability gets its general checks by adding a row, and is
   then also looked for in CAP_SUPPORTEDCAPS. */
typedef struct CapCase {
  TW_UINT16 id;
  const char* name;
  TW_UINT16 getCon;  /* container of MSG_GET */
  TW_UINT16 type;
  int settable;
  /* Used only for settable rows. For resolutions and frames both are placeholders, because the
     loop leaves before the set and later code tests those values. */
  TW_UINT32 good, bad;  /* a value to set, and one refused with TWCC_BADVALUE */
} CapCase;

/* Runs in state 4, the one state in which values may be set. The table loop covers what all
   capabilities have in common; after it come the rules that tie several together, such as depth to
   pixel type and frame to units, each block building on the values the one before has left. */
static void Caps(void) {
  static const CapCase cases[] = {
      {CAP_XFERCOUNT, "CAP_XFERCOUNT", TWON_ONEVALUE, TWTY_INT16, 1, 1, 0},
      {CAP_SUPPORTEDCAPS, "CAP_SUPPORTEDCAPS", TWON_ARRAY, TWTY_UINT16, 0, 0, 0},
      {CAP_UICONTROLLABLE, "CAP_UICONTROLLABLE", TWON_ONEVALUE, TWTY_BOOL, 0, 0, 0},
      {CAP_DEVICEONLINE, "CAP_DEVICEONLINE", TWON_ONEVALUE, TWTY_BOOL, 0, 0, 0},
      {CAP_INDICATORS, "CAP_INDICATORS", TWON_ONEVALUE, TWTY_BOOL, 1, 0, 0xFFFFFFFF},
      {CAP_FEEDERENABLED, "CAP_FEEDERENABLED", TWON_ONEVALUE, TWTY_BOOL, 1, 0, 1},
      {CAP_FEEDERLOADED, "CAP_FEEDERLOADED", TWON_ONEVALUE, TWTY_BOOL, 0, 0, 0},
      {ICAP_COMPRESSION, "ICAP_COMPRESSION", TWON_ENUMERATION, TWTY_UINT16, 1, TWCP_NONE, 1},
      {ICAP_PIXELTYPE, "ICAP_PIXELTYPE", TWON_ENUMERATION, TWTY_UINT16, 1, TWPT_GRAY, 5},
      {ICAP_BITDEPTH, "ICAP_BITDEPTH", TWON_ENUMERATION, TWTY_UINT16, 1, 16, 12},
      {ICAP_UNITS, "ICAP_UNITS", TWON_ENUMERATION, TWTY_UINT16, 1, TWUN_CENTIMETERS, 9},
      {ICAP_XFERMECH, "ICAP_XFERMECH", TWON_ENUMERATION, TWTY_UINT16, 1, TWSX_MEMORY, 4},
      {ICAP_IMAGEFILEFORMAT, "ICAP_IMAGEFILEFORMAT", TWON_ENUMERATION, TWTY_UINT16, 1, TWFF_TIFF, 4},
      {ICAP_XRESOLUTION, "ICAP_XRESOLUTION", TWON_ENUMERATION, TWTY_FIX32, 1, 0, 0},
      {ICAP_YRESOLUTION, "ICAP_YRESOLUTION", TWON_ENUMERATION, TWTY_FIX32, 1, 0, 0},
      {ICAP_XNATIVERESOLUTION, "ICAP_XNATIVERESOLUTION", TWON_ONEVALUE, TWTY_FIX32, 0, 0, 0},
      {ICAP_YNATIVERESOLUTION, "ICAP_YNATIVERESOLUTION", TWON_ONEVALUE, TWTY_FIX32, 0, 0, 0},
      {ICAP_PHYSICALWIDTH, "ICAP_PHYSICALWIDTH", TWON_ONEVALUE, TWTY_FIX32, 0, 0, 0},
      {ICAP_PHYSICALHEIGHT, "ICAP_PHYSICALHEIGHT", TWON_ONEVALUE, TWTY_FIX32, 0, 0, 0},
      {ICAP_SUPPORTEDSIZES, "ICAP_SUPPORTEDSIZES", TWON_ENUMERATION, TWTY_UINT16, 1, TWSS_A4, TWSS_USLEGAL},
      {ICAP_FRAMES, "ICAP_FRAMES", TWON_ENUMERATION, TWTY_FRAME, 1, 0, 0},
      {ICAP_PLANARCHUNKY, "ICAP_PLANARCHUNKY", TWON_ENUMERATION, TWTY_UINT16, 1, TWPC_CHUNKY, 1},
      {ICAP_PIXELFLAVOR, "ICAP_PIXELFLAVOR", TWON_ENUMERATION, TWTY_UINT16, 1, TWPF_CHOCOLATE, 1},
      {ICAP_BITORDER, "ICAP_BITORDER", TWON_ENUMERATION, TWTY_UINT16, 1, TWBO_MSBFIRST, TWBO_LSBFIRST},
  };
  TW_UINT32 items[64], cur, def, item;
  TW_UINT16 type, rc;
  TW_CAPABILITY cap;
  size_t i;
  int n, k, listed;
  (void)type;
  if (!OpenSource()) return;

  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const CapCase* c = &cases[i];
    TW_INT32 support = 0;
    TW_UINT16 dtype;
    TW_UINT32 before = 0, dflt = 0;
    /* `cap` is reused for several calls, and the source overwrites its container fields. They are
       set again before each request so that an old answer is not sent back as input. */
    cap.Cap = c->id;
    cap.ConType = TWON_DONTCARE16;
    cap.hContainer = NULL;
    rc = Ds(DG_CONTROL, DAT_CAPABILITY, MSG_GET, &cap);
    if (rc == TWRC_SUCCESS) {
      /* Every TWAIN container begins with its ItemType, so the type can be read through this
         pointer before the kind of container has been checked. */
      const TW_UINT16* itemType = GlobalLock(cap.hContainer);
      check(cap.ConType == c->getCon && *itemType == c->type, "%s: MSG_GET gives container %u of type %u",
            c->name, cap.ConType, *itemType);
      GlobalUnlock(cap.hContainer);
      GlobalFree(cap.hContainer);
    } else {
      check(0, "%s: MSG_GET (rc %u, cc %u)", c->name, rc, Condition());
    }
    /* A list has neither a current value nor anything to set, so the remaining steps of the loop
       do not apply to it. */
    if (c->getCon == TWON_ARRAY) {
      cap.ConType = TWON_DONTCARE16;
      rc = Ds(DG_CONTROL, DAT_CAPABILITY, MSG_GETCURRENT, &cap);
      check(rc == TWRC_FAILURE && Condition() == TWCC_CAPBADOPERATION, "%s: a list has no current value",
            c->name);
      continue;
    }
    /* A frame is 16 bytes and does not fit the 32-bit item GetOne returns; its current value is
       read further down through TW_ONEVALUE_FRAME. */
    if (c->type != TWTY_FRAME) {
      check(GetOne(c->id, MSG_GETCURRENT, &dtype, &before) && dtype == c->type, "%s: MSG_GETCURRENT", c->name);
      check(GetOne(c->id, MSG_GETDEFAULT, &dtype, &dflt) && dtype == c->type, "%s: MSG_GETDEFAULT", c->name);
    }
    cap.ConType = TWON_DONTCARE16;
    rc = Ds(DG_CONTROL, DAT_CAPABILITY, MSG_QUERYSUPPORT, &cap);
    if (rc == TWRC_SUCCESS) {
      /* The answer to MSG_QUERYSUPPORT is one 32-bit value made of TWQC_ bits. */
      support = (TW_INT32)((TW_ONEVALUE*)GlobalLock(cap.hContainer))->Item;
      GlobalUnlock(cap.hContainer);
      GlobalFree(cap.hContainer);
    }
    /* The three ways of reading must all be offered. The double negation turns a bit into 0 or 1
       so that it can be compared with `settable`; a read-only capability must therefore offer
       neither set nor reset. */
    check(rc == TWRC_SUCCESS && (support & (TWQC_GET | TWQC_GETCURRENT | TWQC_GETDEFAULT)) ==
                                    (TWQC_GET | TWQC_GETCURRENT | TWQC_GETDEFAULT) &&
              !!(support & TWQC_SET) == c->settable && !!(support & TWQC_RESET) == c->settable,
          "%s: MSG_QUERYSUPPORT 0x%x", c->name, (unsigned)support);
    if (c->type == TWTY_FRAME) continue; /* frames: below */
    if (!c->settable) {
      /* The value sent is the one already current, so the refusal can only come from the
         capability being read-only and not from a bad value. */
      rc = SetCap(c->id, c->type, before);
      check(rc == TWRC_FAILURE && Condition() == TWCC_CAPBADOPERATION, "%s: MSG_SET refused as read-only",
            c->name);
      continue;
    }
    if (c->type == TWTY_FIX32) continue; /* resolutions: below */
    /* Reading back matters as much as the return code, since a source could accept a value and
       then not keep it. */
    rc = SetCap(c->id, c->type, c->good);
    check(rc == TWRC_SUCCESS && Current(c->id) == c->good, "%s: MSG_SET %d, read back %d", c->name,
          (int)c->good, (int)Current(c->id));
    /* The good value set just before must still be current, which shows that a refused set changes
       nothing. */
    rc = SetCap(c->id, c->type, c->bad);
    check(rc == TWRC_FAILURE && Condition() == TWCC_BADVALUE && Current(c->id) == c->good,
          "%s: MSG_SET %d refused with TWCC_BADVALUE, value kept", c->name, (int)c->bad);
    cap.Cap = c->id;
    cap.ConType = TWON_DONTCARE16;
    /* The reset also restores the ground for the next row. ICAP_BITDEPTH sets 16, for example, and
       does so against the default pixel type because ICAP_PIXELTYPE has been reset by then. The
       container the reset returns is the application's to free. */
    rc = Ds(DG_CONTROL, DAT_CAPABILITY, MSG_RESET, &cap);
    if (rc == TWRC_SUCCESS) GlobalFree(cap.hContainer);
    check(rc == TWRC_SUCCESS && Current(c->id) == dflt, "%s: MSG_RESET back to the default %d", c->name,
          (int)dflt);
  }

  /* The resolutions are the library's list; one value sets both. */
  n = GetEnum(ICAP_XRESOLUTION, items, 64, &cur, &def);
  /* Starts false when the read failed. The check below tests it first, so the items and indices
     are not looked at in that case. */
  listed = n > 0;
  /* Strictly rising order also rules out duplicates. The bits are converted before the comparison,
     as the packed form does not sort like the number. */
  for (k = 0; k < n && k < 64; ++k) listed = listed && (k == 0 || UnfixBits(items[k]) > UnfixBits(items[k - 1]));
  check(listed && n >= 2 && UnfixBits(items[cur]) == 300 && UnfixBits(items[def]) == 300 &&
            UnfixBits(items[n - 1]) == 1200,
        "ICAP_XRESOLUTION: %d resolutions from %.0f to %.0f, 300 current and default", n,
        n > 0 ? UnfixBits(items[0]) : 0.0, n > 0 ? UnfixBits(items[n - 1]) : 0.0);
  rc = SetCap(ICAP_XRESOLUTION, TWTY_FIX32, Fix(150));
  check(rc == TWRC_SUCCESS && UnfixBits(Current(ICAP_XRESOLUTION)) == 150 &&
            UnfixBits(Current(ICAP_YRESOLUTION)) == 150,
        "ICAP_XRESOLUTION 150 sets both directions");
  /* The refusal has to leave 150 in place, the value that was set through the other direction. */
  rc = SetCap(ICAP_YRESOLUTION, TWTY_FIX32, Fix(301));
  check(rc == TWRC_FAILURE && Condition() == TWCC_BADVALUE && UnfixBits(Current(ICAP_YRESOLUTION)) == 150,
        "ICAP_YRESOLUTION 301 (not in the list) refused with TWCC_BADVALUE");
  /* Resetting the vertical resolution must bring the horizontal one back as well, so the check
     reads the direction that was not named. */
  cap.Cap = ICAP_YRESOLUTION;
  cap.ConType = TWON_DONTCARE16;
  rc = Ds(DG_CONTROL, DAT_CAPABILITY, MSG_RESET, &cap);
  if (rc == TWRC_SUCCESS) GlobalFree(cap.hContainer);
  check(rc == TWRC_SUCCESS && UnfixBits(Current(ICAP_XRESOLUTION)) == 300, "ICAP_YRESOLUTION: MSG_RESET to 300");
  check(UnfixBits(Current(ICAP_XNATIVERESOLUTION)) == 600, "ICAP_XNATIVERESOLUTION is 600");

  /* The depth follows the pixel type. */
  SetCap(ICAP_PIXELTYPE, TWTY_UINT16, TWPT_BW);
  /* A change of pixel type must replace the list of depths and also move the current depth into
     it: from 8 to 1 for BW, and below to 8 again for RGB. */
  n = GetEnum(ICAP_BITDEPTH, items, 64, &cur, &def);
  check(n == 1 && items[0] == 1 && Current(ICAP_BITDEPTH) == 1, "BW: ICAP_BITDEPTH offers 1 only");
  check(SetCap(ICAP_BITDEPTH, TWTY_UINT16, 8) == TWRC_FAILURE && Condition() == TWCC_BADVALUE,
        "BW: depth 8 refused with TWCC_BADVALUE");
  SetCap(ICAP_PIXELTYPE, TWTY_UINT16, TWPT_RGB);
  n = GetEnum(ICAP_BITDEPTH, items, 64, &cur, &def);
  check(n == 2 && items[0] == 8 && items[1] == 16 && Current(ICAP_BITDEPTH) == 8, "RGB: ICAP_BITDEPTH 8 or 16, at 8");

  /* Sizes, frames and layout in the application's units. */
  SetCap(ICAP_UNITS, TWTY_UINT16, TWUN_CENTIMETERS);
  /* 8.5 in x 2.54 is 21.59 cm and 11.7 in x 2.54 is 29.718 cm. A TW_FIX32 moves in steps of
     1/65536, so such values are met only approximately and need a tolerance. */
  check(fabs(UnfixBits(Current(ICAP_PHYSICALWIDTH)) - 21.59) < 0.001 &&
            fabs(UnfixBits(Current(ICAP_PHYSICALHEIGHT)) - 29.718) < 0.001,
        "the bed in centimetres: %.3f x %.3f", UnfixBits(Current(ICAP_PHYSICALWIDTH)),
        UnfixBits(Current(ICAP_PHYSICALHEIGHT)));
  SetCap(ICAP_SUPPORTEDSIZES, TWTY_UINT16, TWSS_A4);
  {
    TW_IMAGELAYOUT layout;
    memset(&layout, 0, sizeof layout);
    rc = Dsm(&g_ds, DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET, &layout);
    check(rc == TWRC_SUCCESS && fabs(Unfix(layout.Frame.Right) - 21.0) < 0.001 &&
              fabs(Unfix(layout.Frame.Bottom) - 29.7) < 0.001 && Unfix(layout.Frame.Left) == 0,
          "A4: the layout's frame is 0, 0, %.3f, %.3f cm", Unfix(layout.Frame.Right), Unfix(layout.Frame.Bottom));
    /* The resolution is back at 300, so the pixel edges 300, 600, 1200 and 1500 stand for 1, 2, 4
       and 5 inches. Those are whole numbers, which is why the later comparison in inches can be
       exact. */
    SetCap(ICAP_UNITS, TWTY_UINT16, TWUN_PIXELS);
    layout.Frame.Left.Whole = 300;
    layout.Frame.Left.Frac = 0;
    layout.Frame.Top.Whole = 600;
    layout.Frame.Right.Whole = 1200;
    layout.Frame.Bottom.Whole = 1500;
    /* The structure still holds the fractions of the A4 frame read above, 29.7 cm among them, and
       these would shift the new edges. */
    layout.Frame.Top.Frac = layout.Frame.Right.Frac = layout.Frame.Bottom.Frac = 0;
    rc = Dsm(&g_ds, DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &layout);
    /* A frame of one's own is no longer a standard size, so the A4 chosen before has to give way
       to TWSS_NONE. */
    check(rc == TWRC_SUCCESS && Current(ICAP_SUPPORTEDSIZES) == TWSS_NONE, "a frame set in pixels at 300 per inch");
    SetCap(ICAP_UNITS, TWTY_UINT16, TWUN_INCHES);
    cap.Cap = ICAP_FRAMES;
    cap.ConType = TWON_DONTCARE16;
    rc = Ds(DG_CONTROL, DAT_CAPABILITY, MSG_GETCURRENT, &cap);
    if (rc == TWRC_SUCCESS) {
      TW_ONEVALUE_FRAME* f = GlobalLock(cap.hContainer);
      check(f->ItemType == TWTY_FRAME && Unfix(f->Item.Left) == 1 && Unfix(f->Item.Top) == 2 &&
                Unfix(f->Item.Right) == 4 && Unfix(f->Item.Bottom) == 5,
            "ICAP_FRAMES gives it back in inches: %.3f %.3f %.3f %.3f", Unfix(f->Item.Left),
            Unfix(f->Item.Top), Unfix(f->Item.Right), Unfix(f->Item.Bottom));
      GlobalUnlock(cap.hContainer);
      GlobalFree(cap.hContainer);
    } else {
      check(0, "ICAP_FRAMES: MSG_GETCURRENT");
    }
    /* Only the width is at fault in this frame: it runs from 1 to 9 inches on a bed of 8.5, while
       top and bottom, 1 and 6, lie inside the 11.7. The refusal therefore tests that one limit. */
    layout.Frame.Right.Whole = 9; /* 9 inches: wider than the bed */
    layout.Frame.Bottom.Whole = 6;
    layout.Frame.Left.Whole = 1;
    layout.Frame.Top.Whole = 1;
    rc = Dsm(&g_ds, DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &layout);
    check(rc == TWRC_FAILURE && Condition() == TWCC_BADVALUE, "a frame wider than the bed refused with TWCC_BADVALUE");
    {
      /* The same frame can be set as a capability or as a layout. This sets it in the first form
         and reads it in the second, to show that both look at one value. */
      TW_CAPABILITY fc = {ICAP_FRAMES, TWON_ONEVALUE, GlobalAlloc(GHND, sizeof(TW_ONEVALUE_FRAME))};
      TW_ONEVALUE_FRAME* f = GlobalLock(fc.hContainer);
      f->ItemType = TWTY_FRAME;
      memset(&f->Item, 0, sizeof f->Item);
      f->Item.Right.Whole = 2;
      f->Item.Bottom.Whole = 3;
      GlobalUnlock(fc.hContainer);
      rc = Ds(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &fc);
      GlobalFree(fc.hContainer);
      rc = Dsm(&g_ds, DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET, &layout);
      check(rc == TWRC_SUCCESS && Unfix(layout.Frame.Right) == 2 && Unfix(layout.Frame.Bottom) == 3,
            "ICAP_FRAMES set to 0, 0, 2, 3 in: the layout follows");
    }
    /* The reset writes the resulting frame into the same structure, so no further MSG_GET is
       needed to check it. */
    rc = Dsm(&g_ds, DG_IMAGE, DAT_IMAGELAYOUT, MSG_RESET, &layout);
    check(rc == TWRC_SUCCESS && fabs(Unfix(layout.Frame.Right) - 8.5) < 0.001 &&
              fabs(Unfix(layout.Frame.Bottom) - 11.7) < 0.001,
          "layout reset: the whole bed, 8.5 x 11.7 in");
  }

  /* Single-valued facts. */
  check(Current(CAP_UICONTROLLABLE) == 1 && Current(CAP_DEVICEONLINE) == 1 &&
            Current(CAP_FEEDERLOADED) == 0 && Current(CAP_FEEDERENABLED) == 0,
        "UI controllable, online, no feeder");
  {
    TW_ARRAY* a;
    int all = 1;
    cap.Cap = CAP_SUPPORTEDCAPS;
    cap.ConType = TWON_DONTCARE16;
    rc = Ds(DG_CONTROL, DAT_CAPABILITY, MSG_GET, &cap);
    if (rc == TWRC_SUCCESS) {
      a = GlobalLock(cap.hContainer);
      /* Each capability of the table is looked up in the array, and one missing entry clears
         `all`. The array may hold more than the table does without failing. */
      for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        TW_UINT32 j;
        int found = 0;
        for (j = 0; j < a->NumItems; ++j) found |= ((TW_UINT16*)a->ItemList)[j] == cases[i].id;
        all &= found;
      }
      GlobalUnlock(cap.hContainer);
      GlobalFree(cap.hContainer);
    }
    check(rc == TWRC_SUCCESS && all, "CAP_SUPPORTEDCAPS lists every capability");
  }
  /* An id that the source is expected not to know; the refusal has a condition code of its own,
     distinct from that for a bad value. */
  cap.Cap = 0x1234;
  cap.ConType = TWON_DONTCARE16;
  check(Ds(DG_CONTROL, DAT_CAPABILITY, MSG_GET, &cap) == TWRC_FAILURE && Condition() == TWCC_CAPUNSUPPORTED,
        "an unknown capability: TWCC_CAPUNSUPPORTED");
  /* An enumeration may set a value too (its current item). */
  {
    /* The structure already contains the start of ItemList, and the 8 extra bytes leave ample room
       for the two 16-bit items. */
    TW_CAPABILITY ec = {ICAP_PIXELTYPE, TWON_ENUMERATION,
                        GlobalAlloc(GHND, sizeof(TW_ENUMERATION) + 8)};
    TW_ENUMERATION* e = GlobalLock(ec.hContainer);
    e->ItemType = TWTY_UINT16;
    e->NumItems = 2;
    /* The index counts from 0, so 1 picks the second item, TWPT_GRAY. The default RGB comes first
       on purpose of the check: a source that took the first item would be noticed. */
    e->CurrentIndex = 1;
    ((TW_UINT16*)e->ItemList)[0] = TWPT_RGB;
    ((TW_UINT16*)e->ItemList)[1] = TWPT_GRAY;
    GlobalUnlock(ec.hContainer);
    rc = Ds(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &ec);
    GlobalFree(ec.hContainer);
    check(rc == TWRC_SUCCESS && Current(ICAP_PIXELTYPE) == TWPT_GRAY, "an enumeration sets its current item");
  }
  /* The pixel type is still grey from the enumeration above, so finding RGB afterwards shows that
     this message did the reset. */
  rc = Ds(DG_CONTROL, DAT_CAPABILITY, MSG_RESETALL, &cap);
  check(rc == TWRC_SUCCESS && Current(ICAP_PIXELTYPE) == TWPT_RGB, "MSG_RESETALL");
  (void)item;
  check(CloseSource() == TWRC_SUCCESS, "MSG_CLOSEDS");
}

/* ------------------------------------------------------------ scans */

typedef struct Job {
  TW_UINT16 pixelType;
  TW_UINT16 depth; /* 0: the type's default */
  unsigned resolution;
  double left, top, right, bottom; /* inches */
} Job;

/* The whole bed: 8.5 x 300 by 11.7 x 300 gives 2550 x 3510 pixels. */
static const Job kColourPage = {TWPT_RGB, 0, 300, 0, 0, 8.5, 11.7};
/* 3 inches by 2 at 150 per inch, so 450 x 300 pixels. The Dialog test enters this same area in
   millimetres. */
static const Job kGreyCrop = {TWPT_GRAY, 0, 150, 1.0, 1.5, 4.0, 3.5};
static const Job kGrey16Crop = {TWPT_GRAY, 16, 150, 1.0, 1.5, 4.0, 3.5};
/* 750 pixels wide: the rows end inside a byte. */
static const Job kBwCrop = {TWPT_BW, 0, 300, 0.5, 2.0, 3.0, 3.0};

/* Expects an open source in state 4. The chain stops at the first value refused, and the final
   check then reports the whole job as not set. */
static int Configure(const Job* job, TW_UINT16 mech) {
  TW_IMAGELAYOUT layout;
  /* The pixel type has to come before the depth, because the list of allowed depths depends on it:
     16 can be set for grey but not for BW. A depth of 0 leaves the one that the pixel type brings
     along. */
  int ok = SetCap(ICAP_XFERMECH, TWTY_UINT16, mech) == TWRC_SUCCESS &&
           SetCap(ICAP_PIXELTYPE, TWTY_UINT16, job->pixelType) == TWRC_SUCCESS &&
           SetCap(ICAP_XRESOLUTION, TWTY_FIX32, Fix(job->resolution)) == TWRC_SUCCESS &&
           SetCap(ICAP_YRESOLUTION, TWTY_FIX32, Fix(job->resolution)) == TWRC_SUCCESS &&
           (job->depth == 0 || SetCap(ICAP_BITDEPTH, TWTY_UINT16, job->depth) == TWRC_SUCCESS);
  memset(&layout, 0, sizeof layout);
  /* Fix returns the bytes of a TW_FIX32 in an integer, so they are copied and not assigned. The
     compound literal only gives that integer an address. */
  memcpy(&layout.Frame.Left, &(TW_UINT32){Fix(job->left)}, 4);
  memcpy(&layout.Frame.Top, &(TW_UINT32){Fix(job->top)}, 4);
  memcpy(&layout.Frame.Right, &(TW_UINT32){Fix(job->right)}, 4);
  memcpy(&layout.Frame.Bottom, &(TW_UINT32){Fix(job->bottom)}, 4);
  /* The edges are in inches, so ICAP_UNITS must be at inches when this runs. */
  ok = ok && Dsm(&g_ds, DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &layout) == TWRC_SUCCESS;
  return check(ok, "the job set: type %u, %u per inch, %.2f %.2f %.2f %.2f in, mechanism %u", job->pixelType,
               job->resolution, job->left, job->top, job->right, job->bottom, mech);
}

/* EnumWindows visits the top-level windows of the whole desktop, so those of other processes are
   passed over. Returning TRUE keeps the enumeration going. */
static BOOL CALLBACK CountWindow(HWND window, LPARAM count) {
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  if (pid == GetCurrentProcessId()) ++*(int*)count;
  return TRUE;
}

/* The top-level windows of this process. */
static int Windows(void) {
  /* Hidden windows are counted as well, so a window the source created but did not show would also
     change the number. */
  int count = 0;
  EnumWindows(CountWindow, (LPARAM)&count);
  return count;
}

/* The last message received through Callback. It is cleared before the registration, so a value
   from an earlier run cannot pass for a new one. */
static TW_UINT16 g_called;

static TW_UINT16 WINAPI Callback(TW_IDENTITY* origin, TW_IDENTITY* dest, TW_UINT32 dg, TW_UINT16 dat,
                                 TW_UINT16 msg, TW_MEMREF data) {
  (void)data;
  /* From the source's side the origin is the source and the destination the application. A call
     with the identities swapped, or with another triplet, is not recorded, and the wait then
     fails. */
  if (origin != NULL && origin->Id == g_ds.Id && dest != NULL && dest->Id == g_app.Id &&
      dg == DG_CONTROL && dat == DAT_NULL)
    g_called = msg;
  return TWRC_SUCCESS;
}

/* Enables the source without its dialog and waits for the transfer: from
 * the application's loop, or from the callback the application registers. */
static int EnableAndWaitWith(TW_IMAGEINFO* info, int callback) {
  /* Takes the source from state 4 to 6 and fills `info`. The windows are counted before enabling
     so that the count afterwards shows whether the source opened one although no dialog was asked
     for. */
  int windows = Windows();
  TW_UINT16 rc;
  if (callback) {
    TW_CALLBACK cb;
    memset(&cb, 0, sizeof cb);
    cb.CallBackProc = (TW_MEMREF)(void*)Callback;
    g_called = MSG_NULL;
    /* The callback must be registered before enabling: the message is valid in state 4 only, and
       the notification may arrive during MSG_ENABLEDS itself. */
    rc = Ds(DG_CONTROL, DAT_CALLBACK, MSG_REGISTER_CALLBACK, &cb);
    if (!check(rc == TWRC_SUCCESS, "MSG_REGISTER_CALLBACK (rc %u)", rc)) return 0;
  }
  rc = Enable(FALSE);
  if (!check(rc == TWRC_SUCCESS, "MSG_ENABLEDS without UI (rc %u)", rc)) return 0;
  if (callback) {
    /* No messages are pumped on this route, so the source has to have called Callback by the time
       MSG_ENABLEDS returns. */
    if (!check(g_called == MSG_XFERREADY, "MSG_XFERREADY arrives through the callback")) return 0;
  } else if (!check(WaitFor(MSG_XFERREADY, 5000), "MSG_XFERREADY arrives through the application's loop")) {
    return 0;
  }
  check(Windows() == windows, "and the source opened no window (%d, %d)", windows, Windows());
  memset(info, 0, sizeof *info);
  /* The image's size is final only in state 6, which is why it is asked for after MSG_XFERREADY.
     The transfer functions check what they receive against this answer. */
  rc = Dsm(&g_ds, DG_IMAGE, DAT_IMAGEINFO, MSG_GET, info);
  return check(rc == TWRC_SUCCESS, "DAT_IMAGEINFO: %d x %d, %d bits a pixel", (int)info->ImageWidth,
               (int)info->ImageLength, info->BitsPerPixel);
}

static int EnableAndWait(TW_IMAGEINFO* info) { return EnableAndWaitWith(info, 0); }

/* The native transfer: the DIB's rows top-down, RGB, into `out`. */
static int NativeTransfer(const TW_IMAGEINFO* info, FILE* out) {
  /* Moves the source from state 6 to 7. The whole image comes as one memory block: header,
     palette, then rows. Only bare pixel rows go to `out`, without a file header. The return value
     reports the transfer, the header check and the writing together. */
  TW_HANDLE dib = NULL;
  TW_UINT16 rc = Dsm(&g_ds, DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &dib);
  const BITMAPINFOHEADER* h;
  const unsigned char* pixels;
  unsigned channels = info->SamplesPerPixel, stride, y, x;
  unsigned char* row;
  int ok;
  if (!check(rc == TWRC_XFERDONE && dib != NULL, "native transfer done (rc %u, cc %u)", rc,
             rc == TWRC_XFERDONE ? 0 : Condition()))
    return 0;
  h = GlobalLock(dib);
  /* The header must agree with DAT_IMAGEINFO. The resolution is converted from inches to metres
     and rounded: 300 / 0.0254 gives 11811, and 150 gives 5906. */
  ok = check(h->biWidth == info->ImageWidth && h->biHeight == info->ImageLength &&
                 h->biBitCount == info->BitsPerPixel && h->biCompression == BI_RGB &&
                 h->biXPelsPerMeter == (LONG)(Unfix(info->XResolution) / 0.0254 + 0.5),
             "the DIB: %ld x %ld, %u bits, %ld per metre", h->biWidth, h->biHeight, h->biBitCount,
             h->biXPelsPerMeter);
  /* The palette lies between header and pixels, with biClrUsed entries of 4 bytes. The offset
     relies on that field stating the palette's size. */
  pixels = (const unsigned char*)h + h->biSize + h->biClrUsed * sizeof(RGBQUAD);
  /* DIB rows are padded to a multiple of 4 bytes: 450 grey pixels take 452 bytes, and 2550 RGB
     pixels 7652. */
  stride = ((unsigned)h->biWidth * h->biBitCount / 8 + 3) & ~3u;
  /* For 1-bit rows the division above would drop a started byte. At 769 pixels it gives 96 bytes
     where 100 are needed; rounding up to 32 pixels at a time gives 25 x 4 = 100. */
  if (h->biBitCount == 1) stride = (((unsigned)h->biWidth + 31) / 32) * 4;
  /* One byte per sample and no padding. This is more than the packed 1-bit rows need, so the same
     buffer serves both cases. */
  row = malloc((size_t)h->biWidth * channels);
  for (y = 0; ok && y < (unsigned)h->biHeight; ++y) {
    /* A DIB with positive height stores its bottom row first, so the top row of the output is the
       last one in memory. */
    const unsigned char* s = pixels + (size_t)((unsigned)h->biHeight - 1 - y) * stride;
    size_t bytes = (size_t)h->biWidth * channels;
    if (h->biBitCount == 1) {
      /* Written as PBM rows, 1 = black, whatever the palette's order. */
      const RGBQUAD* palette = (const RGBQUAD*)((const unsigned char*)h + h->biSize);
      bytes = ((size_t)h->biWidth + 7) / 8;
      memset(row, 0, bytes);
      for (x = 0; x < (unsigned)h->biWidth; ++x) {
        /* The leftmost pixel is the highest bit of its byte: pixel 0 is read by shifting 7 places,
           pixel 7 by none. */
        unsigned index = (s[x / 8] >> (7 - x % 8)) & 1;
        /* The palette decides which index is black. Only the red part is tested, which is enough
           for a palette of black and white. */
        if (palette[index].rgbRed == 0) row[x / 8] |= (unsigned char)(0x80 >> (x % 8));
      }
    } else {
      for (x = 0; x < (unsigned)h->biWidth; ++x) {
        if (channels == 3) {
          /* A DIB stores a pixel as blue, green, red; the output has red first. */
          row[3 * x] = s[3 * x + 2];
          row[3 * x + 1] = s[3 * x + 1];
          row[3 * x + 2] = s[3 * x];
        } else {
          row[x] = s[x];
        }
      }
    }
    /* A short write clears `ok`, which ends the loop at this row and makes the function fail. */
    ok = fwrite(row, 1, bytes, out) == bytes;
  }
  free(row);
  /* The source hands the image over for good, so the application unlocks and frees it. */
  GlobalUnlock(dib);
  GlobalFree(dib);
  return ok;
}

/* The memory transfer: strips of the preferred size into `out`. */
static int MemoryTransfer(const TW_IMAGEINFO* info, FILE* out, int stopAfter, const char* signalDir) {
  /* Takes the image strip by strip, the first one moving the source from state 6 to 7. With
     stopAfter 0 it must arrive complete; with a larger value the daemon is stopped after that many
     strips, and success then means that the transfer fails in the right way. */
  TW_SETUPMEMXFER setup;
  TW_IMAGEMEMXFER xfer;
  TW_UINT16 rc;
  unsigned char* buffer;
  TW_UINT32 rows = 0, strips = 0, expectRow;
  rc = Ds(DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup);
  /* The bytes in one row without padding: 750 pixels of 1 bit take 94, and 2550 of 24 bits take
     7650. The smallest buffer the source accepts has to be exactly one such row. */
  expectRow = (TW_UINT32)((info->ImageWidth * info->BitsPerPixel + 7) / 8);
  if (!check(rc == TWRC_SUCCESS && setup.MinBufSize == expectRow && setup.Preferred >= setup.MinBufSize,
             "DAT_SETUPMEMXFER: min %u, preferred %u", setup.MinBufSize, setup.Preferred))
    return 0;
  buffer = malloc(setup.Preferred);
  for (;;) {
    /* The source writes its results into this structure, so it is cleared and the buffer described
       again for each strip. The flags say that the memory is the application's and is given as a
       plain pointer. */
    memset(&xfer, 0, sizeof xfer);
    xfer.Memory.Flags = TWMF_APPOWNS | TWMF_POINTER;
    xfer.Memory.Length = setup.Preferred;
    xfer.Memory.TheMem = buffer;
    rc = Dsm(&g_ds, DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &xfer);
    /* `rc` keeps the failing code after the loop ends, and the checks below judge by it. */
    if (rc != TWRC_SUCCESS && rc != TWRC_XFERDONE) break;
    /* The strips must join up without gap or overlap: each begins at the row where the last one
       ended, all rows have the expected length, and the bytes written are whole rows. */
    if (xfer.YOffset != rows || xfer.BytesPerRow != expectRow || xfer.Columns != (TW_UINT32)info->ImageWidth ||
        xfer.BytesWritten != xfer.Rows * xfer.BytesPerRow) {
      check(0, "strip %u: offset %u, %u rows of %u bytes", strips, xfer.YOffset, xfer.Rows, xfer.BytesPerRow);
      break;
    }
    if (info->PixelType == TWPT_BW) {
      /* The source's rows have 0 = black (chocolate); written as PBM rows,
       * 1 = black, the bits past the last pixel 0. */
      TW_UINT32 r, b;
      for (r = 0; r < xfer.Rows; ++r) {
        unsigned char* p = buffer + (size_t)r * xfer.BytesPerRow;
        for (b = 0; b < xfer.BytesPerRow; ++b) p[b] = (unsigned char)~p[b];
        /* The inversion also set the unused bits at the end of the row. With 750 pixels the last
           byte holds 6, and 0xFF00 >> 6 leaves 0xFC in the low byte, which keeps those 6 and
           clears the other 2. */
        if (info->ImageWidth % 8 != 0) p[xfer.BytesPerRow - 1] &= (unsigned char)(0xFF00u >> (info->ImageWidth % 8));
      }
    }
    if (info->BitsPerSample[0] == 16) {
      /* Little-endian samples; written big-endian, as PNM has them. */
      TW_UINT32 b;
      /* The two bytes of each sample change places: 34 12 in memory is 0x1234 and is written as 12
         34. */
      for (b = 0; b + 1 < xfer.BytesWritten; b += 2) {
        unsigned char t = buffer[b];
        buffer[b] = buffer[b + 1];
        buffer[b + 1] = t;
      }
    }
    fwrite(buffer, 1, xfer.BytesWritten, out);
    rows += xfer.Rows;
    ++strips;
    /* TWRC_XFERDONE comes with the last strip and not after it, so this test has to follow the
       writing and counting. */
    if (rc == TWRC_XFERDONE) break;
    if (stopAfter > 0 && (int)strips == stopAfter) {
      /* Ask the stage script to stop the daemon, and wait until it has. */
      char path[MAX_PATH];
      FILE* f;
      /* The test and the script signal each other through files: one that appears asks for the
         stop, and another reports it. The wait ends after 600 x 100 ms, a minute, and the loop
         then goes on asking for strips until the source reports an error or the end. */
      snprintf(path, sizeof path, "%s\\stop-daemon", signalDir);
      f = fopen(path, "w");
      if (f) fclose(f);
      snprintf(path, sizeof path, "%s\\daemon-stopped", signalDir);
      for (int i = 0; i < 600 && GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(100);
      note("the daemon is stopped after %u rows", rows);
    }
  }
  free(buffer);
  if (stopAfter > 0) {
    char text[256];
    /* The condition is read before anything else is sent to the source, and FailureText then asks
       for the text that goes with it. */
    TW_UINT16 cc = Condition();
    FailureText(cc, text, sizeof text);
    return check(rc == TWRC_FAILURE && cc == TWCC_CHECKDEVICEONLINE && text[0] != '\0',
                 "the transfer fails after %u rows with TWCC_CHECKDEVICEONLINE (rc %u, cc %u): %s", rows,
                 rc, cc, text);
  }
  /* TWRC_XFERDONE alone is not enough: the rows counted must also add up to the height announced
     in DAT_IMAGEINFO. */
  return check(rc == TWRC_XFERDONE && rows == (TW_UINT32)info->ImageLength,
               "memory transfer done: %u rows in %u strips (rc %u)", rows, strips, rc);
}

static void Scan(const char* mech, const char* mode, const char* file) {
  /* A mode that is none of the three compared falls through to the grey crop, and below a
     mechanism other than native or memory means a file. */
  const Job* job = strcmp(mode, "colour") == 0 ? &kColourPage
                   : strcmp(mode, "bw") == 0   ? &kBwCrop
                   : strcmp(mode, "grey16") == 0 ? &kGrey16Crop
                                               : &kGreyCrop;
  TW_UINT16 mechanism = strcmp(mech, "native") == 0 ? TWSX_NATIVE
                        : strcmp(mech, "memory") == 0 ? TWSX_MEMORY
                                                      : TWSX_FILE;
  TW_IMAGEINFO info;
  TW_UINT16 count = 0xEEEE, rc;
  FILE* out = NULL;
  int ok;
  if (!OpenSource()) return;
  /* This is the first open in the process, so both counters must be exactly 1. If the hooks had
     not taken effect, the scan would not go through the shim. */
  check(g_bridgeOpens == 1 && g_shimmed == 1, "the source opened the bridge device and loaded the library");
  if (!Configure(job, mechanism)) return;
  if (mechanism == TWSX_FILE) {
    /* The file's name and format are set while the source is still in state 4, as the transfer
       itself carries no arguments. */
    TW_SETUPFILEXFER setup;
    memset(&setup, 0, sizeof setup);
    snprintf(setup.FileName, sizeof setup.FileName, "%s", file);
    setup.Format = strcmp(mech, "file-tiff") == 0 ? TWFF_TIFF : TWFF_BMP;
    check(Ds(DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, &setup) == TWRC_SUCCESS, "DAT_SETUPFILEXFER %s", file);
  }
  /* Memory transfers are announced through the callback and the other mechanisms through the
     message loop, so the scans cover both routes. */
  if (!EnableAndWaitWith(&info, mechanism == TWSX_MEMORY)) return;
  if (mechanism == TWSX_FILE) {
    /* The source writes the file by itself, so there is no data to pass and only the file's
       existence is checked here. */
    rc = Dsm(&g_ds, DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, NULL);
    ok = check(rc == TWRC_XFERDONE && GetFileAttributesA(file) != INVALID_FILE_ATTRIBUTES,
               "file transfer done (rc %u)", rc);
  } else {
    out = fopen(file, "wb");
    if (!check(out != NULL, "output %s", file)) return;
    ok = mechanism == TWSX_NATIVE ? NativeTransfer(&info, out) : MemoryTransfer(&info, out, 0, NULL);
    /* fclose writes out what is still buffered, so its result counts too. It stands first in the
       expression so that the file is closed even after a failed transfer. */
    ok = fclose(out) == 0 && ok;
  }
  /* With nothing left pending the source falls back from state 7 to 5, the only state in which
     MSG_DISABLEDS is allowed. Closing then follows from state 4. */
  rc = EndXfer(&count);
  check(rc == TWRC_SUCCESS && count == 0, "MSG_ENDXFER: no transfer pending (%u)", count);
  check(Disable() == TWRC_SUCCESS, "MSG_DISABLEDS");
  check(CloseSource() == TWRC_SUCCESS, "MSG_CLOSEDS");
  (void)ok;
}

/* ------------------------------------------------------------ states */

typedef struct Triplet {
  const char* name;
  TW_UINT32 dg;
  TW_UINT16 dat, msg;
  /* One digit for each allowed state, so "67" stands for states 6 and 7. An empty string means the
     message must be refused in every state tested. */
  const char* valid; /* the states it is allowed in */
} Triplet;

/* The table holds for a source set to memory transfer. With that mechanism the native and file
   transfers are out of sequence in every state, so their lists are empty. */
static const Triplet kTriplets[] = {
    {"CAPABILITY/GET", DG_CONTROL, DAT_CAPABILITY, MSG_GET, "4567"},
    {"CAPABILITY/SET", DG_CONTROL, DAT_CAPABILITY, MSG_SET, "4"},
    {"CAPABILITY/RESET", DG_CONTROL, DAT_CAPABILITY, MSG_RESET, "4"},
    {"CAPABILITY/RESETALL", DG_CONTROL, DAT_CAPABILITY, MSG_RESETALL, "4"},
    {"USERINTERFACE/ENABLEDS", DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, "4"},
    {"USERINTERFACE/DISABLEDS", DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, "5"},
    {"EVENT/PROCESSEVENT", DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, "567"},
    {"PENDINGXFERS/ENDXFER", DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, "67"},
    {"PENDINGXFERS/RESET", DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, "6"},
    {"SETUPMEMXFER/GET", DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, "456"},
    {"SETUPFILEXFER/GET", DG_CONTROL, DAT_SETUPFILEXFER, MSG_GET, "456"},
    {"XFERGROUP/GET", DG_CONTROL, DAT_XFERGROUP, MSG_GET, "456"},
    {"CALLBACK/REGISTER_CALLBACK", DG_CONTROL, DAT_CALLBACK, MSG_REGISTER_CALLBACK, "4"},
    {"IMAGEINFO/GET", DG_IMAGE, DAT_IMAGEINFO, MSG_GET, "67"},
    {"IMAGELAYOUT/GET", DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET, "456"},
    {"IMAGELAYOUT/SET", DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, "4"},
    {"IMAGENATIVEXFER/GET", DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, ""}, /* memory mechanism */
    {"IMAGEFILEXFER/GET", DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, ""},
    {"IMAGEMEMXFER/GET", DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, "67"},
};

/* Sends every triplet not allowed in `state` and expects the sequence
 * error. `direct` calls DS_Entry itself (state 3: the manager does not
 * pass calls to a closed source). */
static void WrongStates(int state, int direct) {
  size_t i;
  int good = 0, total = 0;
  for (i = 0; i < sizeof kTriplets / sizeof kTriplets[0]; ++i) {
    const Triplet* t = &kTriplets[i];
    /* All messages share one zeroed block that is as large as the largest structure, so a single
       pointer fits every row of the table. */
    union {
      TW_CAPABILITY cap;
      TW_USERINTERFACE ui;
      TW_EVENT event;
      TW_PENDINGXFERS pending;
      TW_SETUPMEMXFER mem;
      TW_SETUPFILEXFER file;
      TW_IMAGEINFO info;
      TW_IMAGELAYOUT layout;
      TW_IMAGEMEMXFER xfer;
      TW_CALLBACK callback;
      TW_UINT32 group;
      TW_HANDLE handle;
      unsigned char bytes[512];
    } data;
    MSG message;
    TW_UINT16 rc, cc;
    TW_STATUS status = {0xFFFF, 0};
    /* A message allowed in this state is skipped, as it would take effect and could change the
       state for the rows that follow. */
    if (strchr(t->valid, '0' + state) != NULL) continue;
    memset(&data, 0, sizeof data);
    /* The arguments are made valid as far as each message needs it, so that the state is the one
       reason left for a refusal. A capability message with an unknown id, for instance, could fail
       with a different condition. */
    data.cap.Cap = ICAP_PIXELTYPE;
    if (t->dat == DAT_CAPABILITY && t->msg == MSG_SET) {
      data.cap.ConType = TWON_ONEVALUE;
      data.cap.hContainer = OneValue(TWTY_UINT16, TWPT_RGB);
    }
    if (t->dat == DAT_EVENT) {
      memset(&message, 0, sizeof message);
      data.event.pEvent = &message;
    }
    if (t->dat == DAT_USERINTERFACE) data.ui.hParent = g_window;
    if (t->dat == DAT_IMAGEMEMXFER) {
      data.xfer.Memory.Flags = TWMF_APPOWNS | TWMF_POINTER;
      data.xfer.Memory.Length = sizeof data.bytes;
      data.xfer.Memory.TheMem = data.bytes;
    }
    /* In direct mode the status is read from the source as well, because the manager does not pass
       that on in state 3 either. */
    if (direct) {
      rc = g_dsEntry(&g_app, t->dg, t->dat, t->msg, &data);
      g_dsEntry(&g_app, DG_CONTROL, DAT_STATUS, MSG_GET, &status);
      cc = status.ConditionCode;
    } else {
      rc = Dsm(&g_ds, t->dg, t->dat, t->msg, &data);
      cc = Condition();
    }
    if (t->dat == DAT_CAPABILITY && t->msg == MSG_SET) GlobalFree(data.cap.hContainer);
    ++total;
    /* Only deviations get a line of their own; the check after the loop sums up the rest in one. */
    if (rc == TWRC_FAILURE && cc == TWCC_SEQERROR) ++good;
    else check(0, "state %d: %s gives rc %u, cc %u", state, t->name, rc, cc);
  }
  check(good == total, "state %d: all %d messages not allowed in it fail with TWCC_SEQERROR", state, total);
}

/* Takes the open source (state 4, memory mechanism) to `state`. */
static int ToState(int state) {
  /* Expects state 4 with the memory mechanism set. EnableAndWait always leads to 6, so state 5 is
     reached by going back from there and state 7 by going one step on. */
  TW_IMAGEINFO info;
  if (state < 5) return 1;
  if (!EnableAndWait(&info)) return 0;
  if (state == 5) {
    /* Discarding the pending transfers leads from state 6 back to 5 and leaves the source enabled. */
    TW_PENDINGXFERS p;
    return check(Ds(DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &p) == TWRC_SUCCESS && p.Count == 0,
                 "MSG_RESET of the pending transfers: state 5");
  }
  if (state == 7) {
    /* The strip must not hold the whole image, or the answer would be TWRC_XFERDONE. The page of
       States is about 638 x 878 bytes, some 547 KiB, so 64 KiB take only around a hundred rows. */
    unsigned char strip[64 * 1024];
    TW_IMAGEMEMXFER xfer;
    TW_UINT16 rc;
    memset(&xfer, 0, sizeof xfer);
    xfer.Memory.Flags = TWMF_APPOWNS | TWMF_POINTER;
    xfer.Memory.Length = sizeof strip;
    xfer.Memory.TheMem = strip;
    rc = Dsm(&g_ds, DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &xfer);
    return check(rc == TWRC_SUCCESS && xfer.Rows > 0, "the first strip: state 7 (%u rows)", xfer.Rows);
  }
  return 1;
}

static void States(void) {
  /* 8.5 x 11.7 inches at 75 per inch in grey, so each state is reached with little data but still
     more than one strip. */
  static const Job small = {TWPT_GRAY, 0, 75, 0, 0, 8.5, 11.7};
  int state;
  TW_UINT16 rc, count;
  /* State 3: the source loaded but not open. */
  WrongStates(3, 1);
  for (state = 4; state <= 7; ++state) {
    if (!OpenSource()) return;
    if (!Configure(&small, TWSX_MEMORY) || !ToState(state)) return;
    WrongStates(state, 0);
    /* The state is kept: the allowed way out still works. */
    if (state == 6 || state == 7) {
      /* Ending the transfer leads to state 5 from both 6 and 7, and that it works shows the
         refused messages did not move the source to another state. */
      rc = EndXfer(&count);
      check(rc == TWRC_SUCCESS && count == 0, "state %d: MSG_ENDXFER after the refusals", state);
      check(Disable() == TWRC_SUCCESS, "then MSG_DISABLEDS");
    }
    if (state == 5) check(Disable() == TWRC_SUCCESS, "state 5: MSG_DISABLEDS after the refusals");
    check(CloseSource() == TWRC_SUCCESS, "state %d: closed", state);
  }
  /* Closing in states 5, 6 and 7 releases the scanner: a second open
   * works, and so does a scan in it. */
  for (state = 5; state <= 7; ++state) {
    if (!OpenSource()) return;
    if (!Configure(&small, TWSX_MEMORY) || !ToState(state)) return;
    /* Unlike in the loop above, neither the transfer is ended nor the source disabled first; the
       close alone has to clean up. */
    rc = CloseSource();
    check(rc == TWRC_SUCCESS, "MSG_CLOSEDS in state %d", state);
    if (!check(OpenSource(), "a second open after closing in state %d", state)) return;
    if (state == 7) {
      TW_IMAGEINFO info;
      FILE* sink = fopen("NUL", "wb");
      /* After a close in the middle of a transfer, a full scan shows that nothing of the abandoned
         one is left over. The values must be set again, since this is a new session. */
      if (Configure(&small, TWSX_MEMORY) && EnableAndWait(&info)) {
        MemoryTransfer(&info, sink, 0, NULL);
        EndXfer(&count);
        Disable();
      }
      if (sink) fclose(sink);
    }
    check(CloseSource() == TWRC_SUCCESS, "and closed again");
  }
}

/* ------------------------------------------------------------ busy */

static void Hold(const char* eventName) {
  /* Runs in the second process that Busy starts. Busy has created both events beforehand, so they
     are only opened here, and a missing one means the command was started without it. */
  HANDLE done = OpenEventA(SYNCHRONIZE, FALSE, eventName);
  HANDLE ready;
  char name[128];
  snprintf(name, sizeof name, "%s.ready", eventName);
  ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, name);
  if (!check(done != NULL && ready != NULL, "the test's events")) return;
  if (OpenSource()) {
    /* Signalled only after the source is open. If the open fails, Busy waits in vain and reports
       that instead of testing against a free scanner. */
    SetEvent(ready);
    /* The limit of a minute lets this process end by itself even if the one that started it is
       gone. */
    WaitForSingleObject(done, 60000);
    CloseSource();
  }
}

static void Busy(void) {
  char command[MAX_PATH + 64], exe[MAX_PATH], text[256];
  const char* eventName = "ZeltoTwainTest.hold";
  char readyName[128];
  /* Both events are created before the second process starts, as that one only opens them. They
     are manual-reset, so a signal given before the other side waits is not lost. */
  HANDLE done = CreateEventA(NULL, TRUE, FALSE, eventName), ready;
  STARTUPINFOA si;
  PROCESS_INFORMATION pi;
  TW_UINT16 rc, cc;
  TW_IDENTITY id = g_ds;
  DWORD start;
  snprintf(readyName, sizeof readyName, "%s.ready", eventName);
  ready = CreateEventA(NULL, TRUE, FALSE, readyName);
  GetModuleFileNameA(NULL, exe, sizeof exe);
  /* The second process is this same program with another command. The path is quoted because it
     may contain spaces. */
  snprintf(command, sizeof command, "\"%s\" hold %s", exe, eventName);
  memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  if (!check(CreateProcessA(NULL, command, NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi),
             "a second program started"))
    return;
  /* If the signal does not come, the process is ended here so that it does not go on holding the
     scanner. */
  if (!check(WaitForSingleObject(ready, 60000) == WAIT_OBJECT_0, "the second program holds the source")) {
    TerminateProcess(pi.hProcess, 1);
    return;
  }
  start = GetTickCount();
  rc = Dsm(NULL, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &id);
  {
    TW_STATUS s = {0, 0};
    g_dsm(&g_app, NULL, DG_CONTROL, DAT_STATUS, MSG_GET, &s);
    cc = s.ConditionCode;
  }
  /* The manager closes a source whose open failed; its status and text
   * are read straight from the source, which stays loaded here. */
  {
    TW_STATUS status = {0xFFFF, 0};
    TW_STATUSUTF8 s8;
    /* These values replace the manager's condition read above, so the check judges what the source
       itself reported. */
    g_dsEntry(&g_app, DG_CONTROL, DAT_STATUS, MSG_GET, &status);
    cc = status.ConditionCode;
    memset(&s8, 0, sizeof s8);
    s8.Status.ConditionCode = cc;
    text[0] = '\0';
    if (g_dsEntry(&g_app, DG_CONTROL, DAT_STATUSUTF8, MSG_GET, &s8) == TWRC_SUCCESS && s8.UTF8string) {
      snprintf(text, sizeof text, "%s", (const char*)GlobalLock(s8.UTF8string));
      GlobalUnlock(s8.UTF8string);
      GlobalFree(s8.UTF8string);
    }
  }
  /* The text must name the program that holds the scanner. That is the second process, which runs
     the same executable, so the name expected is this program's own. */
  check(rc == TWRC_FAILURE && cc == TWCC_BUMMER && strstr(text, "in use by zelto_twain_app.exe") != NULL,
        "the open fails at once (%lu ms) with TWCC_BUMMER: %s", GetTickCount() - start, text);
  SetEvent(done);
  /* Waiting for the process to end makes sure that its close is complete; an open sent right after
     the event could still find the scanner taken. */
  WaitForSingleObject(pi.hProcess, 60000);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  check(OpenSource(), "once the other program closed it, the source opens");
  CloseSource();

  /* Another host holding the scanner at the device's end (the daemon grants
   * it to one connection at a time): refused at once as well. */
  {
    /* This open comes from the test program, whose imports are not hooked, so it is neither
       shimmed nor counted. To the source it looks like a foreign host. */
    HANDLE other = CreateFileA("\\\\.\\ZeltoBridgeSTI", GENERIC_READ | GENERIC_WRITE, 0, NULL,
                               OPEN_EXISTING, 0, NULL);
    unsigned char block[24 + 1];
    unsigned char out[4];
    DWORD returned;
    memset(block, 0, sizeof block);
    block[0] = 0x84;
    block[4] = 1;
    /* The request is sent before MSG_OPENDS, so this connection reaches the device first and the
       source's attempt comes second. */
    DeviceIoControl(other, 0x8000200C, block, 24, out, 1, &returned, NULL);
    id = g_ds;
    start = GetTickCount();
    rc = Dsm(NULL, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &id);
    {
      TW_STATUS status = {0xFFFF, 0};
      TW_STATUSUTF8 s8;
      g_dsEntry(&g_app, DG_CONTROL, DAT_STATUS, MSG_GET, &status);
      cc = status.ConditionCode;
      memset(&s8, 0, sizeof s8);
      s8.Status.ConditionCode = cc;
      text[0] = '\0';
      if (g_dsEntry(&g_app, DG_CONTROL, DAT_STATUSUTF8, MSG_GET, &s8) == TWRC_SUCCESS && s8.UTF8string) {
        snprintf(text, sizeof text, "%s", (const char*)GlobalLock(s8.UTF8string));
        GlobalUnlock(s8.UTF8string);
        GlobalFree(s8.UTF8string);
      }
    }
    /* `other` is tested here as well, because without a valid handle nobody would be holding the
       device and the result would say nothing. */
    check(other != INVALID_HANDLE_VALUE && rc == TWRC_FAILURE && cc == TWCC_BUMMER &&
              strstr(text, "in use by another program") != NULL,
          "held by another host at the device: TWCC_BUMMER at once (%lu ms): %s", GetTickCount() - start, text);
    /* If the open succeeded against expectation, the source is closed again so that the next open
       starts from state 3. */
    if (rc == TWRC_SUCCESS) CloseSource();
    CloseHandle(other);
    check(OpenSource(), "once that host let go, the source opens");
    CloseSource();
  }
}

/* ------------------------------------------------------------ fault */

static void Fault(const char* dir) {
  /* In colour the page is 2550 x 3 x 3510 bytes, nearly 26 MiB. An image left in memory would thus
     stand out clearly against the 4 MiB allowed at the end. */
  static const Job job = {TWPT_RGB, 0, 300, 0, 0, 8.5, 11.7};
  TW_IMAGEINFO info;
  TW_UINT16 rc, count = 0xEEEE;
  DWORD flags;
  PROCESS_MEMORY_COUNTERS before, after;
  FILE* sink = fopen("NUL", "wb");
  /* A first open and close loads everything the process keeps. */
  if (!OpenSource()) return;
  CloseSource();
  /* Measured after a full open and close, so memory that the process keeps once and for all is
     already included. */
  GetProcessMemoryInfo(GetCurrentProcess(), &before, sizeof before);
  if (!OpenSource() || !Configure(&job, TWSX_MEMORY) || !EnableAndWait(&info)) return;
  MemoryTransfer(&info, sink, 4, dir);
  /* After the failure a further request has to fail too, even before its empty buffer description
     matters. Only the return code is checked. */
  rc = Dsm(&g_ds, DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &(TW_IMAGEMEMXFER){0});
  check(rc == TWRC_FAILURE, "no further strip");
  rc = EndXfer(&count);
  check(rc == TWRC_SUCCESS && count == 0, "MSG_ENDXFER: no transfer pending (%u)", count);
  rc = Disable();
  /* MSG_DISABLEDS is allowed in state 5 only, so its success shows that MSG_ENDXFER led back there
     after the failed transfer as it does after a complete one. */
  check(rc == TWRC_SUCCESS, "MSG_DISABLEDS works: the source was in state 5");
  check(CloseSource() == TWRC_SUCCESS, "MSG_CLOSEDS");
  GetProcessMemoryInfo(GetCurrentProcess(), &after, sizeof after);
  /* GetHandleInformation fails for a handle that is no longer open, which shows that the source
     closed the one the hook recorded. */
  check(g_lastDevice != INVALID_HANDLE_VALUE && !GetHandleInformation(g_lastDevice, &flags),
        "the source closed its device handle");
  /* GetModuleHandleW finds only loaded modules and does not add a reference, so the question
     itself does not keep the library in memory. */
  check(GetModuleHandleW(L"ZeltoLD.dll") == NULL, "and unloaded ZeltoLD.dll");
  check(after.PagefileUsage < before.PagefileUsage + 4 * 1024 * 1024,
        "no image memory kept (%lu KiB before, %lu KiB after)", (unsigned long)(before.PagefileUsage / 1024),
        (unsigned long)(after.PagefileUsage / 1024));
  if (sink) fclose(sink);
}

/* ------------------------------------------------------------ discovery */

/* Without the DevicePath setting the source finds the scanner through
 * SetupAPI: a present still-image device whose DeviceData key carries the
 * INF's ZeltoLD mark, opened by the name its driver key gives. */
static void Discover(void) {
  static const GUID kImage = {0x6bdd1fc6, 0x810f, 0x11d0, {0xbe, 0xc7, 0x08, 0x00, 0x2b, 0xe2, 0x09, 0x2f}};
  static const wchar_t kSettings[] = L"Software\\Zelto\\ZeltoDS";
  static const wchar_t kDevice[] = L"\\\\.\\ZeltoBridgeSTI";
  wchar_t saved[MAX_PATH] = L"";
  /* One character less than the buffer holds. A registry string may be stored without a
     terminator, and the zeroed last place then ends it. */
  DWORD size = sizeof saved - sizeof(wchar_t);
  HKEY settings, driver, data;
  HDEVINFO set;
  SP_DEVINFO_DATA info;
  TW_IDENTITY id = g_ds;
  TW_UINT16 rc, cc;
  char text[256];
  /* The setting is required because it is put back at the end; without it the function leaves
     before changing anything. */
  if (!check(RegOpenKeyExW(HKEY_CURRENT_USER, kSettings, 0, KEY_ALL_ACCESS, &settings) == ERROR_SUCCESS &&
                 RegQueryValueExW(settings, L"DevicePath", NULL, NULL, (BYTE*)saved, &size) == ERROR_SUCCESS,
             "the DevicePath setting is there"))
    return;
  /* From here on there is no early return, so every path reaches the line that restores the
     setting. */
  RegDeleteValueW(settings, L"DevicePath");

  /* No device installed: the open says so. */
  rc = Dsm(NULL, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &id);
  {
    TW_STATUS status = {0xFFFF, 0};
    TW_STATUSUTF8 s8;
    g_dsEntry(&g_app, DG_CONTROL, DAT_STATUS, MSG_GET, &status);
    cc = status.ConditionCode;
    memset(&s8, 0, sizeof s8);
    s8.Status.ConditionCode = cc;
    text[0] = '\0';
    if (g_dsEntry(&g_app, DG_CONTROL, DAT_STATUSUTF8, MSG_GET, &s8) == TWRC_SUCCESS && s8.UTF8string) {
      snprintf(text, sizeof text, "%s", (const char*)GlobalLock(s8.UTF8string));
      GlobalUnlock(s8.UTF8string);
      GlobalFree(s8.UTF8string);
    }
  }
  check(rc == TWRC_FAILURE && cc == TWCC_CHECKDEVICEONLINE && strstr(text, "no scanner found") != NULL,
        "no device and no setting: TWCC_CHECKDEVICEONLINE: %s", text);

  /* A still-image device as the INF installs it. */
  set = SetupDiCreateDeviceInfoList(&kImage, NULL);
  memset(&info, 0, sizeof info);
  /* SetupAPI checks this size and refuses the structure if it is not set. */
  info.cbSize = sizeof info;
  if (check(set != INVALID_HANDLE_VALUE &&
                SetupDiCreateDeviceInfoW(set, L"ROOT\\IMAGE\\0000", &kImage, L"Gryphon", NULL, 0, &info) &&
                SetupDiRegisterDeviceInfo(set, &info, 0, NULL, NULL, NULL),
            "a still-image device registered (error %lu)", GetLastError())) {
    driver = SetupDiCreateDevRegKeyW(set, &info, DICS_FLAG_GLOBAL, 0, DIREG_DRV, NULL, NULL);
    if (check(driver != INVALID_HANDLE_VALUE, "its driver key")) {
      DWORD one = 1;
      /* The size includes the terminating zero, as a REG_SZ value should. */
      RegSetValueExW(driver, L"CreateFileName", 0, REG_SZ, (const BYTE*)kDevice, sizeof kDevice);
      RegCreateKeyExW(driver, L"DeviceData", 0, NULL, 0, KEY_ALL_ACCESS, NULL, &data, NULL);
      RegSetValueExW(data, L"ZeltoLD", 0, REG_DWORD, (const BYTE*)&one, sizeof one);
      RegCloseKey(data);
      RegCloseKey(driver);
      /* Cleared so that exactly one open is expected from the next call, whatever was counted
         before. */
      g_bridgeOpens = 0;
      if (check(OpenSource(), "the source opens the device SetupAPI gives")) {
        check(g_bridgeOpens == 1, "through %ls", kDevice);
        check(Current(CAP_DEVICEONLINE) == 1, "and the scanner is online");
        CloseSource();
      }
    }
    /* The device is removed again, so that a later run once more starts with no scanner installed. */
    SetupDiRemoveDevice(set, &info);
  }
  if (set != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(set);
  /* Restores the setting for later runs. The length is counted in bytes and includes the
     terminator, hence the + 1. */
  RegSetValueExW(settings, L"DevicePath", 0, REG_SZ, (const BYTE*)saved, (DWORD)((wcslen(saved) + 1) * sizeof(wchar_t)));
  RegCloseKey(settings);
}

/* ------------------------------------------------------------ dialog */

static BOOL CALLBACK FindDialog(HWND window, LPARAM found) {
  char title[64];
  GetWindowTextA(window, title, sizeof title);
  /* The window is recognised by its exact title and has to be visible, so one that is created but
     not yet shown does not count. Returning FALSE ends the enumeration with the handle stored. */
  if (strcmp(title, "Gryphon Flatbed Scanner") == 0 && IsWindowVisible(window)) {
    *(HWND*)found = window;
    return FALSE;
  }
  return TRUE;
}

static void Dialog(const char* dir, const char* file) {
  TW_UINT16 rc, count;
  HWND dialog = NULL;
  char path[MAX_PATH];
  FILE* f;
  TW_IMAGEINFO info;
  int i;
  if (!OpenSource()) return;
  ShowWindow(g_window, SW_HIDE);
  rc = Enable(TRUE);
  if (!check(rc == TWRC_SUCCESS, "MSG_ENABLEDS with the dialog (rc %u, cc %u)", rc,
             rc ? Condition() : 0))
    return;
  /* The source's windows live on messages this program pumps, so the search alternates with
     WaitFor. It gives up after 300 rounds of at least 20 ms, about 6 seconds. */
  for (i = 0; i < 300 && dialog == NULL; ++i) {
    WaitFor(0xFFFF, 20);
    EnumWindows(FindDialog, (LPARAM)&dialog);
  }
  if (!check(dialog != NULL, "the dialog is shown")) return;
  /* A preview, then the grey crop chosen in the dialog. */
  SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(1008, BN_CLICKED), 0);
  /* Setting a selection by message does not make the combo box notify its parent, as a click
     would. The notification is therefore sent by hand, here and for the resolution below. */
  SendDlgItemMessageA(dialog, 1001, CB_SETCURSEL, 1, 0);
  SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(1001, CBN_SELCHANGE), (LPARAM)GetDlgItem(dialog, 1001));
  /* The grey crop: 25.4, 38.1 mm, 76.2 x 50.8 mm, at 150 per inch (the
   * fifth resolution). */
  SetDlgItemTextA(dialog, 1003, "25.4");
  SetDlgItemTextA(dialog, 1004, "38.1");
  SetDlgItemTextA(dialog, 1005, "76.2");
  SetDlgItemTextA(dialog, 1006, "50.8");
  /* Tells the dialog that the last field has lost the focus, as if a user had finished typing. */
  SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(1006, EN_KILLFOCUS), (LPARAM)GetDlgItem(dialog, 1006));
  SendDlgItemMessageA(dialog, 1002, CB_SETCURSEL, 4, 0);
  SendMessageA(dialog, WM_COMMAND, MAKEWPARAM(1002, CBN_SELCHANGE), (LPARAM)GetDlgItem(dialog, 1002));
  /* Gives the dialog half a second of messages to repaint itself before the script is told to take
     its picture. */
  WaitFor(0xFFFF, 500);
  snprintf(path, sizeof path, "%s\\dialog-shown", dir);
  f = fopen(path, "w");
  if (f) fclose(f);
  snprintf(path, sizeof path, "%s\\screenshot-taken", dir);
  /* Waits up to about a minute for the script's file. It does so by pumping messages and not by
     sleeping, so the dialog stays alive on the screen meanwhile. */
  for (i = 0; i < 600 && GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES; ++i) WaitFor(0xFFFF, 100);
  check(GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES, "the screenshot was taken");
  /* Posted and not sent, so the click is handled inside the loop of WaitFor, where the resulting
     notification is expected. */
  PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), (LPARAM)GetDlgItem(dialog, IDOK));
  if (!check(WaitFor(MSG_XFERREADY, 10000), "Scan in the dialog sends MSG_XFERREADY")) return;
  rc = Dsm(&g_ds, DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info);
  check(rc == TWRC_SUCCESS && info.PixelType == TWPT_GRAY && Unfix(info.XResolution) == 150,
        "the dialog's choice: grey at %.0f per inch, %d x %d", Unfix(info.XResolution), (int)info.ImageWidth,
        (int)info.ImageLength);
  f = fopen(file, "wb");
  if (f) {
    NativeTransfer(&info, f);
    fclose(f);
  }
  rc = EndXfer(&count);
  check(rc == TWRC_SUCCESS && count == 0, "MSG_ENDXFER");
  /* After MSG_ENDXFER the source is in state 5 with its dialog still open. Cancel does not close
     it directly but asks the application to, which then answers with MSG_DISABLEDS. */
  PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), (LPARAM)GetDlgItem(dialog, IDCANCEL));
  check(WaitFor(MSG_CLOSEDSREQ, 10000), "Cancel in the dialog sends MSG_CLOSEDSREQ");
  /* The order matters: the window can be gone only once MSG_DISABLEDS has been carried out, and &&
     evaluates that call first. */
  check(Disable() == TWRC_SUCCESS && !IsWindow(dialog), "MSG_DISABLEDS closes the dialog");
  check(CloseSource() == TWRC_SUCCESS, "MSG_CLOSEDS");
}

int main(int argc, char** argv) {
  /* Unbuffered output, so lines already printed are not lost in a crash and keep their order with
     those of the second process in Busy. */
  setvbuf(stdout, NULL, _IONBF, 0);
  if (argc < 2) {
    fprintf(stderr, "usage: zelto_twain_app list|caps|states|busy|scan MECH MODE FILE|fault DIR|dialog DIR FILE\n");
    return 2;
  }
  /* The source has to be loaded and hooked before the manager loads it, so PrepareSource comes
     first. Either failure ends the run with the summary of the checks so far. */
  if (!PrepareSource() || !OpenManager()) return check_summary();
  /* Every command needs the source's identity in g_ds; "list" only adds the report and the checks
     on the listing, and so has nothing more to do in its branch. */
  if (!FindSource(strcmp(argv[1], "list") == 0)) {
    check(0, "our source is listed");
    return check_summary();
  }
  if (strcmp(argv[1], "list") == 0) {
  } else if (strcmp(argv[1], "caps") == 0) {
    Caps();
  } else if (strcmp(argv[1], "states") == 0) {
    States();
  } else if (strcmp(argv[1], "discover") == 0) {
    Discover();
  } else if (strcmp(argv[1], "busy") == 0) {
    Busy();
  } else if (strcmp(argv[1], "hold") == 0 && argc == 3) {
    Hold(argv[2]);
  } else if (strcmp(argv[1], "scan") == 0 && argc == 5) {
    Scan(argv[2], argv[3], argv[4]);
  } else if (strcmp(argv[1], "fault") == 0 && argc == 3) {
    Fault(argv[2]);
  } else if (strcmp(argv[1], "dialog") == 0 && argc == 4) {
    Dialog(argv[2], argv[3]);
  } else {
    fprintf(stderr, "unknown command %s\n", argv[1]);
    return 2;
  }
  /* The manager is closed last, when the commands are done with the source, and with the same
     window it was opened with. */
  g_dsm(&g_app, NULL, DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, &g_window);
  return check_summary();
}
