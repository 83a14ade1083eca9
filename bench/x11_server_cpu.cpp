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
#include <string>

#include "tests/support/rfb_client.h"
#include "tests/support/server_process.h"
#include "tests/support/tcp_peer.h"

namespace {

double CpuMs(int pid) { return rfbtest::SampleProcess(pid).cpuMs; }

rfbtest::Format Format(int bits) {
  return bits == 16 ? rfbtest::TrueColourFormat(16, 16, false, 31, 63, 31, 11, 5, 0)
                    : rfbtest::TrueColourFormat(32, 24, false, 255, 255, 255, 16, 8, 0);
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
