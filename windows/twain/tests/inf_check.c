/* Checks an INF with the system's own parser (SetupAPI): it opens as a
 * Windows NT INF of the still-image class, and every section the install
 * refers to exists: the models of the manufacturer, their install and
 * service sections, every CopyFiles, AddReg and DeviceData section, a
 * destination and a source disk for every file, and a string for every
 * %token%.
 *
 *   zelto_inf_check FILE.inf
 *
 * Prints one line per check and "N passed, N failed" last. */
#include <windows.h>

#include <setupapi.h>
#include <stdio.h>
#include <string.h>

#include "check.h"

static HINF g_inf;

static int HasSection(const char* name) { return SetupGetLineCountA(g_inf, name) >= 0; }

/* Field `index` of line `key` in `section`, with strings substituted. */
static int Field(const char* section, const char* key, DWORD index, char* out, DWORD size) {
  INFCONTEXT line;
  DWORD needed;
  return SetupFindFirstLineA(g_inf, section, key, &line) &&
         SetupGetStringFieldA(&line, index, out, size, &needed);
}

/* Every value of `key` in `section` (comma-separated fields) names a
 * section that exists. */
static void SectionsNamedBy(const char* section, const char* key, int needFiles) {
  INFCONTEXT line;
  DWORD needed, i, n;
  char name[256], file[256], dest[256];
  if (!SetupFindFirstLineA(g_inf, section, key, &line)) return;
  n = SetupGetFieldCount(&line);
  for (i = 1; i <= n; ++i) {
    if (!SetupGetStringFieldA(&line, i, name, sizeof name, &needed) || name[0] == '\0') continue;
    check(HasSection(name), "[%s] %s names section [%s]", section, key, name);
    if (needFiles) {
      INFCONTEXT f;
      check(Field("DestinationDirs", name, 1, dest, sizeof dest), "[DestinationDirs] has %s (%s)", name, dest);
      if (SetupFindFirstLineA(g_inf, name, NULL, &f)) {
        do {
          if (SetupGetStringFieldA(&f, 0, file, sizeof file, &needed) ||
              SetupGetStringFieldA(&f, 1, file, sizeof file, &needed)) {
            char disk[16];
            check(Field("SourceDisksFiles", file, 1, disk, sizeof disk), "[SourceDisksFiles] has %s (disk %s)", file, disk);
          }
        } while (SetupFindNextLine(&f, &f));
      }
    }
  }
}

/* No field of any line in `section` keeps an unresolved %token%. */
static int Resolved(const char* section) {
  INFCONTEXT line;
  int ok = 1;
  if (!SetupFindFirstLineA(g_inf, section, NULL, &line)) return 1;
  do {
    DWORD i, n = SetupGetFieldCount(&line), needed;
    char text[512];
    for (i = 0; i <= n; ++i) {
      if (SetupGetStringFieldA(&line, i, text, sizeof text, &needed) && strchr(text, '%') != NULL) {
        check(0, "[%s] keeps an unresolved token: %s", section, text);
        ok = 0;
      }
    }
  } while (SetupFindNextLine(&line, &line));
  return ok;
}

int main(int argc, char** argv) {
  UINT errorLine = 0;
  GUID guid;
  char className[64], models[128], decoration[64], install[128], services[160];
  INFCONTEXT line;
  DWORD needed;
  static const GUID kImage = {0x6bdd1fc6, 0x810f, 0x11d0, {0xbe, 0xc7, 0x08, 0x00, 0x2b, 0xe2, 0x09, 0x2f}};
  const char* sections[] = {"Version", "Manufacturer", "SourceDisksNames", "SourceDisksFiles", "DestinationDirs"};
  size_t i;
  static char path[MAX_PATH];
  setvbuf(stdout, NULL, _IONBF, 0);
  if (argc != 2) {
    fprintf(stderr, "usage: zelto_inf_check FILE.inf\n");
    return 2;
  }
  /* A bare name would be looked for in the system's INF directory. */
  if (GetFullPathNameA(argv[1], sizeof path, path, NULL) == 0) return 2;
  argv[1] = path;
  g_inf = SetupOpenInfFileA(argv[1], NULL, INF_STYLE_WIN4, &errorLine);
  if (!check(g_inf != INVALID_HANDLE_VALUE, "%s opens as a Windows NT INF (error %lu at line %u)", argv[1],
             g_inf == INVALID_HANDLE_VALUE ? GetLastError() : 0ul, errorLine))
    return check_summary();
  check(SetupDiGetINFClassA(argv[1], &guid, className, sizeof className, &needed) &&
            IsEqualGUID(&guid, &kImage) && strcmp(className, "Image") == 0,
        "its class is Image, the still-image class (%s)", className);
  for (i = 0; i < sizeof sections / sizeof sections[0]; ++i)
    check(HasSection(sections[i]), "section [%s]", sections[i]);

  /* Manufacturer -> models (decorated for 64-bit) -> install sections. */
  if (check(SetupFindFirstLineA(g_inf, "Manufacturer", NULL, &line) &&
                SetupGetStringFieldA(&line, 1, models, sizeof models, &needed) &&
                SetupGetStringFieldA(&line, 2, decoration, sizeof decoration, &needed),
            "[Manufacturer]: models %s, decoration %s", models, decoration)) {
    char decorated[200];
    check(_stricmp(decoration, "NTamd64") == 0, "the models are for 64-bit Windows");
    snprintf(decorated, sizeof decorated, "%s.%s", models, decoration);
    if (check(SetupFindFirstLineA(g_inf, decorated, NULL, &line), "models section [%s]", decorated)) {
      do {
        char id[128];
        if (!SetupGetStringFieldA(&line, 1, install, sizeof install, &needed) ||
            !SetupGetStringFieldA(&line, 2, id, sizeof id, &needed)) {
          check(0, "a model line without install section or id");
          continue;
        }
        check(_strnicmp(id, "USB\\VID_", 8) == 0, "model %s: install [%s]", id, install);
        check(HasSection(install), "install section [%s]", install);
        snprintf(services, sizeof services, "%s.Services", install);
        check(HasSection(services), "service section [%s]", services);
        {
          char value[64];
          check(Field(install, "SubClass", 1, value, sizeof value) && strcmp(value, "StillImage") == 0,
                "[%s] SubClass=StillImage", install);
          check(Field(install, "Needs", 1, value, sizeof value) && strcmp(value, "STI.USBSection") == 0 &&
                    Field(services, "Needs", 1, value, sizeof value) &&
                    strcmp(value, "STI.USBSection.Services") == 0,
                "the system's still-image USB driver is used");
        }
        SectionsNamedBy(install, "CopyFiles", 1);
        SectionsNamedBy(install, "AddReg", 0);
        SectionsNamedBy(install, "DeviceData", 0);
        {
          char marker[16];
          char data[128];
          if (Field(install, "DeviceData", 1, data, sizeof data))
            check(Field(data, "ZeltoLD", 1, marker, sizeof marker), "[%s] marks the device for the data source", data);
        }
      } while (SetupFindNextLine(&line, &line));
    }
  }
  check(Resolved("Version") && Resolved("Manufacturer") && Resolved("SourceDisksNames"),
        "every %%token%% has a string");
  SetupCloseInfFile(g_inf);
  return check_summary();
}
