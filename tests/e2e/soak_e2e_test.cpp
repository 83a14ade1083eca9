// A bounded soak of the real binary on a 240x320 virtual screen: 50 viewers
// come, take updates and leave in random order, beside slow readers that stop
// reading, half-open connections and a flood of handshakes that are never
// finished. Between rounds every viewer is gone, and the server must hold
// what it held before the first: descriptors, threads, the idle icon, no live
// connection, and no memory that grows from round to round.
//
// The registered form runs under a minute and a half. scripts/soak runs it
// for longer:
// QV_SOAK_SECONDS sets the time of activity, QV_SOAK_VIEWERS the number of
// viewers, QV_SOAK_SEED the random choices.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/rfb_client.h"
#include "tests/support/server_process.h"
#include "tests/support/server_figures.h"
#include "tests/support/tcp_peer.h"

namespace {

using rfbtest::Client;
using rfbtest::Format;
using rfbtest::NumberValue;
using rfbtest::ServerProcess;
using rfbtest::TextValue;
using rfbtest::NowMs;
using rfbtest::TcpPeer;
using Bytes = std::vector<uint8_t>;

constexpr int kScreenWidth = 240;
constexpr int kScreenHeight = 320;
constexpr char kDesktopName[] = "Soak";
// Bounds for what the server's own time-outs end, with room for a loaded
// machine and the sanitizer builds.
constexpr int kReadBoundMs = 20000;
// How long a viewer waits for the server's first byte before it gives up and
// comes again: with a backlog of 1, a connection that finds the queue full
// has its last step dropped by the system and repeated only seconds later,
// so under this load some viewers wait long through no fault of the server.
constexpr int kQueueBoundMs = 10000;
constexpr int kCloseBoundMs = 40000;
constexpr int kSettleBoundMs = 30000;
// Memory the server may keep at rest after the first round beyond what it
// kept before (allocator arenas of the threads that came and went), and after
// a later round beyond the first: allocator caches settle, a leak per
// connection does not.
constexpr long kFirstRoundAllowanceKb = 4096;
constexpr long kRoundGrowthAllowanceKb = 2048;

// The sanitizers' allocators hold freed memory back on purpose (quarantine,
// shadow), so resident memory tells nothing there; those builds watch for
// invalid accesses and races instead.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kResidentMemoryTellsLeaks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kResidentMemoryTellsLeaks = false;
#else
constexpr bool kResidentMemoryTellsLeaks = true;
#endif
#else
constexpr bool kResidentMemoryTellsLeaks = true;
#endif

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

long EnvNumber(const char* name, long fallback, long low, long high) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (*end != '\0' || value < low || value > high) {
    ADD_FAILURE() << name << "=" << text << " is not a number from " << low << " to " << high;
    return fallback;
  }
  return value;
}

// ---------------------------------------------------------------------------
// What the server process holds, from /proc and from `quorvalex status`.

using Figures = rfbtest::ServerFigures;

Figures Sample(ServerProcess& server) { return rfbtest::SampleServer(server); }
std::string Describe(const Figures& f) { return rfbtest::DescribeFigures(f); }

// The server with no viewer: the icon idle, no live connection where status
// reports them, and two samples in a row alike (the connections' threads
// notice their end within a few of their 50 ms sleeps).
Figures AtRest(ServerProcess& server, const Figures* base) {
  const int64_t deadline = NowMs() + kSettleBoundMs;
  Figures last = Sample(server);
  for (;;) {
    SleepMs(250);
    Figures now = Sample(server);
    const bool idle = (!now.statusAnswered || now.icon == 112) && now.connections <= 0;
    const bool steady = now.fds == last.fds && now.threads == last.threads;
    const bool home = base == nullptr || (now.fds == base->fds && now.threads == base->threads);
    if ((idle && steady && home) || NowMs() >= deadline) return now;
    last = now;
  }
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The handshake with security type 1 as bytes: what the server must send
// back is the version, the type and a ServerInit of 24 bytes and the name.
bool RawHandshake(TcpPeer* peer) {
  Bytes got;
  if (!peer->ReadExact(12, &got, kQueueBoundMs) || got != Text("RFB 003.003\n")) return false;
  if (!peer->Send(Text("RFB 003.003\n")) || !peer->ReadExact(4, &got)) return false;
  if (got != Bytes{0, 0, 0, 1} || !peer->Send({1})) return false;
  return peer->ReadExact(24 + sizeof kDesktopName - 1, &got);
}

// SetPixelFormat, 8 bits per pixel, colours 3-3-2; and 32 bits, 8-8-8.
const Bytes kSetPixelFormat8 = {0, 0, 0, 0, 8, 8, 0, 1, 0, 7, 0, 7, 0, 3, 0, 3, 6, 0, 0, 0};
const Bytes kSetPixelFormat32 = {0, 0, 0, 0, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0};
// FramebufferUpdateRequest, incremental, of one pixel.
const Bytes kUpdateRequest = {3, 1, 0, 0, 0, 0, 0, 1, 0, 1};
// The header of every update on a 240x320 screen in Hextile.
const Bytes kUpdateHeader = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0xF0, 0x01, 0x40, 0, 0, 0, 5};

// ---------------------------------------------------------------------------
// The actors. Each keeps its own counts; the test adds them up.

struct Counts {
  std::atomic<int> sessions{0};         // viewers that completed their handshake
  std::atomic<int> updates{0};          // updates read and decoded whole
  std::atomic<int> connectFailures{0};  // connections that were never established
  std::atomic<int> endedByServer{0};    // sessions the server ended early (the watchdog, a time-out)
  std::atomic<int> queuedLong{0};       // handshakes given up after kQueueBoundMs
  std::atomic<int> stalled{0};          // sessions whose update did not come within the bound
  std::atomic<int> slowClosed{0};
  std::atomic<int> slowKept{0};
  std::atomic<int> halfOpenClosed{0};
  std::atomic<int> halfOpenKept{0};
  std::atomic<int> floods{0};
  std::mutex lock;
  std::vector<std::string> faults;  // anything that shows the stream out of step

  void Fault(const std::string& what) {
    std::lock_guard<std::mutex> hold(lock);
    if (faults.size() < 20) faults.push_back(what);
  }
};

const Format kFormats[] = {
    {8, 8, false, true, 7, 7, 3, 0, 3, 6},
    {16, 15, false, true, 31, 31, 31, 1, 6, 11},
    {16, 16, true, true, 31, 63, 31, 11, 5, 0},
    {32, 24, false, true, 255, 255, 255, 16, 8, 0},
};

bool ServerEnded(const std::string& error) {
  return error.find("closed") != std::string::npos || error.find("send") != std::string::npos ||
         error.find("reset") != std::string::npos;
}

bool TimedOut(const std::string& error) { return error.find("timed out") != std::string::npos; }

// One viewer: sessions of a random number of updates, pointer moves among
// them, leaving at random moments, until the round ends.
void Viewer(int port, int64_t deadline, unsigned seed, Counts* counts) {
  std::mt19937 random(seed);
  // Not all at the same moment: a backlog of 1 would turn most of them away.
  SleepMs(500 + static_cast<int>(random() % 3000));
  while (NowMs() < deadline) {
    Client c;
    if (!c.Connect(rfbtest::ServerAddress(), port)) {
      counts->connectFailures.fetch_add(1);
      SleepMs(100);
      continue;
    }
    rfbtest::ServerInit init;
    if (!c.Handshake("", &init, kQueueBoundMs)) {
      if (ServerEnded(c.LastError())) {
        counts->endedByServer.fetch_add(1);
      } else if (TimedOut(c.LastError())) {
        counts->queuedLong.fetch_add(1);
      } else {
        counts->Fault("handshake: " + c.LastError());
      }
      continue;
    }
    counts->sessions.fetch_add(1);
    if (init.width != kScreenWidth || init.height != kScreenHeight) {
      counts->Fault("ServerInit announces another size");
    }
    const Format& format = kFormats[random() % (sizeof kFormats / sizeof kFormats[0])];
    c.SetPixelFormat(format);
    const int wanted = 1 + static_cast<int>(random() % 6);
    for (int i = 0; i < wanted && NowMs() < deadline; ++i) {
      c.PointerEvent(0, static_cast<uint16_t>(random() % kScreenWidth),
                     static_cast<uint16_t>(random() % kScreenHeight));
      rfbtest::Update update;
      if (!c.ReadFramebufferUpdate(&update, kReadBoundMs)) {
        // Under load an update may outlast the watchdog's period; then the
        // server ends the connection, which is its rule. A stream that no
        // longer decodes is a fault.
        if (ServerEnded(c.LastError())) {
          counts->endedByServer.fetch_add(1);
        } else if (TimedOut(c.LastError())) {
          counts->stalled.fetch_add(1);
        } else {
          counts->Fault("update: " + c.LastError());
        }
        break;
      }
      if (update.rects.size() != 1 || update.rects[0].width != kScreenWidth ||
          update.rects[0].height != kScreenHeight) {
        counts->Fault("an update that is not one full-screen rectangle");
      }
      counts->updates.fetch_add(1);
    }
    // Leave: at once, or after a pause in which updates pile up unread.
    if (random() % 3 == 0) SleepMs(static_cast<int>(random() % 400));
    c.Close();
    SleepMs(static_cast<int>(random() % 300));
  }
}

// A viewer on a slow link that takes the start of an update (or nothing) and
// then stops reading while it keeps talking: only the server's waits for a
// writable socket and its watchdog can end it. When the queue turns it away
// it tries again, a little past the round's end at most.
void SlowReader(int port, int64_t deadline, bool readsFirst, Counts* counts) {
  std::unique_ptr<TcpPeer> peer;
  for (;;) {
    peer = std::make_unique<TcpPeer>();
    if (peer->Connect(rfbtest::ServerAddress(), port, kReadBoundMs, true) &&
        RawHandshake(peer.get())) {
      break;
    }
    counts->connectFailures.fetch_add(1);
    if (NowMs() >= deadline + kCloseBoundMs) return;
  }
  counts->sessions.fetch_add(1);
  if (!peer->Send(kSetPixelFormat32)) return;
  if (readsFirst) {
    Bytes header;
    if (!peer->ReadExact(kUpdateHeader.size(), &header) || header != kUpdateHeader) {
      counts->Fault("slow reader: no update header, or another one");
    }
  }
  // Reading would let the updates flow again, so the end is seen without it:
  // once the server has closed its socket it answers what arrives with a
  // reset, and the next request fails.
  const int64_t giveUp = NowMs() + kCloseBoundMs;
  while (NowMs() < giveUp) {
    if (!peer->Send(kUpdateRequest)) {
      counts->slowClosed.fetch_add(1);
      return;
    }
    SleepMs(500);
  }
  counts->slowKept.fetch_add(1);
}

// A viewer that ends its sending side (or, when `silent`, simply stops,
// neither sending nor ending anything) after choosing a format; it goes on
// reading, and the server must end the connection.
void HalfOpen(int port, int64_t deadline, bool silent, Counts* counts) {
  std::unique_ptr<TcpPeer> peer;
  for (;;) {
    peer = std::make_unique<TcpPeer>();
    if (peer->Connect(rfbtest::ServerAddress(), port, kReadBoundMs) && RawHandshake(peer.get())) {
      break;
    }
    counts->connectFailures.fetch_add(1);
    if (NowMs() >= deadline + kCloseBoundMs) return;
  }
  counts->sessions.fetch_add(1);
  if (!peer->Send(kSetPixelFormat8)) return;
  if (!silent) peer->ShutdownWrite();
  if (peer->DrainUntilClosed(kCloseBoundMs)) {
    counts->halfOpenClosed.fetch_add(1);
  } else {
    counts->halfOpenKept.fetch_add(1);
  }
}

// Connections that never finish the handshake: reset at once, a few bytes
// of the version and gone, or gone right after the server's version.
void Flood(int port, int64_t deadline, unsigned seed, Counts* counts) {
  std::mt19937 random(seed);
  const Bytes version = Text("RFB 003.003\n");
  while (NowMs() < deadline) {
    TcpPeer peer;
    if (!peer.Connect(rfbtest::ServerAddress(), port, 300)) {
      peer.Reset();
      continue;
    }
    counts->floods.fetch_add(1);
    switch (random() % 3) {
      case 0:
        peer.Reset();
        break;
      case 1:
        peer.Send(Bytes(version.begin(), version.begin() + static_cast<long>(random() % 12)));
        break;
      default: {
        Bytes got;
        peer.ReadExact(12, &got);
        break;
      }
    }
    SleepMs(static_cast<int>(5 + random() % 20));
  }
}

// Samples the server every second while a round runs: the highest figures.
class Monitor {
 public:
  explicit Monitor(ServerProcess* server) : server_(server) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        Figures f = Sample(*server_);
        {
          std::lock_guard<std::mutex> hold(lock_);
          peak_.rssKb = std::max(peak_.rssKb, f.rssKb);
          peak_.peakRssKb = std::max(peak_.peakRssKb, f.peakRssKb);
          peak_.threads = std::max(peak_.threads, f.threads);
          peak_.fds = std::max(peak_.fds, f.fds);
          peak_.connections = std::max(peak_.connections, f.connections);
        }
        for (int i = 0; i < 10 && !stop_.load(); ++i) SleepMs(100);
      }
    });
  }
  ~Monitor() { Stop(); }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  Figures Peak() {
    std::lock_guard<std::mutex> hold(lock_);
    return peak_;
  }

 private:
  ServerProcess* server_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  Figures peak_;
};

TEST(Soak, ViewersComeAndGoAndTheServerComesBackToRest) {
  const long seconds = EnvNumber("QV_SOAK_SECONDS", 50, 10, 7 * 24 * 3600);
  const int viewers = static_cast<int>(EnvNumber("QV_SOAK_VIEWERS", 50, 1, 500));
  const unsigned seed = static_cast<unsigned>(EnvNumber("QV_SOAK_SEED", 20240601, 0, 0x7FFFFFFF));
  // At least two rounds, so that what the server keeps at rest can be
  // compared from one round to the next; at most a minute each.
  const int rounds = static_cast<int>(std::max<long>(2, seconds / 60));
  const int64_t roundMs = seconds * 1000 / rounds;
  constexpr int kSlowReaders = 4;
  constexpr int kHalfOpen = 4;

  // Blocks from 64 KiB up (bitmaps, frames, encoder output) are mapped and
  // given back on release, instead of staying in the allocator's free lists
  // where they would look like memory the server keeps.
  setenv("MALLOC_MMAP_THRESHOLD_", "65536", 1);
  ServerProcess server;
  server.WriteRegistry({NumberValue("ufreq", 100), TextValue("sname", kDesktopName),
                        NumberValue("security", 1), NumberValue("encoding", 5),
                        TextValue("password", "")});
  ASSERT_TRUE(server.Start({"--screen", "virtual:240x320"})) << server.LastError();
  const int port = server.Port();

  // One viewer first, for what the server opens once and keeps (the trace
  // log); the figures to come back to are taken after it.
  {
    Client c;
    rfbtest::ServerInit init;
    ASSERT_TRUE(c.Connect(rfbtest::ServerAddress(), port));
    ASSERT_TRUE(c.Handshake("", &init, kReadBoundMs)) << c.LastError();
    ASSERT_TRUE(c.SetPixelFormat(kFormats[1]));
    rfbtest::Update update;
    ASSERT_TRUE(c.ReadFramebufferUpdate(&update, kReadBoundMs)) << c.LastError();
  }
  const Figures before = AtRest(server, nullptr);
  std::printf("[ soak     ] %ld s, %d rounds, %d viewers, seed %u\n", seconds, rounds, viewers,
              seed);
  std::printf("[ soak     ] before: %s\n", Describe(before).c_str());
  ASSERT_TRUE(before.statusAnswered) << "`quorvalex status` did not answer";

  Counts counts;
  Figures peak;
  long firstRestRss = -1;
  for (int round = 0; round < rounds; ++round) {
    const int64_t deadline = NowMs() + roundMs;
    Monitor monitor(&server);
    std::vector<std::thread> actors;
    for (int i = 0; i < kSlowReaders; ++i) {
      actors.emplace_back(SlowReader, port, deadline, i % 2 == 0, &counts);
    }
    for (int i = 0; i < kHalfOpen; ++i) {
      actors.emplace_back(HalfOpen, port, deadline, i % 2 == 1, &counts);
    }
    actors.emplace_back(Flood, port, deadline, seed + 7u * round, &counts);
    for (int v = 0; v < viewers; ++v) {
      actors.emplace_back(Viewer, port, deadline, seed + 1000u * round + v, &counts);
    }
    for (std::thread& t : actors) t.join();
    monitor.Stop();
    const Figures top = monitor.Peak();
    peak.rssKb = std::max(peak.rssKb, top.rssKb);
    peak.peakRssKb = std::max(peak.peakRssKb, top.peakRssKb);
    peak.threads = std::max(peak.threads, top.threads);
    peak.fds = std::max(peak.fds, top.fds);
    peak.connections = std::max(peak.connections, top.connections);

    ASSERT_TRUE(server.Running()) << "the server ended; stderr: " << server.ReadStderr();
    const Figures rest = AtRest(server, &before);
    std::printf(
        "[ soak     ] round %d: at most %d connections, %d threads, %d fds, rss %ld kB; at rest: %s\n",
        round + 1, top.connections, top.threads, top.fds, top.rssKb, Describe(rest).c_str());
    std::fflush(stdout);
    EXPECT_EQ(before.fds, rest.fds) << "round " << round + 1 << ": open descriptors";
    EXPECT_EQ(before.threads, rest.threads) << "round " << round + 1 << ": threads";
    EXPECT_EQ(112, rest.icon) << "round " << round + 1 << ": the icon is not the idle one";
    if (rest.connections >= 0) EXPECT_EQ(0, rest.connections) << "round " << round + 1;
    if (round == 0) {
      firstRestRss = rest.rssKb;
      if (kResidentMemoryTellsLeaks) {
        EXPECT_LE(rest.rssKb, before.rssKb + kFirstRoundAllowanceKb)
            << "memory at rest after the first round";
      }
    } else if (kResidentMemoryTellsLeaks) {
      EXPECT_LE(rest.rssKb, firstRestRss + kRoundGrowthAllowanceKb)
          << "round " << round + 1 << ": memory at rest grows from round to round";
    }
  }

  const Figures after = AtRest(server, &before);
  const int handled = counts.sessions.load() + counts.floods.load() + counts.connectFailures.load();
  std::printf(
      "[ soak     ] connections handled: %d (%d viewer sessions, %d never finished their "
      "handshake, %d not established); %d updates read whole\n",
      handled, counts.sessions.load(), counts.floods.load(), counts.connectFailures.load(),
      counts.updates.load());
  std::printf("[ soak     ] sessions ended by the server early: %d; given up waiting %d ms for "
              "the handshake: %d; waiting %d ms for an update: %d; slow readers closed %d of %d; "
              "half-open closed %d of %d\n",
              counts.endedByServer.load(), kQueueBoundMs, counts.queuedLong.load(), kReadBoundMs,
              counts.stalled.load(),
              counts.slowClosed.load(), kSlowReaders * rounds,
              counts.halfOpenClosed.load(), kHalfOpen * rounds);
  std::printf("[ soak     ] rss: before %ld kB, peak %ld kB, after %ld kB\n", before.rssKb,
              std::max(peak.peakRssKb, after.peakRssKb), after.rssKb);
  std::printf("[ soak     ] fds: before %d, peak %d, after %d; threads: before %d, peak %d, after %d\n",
              before.fds, peak.fds, after.fds, before.threads, peak.threads, after.threads);
  std::printf("[ soak     ] status before: icon %d, connections %d; at most %d connections; "
              "after: icon %d, connections %d\n",
              before.icon, before.connections, peak.connections, after.icon, after.connections);

  for (const std::string& fault : counts.faults) ADD_FAILURE() << fault;
  EXPECT_EQ(0, counts.slowKept.load()) << "slow readers the server never closed";
  EXPECT_EQ(0, counts.halfOpenKept.load()) << "half-open connections the server never closed";
  EXPECT_GT(counts.updates.load(), 0);
  EXPECT_GT(counts.floods.load(), 0);
  EXPECT_EQ(before.fds, after.fds);
  EXPECT_EQ(before.threads, after.threads);
  EXPECT_EQ(112, after.icon);
  if (after.connections >= 0) EXPECT_EQ(0, after.connections);
  EXPECT_TRUE(server.Running()) << server.ReadStderr();
  // A clean end, and nothing that a sanitizer reported meanwhile.
  EXPECT_EQ(0, server.Stop()) << server.ReadStderr();
  EXPECT_EQ(std::string::npos, server.ReadStderr().find("Could not accept a connection"));
  EXPECT_EQ(std::string::npos, server.ReadStderr().find("Sanitizer")) << server.ReadStderr();
}

}  // namespace
