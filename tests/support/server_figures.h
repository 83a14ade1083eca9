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

}  // namespace rfbtest
