#include "api/panel_lock.h"

#include "platform/platform.h"

namespace zelto {

namespace {

// Lives exactly as long as the library is loaded: constructed by the
// library's static initialisation, destroyed at unload. It touches no device.
class PanelLock {
 public:
  PanelLock() { platform::InitLocalLock(&lock_); }
  ~PanelLock() { platform::DeleteLocalLock(&lock_); }
  PanelLock(const PanelLock&) = delete;
  PanelLock& operator=(const PanelLock&) = delete;

  void Enter() { platform::EnterLocalLock(&lock_); }
  void Leave() { platform::LeaveLocalLock(&lock_); }

 private:
  platform::LocalLock lock_{};
};

PanelLock g_panelLock;

}  // namespace

void EnterPanelLock() { g_panelLock.Enter(); }
void LeavePanelLock() { g_panelLock.Leave(); }

}  // namespace zelto
