// What the browser path costs the server: the server's CPU time for one full
// 640x480 Hextile frame over a WebSocket (upgrade, bridge, frames) against
// the same over plain TCP. The real binary runs on the virtual screen's test
// card and pushes frames back to back (update interval 0); a viewer reads
// them, directly or through a WebSocket tunnel, and the server's CPU time
// (every thread, from /proc) is sampled around a run of frames. Rounds
// alternate between the two paths; the medians are printed, with the ratio.
//
// Usage: web_cpu [FRAMES [ROUNDS]]   (default 300 frames, 5 rounds)
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/rfb_client.h"
#include "tests/support/server_process.h"
#include "tests/support/web_server.h"
#include "tests/support/websocket_client.h"

namespace {

// CPU time of every thread of the process that exists now, in nanoseconds.
// Threads that end are not counted, so a run is sampled only while its
// connection's threads are alive.
long long ProcessCpuNs(int pid) {
  long long total = 0;
  std::string dirName = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(dirName.c_str());
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream in(dirName + "/" + entry->d_name + "/schedstat");
    long long run = 0;
    if (in >> run) total += run;
  }
  closedir(dir);
  return total;
}

// Server CPU microseconds per frame for `frames` frames read at `port`;
// -1 when the session failed.
double MeasureRun(int pid, const std::string& host, int port, int frames) {
  rfbtest::Client client;
  rfbtest::ServerInit init;
  if (!client.Connect(host, port) || !client.Handshake("", &init)) {
    std::fprintf(stderr, "web_cpu: %s\n", client.LastError().c_str());
    return -1;
  }
  rfbtest::Format format;  // 32 bits per pixel, as noVNC asks
  client.SetPixelFormat(format);
  client.SetEncodings({rfbtest::kEncodingHextile});
  rfbtest::Update update;
  for (int i = 0; i < 10; ++i) {
    if (!client.ReadFramebufferUpdate(&update)) return -1;
  }
  long long before = ProcessCpuNs(pid);
  for (int i = 0; i < frames; ++i) {
    if (!client.ReadFramebufferUpdate(&update)) {
      std::fprintf(stderr, "web_cpu: %s\n", client.LastError().c_str());
      return -1;
    }
  }
  long long after = ProcessCpuNs(pid);
  client.Close();
  return static_cast<double>(after - before) / 1000.0 / frames;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int frames = argc > 1 ? std::atoi(argv[1]) : 300;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  if (frames <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: web_cpu [FRAMES [ROUNDS]]\n");
    return 2;
  }
  rfbtest::ServerProcess server(QV_BINARY);
  std::string error;
  if (!rfbtest::StartWebServer(&server, rfbtest::WebStore(0), {"--screen", "virtual:640x480"},
                               &error)) {
    std::fprintf(stderr, "web_cpu: %s\n", error.c_str());
    return 1;
  }
  std::string host = rfbtest::ServerAddress();
  rfbtest::WebSocketTunnel tunnel;
  if (!tunnel.Start(host, rfbtest::WebPort(server))) {
    std::fprintf(stderr, "web_cpu: no tunnel\n");
    return 1;
  }
  std::vector<double> tcp, web, ratios;
  for (int round = 0; round < rounds; ++round) {
    double a = MeasureRun(server.Pid(), host, server.Port(), frames);
    double b = MeasureRun(server.Pid(), "127.0.0.1", tunnel.Port(), frames);
    if (a <= 0 || b <= 0) return 1;
    tcp.push_back(a);
    web.push_back(b);
    ratios.push_back(b / a);
    std::printf("round %d: TCP %8.0f us/frame   WebSocket %8.0f us/frame   ratio %.2f\n", round + 1,
                a, b, b / a);
  }
  double mt = Median(tcp), mw = Median(web);
  std::printf("server CPU per full 640x480 Hextile frame, medians of %d rounds of %d frames:\n"
              "  TCP %.0f us, WebSocket %.0f us; WebSocket/TCP %.2f (round by round %.2f; aim: at most 1.30)\n",
              rounds, frames, mt, mw, mw / mt, Median(ratios));
  tunnel.Stop();
  server.Stop();
  return 0;
}
