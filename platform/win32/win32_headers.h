// The Windows headers, as the platform layer includes them.
//
// Only platform/win32 includes this. The headers define function-like macros
// whose names clash with services of platform.h (FreeModule); they are
// undefined here so that platform.h's declarations and our definitions keep
// their own names.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#ifdef FreeModule
#undef FreeModule
#endif

#include "platform/platform.h"

namespace platform::win32 {

inline HANDLE ToHandle(Handle handle) { return reinterpret_cast<HANDLE>(handle); }
inline Handle FromHandle(HANDLE handle) { return reinterpret_cast<Handle>(handle); }

static_assert(sizeof(Handle) == sizeof(HANDLE), "handles are pointer-sized");

}  // namespace platform::win32
