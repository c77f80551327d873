// The ways in which the exports check the open state, clear the last error
// code and fold the pending transport error. Every export but LD_StopScan
// (closed: the fold of 1; open: the stop, the fold, and 1 whatever the fold
// gave) and the open, close, status and handle exports (which keep rules of
// their own, in api/open_close.cpp) uses one of these instead of writing the checks itself; the work
// is passed as a callable. An NVRAM export runs Guarded once per EEPROM word.
//
//   Guarded              clear the code; closed: code 1, return 0 at once;
//                        else work, then fold.
//   GuardedFoldWhenClosed  as Guarded, but the closed path folds too.
//   GuardedEarlyReturns  as Guarded; the work returns an error code of its
//                        own: nonzero sets it and returns 0 without the
//                        fold; 0 is success, which folds a 1.
//   AutoOpen             clear the code; closed: open the device for the
//                        work and close it again, counts untouched; a failed
//                        open sets code 1; always folds.
//   Unguarded            no clear, no open check; work, then fold.
//   Locked               work inside the panel lock; the fold runs after the
//                        lock is released.
//   Plain                no check, no clear, no fold.
//
// A work callable returns the export's own int32_t result (1 or 0), except
// for GuardedEarlyReturns, whose work returns a uint32_t error code.
#pragma once

#include <cstdint>
#include <utility>

#include "api/library.h"
#include "api/panel_lock.h"

namespace zelto {

// The entry check of the guarded patterns: clears the code, and sets it to 1
// and returns false when the scanner is closed.
inline bool EnterGuarded() {
  g_library.driver.lastErrorCode = 0;
  if (ScannerIsOpen()) return true;
  g_library.driver.lastErrorCode = 1;
  return false;
}

template <typename Work>
int32_t Guarded(Work&& work) {
  if (!EnterGuarded()) return 0;
  return Fold(std::forward<Work>(work)());
}

template <typename Work>
int32_t GuardedFoldWhenClosed(Work&& work) {
  if (!EnterGuarded()) return Fold(0);
  return Fold(std::forward<Work>(work)());
}

template <typename Work>
int32_t GuardedEarlyReturns(Work&& work) {
  if (!EnterGuarded()) return 0;
  const uint32_t error = std::forward<Work>(work)();
  if (error != 0) {
    g_library.driver.lastErrorCode = error;
    return 0;
  }
  return Fold(1);
}

template <typename Work>
int32_t AutoOpen(Work&& work) {
  DriverState& driver = g_library.driver;
  driver.lastErrorCode = 0;
  if (ScannerIsOpen()) return Fold(std::forward<Work>(work)());
  if (OpenDevice(&driver.openState) == 0) {
    driver.lastErrorCode = 1;
    return Fold(0);
  }
  const int32_t result = std::forward<Work>(work)();
  CloseDevice();
  driver.openState = 0;
  return Fold(result);
}

template <typename Work>
int32_t Unguarded(Work&& work) {
  return Fold(std::forward<Work>(work)());
}

template <typename Work>
int32_t Locked(Work&& work) {
  int32_t result = 0;
  {
    PanelLockHold hold;
    result = std::forward<Work>(work)();
  }
  return Fold(result);
}

template <typename Work>
int32_t Plain(Work&& work) {
  return std::forward<Work>(work)();
}

}  // namespace zelto
