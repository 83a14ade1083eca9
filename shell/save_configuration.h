#pragma once

namespace qv {

// Takes the open settings dialog's values into Settings at once, then writes
// them to the configuration key in the order ufreq, sname, port, security,
// encoding, password. Stops at the first failure and reports it in a message
// box captioned "SaveConfiguration"; the new Settings stay in force whatever
// happens. Window thread only.
void SaveConfiguration();

}  // namespace qv
