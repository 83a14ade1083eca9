// Password checks and injected input, against the real binary: what a viewer
// does arrives in the input log as the exact platform events.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/rfb_client.h"
#include "tests/support/server_process.h"

namespace {

using rfbtest::Client;
using rfbtest::NumberValue;
using rfbtest::ServerProcess;
using rfbtest::TextValue;

bool StartServer(ServerProcess* server, int security, const std::string& password,
                 const std::vector<std::string>& args = {}) {
  server->WriteRegistry({NumberValue("ufreq", 100), TextValue("sname", "Kestrel"),
                         NumberValue("security", security), NumberValue("encoding", 0),
                         TextValue("password", password)});
  std::vector<std::string> all = {"--screen", "virtual:240x320"};
  all.insert(all.end(), args.begin(), args.end());
  return server->Start(all);
}

std::string StatusLine(const ServerProcess& server, const std::string& key) {
  rfbtest::RunResult r = server.Run({"status"});
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.compare(0, key.size() + 2, key + ": ") == 0) return line.substr(key.size() + 2);
  }
  return "(no " + key + " in: " + r.out + r.err + ")";
}

// Waits until the server's live connection count reads `expected`.
bool ConnectionsBecome(const ServerProcess& server, const std::string& expected) {
  for (int i = 0; i < 100; ++i) {
    if (StatusLine(server, "connections") == expected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Answers the challenge with `password` step by step and returns the result.
uint32_t TryPassword(const ServerProcess& server, const std::string& password, Client* c) {
  std::string version;
  uint32_t type = 0, result = 99;
  uint8_t challenge[16], response[16];
  EXPECT_TRUE(c->Connect(rfbtest::ServerAddress(), server.Port()));
  EXPECT_TRUE(c->ReadVersion(&version));
  EXPECT_TRUE(c->SendVersion());
  EXPECT_TRUE(c->ReadSecurityType(&type));
  EXPECT_EQ(2u, type);
  EXPECT_TRUE(c->ReadChallenge(challenge));
  rfbtest::ChallengeResponse(challenge, password, response);
  EXPECT_TRUE(c->SendChallengeResponse(response));
  EXPECT_TRUE(c->ReadSecurityResult(&result));
  return result;
}

TEST(Password, RightAndWrongAnswers) {
  struct Case {
    const char* name;
    std::string stored;
    std::string typed;
    uint32_t result;
  } cases[] = {
      {"right", "s3cret", "s3cret", 0},
      {"wrong", "s3cret", "s3cres", 1},
      {"empty stored, empty typed", "", "", 0},
      {"empty stored, something typed", "", "x", 1},
      {"only eight bytes count", "12345678extra", "12345678other", 0},
      {"eight bytes are not seven", "12345678", "1234567", 1},
      {"bit 7 of a byte is ignored", "abc", "\xe1\x62\xe3", 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ServerProcess server;
    ASSERT_TRUE(StartServer(&server, 2, k.stored)) << server.LastError();
    Client c;
    ASSERT_EQ(k.result, TryPassword(server, k.typed, &c));
    if (k.result == 0) {
      rfbtest::ServerInit init;
      ASSERT_TRUE(c.SendClientInit());
      ASSERT_TRUE(c.ReadServerInit(&init));
      EXPECT_EQ(240, init.width);
      EXPECT_EQ(320, init.height);
      EXPECT_EQ("1", StatusLine(server, "connections"));
    } else {
      EXPECT_TRUE(c.WaitClosed(3000)) << "no ServerInit, the connection ends";
      EXPECT_TRUE(ConnectionsBecome(server, "0"));
      EXPECT_EQ("112 (idle)", StatusLine(server, "icon"));
      // Nothing of the connection ran: no thread, so no message was ever read.
      EXPECT_EQ(std::string::npos, server.ReadTraceLog().find("CTS_"));
    }
  }
}

// A person slow at the password prompt has not typed a wrong password: when
// the handshake's time runs out before the answer, no result is sent at all,
// and the viewer sees the connection close. The quick binary's deadline is 2 s.
TEST(Password, NoAnswerInTimeGetsNoResult) {
  ServerProcess server(QV_QUICK_BINARY);
  ASSERT_TRUE(StartServer(&server, 2, "s3cret")) << server.LastError();
  Client c;
  std::string version;
  uint32_t type = 0;
  uint8_t challenge[16];
  ASSERT_TRUE(c.Connect(rfbtest::ServerAddress(), server.Port()));
  ASSERT_TRUE(c.ReadVersion(&version) && c.SendVersion() && c.ReadSecurityType(&type));
  ASSERT_EQ(2u, type);
  ASSERT_TRUE(c.ReadChallenge(challenge));
  std::vector<uint8_t> after = c.ReadAvailable(4000);
  EXPECT_TRUE(c.PeerClosed());
  EXPECT_TRUE(after.empty()) << "a security result was sent: " << after.size() << " bytes";
  EXPECT_TRUE(ConnectionsBecome(server, "0"));

  // An answer in time is still checked as before.
  Client d;
  ASSERT_EQ(0u, TryPassword(server, "s3cret", &d));
}

// What a refused viewer reads after the version exchange: security type 0
// and the reason, then the end of the connection.
std::string RefusalReason(const ServerProcess& server) {
  Client c;
  std::string version;
  uint32_t type = 99;
  std::vector<uint8_t> length, reason;
  if (!c.Connect(rfbtest::ServerAddress(), server.Port()) || !c.ReadVersion(&version) ||
      !c.SendVersion() || !c.ReadSecurityType(&type)) {
    return "(no security type: " + c.LastError() + ")";
  }
  if (type != 0) return "(security type " + std::to_string(type) + ")";
  if (!c.ReadExact(4, &length)) return "(no reason length)";
  size_t n = (size_t(length[0]) << 24) | (size_t(length[1]) << 16) | (size_t(length[2]) << 8) |
             length[3];
  if (n > 1000 || !c.ReadExact(n, &reason)) return "(no reason text)";
  if (!c.WaitClosed(3000)) return "(the server kept the connection)";
  return std::string(reason.begin(), reason.end());
}

void FailPasswords(const ServerProcess& server, int times) {
  for (int i = 0; i < times; ++i) {
    Client c;
    ASSERT_EQ(1u, TryPassword(server, "guess" + std::to_string(i), &c)) << "try " << i;
  }
}

// Password guessing from one address: five failures and the address is
// refused (the quick binary's first block is 1 s, doubling to at most 4 s);
// the right password after the block is served and forgets the failures.
TEST(Password, GuessingIsRefusedForAWhile) {
  ServerProcess server(QV_QUICK_BINARY);
  ASSERT_TRUE(StartServer(&server, 2, "s3cret")) << server.LastError();

  // Four wrong tries and then the right one: served exactly as ever, and the
  // count starts again from nothing.
  FailPasswords(server, 4);
  {
    Client c;
    ASSERT_EQ(0u, TryPassword(server, "s3cret", &c));
  }
  FailPasswords(server, 4);
  {
    Client c;
    ASSERT_EQ(0u, TryPassword(server, "s3cret", &c)) << "a success resets the count";
  }

  FailPasswords(server, 5);
  auto blockedAt = std::chrono::steady_clock::now();
  EXPECT_EQ("Too many authentication failures", RefusalReason(server));
  EXPECT_NE(std::string::npos, server.ReadTraceLog().find("Blocked 127.0.0.1 for 1 s"));
  EXPECT_EQ("0", StatusLine(server, "connections")) << "a refused viewer is no connection";

  std::this_thread::sleep_until(blockedAt + std::chrono::milliseconds(1300));
  // One more failure after the block has ended doubles it.
  FailPasswords(server, 1);
  auto doubledAt = std::chrono::steady_clock::now();
  EXPECT_EQ("Too many authentication failures", RefusalReason(server));
  std::this_thread::sleep_until(doubledAt + std::chrono::milliseconds(1300));
  EXPECT_EQ("Too many authentication failures", RefusalReason(server)) << "2 s, not 1";
  std::this_thread::sleep_until(doubledAt + std::chrono::milliseconds(2300));

  Client c;
  ASSERT_EQ(0u, TryPassword(server, "s3cret", &c)) << "served once the block has ended";
  c.Close();
  FailPasswords(server, 4);  // forgotten: four more are not yet a block
  Client d;
  ASSERT_EQ(0u, TryPassword(server, "s3cret", &d));
}

TEST(Password, ChallengesDoNotRepeat) {
  ServerProcess server;
  ASSERT_TRUE(StartServer(&server, 2, "pw")) << server.LastError();
  std::vector<std::vector<uint8_t>> seen;
  for (int i = 0; i < 5; ++i) {
    Client c;
    std::string version;
    uint32_t type;
    uint8_t challenge[16];
    ASSERT_TRUE(c.Connect(rfbtest::ServerAddress(), server.Port()));
    ASSERT_TRUE(c.ReadVersion(&version) && c.SendVersion() && c.ReadSecurityType(&type));
    ASSERT_TRUE(c.ReadChallenge(challenge));
    std::vector<uint8_t> bytes(challenge, challenge + 16);
    for (const auto& earlier : seen) EXPECT_NE(earlier, bytes);
    seen.push_back(bytes);
  }
}

// One step of a session: messages to send, and the exact log lines they must add.
struct Step {
  const char* name;
  std::vector<std::vector<uint8_t>> messages;
  std::vector<std::string> lines;
};

std::vector<uint8_t> Pointer(uint8_t mask, uint16_t x, uint16_t y) {
  return {5, mask, uint8_t(x >> 8), uint8_t(x), uint8_t(y >> 8), uint8_t(y)};
}
std::vector<uint8_t> Key(uint8_t down, uint32_t keysym) {
  return {4,    down, 0, 0, uint8_t(keysym >> 24), uint8_t(keysym >> 16), uint8_t(keysym >> 8),
          uint8_t(keysym)};
}

// The seven events around a character: modifiers as it needs them, the key,
// then the modifiers put back (here: none was held).
std::vector<std::string> Character(const char* vkScan, bool down, bool shift, bool control) {
  std::string state = down ? " down" : " up";
  return {std::string("key 0x10 0x2a ") + (shift ? "down" : "up"),
          std::string("key 0x11 0x1d ") + (control ? "down" : "up"),
          "key 0x12 0x38 up",
          std::string("key ") + vkScan + state,
          "key 0x10 0x2a up",
          "key 0x11 0x1d up",
          "key 0x12 0x38 up"};
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

TEST(Input, ViewerEventsArriveAsPlatformEvents) {
  ServerProcess server;
  std::string log = server.Dir() + "/input.log";
  ASSERT_TRUE(StartServer(&server, 1, "", {"--input-log", log})) << server.LastError();
  Client c;
  rfbtest::ServerInit init;
  ASSERT_TRUE(c.Connect(rfbtest::ServerAddress(), server.Port()));
  ASSERT_TRUE(c.Handshake("", &init));

  const std::vector<Step> steps = {
      // A 240 x 320 screen scales by 273 and 204.
      {"first event, mask 0: one event", {Pointer(0, 120, 160)}, {"mouse 0x8000 32760 32640"}},
      {"left pressed", {Pointer(1, 239, 319)}, {"mouse 0x8002 65247 65076", "mouse 0x8010 65247 65076"}},
      {"same mask, new place", {Pointer(1, 0, 0)}, {"mouse 0x8000 0 0"}},
      {"right added", {Pointer(5, 1, 1)}, {"mouse 0x8002 273 204", "mouse 0x8008 273 204"}},
      {"both released", {Pointer(0, 1, 1)}, {"mouse 0x8004 273 204", "mouse 0x8014 273 204"}},
      {"right alone", {Pointer(4, 1, 1)}, {"mouse 0x8004 273 204", "mouse 0x800c 273 204"}},
      {"middle alone", {Pointer(2, 1, 1)}, {"mouse 0x8004 273 204", "mouse 0x8014 273 204"}},
      {"middle kept, moved", {Pointer(2, 2, 2)}, {"mouse 0x8000 546 408"}},
      {"bit 3", {Pointer(8, 2, 2)}, {"mouse 0x8004 546 408", "mouse 0x8014 546 408"}},
      {"negative x", {Pointer(8, 0xFFFF, 0xFFFE)}, {"mouse 0x8000 -273 -408"}},
      {"a pressed", {Key(1, 0x61)}, Character("0x41 0x1e", true, false, false)},
      {"a released", {Key(0, 0x61)}, Character("0x41 0x1e", false, false, false)},
      {"A pressed, down flag 0x80", {Key(0x80, 0x41)}, Character("0x41 0x1e", true, true, false)},
      {"delete 0x7F under control", {Key(1, 0x7F)}, Character("0x08 0x0e", true, false, true)},
      {"0xFF67 is g", {Key(1, 0xFF67)}, Character("0x47 0x22", true, false, false)},
      {"0x0141 is A", {Key(1, 0x0141)}, Character("0x41 0x1e", true, true, false)},
      {"0x00E9 and 0x20AC inject nothing", {Key(1, 0x00E9), Key(1, 0x20AC)}, {}},
      {"lock keys inject nothing",
       {Key(1, 0xFFE5), Key(0, 0xFFE5), Key(1, 0xFF7F), Key(1, 0xFF14)},
       {}},
      {"space from the special table", {Key(1, 0x0020)}, {"key 0x20 0x39 down"}},
      {"keypad page up, duplicated entry", {Key(1, 0xFF9A), Key(0, 0xFF9A)},
       {"key 0x21 0x49 down", "key 0x21 0x49 up"}},
      {"Control_L down: one event", {Key(1, 0xFFE3)}, {"key 0xa2 0x1d down"}},
      // Control is held now: it is not touched before c and put back down after.
      {"c while control is held",
       {Key(1, 0x63)},
       {"key 0x10 0x2a up", "key 0x12 0x38 up", "key 0x43 0x2e down", "key 0x10 0x2a up",
        "key 0x11 0x1d down", "key 0x12 0x38 up"}},
      {"Control_L up", {Key(0, 0xFFE3)}, {"key 0xa2 0x1d up"}},
  };

  size_t seen = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    for (const auto& message : step.messages) ASSERT_TRUE(c.SendBytes(message));
    // A marker message that injects nothing proves the step's events are all in.
    ASSERT_TRUE(c.FramebufferUpdateRequest(true, 0, 0, 1, 1));
    std::vector<std::string> lines;
    for (int i = 0; i < 50; ++i) {
      lines = ReadLines(log);
      if (lines.size() >= seen + step.lines.size()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    lines = ReadLines(log);
    ASSERT_GE(lines.size(), seen);
    std::vector<std::string> added(lines.begin() + static_cast<long>(seen), lines.end());
    EXPECT_EQ(step.lines, added);
    seen = lines.size();
  }
}

// An event cut off after its type byte injects nothing and ends the connection.
TEST(Input, EventCutShortInjectsNothing) {
  ServerProcess server;
  std::string log = server.Dir() + "/input.log";
  ASSERT_TRUE(StartServer(&server, 1, "", {"--input-log", log})) << server.LastError();
  const std::vector<std::vector<uint8_t>> partial = {
      {5}, {5, 1}, {5, 1, 0, 10}, {4}, {4, 1, 0, 0, 0, 0}};
  for (const auto& bytes : partial) {
    Client c;
    rfbtest::ServerInit init;
    ASSERT_TRUE(c.Connect(rfbtest::ServerAddress(), server.Port()));
    ASSERT_TRUE(c.Handshake("", &init));
    ASSERT_TRUE(c.SendBytes(bytes));
    c.Close();
  }
  EXPECT_TRUE(ConnectionsBecome(server, "0"));
  EXPECT_TRUE(ReadLines(log).empty());
}

}  // namespace
