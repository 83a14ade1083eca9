// The host shell in one process: the dialog's controls, FillSettingsDialog,
// SaveConfiguration, the window's messages, the notification icon, and the
// POSIX window: its event loop, its signals and its control socket.
// Expected store bytes are written out by hand from the registry layout.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/listener.h"
#include "core/settings.h"
#include "shell/tray_icon.h"
#include "platform/posix/control_client.h"
#include "platform/posix/host.h"
#include "platform/tray.h"
#include "platform/ui.h"
#include "shell/config_store.h"
#include "shell/main_window.h"
#include "shell/save_configuration.h"
#include "shell/settings_dialog.h"
#include "tests/support/server_process.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using platform::Window;

// Reads the whole file as bytes; a path that cannot be opened gives an empty string, because the
// failed stream yields an empty iterator range.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Truncates and writes the content unchanged. Tests use it to lay down prepared store bytes, or to
// put a plain file where the store directory should be.
void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// "12" -> 31 00 32 00 00 00: UTF-16LE and a zero character.
Bytes WideZ(const std::string& ascii) {
  Bytes bytes;
  // Only the low byte of each character is kept, so the result is UTF-16LE only for characters
  // below 0x80; callers pass decimal text such as "22" or "-3".
  for (char c : ascii) {
    bytes.push_back(static_cast<uint8_t>(c));
    bytes.push_back(0);
  }
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

// The text's bytes unchanged plus one zero byte, the form the name value is expected in;
// "\xe9t\xe9" gives e9 74 e9 00.
Bytes NarrowZ(const std::string& text) {
  Bytes bytes(text.begin(), text.end());
  bytes.push_back(0);
  return bytes;
}

// Standard error of this process, caught in a pipe (not in a file, which a
// file size limit would cut short).
class StderrCatcher {
 public:
  // The flush sends anything already buffered to the real standard error before descriptor 2 is
  // pointed at the pipe; saved_ keeps the original for Finish.
  StderrCatcher() {
    fflush(stderr);
    if (pipe(fds_) != 0) std::abort();
    saved_ = dup(2);
    dup2(fds_[1], 2);
  }
  // Call once. Descriptor 2 is restored and the write end closed before reading, so no write end
  // of the pipe stays open in this process and the read loop ends at end of file instead of
  // blocking.
  std::string Finish() {
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    close(fds_[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fds_[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    close(fds_[0]);
    return text;
  }

 private:
  // fds_[0] is the read end, fds_[1] the write end that descriptor 2 copies while catching.
  int fds_[2];
  // A duplicate of the original standard error, put back and closed by Finish.
  int saved_;
};

// Only the six fields the tests vary are set; every other field keeps the default of a fresh
// qv::Settings.
qv::Settings MakeSettings(int32_t uFreq, const std::string& name, int32_t port, int32_t security,
                          int32_t encoding, const std::string& password) {
  qv::Settings s;
  s.uFreq = uFreq;
  s.sName = name;
  s.port = port;
  s.security = security;
  s.encoding = encoding;
  s.password = password;
  return s;
}

// A window handle for the icon and the window procedure where no real window
// is needed: both only pass it on.
Window FakeWindow() {
  // A function-local static has the same address on every call, so the handle an icon is added
  // with in a test is the same one TearDown deletes it with.
  static int anchor;
  return reinterpret_cast<Window>(&anchor);
}

// Each test gets its own temporary tree with a store directory and a runtime directory, and global
// host state pointed at them.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp needs a writable, zero-terminated buffer ending in XXXXXX, so the pattern is copied
    // into a vector; it creates the directory with mode 0700.
    std::string pattern = (fs::temp_directory_path() / "qv-shell-XXXXXX").string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    ASSERT_NE(mkdtemp(name.data()), nullptr);
    root_ = name.data();
    store_ = root_ + "/store";
    // Mode 0700 matters: ControlSocketRefusesOtherUsers expects the private runtime directory
    // alone to keep another user from connecting, until it is opened with chmod.
    ASSERT_EQ(mkdir(store_.c_str(), 0700), 0);
    runtime_ = root_ + "/run";
    ASSERT_EQ(mkdir(runtime_.c_str(), 0700), 0);
    // Control sockets of this test only, apart from any running instance.
    setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    platform::posix::SetStoreDirectory(store_);
    platform::posix::SetTracePath(root_ + "/trace.log");
    qv::SetHostWindow(platform::CurrentModule(), FakeWindow());
    // Defaults the tests lean on: uFreq 100, name "Kestrel", port 0, security 1, encoding 5,
    // password "secret"; SavedPasswordLoadsBack checks "Kestrel" and 100 after a save.
    qv::ReplaceSettings(MakeSettings(100, "Kestrel", 0, 1, 5, "secret"));
  }

  // A dialog left open is closed with OK so the next test's OpenDialog builds a fresh one; the
  // icon is deleted so its state does not carry over (a delete with no icon just returns false);
  // paths are cleared before the tree goes.
  void TearDown() override {
    if (qv::SettingsDialogOpen()) Press(qv::kButtonOk);
    qv::UpdateTrayIcon(platform::CurrentModule(), FakeWindow(), qv::kIconIdle, platform::kTrayDelete);
    platform::posix::SetTracePath("");
    platform::posix::SetStoreDirectory("");
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    fs::remove_all(root_, ignored);
  }

  // Sends a command message with the button id as wParam and lParam 0 to the current dialog,
  // returning what the dialog procedure returns, 1 for the commands these tests send.
  static intptr_t Press(int button) {
    return qv::SettingsDialogProc(qv::SettingsDialog(), platform::kWmCommand,
                                  static_cast<uintptr_t>(button), 0);
  }

  // The notification-icon message to the main window opens the settings dialog and returns 1; the
  // assertions check the dialog exists afterwards.
  static void OpenDialog() {
    ASSERT_EQ(qv::MainWindowProc(FakeWindow(), qv::TRAY_NOTIFY_MESSAGE, 0, 0), 1);
    ASSERT_TRUE(qv::SettingsDialogOpen());
    ASSERT_NE(qv::SettingsDialog(), nullptr);
  }

  // A 256-character buffer gives at most 255 characters, since the text is cut at maxCount less
  // one to leave room for the terminating zero.
  static std::u16string Text(int control) {
    platform::WChar buffer[256];
    int n = platform::GetControlText(qv::SettingsDialog(), control, buffer, 256);
    return std::u16string(buffer, static_cast<size_t>(n));
  }

  // Returns the selected index of a drop-down list, or -1 when nothing is selected.
  static int Selection(int control) {
    return platform::ComboGetSelection(qv::SettingsDialog(), control);
  }

  // Parses the store's "registry" file into its values in file order, which
  // SaveTakesTheFieldsAsTheDialogGivesThem checks one by one.
  std::vector<rfbtest::RegistryValue> StoredValues() const {
    return rfbtest::ParseRegistry(ReadFile(store_ + "/registry"));
  }

  // root_ is the unique temporary directory; store_ and runtime_ lie directly below it and go with
  // it in TearDown.
  std::string root_;
  std::string store_;
  std::string runtime_;
};

// ---------------------------------------------------------------- the dialog's controls

TEST_F(ShellTest, ControlTextIsCutAtMaxCountLessOne) {
  // Each row traces the cut: fourteen characters with maxCount 11 give ten, and maxCount 1 leaves
  // room only for the zero, giving "".
  OpenDialog();
  struct Row {
    std::u16string text;
    int maxCount;
    std::u16string expected;
  } rows[] = {
      {u"ABCDEFGHIJKLMN", 11, u"ABCDEFGHIJ"},
      {u"ABCDEFGHIJ", 11, u"ABCDEFGHIJ"},
      {u"1234567890", 10, u"123456789"},
      {u"abc", 2, u"a"},
      {u"abc", 1, u""},
      {u"", 5, u""},
  };
  for (const Row& row : rows) {
    ASSERT_TRUE(platform::SetControlText(qv::SettingsDialog(), qv::kControlName, row.text));
    platform::WChar buffer[32];
    // Pre-filling with '#' lets the check on buffer[maxCount] show that nothing was written past
    // the limit.
    for (auto& c : buffer) c = u'#';
    int n = platform::GetControlText(qv::SettingsDialog(), qv::kControlName, buffer, row.maxCount);
    EXPECT_EQ(std::u16string(buffer, static_cast<size_t>(n)), row.expected) << row.maxCount;
    EXPECT_EQ(buffer[n], 0) << "terminated";
    EXPECT_EQ(buffer[row.maxCount], u'#') << "nothing written beyond maxCount";
  }
  // With maxCount 0 nothing at all is written, not even the zero, and the count is 0.
  platform::WChar untouched = u'#';
  EXPECT_EQ(platform::GetControlText(qv::SettingsDialog(), qv::kControlName, &untouched, 0), 0);
  EXPECT_EQ(untouched, u'#');
}

TEST_F(ShellTest, DropDownListsHaveIndexesAndMinusOneForNoSelection) {
  OpenDialog();
  Window d = qv::SettingsDialog();
  // Filled with two entries each: the next one gets index 2.
  EXPECT_EQ(platform::ComboAddString(d, qv::kControlEncoding, u"Extra"), 2);
  platform::ComboSetSelection(d, qv::kControlEncoding, 1);
  EXPECT_EQ(platform::ComboGetSelection(d, qv::kControlEncoding), 1);
  platform::WChar buffer[16];
  int n = platform::GetControlText(d, qv::kControlEncoding, buffer, 16);
  EXPECT_EQ(std::u16string(buffer, static_cast<size_t>(n)), u"Raw");
  // After "Extra" the list holds three entries, so 3 is the first index outside. Selecting 0 first
  // shows that an outside index clears the selection rather than leaving the old one.
  for (int outside : {3, 100, -1, -7}) {
    platform::ComboSetSelection(d, qv::kControlEncoding, 0);
    platform::ComboSetSelection(d, qv::kControlEncoding, outside);
    EXPECT_EQ(platform::ComboGetSelection(d, qv::kControlEncoding), -1) << outside;
  }
  // Controls that do not exist, or are not of that kind.
  EXPECT_FALSE(platform::SetControlText(d, 4242, u"x"));
  // kControlName is a text field, not a list, so list operations on it give -1; an unknown control
  // gives no text and a zero in buffer[0].
  EXPECT_EQ(platform::ComboAddString(d, qv::kControlName, u"x"), -1);
  EXPECT_EQ(platform::ComboGetSelection(d, qv::kControlName), -1);
  EXPECT_EQ(platform::GetControlText(d, 4242, buffer, 16), 0);
  EXPECT_EQ(buffer[0], 0);
}

TEST_F(ShellTest, OnlyDialog117Exists) {
  // No dialog resource exists under 118, so creation returns a null handle.
  EXPECT_EQ(platform::CreateDialogFromResource(platform::CurrentModule(), 118, qv::SettingsDialogProc),
            nullptr);
}

// ---------------------------------------------------------------- FillSettingsDialog

TEST_F(ShellTest, FillShowsTheSettings) {
  // The rows give the mapping: encoding 5 selects entry 0, encoding 0 entry 1, anything else -1;
  // security 1 selects entry 0 and every other value, including 0 and -1, selects entry 1.
  struct Row {
    int32_t encoding, security;
    int encodingSelection, securitySelection;
  } rows[] = {
      {5, 1, 0, 0}, {0, 2, 1, 1}, {3, 7, -1, 1}, {5, 2, 0, 1}, {0, 0, 1, 1}, {-5, -1, -1, 1},
  };
  for (const Row& row : rows) {
    qv::ReplaceSettings(MakeSettings(-250, "Bench 7", 12, row.security, row.encoding, "pw"));
    OpenDialog();
    // The display field shows the port, here 12, and the frequency field shows uFreq as signed
    // decimal text.
    EXPECT_EQ(Text(qv::kControlDisplay), u"12");
    EXPECT_EQ(Text(qv::kControlName), u"Bench 7");
    EXPECT_EQ(Text(qv::kControlFreq), u"-250");
    EXPECT_EQ(Text(qv::kControlPassword), u"pw");
    EXPECT_EQ(Selection(qv::kControlEncoding), row.encodingSelection) << row.encoding;
    EXPECT_EQ(Selection(qv::kControlSecurity), row.securitySelection) << row.security;
    Window d = qv::SettingsDialog();
    platform::WChar buffer[16];
    // Entry 0 of the encoding list reads "Hextile" and entry 1 of the security list "Pwd";
    // DropDownListsHaveIndexes shows encoding entry 1 is "Raw".
    platform::ComboSetSelection(d, qv::kControlEncoding, 0);
    int n = platform::GetControlText(d, qv::kControlEncoding, buffer, 16);
    EXPECT_EQ(std::u16string(buffer, static_cast<size_t>(n)), u"Hextile");
    platform::ComboSetSelection(d, qv::kControlSecurity, 1);
    n = platform::GetControlText(d, qv::kControlSecurity, buffer, 16);
    EXPECT_EQ(std::u16string(buffer, static_cast<size_t>(n)), u"Pwd");
    // OK closes the dialog, so the next row's OpenDialog builds and fills a new one from that
    // row's settings.
    EXPECT_EQ(Press(qv::kButtonOk), 1);
    EXPECT_FALSE(qv::SettingsDialogOpen());
  }
}

// A second icon message while the dialog is open keeps the same dialog and what was typed into it.
TEST_F(ShellTest, SecondIconMessageLeavesTheOpenDialogAlone) {
  OpenDialog();
  Window first = qv::SettingsDialog();
  ASSERT_TRUE(platform::SetControlText(first, qv::kControlName, u"typed"));
  EXPECT_EQ(qv::MainWindowProc(FakeWindow(), qv::TRAY_NOTIFY_MESSAGE, 0, 0), 1);
  EXPECT_EQ(qv::SettingsDialog(), first);
  EXPECT_EQ(Text(qv::kControlName), u"typed");
  // The lists still hold only their two entries, so the added one gets index 2, showing they were
  // not filled again.
  EXPECT_EQ(platform::ComboAddString(first, qv::kControlSecurity, u"x"), 2) << "lists not filled twice";
}

// Save leaves the dialog open; after OK, a reopened dialog shows the saved name and encoding
// selection.
TEST_F(ShellTest, SaveKeepsTheDialogOpenAndOkThenReopenShowsTheSavedValues) {
  OpenDialog();
  ASSERT_TRUE(platform::SetControlText(qv::SettingsDialog(), qv::kControlName, u"Changed"));
  platform::ComboSetSelection(qv::SettingsDialog(), qv::kControlEncoding, 1);
  EXPECT_EQ(Press(qv::kButtonSave), 1);
  EXPECT_TRUE(qv::SettingsDialogOpen());
  EXPECT_EQ(Press(qv::kButtonOk), 1);
  EXPECT_FALSE(qv::SettingsDialogOpen());
  OpenDialog();
  EXPECT_EQ(Text(qv::kControlName), u"Changed");
  EXPECT_EQ(Selection(qv::kControlEncoding), 1);
  // A fresh dialog: its lists hold two entries again.
  EXPECT_EQ(platform::ComboAddString(qv::SettingsDialog(), qv::kControlEncoding, u"x"), 2);
}

// The init message returns 1, an unknown message 0x200 returns 0, and an unknown command 4242
// still returns 1.
TEST_F(ShellTest, DialogIgnoresOtherMessagesAndCommands) {
  OpenDialog();
  Window d = qv::SettingsDialog();
  EXPECT_EQ(qv::SettingsDialogProc(d, platform::kWmInitDialog, 0, 0), 1);
  EXPECT_EQ(qv::SettingsDialogProc(d, 0x200, 0, 0), 0);
  EXPECT_EQ(qv::SettingsDialogProc(d, platform::kWmCommand, 4242, 0), 1);
  // The control id is the low 16 bits; the high ones carry a notification code.
  EXPECT_EQ(qv::SettingsDialogProc(d, platform::kWmCommand, (1u << 16) | qv::kButtonOk, 0), 1);
  EXPECT_FALSE(qv::SettingsDialogOpen());
}

// ---------------------------------------------------------------- SaveConfiguration

TEST_F(ShellTest, SaveTakesTheFieldsAsTheDialogGivesThem) {
  // The rows trace how fields become settings: "abc" gives 0, "12x" 12, " -3" -3, "+250" 250,
  // "1234567890" 123456789; the name is cut to ten characters and the password to sixteen;
  // security selection 0, 1, -1 gives 1, 2, 0; encoding selection 0, 1, -1 gives 5, 0, 0; é and ü
  // are kept as the single bytes e9 and fc.
  struct Row {
    std::u16string freq, name, display;
    int securitySelection, encodingSelection;
    std::u16string password;
    int32_t uFreq;
    std::string sName;
    int32_t port, security, encoding;
    std::string storedPassword;
  } rows[] = {
      {u"abc", u"Kestrel", u"0", 0, 0, u"pw", 0, "Kestrel", 0, 1, 5, "pw"},
      {u"12x", u"ABCDEFGHIJKLMN", u"7", 1, 1, u"", 12, "ABCDEFGHIJ", 7, 2, 0, ""},
      {u" -3", u"n", u"  42", -1, -1, u"0123456789abcdefXYZ", -3, "n", 42, 0, 0,
       "0123456789abcdef"},
      {u"1234567890", u"", u"-1", 1, 0, u"p", 123456789, "", -1, 2, 5, "p"},
      {u"+250", u"\u00e9t\u00e9", u"", 0, 1, u"\u00fc", 250, "\xe9t\xe9", 0, 1, 0, "\xfc"},
  };
  for (const Row& row : rows) {
    OpenDialog();
    Window d = qv::SettingsDialog();
    platform::SetControlText(d, qv::kControlFreq, row.freq);
    platform::SetControlText(d, qv::kControlName, row.name);
    platform::SetControlText(d, qv::kControlDisplay, row.display);
    platform::ComboSetSelection(d, qv::kControlSecurity, row.securitySelection);
    platform::ComboSetSelection(d, qv::kControlEncoding, row.encodingSelection);
    platform::SetControlText(d, qv::kControlPassword, row.password);
    // None of these inputs, odd as some are, may produce a message on standard error.
    StderrCatcher err;
    Press(qv::kButtonSave);
    EXPECT_EQ(err.Finish(), "");

    qv::Settings s = qv::CurrentSettings();
    EXPECT_EQ(s.uFreq, row.uFreq);
    EXPECT_EQ(s.sName, row.sName);
    EXPECT_EQ(s.port, row.port);
    EXPECT_EQ(s.security, row.security);
    EXPECT_EQ(s.encoding, row.encoding);
    EXPECT_EQ(s.password, row.storedPassword);
    // The update interval follows the new uFreq at once after Save.
    EXPECT_EQ(qv::CurrentUpdateInterval(), row.uFreq);

    auto values = StoredValues();
    // Exactly six values in this order. All four numbers are stored as wide decimal text of the
    // parsed value, the name as narrow bytes, and the password under type 3.
    ASSERT_EQ(values.size(), 6u);
    const char* order[] = {"ufreq", "sname", "port", "security", "encoding", "password"};
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(values[i].name, order[i]);
    EXPECT_EQ(values[0].type, 1u);
    EXPECT_EQ(values[0].data, WideZ(std::to_string(row.uFreq)));
    EXPECT_EQ(values[1].type, 1u);
    EXPECT_EQ(values[1].data, NarrowZ(row.sName));
    EXPECT_EQ(values[2].data, WideZ(std::to_string(row.port)));
    EXPECT_EQ(values[3].data, WideZ(std::to_string(row.security)));
    EXPECT_EQ(values[4].data, WideZ(std::to_string(row.encoding)));
    // Protected, never the plain text (a short one could turn up in the
    // sealed bytes by chance).
    EXPECT_EQ(values[5].type, 3u);
    std::string stored(values[5].data.begin(), values[5].data.end());
    if (row.storedPassword.size() >= 6) {
      EXPECT_EQ(stored.find(row.storedPassword), std::string::npos);
    }
    // OK closes the dialog so the next row starts from a freshly filled one.
    Press(qv::kButtonOk);
  }
}

// The password written by Save loads back as plain text; the other fields are still SetUp's
// defaults.
TEST_F(ShellTest, SavedPasswordLoadsBack) {
  OpenDialog();
  platform::SetControlText(qv::SettingsDialog(), qv::kControlPassword, u"hunter2");
  Press(qv::kButtonSave);
  qv::Settings loaded;
  ASSERT_TRUE(qv::LoadConfiguration(&loaded));
  EXPECT_EQ(loaded.password, "hunter2");
  EXPECT_EQ(loaded.sName, "Kestrel");
  EXPECT_EQ(loaded.uFreq, 100);
}

// Each value written makes the store file longer, so a file size limit at the
// size the store has before value k lets exactly the first k values through.
TEST_F(ShellTest, SaveStopsAtTheFirstValueThatCannotBeSet) {
  using rfbtest::RawValue;
  // The starting store: six short values (the password holding one zero byte), each shorter than
  // what the dialog will write, so every write makes the file longer.
  const std::vector<rfbtest::RegistryValue> old = {
      RawValue("ufreq", 1, {}),    RawValue("sname", 1, {}),    RawValue("port", 1, {}),
      RawValue("security", 1, {}), RawValue("encoding", 1, {}), RawValue("password", 1, {0}),
  };
  // What the first five fields are expected to write. There is no password entry because no round
  // lets the password through: failing runs from 0 to 5.
  const std::vector<rfbtest::RegistryValue> fresh = {
      RawValue("ufreq", 1, WideZ("22")),   RawValue("sname", 1, NarrowZ("bb")),
      RawValue("port", 1, WideZ("33")),    RawValue("security", 1, WideZ("2")),
      RawValue("encoding", 1, WideZ("5")),
  };
  // The names that appear in the error message, in the order the values are written.
  const char* boxes[] = {"uFreq", "sName", "port", "security", "encoding", "password"};
  // For failing = k, the expected file is the old store with its first k values replaced by their
  // fresh forms, and the size limit is set to exactly that file's size, so value k is the first
  // write that would pass it. For k = 0 the limit is the old store's own size.
  for (size_t failing = 0; failing < 6; ++failing) {
    std::vector<rfbtest::RegistryValue> before = old;
    for (size_t i = 0; i < failing; ++i) before[i] = fresh[i];
    std::string expected = rfbtest::FormatRegistry(before);
    // Every round resets the store to the same starting bytes.
    WriteFile(store_ + "/registry", rfbtest::FormatRegistry(old));
    // These settings differ from what is typed below, so the checks after the save show that the
    // dialog's values took effect.
    qv::ReplaceSettings(MakeSettings(1, "a", 1, 1, 0, "x"));
    OpenDialog();
    Window d = qv::SettingsDialog();
    platform::SetControlText(d, qv::kControlFreq, u"22");
    platform::SetControlText(d, qv::kControlName, u"bb");
    platform::SetControlText(d, qv::kControlDisplay, u"33");
    // Security selection 1 becomes 2 and encoding selection 0 becomes 5, matching the fresh
    // values.
    platform::ComboSetSelection(d, qv::kControlSecurity, 1);
    platform::ComboSetSelection(d, qv::kControlEncoding, 0);
    platform::SetControlText(d, qv::kControlPassword, u"pw");

    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct sigaction ignore = {};
    struct sigaction savedAction = {};
    ignore.sa_handler = SIG_IGN;
    // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the test
    // program; the old action is restored below.
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &savedAction), 0);
    StderrCatcher err;
    struct rlimit small = saved;
    // Only the soft limit is lowered; the hard limit is kept, so setting the saved limit back
    // needs no privilege.
    small.rlim_cur = expected.size();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    Press(qv::kButtonSave);
    // The limit goes back right after the press, before gtest or the pipe reader need to write
    // files.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    ASSERT_EQ(sigaction(SIGXFSZ, &savedAction, nullptr), 0);
    std::string text = err.Finish();

    std::string box = std::string("SaveConfiguration: Could not set ") + boxes[failing] + " value\n";
    // The message names the failing value; searching again from just past it finds no second
    // SaveConfiguration message, so only one box appeared.
    EXPECT_NE(text.find(box), std::string::npos) << failing << ": " << text;
    EXPECT_EQ(text.find("SaveConfiguration", text.find(box) + 1), std::string::npos)
        << "one box only: " << text;
    // The file holds just the first k new values: nothing after the failed value was written.
    EXPECT_EQ(ReadFile(store_ + "/registry"), expected) << "failing at " << boxes[failing];
    // The dialog's values are in force all the same.
    qv::Settings s = qv::CurrentSettings();
    EXPECT_EQ(s.uFreq, 22);
    EXPECT_EQ(s.sName, "bb");
    EXPECT_EQ(s.port, 33);
    EXPECT_EQ(s.security, 2);
    EXPECT_EQ(s.encoding, 5);
    EXPECT_EQ(s.password, "pw");
    Press(qv::kButtonOk);
  }
}

// With a plain file in the store directory's place the store cannot be opened at all: one "Could
// not create registry key" message, no per-value messages, the file untouched, yet the new
// settings are in force and the dialog stays open.
TEST_F(ShellTest, StoreThatCannotBeOpenedReportsAndKeepsTheNewSettings) {
  OpenDialog();
  platform::SetControlText(qv::SettingsDialog(), qv::kControlName, u"Unsaved");
  platform::SetControlText(qv::SettingsDialog(), qv::kControlFreq, u"40");
  // The store directory is a file now: nothing can open it, not even root.
  fs::remove_all(store_);
  WriteFile(store_, "not a directory");
  StderrCatcher err;
  Press(qv::kButtonSave);
  std::string text = err.Finish();
  EXPECT_NE(text.find("SaveConfiguration: Could not create registry key\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("Could not set"), std::string::npos) << text;
  EXPECT_EQ(ReadFile(store_), "not a directory");
  EXPECT_EQ(qv::CurrentSettings().sName, "Unsaved");
  EXPECT_EQ(qv::CurrentUpdateInterval(), 40);
  EXPECT_TRUE(qv::SettingsDialogOpen());
}

// ---------------------------------------------------------------- window and icon

TEST_F(ShellTest, TrayIconKeepsWin32Rules) {
  // Each step gives the expected result and the image then shown: add works once only, modify and
  // delete need an icon, delete works whatever image id it names, and NotificationIconImage gives
  // 0 when there is no icon, 112 for idle and 113 for connected.
  platform::ModuleHandle m = platform::CurrentModule();
  Window w = FakeWindow();
  struct Step {
    int icon;
    platform::TrayAction action;
    bool result;
    int shown;
  } steps[] = {
      {qv::kIconIdle, platform::kTrayModify, false, 0},     // nothing to change yet
      {qv::kIconIdle, platform::kTrayDelete, false, 0},     // nor to delete
      {qv::kIconIdle, platform::kTrayAdd, true, 112},
      {qv::kIconConnected, platform::kTrayAdd, false, 112},  // added once only
      {qv::kIconConnected, platform::kTrayModify, true, 113},
      {qv::kIconIdle, platform::kTrayModify, true, 112},
      {qv::kIconConnected, platform::kTrayDelete, true, 0},  // either image names the icon
      {qv::kIconIdle, platform::kTrayDelete, false, 0},
  };
  for (const Step& step : steps) {
    EXPECT_EQ(qv::UpdateTrayIcon(m, w, step.icon, step.action), step.result)
        << step.icon << " " << step.action;
    EXPECT_EQ(platform::posix::NotificationIconImage(), step.shown);
  }
}

// An image id that cannot be loaded makes the modify fail with one line on standard error, and the
// icon keeps image 112.
TEST_F(ShellTest, IconThatCannotBeLoadedIsReportedAndSkipped) {
  platform::ModuleHandle m = platform::CurrentModule();
  ASSERT_TRUE(qv::UpdateTrayIcon(m, FakeWindow(), qv::kIconIdle, platform::kTrayAdd));
  StderrCatcher err;
  EXPECT_FALSE(qv::UpdateTrayIcon(m, FakeWindow(), 999, platform::kTrayModify));
  EXPECT_EQ(err.Finish(), "Quorvalex: Image Loading failed\n");
  EXPECT_EQ(platform::posix::NotificationIconImage(), 112);
}

// Both the destroy message and the Shutdown button, with an idle icon, a connected icon or none
// (image 0), must remove the icon silently and post a quit with code 0.
TEST_F(ShellTest, DestroyAndShutdownRemoveTheIconAndEndTheLoopWithZero) {
  enum How { kDestroy, kShutdown };
  for (How how : {kDestroy, kShutdown}) {
    for (int image : {qv::kIconIdle, qv::kIconConnected, 0}) {
      if (image != 0) {
        ASSERT_TRUE(qv::UpdateTrayIcon(platform::CurrentModule(), FakeWindow(), qv::kIconIdle,
                                       platform::kTrayAdd));
        ASSERT_TRUE(qv::UpdateTrayIcon(platform::CurrentModule(), FakeWindow(), image,
                                       platform::kTrayModify));
      }
      StderrCatcher err;
      if (how == kDestroy) {
        EXPECT_EQ(qv::MainWindowProc(FakeWindow(), platform::kWmDestroy, 0, 0), 0);
      } else {
        OpenDialog();
        EXPECT_EQ(Press(qv::kButtonShutdown), 1);
      }
      EXPECT_EQ(err.Finish(), "");
      EXPECT_EQ(platform::posix::NotificationIconImage(), 0) << how << " " << image;
      // The loop takes the quit posted by destroy or shutdown and returns its code, so no quit is
      // left for the next round.
      EXPECT_EQ(platform::RunMessageLoop(), 0);
      // After Shutdown the dialog may still be open; closing it lets the next round's OpenDialog
      // build a fresh one.
      if (qv::SettingsDialogOpen()) Press(qv::kButtonOk);
    }
  }
}

// Activation returns 0; the close-connection message with no viewer returns 0 and leaves no
// connections; the icon message opens the dialog whatever its parameters; an unknown message gets
// default processing and 0.
TEST_F(ShellTest, MainWindowMessages) {
  EXPECT_EQ(qv::MainWindowProc(FakeWindow(), platform::kWmActivate, 1, 0), 0);
  // Before any viewer: nothing to close, nothing happens.
  EXPECT_EQ(qv::MainWindowProc(FakeWindow(), qv::CLOSE_CONNECTION_MESSAGE, 0, 0), 0);
  EXPECT_EQ(qv::LiveConnections(), 0);
  EXPECT_FALSE(qv::SettingsDialogOpen());
  EXPECT_EQ(qv::MainWindowProc(FakeWindow(), qv::TRAY_NOTIFY_MESSAGE, 0x201, 0x202), 1);
  EXPECT_TRUE(qv::SettingsDialogOpen());
  EXPECT_EQ(qv::MainWindowProc(FakeWindow(), 0x7777, 0, 0), 0) << "default processing";
}

// ---------------------------------------------------------------- the control request

TEST_F(ShellTest, ControlRequestsDriveTheDialogAndNeverShowThePassword) {
  using platform::posix::ExecuteControlRequest;
  // Encoding 3 matches no list entry, so the reply shows control 5003 with selection -1; the
  // password control is shown only as "set" or "empty", never its text.
  qv::ReplaceSettings(MakeSettings(100, "Kestrel", 0, 1, 3, "secret"));
  std::string reply = ExecuteControlRequest("send 1024\nread\n", nullptr, qv::MainWindowProc);
  EXPECT_EQ(reply,
            "list 5003 -1\nmasked 5007 set\ntext 5008 Kestrel\nlist 5004 0\n"
            "text 5009 100\ntext 5010 0\nok\n");

  // The text after the one blank that follows the control number is taken whole, so 5009 keeps "
  // -3" with its blank. Afterwards the dialog is closed and the settings hold the typed values,
  // the name cut to ten characters while the control kept it whole.
  reply = ExecuteControlRequest(
      "text 5009  -3\ntext 5008 A name with blanks\nselect 5004 1\ntext 5007 \npress 1000\n"
      "read\npress 2\n",
      nullptr, qv::MainWindowProc);
  EXPECT_EQ(reply,
            "list 5003 -1\nmasked 5007 empty\ntext 5008 A name with blanks\nlist 5004 1\n"
            "text 5009  -3\ntext 5010 0\nok\n");
  EXPECT_FALSE(qv::SettingsDialogOpen());
  qv::Settings s = qv::CurrentSettings();
  EXPECT_EQ(s.uFreq, -3);
  EXPECT_EQ(s.sName, "A name wit");
  EXPECT_EQ(s.security, 2);
  EXPECT_EQ(s.encoding, 0);
  EXPECT_EQ(s.password, "");
}

// A status source that always succeeds with fixed numbers, so the reply's connection and port
// lines can be checked exactly.
bool TwoConnectionsOnPort5905(platform::posix::ServerStatus* status) {
  status->liveConnections = 2;
  status->port = 5905;
  return true;
}

// With no icon the reply is just "icon absent"; with an icon and a status source it adds the image
// and the source's figures. The source is reset to nullptr so later tests do not see it.
TEST_F(ShellTest, StatusTellsTheIconAndWhatTheServerReports) {
  using platform::posix::ExecuteControlRequest;
  EXPECT_EQ(ExecuteControlRequest("status\n", nullptr, qv::MainWindowProc), "icon absent\nok\n");
  ASSERT_TRUE(qv::UpdateTrayIcon(platform::CurrentModule(), FakeWindow(), qv::kIconConnected,
                                 platform::kTrayAdd));
  platform::posix::SetServerStatusSource(TwoConnectionsOnPort5905);
  std::string reply = ExecuteControlRequest("status\n", nullptr, qv::MainWindowProc);
  platform::posix::SetServerStatusSource(nullptr);
  EXPECT_EQ(reply, "icon 113\nconnections 2\nport 5905\nok\n");
}

// The first error ends the request: its one error line is the whole reply, with no "ok" and
// nothing after it run, as the first row shows. A dialog opened before the error is closed after
// each row.
TEST_F(ShellTest, ControlRequestErrorsStopTheRequest) {
  using platform::posix::ExecuteControlRequest;
  struct Row {
    std::string request, reply;
  } rows[] = {
      {"bogus\nsend 1024\n", "error unknown operation 'bogus'\n"},
      {"press 1000\n", "error the settings dialog is not open\n"},
      {"read\n", "error the settings dialog is not open\n"},
      {"send 1024\ntext 99 x\n", "error no control 99\n"},
      {"send 1024\ntext x y\n", "error bad control number\n"},
      {"send 1024\nselect 5008 1\n", "error bad selection for control 5008\n"},
      {"send 1024\nselect 5003 x\n", "error bad selection for control 5003\n"},
      {"send 1024\ntext 5003 Raw\n", "error control 5003 takes no text\n"},
      {"send 1024\npress 5009\n", "error control 5009 is no button\n"},
      {"send many\n", "error bad message number\n"},
      {"post 1023\n", "error the message could not be posted\n"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ExecuteControlRequest(row.request, nullptr, qv::MainWindowProc), row.reply)
        << row.request;
    if (qv::SettingsDialogOpen()) Press(qv::kButtonOk);
  }
  // Blank lines are skipped; a request of only blank lines is answered with just "ok".
  EXPECT_EQ(ExecuteControlRequest("\n\n", nullptr, qv::MainWindowProc), "ok\n");
}

// A message box raised while a request runs comes back in the reply as a "box " line and also goes
// to standard error, and the request still goes on to "ok".
TEST_F(ShellTest, MessageBoxesOfARequestGoBackToTheRequester) {
  fs::remove_all(store_);
  WriteFile(store_, "not a directory");
  StderrCatcher err;
  std::string reply = platform::posix::ExecuteControlRequest("send 1024\npress 1000\npress 2\n",
                                                             nullptr, qv::MainWindowProc);
  std::string text = err.Finish();
  EXPECT_NE(reply.find("box SaveConfiguration: Could not create registry key\n"), std::string::npos)
      << reply;
  EXPECT_EQ(reply.substr(reply.size() - 3), "ok\n");
  EXPECT_NE(text.find("SaveConfiguration: Could not create registry key\n"), std::string::npos);
}

// ---------------------------------------------------------------- the POSIX window

constexpr uint32_t kTestQuit = 0x4F0;  // the test procedure ends the loop with wParam
// Posted to the recording procedure, which only records it.
constexpr uint32_t kTestRecord = 0x4F1;

struct Seen {
  uint32_t message;
  uintptr_t wParam;
};
// Cleared by MakeWindow, so each test sees only its own window's messages.
std::vector<Seen> seen;  // main thread only: procedures run there

// Records every message, posts quit 0 on destroy and quit with wParam on kTestQuit, then leaves
// the rest to default processing, which destroys the window on a close request.
intptr_t RecordingProc(Window window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  seen.push_back(Seen{message, wParam});
  if (message == platform::kWmDestroy) platform::PostQuit(0);
  if (message == kTestQuit) platform::PostQuit(static_cast<int>(wParam));
  return platform::DefaultWindowProc(window, message, wParam, lParam);
}

// Registers the class and creates a window with the recording procedure; returns a null handle
// when no window can be made, as with a second window for the store or a shared socket directory.
Window MakeWindow(const std::u16string& className) {
  seen.clear();
  platform::RegisterWindowClass(platform::CurrentModule(), className, RecordingProc, qv::kIconApplication,
                                platform::kCsHRedraw | platform::kCsVRedraw);
  return platform::CreateTopLevelWindow(platform::CurrentModule(), className, className,
                                        platform::kWsCaption | platform::kWsSysMenu);
}

// Destroys the window; its procedure posts the quit message, which one more
// turn of the loop takes, so that no quit is left for the next test.
void Destroy(Window w) {
  // Default processing of a close request destroys the window, which makes RecordingProc post quit
  // 0.
  platform::DefaultWindowProc(w, platform::kWmClose, 0, 0);
  EXPECT_EQ(platform::RunMessageLoop(), 0);
}

// True when any recorded message has this number.
bool Contains(uint32_t message) {
  for (const Seen& s : seen) {
    if (s.message == message) return true;
  }
  return false;
}

// The window is found under the names "Quorvalex" even though it was created under another class
// name, and only its create message arrives at creation.
TEST_F(ShellTest, WindowGetsCreateAndIsFoundUntilDestroyed) {
  EXPECT_FALSE(platform::FindTopLevelWindow(u"Quorvalex", u"Quorvalex"));
  Window w = MakeWindow(u"FoundWindow");
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].message, platform::kWmCreate);
  EXPECT_TRUE(platform::FindTopLevelWindow(u"Quorvalex", u"Quorvalex"));
  // One window per store.
  EXPECT_EQ(platform::CreateTopLevelWindow(platform::CurrentModule(), u"FoundWindow", u"x", 0),
            nullptr);
  // A close request: default processing destroys the window.
  ASSERT_TRUE(platform::PostWindowMessage(w, platform::kWmClose, 0, 0));
  EXPECT_EQ(platform::RunMessageLoop(), 0);
  EXPECT_TRUE(Contains(platform::kWmDestroy));
  EXPECT_FALSE(platform::FindTopLevelWindow(u"Quorvalex", u"Quorvalex"));
  // A destroyed window takes no more messages.
  EXPECT_FALSE(platform::PostWindowMessage(w, kTestRecord, 0, 0));
  Window again = MakeWindow(u"FoundWindow2");
  ASSERT_NE(again, nullptr) << "the store's window can be made anew";
  // The record message posted to the destroyed window never reaches the new one, as the check
  // after the loop shows.
  platform::PostWindowMessage(again, kTestQuit, 5, 0);
  EXPECT_EQ(platform::RunMessageLoop(), 5);
  EXPECT_FALSE(Contains(kTestRecord));
  Destroy(again);
}

// Four threads post 500 messages each, carrying t * 100000 + i; the coordinator posts the quit
// only after all have joined, so it comes last. Threads may interleave, so only each thread's own
// order is checked, through next[t], and the total must be 2000.
TEST_F(ShellTest, MessagesPostedByOtherThreadsArriveInOrder) {
  Window w = MakeWindow(u"PostingWindow");
  ASSERT_NE(w, nullptr);
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  // The posting happens off the main thread, which must stay free to run the loop because
  // procedures run there.
  std::thread coordinator([w] {
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
      posters.emplace_back([w, t] {
        for (int i = 0; i < kEach; ++i) {
          platform::PostWindowMessage(w, kTestRecord, static_cast<uintptr_t>(t * 100000 + i), 0);
        }
      });
    }
    for (auto& p : posters) p.join();
    platform::PostWindowMessage(w, kTestQuit, 9, 0);
  });
  EXPECT_EQ(platform::RunMessageLoop(), 9);
  coordinator.join();
  std::vector<int> next(kThreads, 0);
  int count = 0;
  for (const Seen& s : seen) {
    if (s.message != kTestRecord) continue;
    int t = static_cast<int>(s.wParam / 100000);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(static_cast<int>(s.wParam % 100000), next[t]) << "thread " << t;
    next[t] = static_cast<int>(s.wParam % 100000) + 1;
    ++count;
  }
  EXPECT_EQ(count, kThreads * kEach);
  Destroy(w);
}

// A termination signal makes the loop destroy the window and return 0; each signal gets its own
// window class.
TEST_F(ShellTest, TerminationSignalsDestroyTheWindow) {
  for (int signalNumber : {SIGTERM, SIGINT}) {
    Window w = MakeWindow(signalNumber == SIGTERM ? u"TermWindow" : u"IntWindow");
    ASSERT_NE(w, nullptr);
    // Sent from another thread: the signal still reaches the window's loop.
    std::thread sender([signalNumber] { kill(getpid(), signalNumber); });
    EXPECT_EQ(platform::RunMessageLoop(), 0);
    sender.join();
    EXPECT_TRUE(Contains(platform::kWmDestroy)) << signalNumber;
    EXPECT_FALSE(platform::FindTopLevelWindow(u"Quorvalex", u"Quorvalex"));
  }
}

// Runs the loop of window `w` while `client` runs on another thread; the
// client's end posts the quit message.
template <typename Client>
int LoopWith(Window w, Client client) {
  // The thread is joined before LoopWith returns, so the captured reference to client outlives its
  // use. Quit 3 is posted even when the client gives up early, so the loop always ends.
  std::thread t([w, &client] {
    client();
    platform::PostWindowMessage(w, kTestQuit, 3, 0);
  });
  int code = platform::RunMessageLoop();
  t.join();
  return code;
}

// Three connections in turn: a whole status reply naming the idle image 112, a post answered "ok"
// whose message reaches the procedure, and a 9000-byte request that gets no reply at all.
TEST_F(ShellTest, ControlSocketAnswersItsOwner) {
  Window w = MakeWindow(u"SocketWindow");
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(qv::UpdateTrayIcon(platform::CurrentModule(), w, qv::kIconIdle, platform::kTrayAdd));
  std::string status, posted, oversized;
  bool statusWhole = false;
  int code = LoopWith(w, [&] {
    int fd = platform::posix::ConnectToInstance(store_);
    if (fd < 0) return;
    statusWhole = platform::posix::ExchangeControlRequest(fd, "status\n", 10000, &status);
    fd = platform::posix::ConnectToInstance(store_);
    if (fd < 0) return;
    platform::posix::ExchangeControlRequest(fd, "post 1265\n", 10000, &posted);
    // Beyond the size of any request: dropped without an answer.
    fd = platform::posix::ConnectToInstance(store_);
    if (fd < 0) return;
    platform::posix::ExchangeControlRequest(fd, std::string(9000, 'x'), 10000, &oversized);
  });
  EXPECT_EQ(code, 3);
  EXPECT_TRUE(statusWhole);
  EXPECT_EQ(status, "icon 112\nok\n");
  EXPECT_EQ(posted, "ok\n");
  EXPECT_TRUE(Contains(1265)) << "posted through the socket";
  EXPECT_EQ(oversized, "");
  qv::UpdateTrayIcon(platform::CurrentModule(), w, qv::kIconIdle, platform::kTrayDelete);
  Destroy(w);
}

// The child switches to another user id and exits with 10 if it cannot, 20 if connect fails, 30 if
// connected but nothing came back, 31 if an answer came.
TEST_F(ShellTest, ControlSocketRefusesOtherUsers) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to run a client under another user id";
  }
  Window w = MakeWindow(u"RefusingWindow");
  ASSERT_NE(w, nullptr);
  std::string path = platform::posix::ControlSocketPathFor(store_);
  ASSERT_FALSE(path.empty());
  int childStatus = -1;
  int openedStatus = -1;
  int code = LoopWith(w, [&] {
    // Through the private directory: not even reachable.
    // Then with the directories opened up, as a careless user might: the
    // socket is reached, but the instance hangs up without an answer.
    for (int* result : {&childStatus, &openedStatus}) {
      if (result == &openedStatus) {
        chmod(root_.c_str(), 0755);
        chmod(runtime_.c_str(), 0755);
        chmod((runtime_ + "/quorvalex-0").c_str(), 0755);
        chmod(path.c_str(), 0777);
      }
      pid_t child = fork();
      if (child == 0) {
        // The group goes first: once the user id is given up, the process may no longer change its
        // group.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        // snprintf cuts a path longer than sun_path instead of writing past it.
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(20);
        // The instance may hang up before the request is even sent.
        ssize_t ignored = send(fd, "status\n", 7, MSG_NOSIGNAL);
        (void)ignored;
        // Shutting down the writing side marks the end of the request; a recv of 0 or an error
        // means no answer came.
        shutdown(fd, SHUT_WR);
        char buffer[64];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        _exit(n <= 0 ? 30 : 31);
      }
      waitpid(child, result, 0);
    }
    // The per-user directory is made private again once both children are done.
    chmod((runtime_ + "/quorvalex-0").c_str(), 0700);
  });
  EXPECT_EQ(code, 3);
  ASSERT_TRUE(WIFEXITED(childStatus));
  EXPECT_EQ(WEXITSTATUS(childStatus), 20) << "the directory keeps other users out";
  ASSERT_TRUE(WIFEXITED(openedStatus));
  EXPECT_EQ(WEXITSTATUS(openedStatus), 30) << "connected, then hung up on without an answer";
  Destroy(w);
}

TEST_F(ShellTest, SharedSocketDirectoryIsRefused) {
  std::string shared = runtime_ + "/quorvalex-" + std::to_string(geteuid());
  // chmod after mkdir sets 0777 exactly, since the mode mkdir applies is masked by the umask.
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
  StderrCatcher err;
  EXPECT_EQ(platform::posix::ControlSocketPathFor(store_), "");
  // The socket path is refused, so window creation fails with a message, and the procedure never
  // ran.
  EXPECT_EQ(MakeWindow(u"SharedDirWindow"), nullptr);
  std::string text = err.Finish();
  EXPECT_NE(text.find("is not a private directory"), std::string::npos) << text;
  EXPECT_TRUE(seen.empty()) << "no window, no WM_CREATE";
}

TEST_F(ShellTest, EachStoreHasItsOwnSocket) {
  std::string other = root_ + "/other";
  // The second directory is made so both paths name existing directories; the socket path follows
  // the store's resolved location, so a trailing slash or a ".." detour gives the same path,
  // another store a different one, always below runtime_/quorvalex-.
  ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
  std::string a = platform::posix::ControlSocketPathFor(store_);
  EXPECT_EQ(a, platform::posix::ControlSocketPathFor(store_ + "/"));
  EXPECT_EQ(a, platform::posix::ControlSocketPathFor(root_ + "/other/../store"));
  EXPECT_NE(a, platform::posix::ControlSocketPathFor(other));
  EXPECT_EQ(a.rfind(runtime_ + "/quorvalex-", 0), 0u) << a;
}

}  // namespace
