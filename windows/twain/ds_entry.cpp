// The data source's entry point: every TWAIN call arrives here.
#include <windows.h>

#include <memory>
#include <new>

#include "windows/twain/session.h"

namespace {

HMODULE g_module = nullptr;
std::unique_ptr<zds::Session> g_session;

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    g_module = instance;
    DisableThreadLibraryCalls(instance);
  } else if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
    // Unloaded by FreeLibrary (not at process exit). A closed session holds
    // nothing; an open one is let go unclosed, since closing it would load
    // and free libraries under the loader lock.
    if (g_session && g_session->IsOpen()) (void)g_session.release();
    g_session.reset();
  }
  return TRUE;
}

extern "C" TW_UINT16 WINAPI DS_Entry(TW_IDENTITY* origin, TW_UINT32 group, TW_UINT16 dat,
                                     TW_UINT16 msg, TW_MEMREF data) {
  if (!g_session) {
    g_session.reset(new (std::nothrow) zds::Session(g_module));
    if (!g_session) return TWRC_FAILURE;
  }
  return g_session->Entry(origin, group, dat, msg, data);
}
