#include "tests/support/server_figures.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "tests/support/tcp_peer.h"

namespace rfbtest {

ServerFigures SampleServer(const ServerProcess& server) {
  ProcessFigures p = SampleProcess(server.Pid());
  ServerFigures f;
  f.rssKb = p.rssKb;
  f.peakRssKb = p.peakRssKb;
  f.threads = p.threads;
  f.fds = p.fds;
  RunResult r = server.Run({"status"}, "", 10000);
  if (r.exitCode != 0) return f;
  std::istringstream out(r.out);
  std::string line;
  while (std::getline(out, line)) {
    std::istringstream fields(line);
    std::string key, value;
    fields >> key >> value;
    if (key == "icon:") {
      f.statusAnswered = true;
      f.icon = value == "absent" ? 0 : std::atoi(value.c_str());
    }
    if (key == "connections:") f.connections = std::atoi(value.c_str());
  }
  return f;
}

std::string DescribeFigures(const ServerFigures& f) {
  std::ostringstream s;
  s << "rss " << f.rssKb << " kB (peak " << f.peakRssKb << " kB), fds " << f.fds << ", threads "
    << f.threads << ", icon "
    << (f.statusAnswered ? std::to_string(f.icon) : std::string("(status unanswered)"))
    << ", connections "
    << (f.connections >= 0 ? std::to_string(f.connections) : std::string("(not reported)"));
  return s.str();
}

bool SettledAt(const ServerFigures& now, const ServerFigures& base) {
  if (now.fds != base.fds || now.threads != base.threads) return false;
  if (now.connections > 0) return false;
  return !now.statusAnswered || now.icon == 112;
}

ServerFigures WaitAtRest(const ServerProcess& server, int boundMs) {
  const int64_t deadline = NowMs() + boundMs;
  ServerFigures last = SampleServer(server);
  for (;;) {
    usleep(200000);
    ServerFigures now = SampleServer(server);
    const bool idle = (!now.statusAnswered || now.icon == 112) && now.connections <= 0;
    if ((idle && now.fds == last.fds && now.threads == last.threads) || NowMs() >= deadline) {
      return now;
    }
    last = now;
  }
}

ServerFigures WaitSettled(const ServerProcess& server, const ServerFigures& base, int boundMs) {
  const int64_t deadline = NowMs() + boundMs;
  ServerFigures now = SampleServer(server);
  while (!SettledAt(now, base) && NowMs() < deadline) {
    usleep(200000);
    now = SampleServer(server);
  }
  return now;
}

}  // namespace rfbtest
