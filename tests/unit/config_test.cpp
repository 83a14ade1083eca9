// The registry-equivalent store, the text conversions and LoadConfiguration.
// Expected bytes are written out by hand from the registry layout: a number
// is UTF-16LE decimal text and a zero character, a name 8-bit characters and
// a zero byte.
#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/settings.h"
#include "platform/posix/host.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "shell/config_store.h"
#include "shell/optional_values.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// The section line of the key the tests open; expected file text is built from it, and the store
// matches key names without regard to case.
const char kSection[] = "[HKEY_LOCAL_MACHINE\\Software\\Quorvalex]";

// Reads the whole file as bytes; a missing file gives an empty string, since the stream fails and
// the two iterators are equal from the start.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the file's content; it is also used to put a plain file where the store directory
// should be.
void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// A store with every value present and readable: uFreq 100, "Kestrel",
// port 0, security 1, encoding 5, plain password "pw".
std::string FullStore() {
  // Each store line is a quoted name, '=', a type number, ':' and the data as comma-separated hex
  // bytes. Here every value is of type 1, and 31,00,30,00,30,00,00,00 is "100" as two-byte
  // characters ending in a zero character.
  return std::string(kSection) +
         "\n"
         "\"ufreq\"=1:31,00,30,00,30,00,00,00\n"
         "\"sname\"=1:4b,65,73,74,72,65,6c,00\n"
         "\"port\"=1:30,00,00,00\n"
         "\"security\"=1:31,00,00,00\n"
         "\"encoding\"=1:35,00,00,00\n"
         "\"password\"=1:70,77,00\n";
}

// Settings that no load produces, to see whether a failed load left them alone.
qv::Settings Sentinel() {
  // Values chosen so that any field a load writes is seen to change.
  qv::Settings s;
  s.uFreq = -77;
  s.sName = "untouched";
  s.port = -77;
  s.security = -77;
  s.encoding = -77;
  s.password = "untouched";
  return s;
}

void ExpectUntouched(const qv::Settings& s) {
  EXPECT_EQ(s.uFreq, -77);
  EXPECT_EQ(s.sName, "untouched");
  EXPECT_EQ(s.port, -77);
  EXPECT_EQ(s.security, -77);
  EXPECT_EQ(s.encoding, -77);
  EXPECT_EQ(s.password, "untouched");
}

// Counts newline characters only, so a last line without one is not counted.
size_t CountLines(const std::string& text) {
  size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// Each test gets its own temporary root, with the store directory and the trace file pointed into
// it. The store directory itself is not made here, so a test that never calls MakeStore sees a
// first start.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable, zero-terminated copy
    // of the pattern.
    std::string pattern = (fs::temp_directory_path() / "qv-config-XXXXXX").string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    ASSERT_NE(mkdtemp(name.data()), nullptr);
    root_ = name.data();
    dir_ = root_ + "/store";
    registry_ = dir_ + "/registry";
    trace_ = root_ + "/trace.log";
    platform::posix::SetStoreDirectory(dir_);
    platform::posix::SetTracePath(trace_);
  }

  void TearDown() override {
    // Both paths are reset to empty, so nothing carries over into the next test's setup.
    platform::posix::SetTracePath("");
    platform::posix::SetStoreDirectory("");
    std::error_code ignored;
    // Owner permissions come back first because one test leaves the store directory at 0555, where
    // removing its contents would fail. Errors are ignored, since the directory may not exist or
    // may be a plain file.
    fs::permissions(dir_, fs::perms::owner_all, ignored);
    fs::remove_all(root_, ignored);
  }

  // Creates the store directory if needed and writes the registry file, replacing any earlier one.
  void MakeStore(const std::string& content) {
    fs::create_directories(dir_);
    WriteFile(registry_, content);
  }

  // Opens the key, expecting success.
  platform::RegistryKey Open(uint32_t access = platform::kKeyAllAccess) {
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
    // returning void; callers assert on the returned key.
    platform::RegistryKey key = platform::RegistryCreateKey(u"Software\\Quorvalex", access);
    EXPECT_NE(key, nullptr);
    return key;
  }

  // The value's type and data, or false when it is missing.
  static bool Query(platform::RegistryKey key, const platform::WString& name, uint32_t* type, Bytes* data) {
    // Two steps, as with the registry: the size and type first, then the data into a buffer of
    // that size. The buffer is filled with 0xEE beforehand, so bytes the query did not write would
    // show.
    uint32_t size = 0;
    if (!platform::RegistryQueryValueSize(key, name, type, &size)) return false;
    data->assign(size, 0xEE);
    if (!platform::RegistryQueryValue(key, name, data->data(), &size)) return false;
    // The second query reports the size it copied, which trims the buffer to it.
    data->resize(size);
    return true;
  }

  bool SetBytes(platform::RegistryKey key, const platform::WString& name, uint32_t type, const Bytes& data) {
    return platform::RegistrySetValue(key, name, type, data.data(), static_cast<uint32_t>(data.size()));
  }

  // Names of everything in the store directory, used to see that no temporary or extra file stays
  // behind.
  std::set<std::string> StoreEntries() {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename().string());
    return names;
  }

  std::string root_;
  std::string dir_;
  std::string registry_;
  std::string trace_;
};

// ---------------------------------------------------------------- text

TEST(TextConversion, NarrowIsLatin1AndBackUnchanged) {
  // Each byte becomes the code unit of the same value and back again, so 0xE9, 0x7F and 0xFF all
  // round-trip.
  std::string narrow = "K\xe9s\x7f\xff";
  platform::WString wide = platform::NarrowToWide(narrow);
  EXPECT_EQ(wide, (platform::WString{u'K', 0xE9, u's', 0x7F, 0xFF}));
  EXPECT_EQ(platform::WideToNarrow(wide), narrow);
  // An embedded zero character is kept, so the length stays 3.
  EXPECT_EQ(platform::NarrowToWide(std::string("a\0b", 3)), (platform::WString{u'a', 0, u'b'}));
}

TEST(TextConversion, WideBeyondLatin1BecomesQuestionMark) {
  // Euro sign, a CJK character, and U+1F600 as a surrogate pair (one character).
  platform::WString wide{u'x', 0x20AC, 0x4E2D, 0xD83D, 0xDE00, u'y'};
  // Every character outside Latin-1 turns into one '?', the surrogate pair included, so three
  // characters give three marks.
  EXPECT_EQ(platform::WideToNarrow(wide), "x???y");
  // A lone surrogate is a character of its own.
  EXPECT_EQ(platform::WideToNarrow(platform::WString{0xDC00, u'z'}), "?z");
}

// ---------------------------------------------------------------- data forms

TEST(ConfigData, DecimalTextAndItsBytes) {
  // Each character is written as two bytes, low byte first, followed by a zero character: 100
  // gives 31,00, 30,00, 30,00 and then 00,00.
  EXPECT_EQ(qv::WideTextData(qv::DecimalText(100)), (Bytes{0x31, 0x00, 0x30, 0x00, 0x30, 0x00, 0x00, 0x00}));
  EXPECT_EQ(qv::WideTextData(qv::DecimalText(0)), (Bytes{0x30, 0x00, 0x00, 0x00}));
  EXPECT_EQ(qv::WideTextData(qv::DecimalText(5)), (Bytes{0x35, 0x00, 0x00, 0x00}));
  EXPECT_EQ(qv::WideTextData(qv::DecimalText(-3)), (Bytes{0x2D, 0x00, 0x33, 0x00, 0x00, 0x00}));
  EXPECT_EQ(qv::DecimalText(INT32_MAX), u"2147483647");
  EXPECT_EQ(qv::DecimalText(INT32_MIN), u"-2147483648");
  // 0x20AC comes out as AC then 20.
  EXPECT_EQ(qv::WideTextData(platform::WString{0x20AC}), (Bytes{0xAC, 0x20, 0x00, 0x00}));
  EXPECT_EQ(qv::NarrowTextData("Kestrel"), (Bytes{0x4B, 0x65, 0x73, 0x74, 0x72, 0x65, 0x6C, 0x00}));
  // Narrow text gets a single zero byte, so empty text is just that byte.
  EXPECT_EQ(qv::NarrowTextData(""), (Bytes{0x00}));
}

// ParseDecimal follows wcstol in base 10. It skips leading white space of the six kinds, takes one
// optional sign only directly before the digits, and reads digits until the first other character.
// It gives 0 when there are no digits and clamps values beyond 32 bits to INT32_MAX or INT32_MIN.
TEST(ConfigData, ParseDecimalLikeWcstol) {
  struct Case {
    platform::WString text;
    int32_t expected;
  };
  const Case cases[] = {
      {u"250", 250},
      {u"abc", 0},
      {u"12x", 12},
      {u" -3", -3},
      {u"\t\n\v\f\r 8", 8},
      {u"+7", 7},
      {u"-", 0},
      {u"+-4", 0},
      {u"- 5", 0},
      {u"", 0},
      {u"007", 7},
      {u"2147483647", INT32_MAX},
      {u"2147483648", INT32_MAX},
      {u"99999999999999999999999", INT32_MAX},
      {u"-2147483648", INT32_MIN},
      {u"-2147483649", INT32_MIN},
      {u"-99999999999999999999999", INT32_MIN},
      {platform::WString{0x00A0, u'4'}, 0},  // no-break space is not white space here
      {platform::WString{0xFF11}, 0},        // a full-width digit is no digit
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qv::ParseDecimal(c.text), c.expected) << platform::WideToNarrow(c.text);
  }
}

TEST(ConfigData, NumberAndTextFromData) {
  struct NumberCase {
    Bytes data;
    int32_t expected;
  };
  // Data is read as two-byte characters up to the first zero character or the end, with an odd
  // last byte dropped, and the result is parsed as decimal.
  const NumberCase numbers[] = {
      {{0x32, 0x00, 0x35, 0x00, 0x30, 0x00, 0x00, 0x00}, 250},
      {{0x64, 0x00, 0x00, 0x00}, 0},                    // a DWORD 100: the character 'd'
      {{0x37, 0x00, 0x00, 0x00, 0x39, 0x00}, 7},        // stray character after the zero
      {{0x34, 0x00, 0x32, 0x00}, 42},                   // no zero character
      {{0x34, 0x00, 0x32, 0x00, 0x33}, 42},             // odd last byte ignored
      {{0x39}, 0},
      {{}, 0},
      {{0x2D, 0x00, 0x31, 0x00, 0x00, 0x00}, -1},
      {{0x31, 0x01, 0x32, 0x00}, 0},                    // U+0131 is no digit
  };
  for (const NumberCase& c : numbers) {
    EXPECT_EQ(qv::NumberFromData(c.data), c.expected) << ::testing::PrintToString(c.data);
  }
  // Text stops at the first zero byte or at the end of the data, each byte being one character.
  EXPECT_EQ(qv::TextFromData({0x4B, 0x65, 0x73, 0x00, 0x41}), "Kes");
  EXPECT_EQ(qv::TextFromData({0x41, 0x42}), "AB");
  EXPECT_EQ(qv::TextFromData({0xE9, 0x00}), "\xe9");
  EXPECT_EQ(qv::TextFromData({}), "");
}

TEST(ConfigData, DefaultSettings) {
  qv::Settings s = qv::DefaultSettings();
  EXPECT_EQ(s.uFreq, 100);
  EXPECT_EQ(s.sName, "Kestrel");
  EXPECT_EQ(s.port, 0);
  EXPECT_EQ(s.security, 1);
  EXPECT_EQ(s.encoding, 5);
  // The default password is compared with the value the build defines for this test.
  EXPECT_EQ(s.password, QV_EXPECTED_DEFAULT_PASSWORD);
}

// ---------------------------------------------------------------- the store file

TEST_F(StoreTest, ReadsHandWrittenValues) {
  // The hand-written file has a comment line before the section, hex digits in both cases, an
  // empty type-4 value, and a line ending in spaces and a carriage return, which are dropped.
  MakeStore(std::string("; written by hand\n") + kSection +
            "\n"
            "\"ufreq\"=1:31,00,30,00,30,00,00,00\n"
            "\"bin\"=3:DE,ad,00\n"
            "\"empty\"=4:\n"
            "\"spaced\"=1:41,00   \r\n");
  platform::RegistryKey key = Open();
  ASSERT_NE(key, nullptr);
  uint32_t type = 0;
  Bytes data;
  ASSERT_TRUE(Query(key, u"ufreq", &type, &data));
  EXPECT_EQ(type, 1u);
  EXPECT_EQ(data, (Bytes{0x31, 0x00, 0x30, 0x00, 0x30, 0x00, 0x00, 0x00}));
  ASSERT_TRUE(Query(key, u"bin", &type, &data));
  EXPECT_EQ(type, 3u);
  EXPECT_EQ(data, (Bytes{0xDE, 0xAD, 0x00}));
  ASSERT_TRUE(Query(key, u"empty", &type, &data));
  EXPECT_EQ(type, 4u);
  EXPECT_TRUE(data.empty());
  ASSERT_TRUE(Query(key, u"spaced", &type, &data));
  EXPECT_EQ(data, (Bytes{0x41, 0x00}));
  // Value names are case-sensitive; missing values are missing.
  EXPECT_FALSE(Query(key, u"UFREQ", &type, &data));
  // A value the file does not hold is not found.
  EXPECT_FALSE(Query(key, u"port", &type, &data));
  platform::RegistryCloseKey(key);
}

// A buffer smaller than the value gets only what fits: 3 of the 4 bytes are copied, the size stays
// 3, the query still succeeds, and the fourth byte keeps its 0xEE.
TEST_F(StoreTest, QueryCopiesAtMostTheBufferSize) {
  MakeStore(std::string(kSection) + "\n\"v\"=1:01,02,03,04\n");
  platform::RegistryKey key = Open();
  ASSERT_NE(key, nullptr);
  uint8_t buffer[4] = {0, 0, 0, 0xEE};
  uint32_t size = 3;
  ASSERT_TRUE(platform::RegistryQueryValue(key, u"v", buffer, &size));
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{0x01, 0x02, 0x03, 0xEE}));
  platform::RegistryCloseKey(key);
}

// Two sections hold ufreq. Only the one whose name matches in another case is read, so the data is
// 38,00,00,00 and not the other key's 39,00,00,00.
TEST_F(StoreTest, KeyNamesIgnoreCaseAndOtherKeysStayApart) {
  MakeStore(
      "[HKEY_LOCAL_MACHINE\\Software\\Other]\n"
      "\"ufreq\"=1:39,00,00,00\n"
      "[hkey_local_machine\\software\\quorvalex]\n"
      "\"ufreq\"=1:38,00,00,00\n");
  platform::RegistryKey key = Open();
  ASSERT_NE(key, nullptr);
  uint32_t type = 0;
  Bytes data;
  ASSERT_TRUE(Query(key, u"ufreq", &type, &data));
  EXPECT_EQ(data, (Bytes{0x38, 0x00, 0x00, 0x00}));
  platform::RegistryCloseKey(key);
}

// The file mixes comments, a blank line, other sections and a last line without a newline, so a
// write shows which parts are copied through untouched.
TEST_F(StoreTest, WritesKeepEverythingElseAsItWas) {
  MakeStore(
      "; a comment\n"
      "[HKEY_LOCAL_MACHINE\\Software\\Other]\n"
      "\"x\"=1:01\n"
      "\n" +
      std::string(kSection) +
      "\n"
      "\"ufreq\"=1:31,00,00,00\n"
      "# another comment\n"
      "\"sname\"=1:41,00\n"
      "[HKEY_CURRENT_USER\\Later]\n"
      "\"y\"=4:02,00,00,00");  // no newline at the end
  platform::RegistryKey key = Open();
  ASSERT_NE(key, nullptr);
  // Replacing keeps the line's place; a new value goes after the key's last value.
  ASSERT_TRUE(SetBytes(key, u"ufreq", 1, {0x32, 0x00, 0x35, 0x00, 0x30, 0x00, 0x00, 0x00}));
  ASSERT_TRUE(SetBytes(key, u"port", 1, {0x30, 0x00, 0x00, 0x00}));
  ASSERT_TRUE(SetBytes(key, u"password", 3, {0x00, 0xFF, 0x10}));
  // Empty data is written as the type and colon with nothing after.
  ASSERT_TRUE(SetBytes(key, u"nothing", 1, {}));
  // Written hex is lowercase, the new lines land after sname and before the next section even past
  // the comment line, and the missing final newline is added.
  EXPECT_EQ(ReadFile(registry_),
            "; a comment\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Other]\n"
            "\"x\"=1:01\n"
            "\n" +
                std::string(kSection) +
                "\n"
                "\"ufreq\"=1:32,00,35,00,30,00,00,00\n"
                "# another comment\n"
                "\"sname\"=1:41,00\n"
                "\"port\"=1:30,00,00,00\n"
                "\"password\"=3:00,ff,10\n"
                "\"nothing\"=1:\n"
                "[HKEY_CURRENT_USER\\Later]\n"
                "\"y\"=4:02,00,00,00\n");
  platform::RegistryCloseKey(key);

  // A new handle reads back what the old one wrote, type and bytes.
  key = Open();
  ASSERT_NE(key, nullptr);
  uint32_t type = 0;
  Bytes data;
  ASSERT_TRUE(Query(key, u"password", &type, &data));
  EXPECT_EQ(type, 3u);
  EXPECT_EQ(data, (Bytes{0x00, 0xFF, 0x10}));
  ASSERT_TRUE(Query(key, u"nothing", &type, &data));
  EXPECT_TRUE(data.empty());
  platform::RegistryCloseKey(key);
}

// The store directory is set, with a trailing slash, under directories that do not exist yet;
// opening with write access creates them all.
TEST_F(StoreTest, CreatingTheKeyMakesDirectoryAndSection) {
  std::string nested = root_ + "/a/b/store";
  platform::posix::SetStoreDirectory(nested + "/");
  platform::RegistryKey key = Open(platform::kKeyWrite);
  ASSERT_NE(key, nullptr);
  platform::RegistryCloseKey(key);
  EXPECT_EQ(ReadFile(nested + "/registry"), std::string(kSection) + "\n");
  struct stat info;
  ASSERT_EQ(stat(nested.c_str(), &info), 0);
  // The created directories, including the intermediate one, must be 0700, and the file 0600.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((root_ + "/a").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((nested + "/registry").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The directory is reported without the trailing slash it was set with.
  EXPECT_EQ(platform::posix::StoreDirectory(), nested);
}

// Each malformed line is placed third in the file, between two good values. The open still
// succeeds, stderr gets one line naming the file and that line, the bad value is absent, and its
// neighbours are read.
TEST_F(StoreTest, MalformedLinesAreReportedIgnoredAndKept) {
  struct Case {
    const char* what;
    std::string line;
  };
  const Case cases[] = {
      {"garbage", "this is not a store line"},
      {"bad hex digit", "\"bad\"=1:3g,00"},
      {"one hex digit", "\"bad\"=1:3,00"},
      {"three hex digits", "\"bad\"=1:310,00"},
      {"trailing comma", "\"bad\"=1:31,"},
      {"double comma", "\"bad\"=1:31,,00"},
      {"space in data", "\"bad\"=1:31, 00"},
      {"no closing quote", "\"bad=1:31"},
      {"empty name", "\"\"=1:31"},
      {"backslash in name", "\"a\\b\"=1:31"},
      {"control character in name", std::string("\"a\x01") + "b\"=1:31"},
      {"non-ASCII name", "\"caf\xc3\xa9\"=1:31"},
      {"no equals sign", "\"bad\" 1:31"},
      {"type not a number", "\"bad\"=x:31"},
      {"type beyond 32 bits", "\"bad\"=4294967296:31"},
      {"no colon", "\"bad\"=1"},
      {"NUL byte", std::string("\"bad\"=1:31\0", 11)},
      {"data over 64 KiB", "\"bad\"=3:" + [] {
         // 65537 zero bytes, one more than 64 KiB.
         std::string hex = "00";
         for (int i = 1; i < 64 * 1024 + 1; ++i) hex += ",00";
         return hex;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string content = std::string(kSection) + "\n\"good\"=1:41,00\n" + c.line + "\n\"after\"=1:42,00\n";
    MakeStore(content);
    ::testing::internal::CaptureStderr();
    platform::RegistryKey key = Open();
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(CountLines(err), 1u) << err;
    // The report carries the registry path followed by the bad line's number, the third line of
    // the file.
    EXPECT_NE(err.find(registry_ + ":3:"), std::string::npos) << err;
    uint32_t type = 0;
    Bytes data;
    EXPECT_FALSE(Query(key, u"bad", &type, &data));
    EXPECT_TRUE(Query(key, u"good", &type, &data));
    EXPECT_TRUE(Query(key, u"after", &type, &data));
    // Writing another value keeps the malformed line byte for byte.
    ASSERT_TRUE(SetBytes(key, u"new", 1, {0x43, 0x00}));
    // Dropping the last newline and adding one back before the new line gives the content with the
    // new value appended after "after", the key's last value.
    EXPECT_EQ(ReadFile(registry_), content.substr(0, content.size() - 1) + "\n\"new\"=1:43,00\n");
    platform::RegistryCloseKey(key);
  }
}

// Lines that break the section structure. Each case's problems count is the number of lines
// rejected, yet stderr still gets one line, which mentions how many more there were.
TEST_F(StoreTest, LinesThatBreakTheKeyStructure) {
  struct Case {
    const char* what;
    std::string content;
    size_t problems;
  };
  // A value before any section, and the values under a broken or empty section line, belong to no
  // key and are each counted. A repeated value counts once, and its first copy, 32,00, wins.
  const Case cases[] = {
      {"value before any key", "\"ufreq\"=1:31,00\n" + std::string(kSection) + "\n", 1},
      {"broken key line hides its values",
       std::string(kSection) + "\n[HKEY_LOCAL_MACHINE\\Software\\Other\n\"ufreq\"=1:31,00\n", 2},
      {"empty key line", "[]\n\"ufreq\"=1:31,00\n" + std::string(kSection) + "\n", 2},
      {"value given twice: the first is used",
       std::string(kSection) + "\n\"ufreq\"=1:32,00\n\"ufreq\"=1:31,00\n\"sname\"=1:31,00\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MakeStore(c.content);
    ::testing::internal::CaptureStderr();
    platform::RegistryKey key = Open();
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(CountLines(err), 1u) << err;
    if (c.problems > 1) {
      EXPECT_NE(err.find("(and " + std::to_string(c.problems - 1) + " more"), std::string::npos) << err;
    }
    uint32_t type = 0;
    Bytes data;
    bool found = Query(key, u"ufreq", &type, &data);
    if (found) {
      EXPECT_EQ(data, (Bytes{0x32, 0x00}));
    }
    // ufreq is found only in the duplicate case; in the others it never belongs to this key.
    EXPECT_EQ(found, std::string(c.what).rfind("value given twice", 0) == 0);
    platform::RegistryCloseKey(key);
  }
}

// A thousand bad lines yield one stderr line that reports the rest as 999 more.
TEST_F(StoreTest, ManyGarbageLinesGiveOneReport) {
  std::string content = std::string(kSection) + "\n";
  for (int i = 0; i < 1000; ++i) content += "garbage\n";
  MakeStore(content);
  ::testing::internal::CaptureStderr();
  platform::RegistryKey key = Open();
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(CountLines(err), 1u);
  EXPECT_NE(err.find("999 more"), std::string::npos) << err;
  platform::RegistryCloseKey(key);
}

// A store as large as allowed, made of many small values, is read whole.
TEST_F(StoreTest, LargestStoreIsReadWhole) {
  // Empty values with growing names are added until the next would pass 1 MiB, 1048576 bytes, so
  // the file ends at or just under the limit.
  std::string content = std::string(kSection) + "\n";
  int count = 0;
  for (;;) {
    std::string line = "\"v" + std::to_string(count) + "\"=1:\n";
    if (content.size() + line.size() > 1024 * 1024) break;
    content += line;
    ++count;
  }
  MakeStore(content);
  platform::RegistryKey key = Open();
  ASSERT_NE(key, nullptr);
  uint32_t type = 0;
  Bytes data;
  EXPECT_TRUE(Query(key, u"v0", &type, &data));
  // The last value written can be read, and the next name was never written.
  EXPECT_TRUE(Query(key, platform::NarrowToWide("v" + std::to_string(count - 1)), &type, &data));
  EXPECT_FALSE(Query(key, platform::NarrowToWide("v" + std::to_string(count)), &type, &data));
  // Full: one more value would pass the limit, and is refused with the file as it was.
  ::testing::internal::CaptureStderr();
  // The new line would pass the limit; the refusal names the limit and leaves the file as it was.
  EXPECT_FALSE(SetBytes(key, u"more", 1, Bytes(16, 0x41)));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("1 MiB"), std::string::npos);
  EXPECT_EQ(ReadFile(registry_), content);
  platform::RegistryCloseKey(key);
}

// FullStore plus 1 MiB of filler is over the limit. Neither access opens, the load fails with the
// settings unchanged, and the file is not rewritten.
TEST_F(StoreTest, HugeFileIsLeftAloneAndGivesNoValues) {
  std::string content = FullStore();
  content += std::string(1024 * 1024, '#');
  MakeStore(content);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(platform::RegistryCreateKey(u"Software\\Quorvalex", platform::kKeyAllAccess), nullptr);
  EXPECT_EQ(platform::RegistryCreateKey(u"Software\\Quorvalex", platform::kKeyWrite), nullptr);
  qv::Settings settings = Sentinel();
  EXPECT_FALSE(qv::LoadConfiguration(&settings));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(CountLines(err), 3u) << err;  // one per attempt
  EXPECT_NE(err.find("1 MiB"), std::string::npos) << err;
  ExpectUntouched(settings);
  EXPECT_EQ(ReadFile(registry_), content);
}

TEST_F(StoreTest, ValueTooLargeOrNameUnsupportedIsRefused) {
  // Open makes the store and the key, since no file exists yet.
  platform::RegistryKey key = Open();
  ASSERT_NE(key, nullptr);
  std::string before = ReadFile(registry_);
  ::testing::internal::CaptureStderr();
  // Refused are 64 KiB plus one byte of data, a name with a quote, a name with a character outside
  // ASCII, and an empty name. Their reports go to captured stderr and are dropped.
  EXPECT_FALSE(SetBytes(key, u"big", 3, Bytes(64 * 1024 + 1, 0x55)));
  EXPECT_FALSE(SetBytes(key, u"a\"b", 1, {0x31}));
  EXPECT_FALSE(SetBytes(key, platform::WString{u'n', 0x00E9}, 1, {0x31}));
  EXPECT_FALSE(SetBytes(key, u"", 1, {0x31}));
  ::testing::internal::GetCapturedStderr();
  // Exactly 64 KiB is accepted.
  EXPECT_TRUE(SetBytes(key, u"max", 3, Bytes(64 * 1024, 0x55)));
  platform::RegistryCloseKey(key);
  // What the file held before stays as its start, with only the accepted value added after it.
  EXPECT_EQ(ReadFile(registry_).substr(0, before.size()), before);
}

TEST_F(StoreTest, FailedWriteLeavesTheOldFileWhole) {
  MakeStore(FullStore());
  std::string before = ReadFile(registry_);
  platform::RegistryKey key = Open();
  ASSERT_NE(key, nullptr);

  // A file size limit just above the old file makes the new file's write
  // fail half-way, even for root.
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ignore = {};
  struct sigaction savedAction = {};
  ignore.sa_handler = SIG_IGN;
  // Passing RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default; with the signal
  // ignored, the write fails instead.
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &savedAction), 0);
  struct rlimit small = saved;
  // Sixteen bytes above the old size lets the new file begin but not take 200 bytes of sname.
  small.rlim_cur = before.size() + 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  ::testing::internal::CaptureStderr();
  bool set = SetBytes(key, u"sname", 1, Bytes(200, 0x41));
  std::string err = ::testing::internal::GetCapturedStderr();
  // The limit and the handler are restored before any check, so a failed expectation cannot leave
  // them in place for later tests.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  ASSERT_EQ(sigaction(SIGXFSZ, &savedAction, nullptr), 0);

  EXPECT_FALSE(set);
  EXPECT_EQ(CountLines(err), 1u) << err;
  EXPECT_EQ(ReadFile(registry_), before);
  // Only the registry file remains: nothing the failed write used is left behind.
  EXPECT_EQ(StoreEntries(), std::set<std::string>{"registry"});
  // The handle still holds what the file holds, and goes on working.
  uint32_t type = 0;
  Bytes data;
  ASSERT_TRUE(Query(key, u"sname", &type, &data));
  EXPECT_EQ(data, (Bytes{0x4B, 0x65, 0x73, 0x74, 0x72, 0x65, 0x6C, 0x00}));
  // With the limit lifted, a small write goes through, and a load then sees the new port alongside
  // the old sname.
  ASSERT_TRUE(SetBytes(key, u"port", 1, {0x31, 0x00, 0x00, 0x00}));
  platform::RegistryCloseKey(key);
  qv::Settings settings;
  ASSERT_TRUE(qv::LoadConfiguration(&settings));
  EXPECT_EQ(settings.sName, "Kestrel");
  EXPECT_EQ(settings.port, 1);
}

TEST_F(StoreTest, EachSetReachesTheFileAtOnce) {
  platform::RegistryKey key = Open(platform::kKeyWrite);
  ASSERT_NE(key, nullptr);
  ASSERT_TRUE(SetBytes(key, u"ufreq", 1, {0x39, 0x00, 0x00, 0x00}));
  // Read by a second handle while the first is still open.
  platform::RegistryKey other = Open();
  ASSERT_NE(other, nullptr);
  uint32_t type = 0;
  Bytes data;
  // The second handle sees the first one's write while the first is still open.
  ASSERT_TRUE(Query(other, u"ufreq", &type, &data));
  EXPECT_EQ(data, (Bytes{0x39, 0x00, 0x00, 0x00}));
  platform::RegistryCloseKey(other);
  platform::RegistryCloseKey(key);
}

// A plain file where the store directory should be: no access opens, the load fails with the
// settings untouched, something goes to stderr, and the file is left as it was.
TEST_F(StoreTest, StoreDirectoryThatIsAFileCannotBeOpened) {
  WriteFile(dir_, "not a directory");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(platform::RegistryCreateKey(u"Software\\Quorvalex", platform::kKeyWrite), nullptr);
  EXPECT_EQ(platform::RegistryCreateKey(u"Software\\Quorvalex", platform::kKeyAllAccess), nullptr);
  qv::Settings settings = Sentinel();
  EXPECT_FALSE(qv::LoadConfiguration(&settings));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(err.empty());
  ExpectUntouched(settings);
  EXPECT_EQ(ReadFile(dir_), "not a directory");
}

// A store the process may read but not write: write access fails at once,
// full access opens (the settings can still be loaded) and fails at Set. Run
// in a child that drops root, since root ignores permissions.
TEST_F(StoreTest, ReadOnlyStoreOpensForReadingOnly) {
  MakeStore(FullStore());
  // The file stays readable by others and the directory loses its write bits. The root, made 0700
  // by mkdtemp, is opened to others so that the child, once it runs as another user, can reach the
  // store.
  ASSERT_EQ(chmod(registry_.c_str(), 0644), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0555), 0);
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  // Buffered output is flushed so the child does not write a second copy of it.
  fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group is changed before the user, since after setuid the process may no longer change
    // its group. Each exit code from 10 to 14 marks the step that went wrong, and _exit leaves the
    // parent's test state and buffers alone.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(10);
    int fd = open("/dev/null", O_WRONLY);
    if (fd >= 0) dup2(fd, 2);  // the expected reports are not this test's output
    if (platform::RegistryCreateKey(u"Software\\Quorvalex", platform::kKeyWrite) != nullptr) _exit(11);
    platform::RegistryKey key = platform::RegistryCreateKey(u"Software\\Quorvalex", platform::kKeyAllAccess);
    if (key == nullptr) _exit(12);
    uint8_t byte = 0x31;
    if (platform::RegistrySetValue(key, u"port", 1, &byte, 1)) _exit(13);
    platform::RegistryCloseKey(key);
    qv::Settings settings;
    if (!qv::LoadConfiguration(&settings) || settings.uFreq != 100 || settings.password != "pw") _exit(14);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The refused write left the file exactly as it was written.
  EXPECT_EQ(ReadFile(registry_), FullStore());
}

// ---------------------------------------------------------------- LoadConfiguration

TEST_F(StoreTest, FirstStartCreatesTheEmptyKey) {
  // With no store at all, the load fails and leaves the settings alone, yet it creates the file
  // with just the section line.
  qv::Settings settings = Sentinel();
  EXPECT_FALSE(qv::LoadConfiguration(&settings));
  ExpectUntouched(settings);
  EXPECT_EQ(ReadFile(registry_), std::string(kSection) + "\n");
  // The second start finds the key and still no values.
  EXPECT_FALSE(qv::LoadConfiguration(&settings));
  EXPECT_EQ(ReadFile(registry_), std::string(kSection) + "\n");
}

TEST_F(StoreTest, LoadsAllSixValues) {
  // The values may come in any order; port's text "-1" gives -1.
  MakeStore(std::string(kSection) +
            "\n"
            "\"password\"=1:73,65,63,72,65,74,00\n"
            "\"encoding\"=1:30,00,00,00\n"
            "\"security\"=1:32,00,00,00\n"
            "\"port\"=1:2d,00,31,00,00,00\n"
            "\"sname\"=1:4e,61,6d,65,00\n"
            "\"ufreq\"=1:32,00,35,00,30,00,00,00\n");
  qv::Settings settings = Sentinel();
  ASSERT_TRUE(qv::LoadConfiguration(&settings));
  EXPECT_EQ(settings.uFreq, 250);
  EXPECT_EQ(settings.sName, "Name");
  EXPECT_EQ(settings.port, -1);
  EXPECT_EQ(settings.security, 2);
  EXPECT_EQ(settings.encoding, 0);
  EXPECT_EQ(settings.password, "secret");
}

TEST_F(StoreTest, AnyMissingValueFailsTheLoad) {
  // Removing any one of the six fails the whole load and leaves every field as it was, so a load
  // is never partial.
  for (const char* name : {"ufreq", "sname", "port", "security", "encoding", "password"}) {
    SCOPED_TRACE(name);
    std::string content = FullStore();
    size_t at = content.find(std::string("\"") + name + "\"");
    ASSERT_NE(at, std::string::npos);
    // Erases from the name's opening quote through its newline.
    content.erase(at, content.find('\n', at) + 1 - at);
    MakeStore(content);
    qv::Settings settings = Sentinel();
    EXPECT_FALSE(qv::LoadConfiguration(&settings));
    ExpectUntouched(settings);
  }
}

// Each case swaps one line of the full store and checks every field. Numbers are read as two-byte
// text whatever their type, so type 4 with 64,00,00,00 gives 0; sname and a plain password are
// read as 8-bit text up to a zero byte.
TEST_F(StoreTest, LoadReadsValueDataAsTheLayoutSays) {
  struct Case {
    const char* what;
    const char* line;  // replaces the value of the same name in FullStore()
    int32_t uFreq;
    const char* sName;
    const char* password;
  };
  const Case cases[] = {
      {"ufreq 250", "\"ufreq\"=1:32,00,35,00,30,00,00,00", 250, "Kestrel", "pw"},
      {"32-bit number type", "\"ufreq\"=4:64,00,00,00", 0, "Kestrel", "pw"},
      {"stray character after the zero", "\"ufreq\"=1:37,00,00,00,39,00", 7, "Kestrel", "pw"},
      {"no zero character", "\"ufreq\"=1:34,00,32,00", 42, "Kestrel", "pw"},
      {"odd last byte", "\"ufreq\"=1:34,00,32,00,33", 42, "Kestrel", "pw"},
      {"empty number", "\"ufreq\"=1:", 0, "Kestrel", "pw"},
      {"blank and minus", "\"ufreq\"=1:20,00,2d,00,33,00,00,00", -3, "Kestrel", "pw"},
      {"beyond 32 bits", "\"ufreq\"=1:39,00,39,00,39,00,39,00,39,00,39,00,39,00,39,00,39,00,39,00,00,00",
       INT32_MAX, "Kestrel", "pw"},
      {"sname extra byte after the zero", "\"sname\"=1:4b,65,73,00,41", 100, "Kes", "pw"},
      {"sname without zero", "\"sname\"=1:41,42", 100, "AB", "pw"},
      {"sname as binary type", "\"sname\"=3:41,42,00", 100, "AB", "pw"},
      {"sname Latin-1", "\"sname\"=1:e9,00", 100, "\xe9", "pw"},
      {"plain password without zero", "\"password\"=1:61,62", 100, "Kestrel", "ab"},
      {"plain password of another type", "\"password\"=4:61,62,00,63", 100, "Kestrel", "ab"},
      {"empty plain password", "\"password\"=1:00", 100, "Kestrel", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string line = c.line;
    // The text to find is the quoted name together with its '='.
    std::string name = line.substr(0, line.find('=') + 1);
    std::string content = FullStore();
    size_t at = content.find(name);
    ASSERT_NE(at, std::string::npos);
    // Replaces up to, but not including, the newline.
    content.replace(at, content.find('\n', at) - at, line);
    MakeStore(content);
    qv::Settings settings = Sentinel();
    ASSERT_TRUE(qv::LoadConfiguration(&settings));
    EXPECT_EQ(settings.uFreq, c.uFreq);
    EXPECT_EQ(settings.sName, c.sName);
    EXPECT_EQ(settings.port, 0);
    EXPECT_EQ(settings.security, 1);
    EXPECT_EQ(settings.encoding, 5);
    EXPECT_EQ(settings.password, c.password);
  }
}

// ---------------------------------------------------------------- the optional values

// "updates" is read on its own: the six's rule neither needs it nor touches it.
TEST_F(StoreTest, UpdatesValueStandsApartFromTheSix) {
  // LoadSettings gives defaults for the six when they are not all there, yet reads updates either
  // way. A type-4 value 01,00,00,00 reads as the character U+0001, which is no digit, so it gives
  // 0.
  struct Case {
    const char* what;
    std::string store;
    int32_t updates;
    const char* sName;  // "Kestrel" both when the six are read and when they default
    int32_t uFreq;
  };
  // FullStore without its port line, so the six cannot load.
  const std::string withoutPort = [] {
    std::string content = FullStore();
    size_t at = content.find("\"port\"");
    content.erase(at, content.find('\n', at) + 1 - at);
    return content;
  }();
  const Case cases[] = {
      {"six, no updates", FullStore(), 0, "Kestrel", 100},
      {"six and updates 1", FullStore() + "\"updates\"=1:31,00,00,00\n", 1, "Kestrel", 100},
      {"only updates", std::string(kSection) + "\n\"updates\"=1:31,00,00,00\n", 1, "Kestrel", 100},
      {"one of six missing, updates kept", withoutPort + "\"updates\"=1:31,00,00,00\n", 1, "Kestrel",
       100},
      {"another number kept as it is", FullStore() + "\"updates\"=1:37,00,00,00\n", 7, "Kestrel", 100},
      {"no digits", FullStore() + "\"updates\"=1:78,00,00,00\n", 0, "Kestrel", 100},
      {"updates of a number type", FullStore() + "\"updates\"=4:01,00,00,00\n", 0, "Kestrel", 100},
      {"six read, ufreq 250", std::string(kSection) +
                                  "\n\"ufreq\"=1:32,00,35,00,30,00,00,00\n\"sname\"=1:4e,00\n"
                                  "\"port\"=1:30,00,00,00\n\"security\"=1:31,00,00,00\n"
                                  "\"encoding\"=1:35,00,00,00\n\"password\"=1:00\n"
                                  "\"updates\"=1:31,00,00,00\n",
       1, "N", 250},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MakeStore(c.store);
    qv::Settings settings = qv::LoadSettings();
    EXPECT_EQ(settings.updates, c.updates);
    EXPECT_EQ(settings.sName, c.sName);
    EXPECT_EQ(settings.uFreq, c.uFreq);
    // LoadConfiguration itself never reads it.
    qv::Settings six = Sentinel();
    six.updates = -5;
    qv::LoadConfiguration(&six);
    // LoadConfiguration leaves updates at -5 whatever the store holds.
    EXPECT_EQ(six.updates, -5);
  }
}

// Setting it changes the current settings at once and the stored value, as
// wide decimal text of the text type, leaving every other value as it was.
TEST_F(StoreTest, SettingUpdatesStoresItAlone) {
  MakeStore(FullStore());
  // ReplaceSettings installs the loaded settings as the current ones that GetOptionalValue and
  // SetOptionalValue work on.
  qv::ReplaceSettings(qv::LoadSettings());
  int32_t value = -1;
  // Only updates is an optional value: ufreq and an unknown name are both refused.
  ASSERT_TRUE(qv::GetOptionalValue("updates", &value));
  EXPECT_EQ(value, 0);
  EXPECT_FALSE(qv::GetOptionalValue("ufreq", &value)) << "the six are the dialog's";
  EXPECT_FALSE(qv::SetOptionalValue("http2", 1));

  ASSERT_TRUE(qv::SetOptionalValue("updates", 1));
  EXPECT_EQ(qv::CurrentSettings().updates, 1);
  EXPECT_EQ(qv::CurrentSettings().sName, "Kestrel");
  // The value is appended after password as "1" in two-byte text, and FullStore's own lines stay
  // as they were.
  EXPECT_EQ(ReadFile(registry_), FullStore() + "\"updates\"=1:31,00,00,00\n");
  ASSERT_TRUE(qv::SetOptionalValue("updates", -12));
  // -12 is written as '-', '1', '2' and a zero character, replacing the earlier line in its place.
  EXPECT_EQ(ReadFile(registry_), FullStore() + "\"updates\"=1:2d,00,31,00,32,00,00,00\n");
  EXPECT_EQ(qv::LoadSettings().updates, -12);
  // The current settings are process-wide, so they are reset for the tests that follow.
  qv::ReplaceSettings(qv::Settings{});
}

// ---------------------------------------------------------------- the protected password

class ProtectedPasswordTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // sodium_init returns 0 on its first success and 1 when it has already run, both fine; only -1
    // means failure.
    ASSERT_GE(sodium_init(), 0);
  }

  // Stores the full set of values with this "password" value.
  void StoreWithPassword(uint32_t type, const Bytes& data) {
    std::string content = FullStore();
    // password is FullStore's last line, so erasing from it to the end removes just that value;
    // SetBytes then appends the new one.
    content.erase(content.find("\"password\""));
    MakeStore(content);
    platform::RegistryKey key = Open();
    ASSERT_NE(key, nullptr);
    ASSERT_TRUE(SetBytes(key, u"password", type, data));
    platform::RegistryCloseKey(key);
  }

  // Seals with libsodium directly, nonce first, as the store's format says.
  static Bytes Seal(const std::string& plain, const unsigned char* key) {
    // Nonce first, then the secretbox output, which is the 16-byte tag followed by a ciphertext as
    // long as the text: 24 + 16 + n bytes.
    Bytes out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size());
    randombytes_buf(out.data(), crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(out.data() + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), out.data(), key);
    return out;
  }

  std::string MachineKeyPath() const { return dir_ + "/machine.key"; }

  // Loads, expecting failure, one trace line that says why, and no password in it.
  void ExpectUnprotectFailure(const std::string& password) {
    // Callers empty the trace file first, so one line means this load wrote exactly one.
    qv::Settings settings = Sentinel();
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(qv::LoadConfiguration(&settings));
    ::testing::internal::GetCapturedStderr();
    ExpectUntouched(settings);
    std::string trace = ReadFile(trace_);
    EXPECT_EQ(CountLines(trace), 1u) << trace;
    EXPECT_NE(trace.find("password could not be unprotected"), std::string::npos) << trace;
    // The trace must never contain the password text.
    EXPECT_EQ(trace.find(password), std::string::npos) << trace;
  }
};

TEST_F(ProtectedPasswordTest, RoundTripThroughTheStore) {
  Bytes sealed;
  ASSERT_TRUE(qv::ProtectPassword("s3cr\xe9t", &sealed));
  // "s3cr\xe9t" is 6 bytes, so 24 nonce + 16 tag + 6 = 46.
  EXPECT_EQ(sealed.size(), 24u + 16u + 6u);
  EXPECT_EQ(std::string(sealed.begin(), sealed.end()).find("s3cr"), std::string::npos);
  StoreWithPassword(platform::kRegBinary, sealed);
  qv::Settings settings = Sentinel();
  ASSERT_TRUE(qv::LoadConfiguration(&settings));
  EXPECT_EQ(settings.password, "s3cr\xe9t");
  EXPECT_EQ(settings.uFreq, 100);
  EXPECT_EQ(ReadFile(trace_), "");
  EXPECT_EQ(ReadFile(registry_).find("73,33,63,72"), std::string::npos);  // "s3cr" in the clear

  struct stat info;
  ASSERT_EQ(stat(MachineKeyPath().c_str(), &info), 0);
  // The machine key is 32 bytes, the secretbox key size, readable and writable by the owner only.
  EXPECT_EQ(info.st_size, 32);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The key is made once and reused; two protections of one text differ by their nonce.
  std::string key = ReadFile(MachineKeyPath());
  Bytes again;
  ASSERT_TRUE(qv::ProtectPassword("s3cr\xe9t", &again));
  EXPECT_EQ(ReadFile(MachineKeyPath()), key);
  // Each protection draws a new nonce, so the two sealed values differ even though the key and the
  // text do not.
  EXPECT_NE(again, sealed);
  EXPECT_EQ(StoreEntries(), (std::set<std::string>{"machine.key", "registry"}));
}

TEST_F(ProtectedPasswordTest, EmptyPasswordRoundTrip) {
  Bytes sealed;
  ASSERT_TRUE(qv::ProtectPassword("", &sealed));
  // An empty text still carries nonce and tag: 24 + 16 = 40.
  EXPECT_EQ(sealed.size(), 40u);
  StoreWithPassword(platform::kRegBinary, sealed);
  qv::Settings settings = Sentinel();
  ASSERT_TRUE(qv::LoadConfiguration(&settings));
  EXPECT_EQ(settings.password, "");
}

TEST_F(ProtectedPasswordTest, ReadsValueSealedIndependentlyUnderTheMachineKey) {
  Bytes ignored;
  // Only ProtectPassword makes machine.key. Here the key is read back to seal a value outside the
  // code under test, showing that the load follows the nonce-first layout.
  ASSERT_TRUE(qv::ProtectPassword("x", &ignored));  // makes machine.key
  std::string key = ReadFile(MachineKeyPath());
  ASSERT_EQ(key.size(), 32u);
  StoreWithPassword(platform::kRegBinary, Seal("hunter2", reinterpret_cast<const unsigned char*>(key.data())));
  qv::Settings settings;
  ASSERT_TRUE(qv::LoadConfiguration(&settings));
  EXPECT_EQ(settings.password, "hunter2");
}

TEST_F(ProtectedPasswordTest, ValuesThatDoNotUnprotect) {
  Bytes sealed;
  ASSERT_TRUE(qv::ProtectPassword("hunter2", &sealed));
  unsigned char foreignKey[crypto_secretbox_KEYBYTES];
  randombytes_buf(foreignKey, sizeof foreignKey);
  struct Case {
    const char* what;
    Bytes data;
  };
  ASSERT_EQ(sealed.size(), 24u + 16u + 7u);
  Bytes flippedCipher = sealed;
  // Byte 46 is the last of 47 (24 + 16 + 7), so this flips a bit of the ciphertext, and the tag
  // check then fails.
  flippedCipher[46] ^= 0x01;
  Bytes flippedNonce = sealed;
  flippedNonce[0] ^= 0x80;
  // 39 bytes is one short of nonce plus tag, and plain text stored as binary fails the tag check
  // as well.
  const Case cases[] = {
      {"tampered ciphertext", flippedCipher},
      {"tampered nonce", flippedNonce},
      {"truncated", Bytes(sealed.begin(), sealed.end() - 1)},
      {"shorter than nonce and tag", Bytes(sealed.begin(), sealed.begin() + 39)},
      {"empty", Bytes{}},
      {"sealed under a foreign key", Seal("hunter2", foreignKey)},
      {"plain text marked binary", Bytes{0x68, 0x75, 0x6E, 0x74, 0x65, 0x72, 0x32, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The trace is emptied and its path set again so that each case's single line can be counted.
    WriteFile(trace_, "");
    platform::posix::SetTracePath(trace_);
    StoreWithPassword(platform::kRegBinary, c.data);
    ExpectUnprotectFailure("hunter2");
  }
}

TEST_F(ProtectedPasswordTest, MissingOrBrokenMachineKey) {
  Bytes sealed;
  ASSERT_TRUE(qv::ProtectPassword("hunter2", &sealed));
  // A sealed value is stored once; the key file is then removed or altered case by case.
  StoreWithPassword(platform::kRegBinary, sealed);
  std::string key = ReadFile(MachineKeyPath());

  struct Case {
    const char* what;
    bool present;
    std::string content;
  };
  const Case cases[] = {
      {"missing", false, ""},
      {"empty", true, ""},
      {"one byte short", true, key.substr(0, 31)},
      {"one byte long", true, key + "x"},
      {"another machine's key", true, std::string(32, '\x5a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // This fails harmlessly when the file is already gone.
    unlink(MachineKeyPath().c_str());
    if (c.present) WriteFile(MachineKeyPath(), c.content);
    WriteFile(trace_, "");
    platform::posix::SetTracePath(trace_);
    ExpectUnprotectFailure("hunter2");
    // Only wrong-length files are tried with ProtectPassword, since for a missing key it would
    // make a new one.
    if (c.present && c.content.size() != 32) {
      // A broken key is never replaced behind the user's back.
      Bytes other;
      ::testing::internal::CaptureStderr();
      EXPECT_FALSE(qv::ProtectPassword("new", &other));
      EXPECT_NE(::testing::internal::GetCapturedStderr().find("machine.key"), std::string::npos);
      EXPECT_EQ(ReadFile(MachineKeyPath()), c.content);
    }
  }
  // With the right key back, the same value reads again.
  WriteFile(MachineKeyPath(), key);
  qv::Settings settings;
  ASSERT_TRUE(qv::LoadConfiguration(&settings));
  EXPECT_EQ(settings.password, "hunter2");
}

TEST_F(ProtectedPasswordTest, ProtectFailsWhenTheKeyCannotBeMade) {
  // With the store directory a plain file, the key cannot be written: ProtectPassword fails,
  // reports it, and leaves the output empty.
  WriteFile(dir_, "not a directory");
  Bytes sealed;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(qv::ProtectPassword("hunter2", &sealed));
  EXPECT_FALSE(::testing::internal::GetCapturedStderr().empty());
  EXPECT_TRUE(sealed.empty());
}

}  // namespace
