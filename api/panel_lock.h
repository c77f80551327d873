// The panel lock: a process-local lock created when the library is loaded
// and deleted when it is unloaded. GetControlPanelVariable and
// SetControlPanelVariable hold it so that they exclude each other; nothing
// else takes it.
#pragma once

namespace zelto {

void EnterPanelLock();
void LeavePanelLock();

// Holds the panel lock for a scope.
class PanelLockHold {
 public:
  PanelLockHold() { EnterPanelLock(); }
  ~PanelLockHold() { LeavePanelLock(); }
  PanelLockHold(const PanelLockHold&) = delete;
  PanelLockHold& operator=(const PanelLockHold&) = delete;
};

}  // namespace zelto
