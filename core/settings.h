#pragma once
// The process-wide configuration. One lock guards the whole record so that a
// reader always sees one consistent set while the settings dialog saves;
// uFreq is also kept as an atomic value because every update thread reads it
// before every pause.
#include <cstdint>
#include <string>

#include "core/security_types.h"
#include "encoding/encoder.h"

namespace qv {

// The update schemes a connection can run, chosen at accept from
// Settings::updates: the device's full screen pushed every interval, or only
// the changed regions, sent when the viewer asks. Any stored number but the
// second means the first.
constexpr int32_t kUpdatesPush = 0;
constexpr int32_t kUpdatesChanged = 1;

struct Settings {
  int32_t uFreq = 100;
  std::string sName = "Kestrel";
  int32_t port = 0;
  int32_t security = kSecurityNone;
  int32_t encoding = kEncodingHextile;
  std::string password;
  // Optional, not one of the six: a store without it runs as the device does.
  int32_t updates = kUpdatesPush;
  // Optional, never one of the six: 1 also serves browsers (HTTP and
  // WebSocket on port 5800 + display); 0, or no stored value, does not.
  int32_t http = 0;
};

// A consistent copy of the current settings. Any thread.
Settings CurrentSettings();
// Replaces the current settings as one change. Any thread.
void ReplaceSettings(const Settings& settings);
// The update interval alone, read as one 32-bit value.
int32_t CurrentUpdateInterval();

}  // namespace qv
