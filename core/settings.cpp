#include "core/settings.h"

#include <atomic>

#include "platform/threads.h"

namespace qv {

namespace {
// Written by the window thread (start-up, Save); read by the listener at every
// accept and by every update thread before every pause.
platform::Lock settingsLock;
Settings settings;                         // guarded by settingsLock
std::atomic<int32_t> updateInterval{100};  // mirrors settings.uFreq
}  // namespace

Settings CurrentSettings() {
  platform::LockGuard guard(settingsLock);
  return settings;
}

void ReplaceSettings(const Settings& replacement) {
  platform::LockGuard guard(settingsLock);
  settings = replacement;
  updateInterval.store(replacement.uFreq);
}

int32_t CurrentUpdateInterval() { return updateInterval.load(); }

}  // namespace qv
