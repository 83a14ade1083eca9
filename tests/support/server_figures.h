#pragma once
// What a running server holds, from /proc and from `quorvalex status`: the
// figures the load and fault tests compare before and after.
#include <string>

#include "tests/support/server_process.h"

namespace rfbtest {

struct ServerFigures {
  long rssKb = -1;
  long peakRssKb = -1;
  int threads = -1;
  int fds = -1;
  bool statusAnswered = false;
  int icon = -1;         // 112 idle, 113 connected, 0 absent
  int connections = -1;  // -1: not reported
};

// The figures of the process, then what `quorvalex status` says of it.
ServerFigures SampleServer(const ServerProcess& server);
std::string DescribeFigures(const ServerFigures& figures);

// The figures of a server with no viewer: the icon idle, no live connection
// (where status reports them) and two samples in a row alike; the last
// sample when boundMs pass first.
ServerFigures WaitAtRest(const ServerProcess& server, int boundMs);
// Waits, bounded, until the server holds what it held at `base` (the same
// descriptors and threads, no connection, the icon idle): connections'
// threads need a moment to notice their end. Returns the last sample.
ServerFigures WaitSettled(const ServerProcess& server, const ServerFigures& base, int boundMs);
// True when `now` holds what `base` held, as WaitSettled waits for.
bool SettledAt(const ServerFigures& now, const ServerFigures& base);

}  // namespace rfbtest
