// The real binary as a host: one instance per store, the notification icon
// as viewers come and go, closing the connection accepted last, the settings
// dialog driven from the command line and over the control socket, Save
// taking effect, the defaults, a store that cannot be written, a store whose
// writer is killed, and the three ways the program ends.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/posix/control_client.h"
#include "tests/support/rfb_client.h"
#include "tests/support/server_process.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using rfbtest::Client;
using rfbtest::NumberValue;
using rfbtest::RegistryValue;
using rfbtest::RunResult;
using rfbtest::ServerProcess;
using rfbtest::TextValue;

const std::vector<std::string> kSmallScreen = {"--screen", "virtual:64x48"};

// 8 bits a pixel keeps the updates of the small screen small.
rfbtest::Format SmallFormat() {
  rfbtest::Format f;
  f.bitsPerPixel = 8;
  f.depth = 8;
  f.bigEndian = false;
  f.trueColour = true;
  f.redMax = 7;
  f.greenMax = 7;
  f.blueMax = 3;
  f.redShift = 0;
  f.greenShift = 3;
  f.blueShift = 6;
  return f;
}

// "12" -> 31 00 32 00 00 00.
Bytes WideZ(const std::string& ascii) {
  Bytes bytes;
  for (char c : ascii) {
    bytes.push_back(static_cast<uint8_t>(c));
    bytes.push_back(0);
  }
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

Bytes NarrowZ(const std::string& text) {
  Bytes bytes(text.begin(), text.end());
  bytes.push_back(0);
  return bytes;
}

// All six values, so that the server runs on them and not on the defaults.
std::vector<RegistryValue> Store(int ufreq = 100, const std::string& name = "Kestrel",
                                 int security = 1, int encoding = 5,
                                 const std::string& password = "") {
  return {NumberValue("ufreq", ufreq), TextValue("sname", name), NumberValue("security", security),
          NumberValue("encoding", encoding), TextValue("password", password)};
}

bool StartWith(ServerProcess* server, const std::vector<RegistryValue>& values) {
  return server->WriteRegistry(values) && server->Start(kSmallScreen);
}

std::string Field(const std::string& output, const std::string& name) {
  std::string prefix = name + ": ";
  size_t at = output.find("\n" + prefix);
  size_t start = output.compare(0, prefix.size(), prefix) == 0 ? prefix.size()
                 : at == std::string::npos                    ? std::string::npos
                                                              : at + 1 + prefix.size();
  if (start == std::string::npos) return "(missing)";
  return output.substr(start, output.find('\n', start) - start);
}

// The icon as `quorvalex status` reports it: "112", "113" or "absent".
std::string Icon(const ServerProcess& server) {
  RunResult r = server.Run({"status"});
  if (r.exitCode != 0) return "(no answer: " + r.err + ")";
  std::string icon = Field(r.out, "icon");
  return icon.substr(0, icon.find(' '));
}

// The icon follows a connection's end a moment later (its update thread
// processes the end): asks again, a bounded number of times.
std::string WaitForIcon(const ServerProcess& server, const std::string& expected) {
  std::string icon;
  for (int i = 0; i < 100; ++i) {
    icon = Icon(server);
    if (icon == expected) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return icon;
}

// A request over the control socket, as the command line sends them.
std::string Request(const ServerProcess& server, const std::string& request) {
  int fd = platform::posix::ConnectToInstance(server.Dir());
  if (fd < 0) return "(no instance)";
  std::string reply;
  platform::posix::ExchangeControlRequest(fd, request, 15000, &reply);
  return reply;
}

bool Connect(const ServerProcess& server, Client* viewer, rfbtest::ServerInit* init,
             const std::string& password = "", int port = 0) {
  return viewer->Connect(rfbtest::ServerAddress(), port != 0 ? port : server.Port()) &&
         viewer->Handshake(password, init);
}

// Connected, with a pixel format: updates flow on the server's schedule.
bool ConnectStreaming(const ServerProcess& server, Client* viewer,
                      const std::string& password = "") {
  rfbtest::ServerInit init;
  rfbtest::Update update;
  return Connect(server, viewer, &init, password) && viewer->SetPixelFormat(SmallFormat()) &&
         viewer->ReadFramebufferUpdate(&update);
}

int NextEncoding(Client* viewer) {
  rfbtest::Update update;
  if (!viewer->ReadFramebufferUpdate(&update) || update.rects.size() != 1) return -1;
  return update.rects[0].encoding;
}

std::vector<RegistryValue> StoredValues(const ServerProcess& server) {
  return rfbtest::ParseRegistry(server.ReadRegistryText());
}

Bytes StoredData(const ServerProcess& server, const std::string& name) {
  auto values = StoredValues(server);
  const RegistryValue* v = rfbtest::FindValue(values, name);
  return v == nullptr ? Bytes{0xEE} : v->data;
}

// ---------------------------------------------------------------- one instance

TEST(Instance, SecondStartEndsAtOnceAndLeavesTheFirstAlone) {
  ServerProcess server;
  ASSERT_TRUE(StartWith(&server, Store())) << server.LastError();
  Client viewer;
  ASSERT_TRUE(ConnectStreaming(server, &viewer)) << viewer.LastError();
  ASSERT_EQ(Icon(server), "113");

  RunResult second = server.Run({}, "", 10000);
  EXPECT_FALSE(second.timedOut);
  EXPECT_EQ(second.exitCode, 0);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "");

  EXPECT_TRUE(server.Running());
  EXPECT_EQ(Icon(server), "113");
  EXPECT_EQ(NextEncoding(&viewer), 5) << viewer.LastError();
  Client another;
  rfbtest::ServerInit init;
  EXPECT_TRUE(Connect(server, &another, &init)) << another.LastError();
  EXPECT_EQ(server.Stop(), 0) << server.ReadStderr();
}

// ---------------------------------------------------------------- the icon and close

TEST(Icon, FollowsTheViewers) {
  ServerProcess server;
  ASSERT_TRUE(StartWith(&server, Store())) << server.LastError();
  EXPECT_EQ(Icon(server), "112");
  Client first, second;
  ASSERT_TRUE(ConnectStreaming(server, &first)) << first.LastError();
  EXPECT_EQ(Icon(server), "113");
  ASSERT_TRUE(ConnectStreaming(server, &second)) << second.LastError();
  EXPECT_EQ(Icon(server), "113");
  first.Close();
  // The second viewer keeps the icon connected.
  EXPECT_EQ(NextEncoding(&second), 5);
  EXPECT_EQ(Icon(server), "113");
  second.Close();
  EXPECT_EQ(WaitForIcon(server, "112"), "112");
  // And round again.
  Client third;
  ASSERT_TRUE(ConnectStreaming(server, &third)) << third.LastError();
  EXPECT_EQ(Icon(server), "113");
  third.Close();
  EXPECT_EQ(WaitForIcon(server, "112"), "112");
  EXPECT_EQ(server.Stop(), 0) << server.ReadStderr();
}

TEST(Close, EndsTheConnectionAcceptedLastAndNoOther) {
  ServerProcess server;
  ASSERT_TRUE(StartWith(&server, Store())) << server.LastError();
  // No viewer yet: nothing to close, nothing happens.
  RunResult early = server.Run({"close"});
  EXPECT_EQ(early.exitCode, 0) << early.err;
  EXPECT_TRUE(server.Running());

  Client older, newer;
  ASSERT_TRUE(ConnectStreaming(server, &older)) << older.LastError();
  ASSERT_TRUE(ConnectStreaming(server, &newer)) << newer.LastError();
  RunResult close = server.Run({"close"});
  EXPECT_EQ(close.exitCode, 0) << close.err;
  EXPECT_EQ(close.out, "");
  EXPECT_TRUE(newer.WaitClosed()) << "the connection accepted last ends";
  EXPECT_EQ(NextEncoding(&older), 5) << "the other goes on: " << older.LastError();
  EXPECT_EQ(NextEncoding(&older), 5) << older.LastError();
  EXPECT_EQ(Icon(server), "113");

  // The connection accepted last has ended: closing again does nothing.
  close = server.Run({"close"});
  EXPECT_EQ(close.exitCode, 0) << close.err;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(NextEncoding(&older), 5) << older.LastError();
  EXPECT_FALSE(older.PeerClosed());
  older.Close();
  EXPECT_EQ(WaitForIcon(server, "112"), "112");
  EXPECT_EQ(server.Stop(), 0) << server.ReadStderr();
}

// ---------------------------------------------------------------- Save while running

TEST(Save, NewIntervalIsUsedFromTheNextPause) {
  ServerProcess server;
  ASSERT_TRUE(StartWith(&server, Store(100))) << server.LastError();
  Client viewer;
  ASSERT_TRUE(ConnectStreaming(server, &viewer)) << viewer.LastError();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(NextEncoding(&viewer), 5) << viewer.LastError();

  RunResult r = server.Run({"settings", "--freq", "60000"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // At 100 ms some thirty updates would come in three seconds. The pause that
  // runs, and what the socket holds already, let through a few at most.
  int updates = 0;
  rfbtest::Update update;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < end && updates < 10) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
            .count());
    if (left <= 0 || !viewer.ReadFramebufferUpdate(&update, left)) break;
    ++updates;
  }
  EXPECT_LE(updates, 3);
  EXPECT_EQ(StoredData(server, "ufreq"), WideZ("60000"));
  EXPECT_EQ(server.Stop(), 0) << server.ReadStderr();
}

TEST(Save, ConnectionValuesApplyToViewersAcceptedAfterwards) {
  ServerProcess server;
  ASSERT_TRUE(StartWith(&server, Store(100, "Before", 1, 5))) << server.LastError();
  Client before;
  ASSERT_TRUE(ConnectStreaming(server, &before)) << before.LastError();

  RunResult r = server.Run(
      {"settings", "--name", "After", "--security", "pwd", "--encoding", "raw", "--password-stdin"},
      "pw123\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "");

  // The running connection keeps what it copied at its accept.
  EXPECT_EQ(NextEncoding(&before), 5) << before.LastError();
  EXPECT_EQ(NextEncoding(&before), 5) << before.LastError();

  Client after;
  rfbtest::ServerInit init;
  ASSERT_TRUE(Connect(server, &after, &init, "pw123")) << after.LastError();
  EXPECT_EQ(init.name, "After");
  ASSERT_TRUE(after.SetPixelFormat(SmallFormat()));
  EXPECT_EQ(NextEncoding(&after), 0) << after.LastError();

  Client wrong;
  EXPECT_FALSE(Connect(server, &wrong, &init, "nope"));

  RunResult shown = server.Run({"settings"});
  EXPECT_EQ(shown.exitCode, 0) << shown.err;
  EXPECT_EQ(Field(shown.out, "name"), "After");
  EXPECT_EQ(Field(shown.out, "security"), "pwd");
  EXPECT_EQ(Field(shown.out, "encoding"), "raw");
  EXPECT_EQ(Field(shown.out, "password"), "(set)");
  EXPECT_EQ(shown.out.find("pw123"), std::string::npos);
  EXPECT_EQ(server.ReadRegistryText().find("70,77,31,32,33"), std::string::npos)
      << "the password is not stored in the clear";
  EXPECT_EQ(server.Stop(), 0) << server.ReadStderr();
}

TEST(Save, NewDisplayAfterARestartOnly) {
  ServerProcess server;
  ServerProcess spare;  // only for a display number that is free
  int newDisplay = spare.Display();
  ASSERT_NE(newDisplay, server.Display());
  ASSERT_TRUE(StartWith(&server, Store())) << server.LastError();
  RunResult r = server.Run({"settings", "--display", std::to_string(newDisplay)});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(StoredData(server, "port"), WideZ(std::to_string(newDisplay)));

  Client stillOld;
  rfbtest::ServerInit init;
  EXPECT_TRUE(Connect(server, &stillOld, &init)) << stillOld.LastError();
  Client notYet;
  EXPECT_FALSE(notYet.Connect(rfbtest::ServerAddress(), 5900 + newDisplay, 2000));
  stillOld.Close();

  EXPECT_EQ(server.Stop(), 0) << server.ReadStderr();
  int oldPort = server.Port();
  server.SetDisplay(newDisplay);
  ASSERT_TRUE(server.Start(kSmallScreen)) << server.LastError();
  Client moved;
  EXPECT_TRUE(Connect(server, &moved, &init)) << moved.LastError();
  Client gone;
  EXPECT_FALSE(gone.Connect(rfbtest::ServerAddress(), oldPort, 2000));
  EXPECT_EQ(server.Stop(), 0) << server.ReadStderr();
}

// ---------------------------------------------------------------- the dialog's values

TEST(Dialog, TakesNumberTextsNamesAndListsAsTheyAre) {
  ServerProcess server;
  ASSERT_TRUE(StartWith(&server, Store(100, "Kestrel", 7, 3))) << server.LastError();
  RunResult shown = server.Run({"settings"});
  ASSERT_EQ(shown.exitCode, 0) << shown.err;
  EXPECT_EQ(Field(shown.out, "encoding"), "(no selection)");
  EXPECT_EQ(Field(shown.out, "security"), "pwd");
  EXPECT_EQ(Field(shown.out, "password"), "(empty)");

  struct Row {
    std::string typed;
    std::string stored;
  } rows[] = {{"1234567890", "123456789"}, {"abc", "0"}, {" -3", "-3"}, {"12x", "12"}};
  // The last row leaves an interval that the viewer below can live with.
  for (const Row& row : rows) {
    std::string reply = Request(server, "send 1024\ntext 5009 " + row.typed + "\npress 1000\npress 2\n");
    EXPECT_EQ(reply, "ok\n") << row.typed;
    EXPECT_EQ(StoredData(server, "ufreq"), WideZ(row.stored)) << row.typed;
    EXPECT_EQ(Field(server.Run({"settings"}).out, "freq"), row.stored);
  }

  // The encoding list had no selection: Save stores Raw. The security list
  // showed "Pwd": Save stores 2.
  EXPECT_EQ(StoredData(server, "encoding"), WideZ("0"));
  EXPECT_EQ(StoredData(server, "security"), WideZ("2"));

  RunResult named = server.Run({"settings", "--name", "ABCDEFGHIJKLMN"});
  EXPECT_EQ(named.exitCode, 0) << named.err;
  EXPECT_EQ(StoredData(server, "sname"), NarrowZ("ABCDEFGHIJ"));
  Client viewer;
  rfbtest::ServerInit init;
  ASSERT_TRUE(Connect(server, &viewer, &init)) << viewer.LastError();
  EXPECT_EQ(init.name, "ABCDEFGHIJ");
  ASSERT_TRUE(viewer.SetPixelFormat(SmallFormat()));
  EXPECT_EQ(NextEncoding(&viewer), 0);

  // A dialog left open by someone is used as it is, and closed by OK.
  EXPECT_EQ(Request(server, "send 1024\ntext 5008 Typed\n"), "ok\n");
  EXPECT_EQ(Request(server, "send 1024\nread\npress 2\n").find("text 5008 Typed\n") !=
                std::string::npos,
            true);
  EXPECT_EQ(Request(server, "read\n"), "error the settings dialog is not open\n");
  EXPECT_EQ(server.Stop(), 0) << server.ReadStderr();
}

TEST(Dialog, StoreThatCannotBeWrittenReportsAndTheNewValuesHoldAllTheSame) {
  ServerProcess server;
  ASSERT_TRUE(StartWith(&server, Store(100, "Before"))) << server.LastError();
  std::string registry = server.Dir() + "/registry";
  std::string kept = server.ReadRegistryText();
  // A directory where the store file belongs: nothing opens it, not even root.
  ASSERT_EQ(unlink(registry.c_str()), 0);
  ASSERT_EQ(mkdir(registry.c_str(), 0700), 0);

  RunResult r = server.Run({"settings", "--name", "Unsaved"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("SaveConfiguration: Could not create registry key\n"), std::string::npos)
      << r.err;
  EXPECT_NE(server.ReadStderr().find("SaveConfiguration: Could not create registry key\n"),
            std::string::npos);

  Client viewer;
  rfbtest::ServerInit init;
  ASSERT_TRUE(Connect(server, &viewer, &init)) << viewer.LastError();
  EXPECT_EQ(init.name, "Unsaved");
  EXPECT_EQ(server.Stop(), 0) << server.ReadStderr();
  ASSERT_EQ(rmdir(registry.c_str()), 0);
  std::ofstream(registry) << kept;
}

// ---------------------------------------------------------------- defaults

TEST(Defaults, EmptyStoreAndStoreWithoutPasswordRunOnTheDefaults) {
  // The defaults listen on display 0: port 5900.
  struct Row {
    const char* what;
    bool writeStore;
    std::vector<RegistryValue> values;
  } rows[] = {
      {"no store at all", false, {}},
      {"all but the password",
       true,
       {NumberValue("ufreq", 999), TextValue("sname", "Stored"), NumberValue("port", 0),
        NumberValue("security", 2), NumberValue("encoding", 0)}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Client squatter;
    ASSERT_FALSE(squatter.Connect(rfbtest::ServerAddress(), 5900, 1000))
        << "port 5900 is taken by another program; the defaults cannot be tried";
    ServerProcess server;
    server.SetDisplay(0);
    ASSERT_TRUE(server.WriteRegistryText(""));
    ASSERT_EQ(unlink((server.Dir() + "/registry").c_str()), 0);
    if (row.writeStore) ASSERT_TRUE(server.WriteRegistry(row.values, false));
    ASSERT_TRUE(server.Start(kSmallScreen)) << server.LastError() << server.ReadStderr();

    Client viewer;
    rfbtest::ServerInit init;
    ASSERT_TRUE(Connect(server, &viewer, &init)) << viewer.LastError();
    EXPECT_EQ(init.name, "Kestrel");
    ASSERT_TRUE(viewer.SetPixelFormat(SmallFormat()));
    EXPECT_EQ(NextEncoding(&viewer), 5);

    RunResult shown = server.Run({"settings"});
    ASSERT_EQ(shown.exitCode, 0) << shown.err;
    EXPECT_EQ(shown.out,
              std::string("display: 0\nname: Kestrel\nfreq: 100\nencoding: hextile\n"
                          "security: none\npassword: ") +
                  (std::string(QV_EXPECTED_DEFAULT_PASSWORD).empty() ? "(empty)" : "(set)") +
                  "\nupdates: push\n");
    if (!row.writeStore) {
      EXPECT_EQ(server.ReadRegistryText(), "[HKEY_LOCAL_MACHINE\\Software\\Quorvalex]\n")
          << "the first start makes the key, empty";
    }
    EXPECT_EQ(server.Stop(), 0) << server.ReadStderr();
  }
}

// ---------------------------------------------------------------- the end

TEST(End, ShutdownAndSignalsEndWithZeroAndDropTheViewers) {
  enum How { kCommand, kRequest, kCloseRequest, kTerm, kInt };
  for (How how : {kCommand, kRequest, kCloseRequest, kTerm, kInt}) {
    SCOPED_TRACE(how);
    ServerProcess server;
    ASSERT_TRUE(StartWith(&server, Store())) << server.LastError();
    Client viewer;
    ASSERT_TRUE(ConnectStreaming(server, &viewer)) << viewer.LastError();
    // A viewer silent for five seconds is dropped; on a loaded machine the
    // first update alone can take that long, so speak before looking.
    ASSERT_TRUE(viewer.FramebufferUpdateRequest(true, 0, 0, 1, 1));
    ASSERT_EQ(Icon(server), "113");
    if (how == kCommand) {
      RunResult r = server.Run({"shutdown"});
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_EQ(r.out, "");
    } else if (how == kRequest) {
      // Pressing Shutdown removes the icon before anything else.
      EXPECT_EQ(Request(server, "send 1024\npress 3\nstatus\n").substr(0, 12), "icon absent\n");
    } else if (how == kCloseRequest) {
      // WM_CLOSE from outside: default processing destroys the window.
      EXPECT_EQ(Request(server, "send 16\nstatus\n").substr(0, 12), "icon absent\n");
    } else {
      ASSERT_EQ(kill(server.Pid(), how == kTerm ? SIGTERM : SIGINT), 0);
    }
    int status = -1;
    ASSERT_TRUE(server.WaitExit(10000, &status));
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(viewer.WaitClosed());
    EXPECT_EQ(server.ReadStderr(), "");
    RunResult after = server.Run({"status"});
    EXPECT_EQ(after.exitCode, 1);
    // Nothing is left that keeps the next start from running.
    ASSERT_TRUE(server.Start(kSmallScreen)) << server.LastError();
    EXPECT_EQ(Icon(server), "112");
    EXPECT_EQ(server.Stop(), 0) << server.ReadStderr();
  }
}

TEST(End, AKilledInstanceLeavesNothingInTheWay) {
  ServerProcess server;
  ASSERT_TRUE(StartWith(&server, Store())) << server.LastError();
  ASSERT_EQ(kill(server.Pid(), SIGKILL), 0);
  int status = -1;
  ASSERT_TRUE(server.WaitExit(10000, &status));
  EXPECT_EQ(status, 128 + SIGKILL);
  // Its socket file is still there, but nobody answers on it.
  EXPECT_EQ(server.Run({"status"}).exitCode, 1);
  ASSERT_TRUE(server.Start(kSmallScreen)) << server.LastError();
  EXPECT_EQ(Icon(server), "112");
  EXPECT_EQ(server.Stop(), 0) << server.ReadStderr();
}

// ---------------------------------------------------------------- the command line

TEST(Commands, WithoutAnInstance) {
  ServerProcess server;
  ASSERT_TRUE(server.WriteRegistry(Store(100, "Before")));
  for (const char* command : {"status", "close", "shutdown"}) {
    RunResult r = server.Run({command});
    EXPECT_EQ(r.exitCode, 1) << command;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("no instance"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }

  // `settings` works on the store itself.
  RunResult set = server.Run({"settings", "--name", "Offline", "--freq", "250", "--password-stdin"},
                             "s3cret\n");
  EXPECT_EQ(set.exitCode, 0) << set.err;
  EXPECT_EQ(StoredData(server, "sname"), NarrowZ("Offline"));
  EXPECT_EQ(StoredData(server, "ufreq"), WideZ("250"));
  auto values = StoredValues(server);
  const RegistryValue* password = rfbtest::FindValue(values, "password");
  ASSERT_NE(password, nullptr);
  EXPECT_EQ(password->type, 3u);
  std::string sealed(password->data.begin(), password->data.end());
  EXPECT_EQ(sealed.find("s3cret"), std::string::npos);

  RunResult shown = server.Run({"settings"});
  EXPECT_EQ(shown.exitCode, 0) << shown.err;
  EXPECT_EQ(Field(shown.out, "name"), "Offline");
  EXPECT_EQ(Field(shown.out, "freq"), "250");
  EXPECT_EQ(Field(shown.out, "password"), "(set)");
  EXPECT_EQ(shown.out.find("s3cret"), std::string::npos);
  EXPECT_FALSE(server.Running()) << "no server was started";

  // The running server takes what was set, password included.
  ASSERT_TRUE(server.Run({"settings", "--security", "pwd"}).exitCode == 0);
  ASSERT_TRUE(server.Start(kSmallScreen)) << server.LastError();
  Client viewer;
  rfbtest::ServerInit init;
  ASSERT_TRUE(Connect(server, &viewer, &init, "s3cret")) << viewer.LastError();
  EXPECT_EQ(init.name, "Offline");
  EXPECT_EQ(server.Stop(), 0) << server.ReadStderr();
}

TEST(Commands, BadArgumentsAreRefusedInOneLine) {
  ServerProcess server;
  ASSERT_TRUE(server.WriteRegistry(Store()));
  std::string before = server.ReadRegistryText();
  struct Row {
    std::vector<std::string> args;
    std::string input;
  } rows[] = {
      {{"settings", "--display", "abc"}, ""},
      {{"settings", "--display", "-1"}, ""},
      {{"settings", "--display", "70000"}, ""},
      {{"settings", "--freq", "12x"}, ""},
      {{"settings", "--freq"}, ""},
      {{"settings", "--security", "des"}, ""},
      {{"settings", "--encoding", "zrle"}, ""},
      {{"settings", "--name", "two\nlines"}, ""},
      {{"settings", "--password", "inline"}, ""},
      {{"settings", "--password-stdin"}, ""},
      {{"settings", "extra"}, ""},
      {{"status", "now"}, ""},
      {{"restart"}, ""},
      {{"--listen", "1.2.3"}, ""},
      {{"--listen", "localhost"}, ""},
      {{"--listen", "256.1.1.1"}, ""},
      {{"--listen"}, ""},
  };
  for (const Row& row : rows) {
    RunResult r = server.Run(row.args, row.input);
    std::string shown;
    for (const auto& a : row.args) shown += a + " ";
    EXPECT_EQ(r.exitCode, 2) << shown << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << shown << r.err;
    EXPECT_EQ(r.out, "") << shown;
  }
  EXPECT_EQ(server.ReadRegistryText(), before) << "nothing was saved";
}

// ---------------------------------------------------------------- a killed writer

// A sanitizer's leak check cannot run under a tracer.
std::string LeakCheckOff() {
  const char* options = std::getenv("ASAN_OPTIONS");
  return std::string("ASAN_OPTIONS=") + (options != nullptr ? std::string(options) + ":" : "") +
         "detect_leaks=0";
}

// The writer is killed as it enters its first, second, third ... call of
// each kind that changes files (writes, syncs, renames, links, removals),
// until it gets through. Whatever the point, the store holds six whole
// values, the first k of them new and the rest old, and it loads.
TEST(Store, KillingTheWriterAtAnyPointNeverTearsTheStore) {
  if (access("/usr/bin/strace", X_OK) != 0) {
    GTEST_FAIL() << "strace is needed to stop the writer at chosen points";
  }
  ServerProcess server;
  const std::vector<RegistryValue> old = {
      NumberValue("ufreq", 100),   TextValue("sname", "Old"),     NumberValue("port", 0),
      NumberValue("security", 1), NumberValue("encoding", 5), TextValue("password", "old")};
  const std::vector<Bytes> fresh = {WideZ("777"), NarrowZ("NewName"), WideZ("9"),
                                    WideZ("2"),   WideZ("0")};
  const std::string oldText = rfbtest::FormatRegistry(old);
  // strace counts the calls of each kind apart, so each kind gets its own round.
  const char* kinds[] = {"write",     "pwrite64",           "fsync",         "fdatasync",
                         "ftruncate", "/^rename(at2?)?$", "/^link(at)?$", "/^unlink(at)?$"};
  int points = 0;
  for (const char* kind : kinds) {
    bool finished = false;
    for (int n = 1; n <= 100 && !finished; ++n) {
      SCOPED_TRACE(std::string(kind) + " number " + std::to_string(n));
      ASSERT_TRUE(server.WriteRegistryText(oldText));
      std::vector<std::string> args = {
          "-qq", "-f", "-o", "/dev/null", "-e",
          std::string("inject=") + kind + ":signal=KILL:when=" + std::to_string(n),
          server.Binary(), "--store", server.Dir(), "settings", "--name", "NewName", "--freq",
          "777", "--display", "9", "--security", "pwd", "--encoding", "raw", "--password-stdin"};
      RunResult r = rfbtest::RunBinary("/usr/bin/strace", args, "new\n", 30000, {LeakCheckOff()});
      ASSERT_FALSE(r.timedOut);
      ASSERT_TRUE(r.exitCode == 0 || r.exitCode == 128 + SIGKILL) << r.exitCode << r.err;
      finished = r.exitCode == 0;
      if (!finished) ++points;

      auto values = StoredValues(server);
      ASSERT_EQ(values.size(), 6u) << server.ReadRegistryText();
      size_t changed = 0;
      while (changed < 5 && values[changed].data == fresh[changed]) ++changed;
      for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(values[i].name, old[i].name);
        if (i < changed) continue;
        if (i == 5 && changed == 5 && values[5].type == 3) continue;  // the new, sealed password
        EXPECT_EQ(values[i].type, old[i].type) << old[i].name;
        EXPECT_EQ(values[i].data, old[i].data) << old[i].name;
      }
      if (finished) {
        EXPECT_EQ(changed, 5u);
        EXPECT_EQ(values[5].type, 3u);
      }
      // And it loads: all six values, so the command shows what is stored.
      RunResult shown = server.Run({"settings"});
      ASSERT_EQ(shown.exitCode, 0) << shown.err;
      EXPECT_EQ(Field(shown.out, "name"), changed > 1 ? "NewName" : "Old");
      EXPECT_EQ(Field(shown.out, "freq"), changed > 0 ? "777" : "100");
      EXPECT_EQ(Field(shown.out, "password"), "(set)");
    }
    EXPECT_TRUE(finished) << kind;
  }
  EXPECT_GE(points, 6) << "at least one point before each value";
}

}  // namespace
