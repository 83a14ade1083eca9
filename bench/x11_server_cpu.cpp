// The server's CPU time per full-screen Hextile update while it serves a live
// X screen: the real binary on the X display named on the command line, one
// viewer of ours that reads the pushed updates, and the server's own CPU
// clock from /proc before and after. scripts/bench runs it on an Xvfb it
// starts.
//
// Usage: x11_server_cpu QUORVALEX DISPLAY [UPDATES [XSERVER_PID]]
// With the X server's process id, its CPU time per update is shown too: the
// copy out of its framebuffer is done on its side.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/rfb_client.h"
#include "tests/support/server_process.h"

namespace {

// User plus system time of the process so far, in milliseconds.
double CpuMs(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold spaces; the fields after it are plain.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) system = std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(user + system) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

rfbtest::Format Format(int bits) {
  rfbtest::Format f;
  if (bits == 16) {
    f.bitsPerPixel = 16;
    f.depth = 16;
    f.redMax = 31;
    f.greenMax = 63;
    f.blueMax = 31;
    f.redShift = 11;
    f.greenShift = 5;
    f.blueShift = 0;
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: x11_server_cpu QUORVALEX DISPLAY [UPDATES]\n");
    return 2;
  }
  const int updates = argc > 3 ? std::atoi(argv[3]) : 60;
  for (int bits : {16, 32}) {
    rfbtest::ServerProcess server(argv[1]);
    // The shortest pause between updates: the figure is the work of one.
    server.WriteRegistry({rfbtest::NumberValue("ufreq", 1), rfbtest::TextValue("sname", "bench"),
                          rfbtest::NumberValue("security", 1), rfbtest::NumberValue("encoding", 5),
                          rfbtest::TextValue("password", "")});
    if (!server.Start({"--screen", std::string("x11:") + argv[2]})) {
      std::fprintf(stderr, "x11_server_cpu: %s\n", server.LastError().c_str());
      return 1;
    }
    rfbtest::Client client;
    rfbtest::ServerInit init;
    if (!client.Connect(rfbtest::ServerAddress(), server.Port()) || !client.Handshake("", &init) ||
        !client.SetPixelFormat(Format(bits))) {
      std::fprintf(stderr, "x11_server_cpu: %s\n", client.LastError().c_str());
      return 1;
    }
    rfbtest::Update update;
    // A viewer that says nothing for 5 seconds is taken for gone; ours asks
    // for the next update after each one, as real viewers do.
    // A few updates first: the connection's buffers are made by then.
    for (int i = 0; i < 3; ++i) {
      if (!client.ReadFramebufferUpdate(&update, 30000)) {
        std::fprintf(stderr, "x11_server_cpu: %s\n", client.LastError().c_str());
        return 1;
      }
      client.FramebufferUpdateRequest(true, 0, 0, init.width, init.height);
    }
    const int xPid = argc > 4 ? std::atoi(argv[4]) : 0;
    const double xBefore = xPid > 0 ? CpuMs(xPid) : 0;
    const double cpuBefore = CpuMs(server.Pid());
    const auto wallBefore = std::chrono::steady_clock::now();
    size_t bytes = 0;
    for (int i = 0; i < updates; ++i) {
      if (!client.ReadFramebufferUpdate(&update, 30000)) {
        const std::string trace = server.ReadTraceLog();
        std::fprintf(stderr, "x11_server_cpu: update %d: %s\n%s\n...%s\n", i, client.LastError().c_str(),
                     server.ReadStderr().c_str(), trace.substr(trace.size() > 600 ? trace.size() - 600 : 0).c_str());
        return 1;
      }
      bytes += update.bytes.size();
      client.FramebufferUpdateRequest(true, 0, 0, init.width, init.height);
    }
    const double wallMs = std::chrono::duration<double, std::milli>(
                              std::chrono::steady_clock::now() - wallBefore)
                              .count();
    const double cpuMs = CpuMs(server.Pid()) - cpuBefore;
    const double xMs = xPid > 0 ? CpuMs(xPid) - xBefore : 0;
    std::printf("x11 server, Hextile %dx%d at %2d bits: %6.2f ms CPU per update (%5.2f ms apart, "
                "%zu bytes each, %d updates)",
                init.width, init.height, bits, cpuMs / updates, wallMs / updates,
                bytes / static_cast<size_t>(updates), updates);
    if (xPid > 0) std::printf("; X server %.2f ms", xMs / updates);
    std::printf("\n");
    server.Stop();
  }
  return 0;
}
