// The helpers that the POSIX layer and program share: the decimal reader, the
// write-all over files and sockets, and the capped log with its rotation, also
// as the trace log uses it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/decimal.h"
#include "platform/posix/file_io.h"
#include "platform/posix/host.h"
#include "platform/trace.h"

namespace {

using platform::posix::CappedLog;
using platform::posix::Descriptor;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A private directory per test, removed with everything in it.
class TempDirectory {
 public:
  TempDirectory() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = ::testing::TempDir() + "qv_posix_io_" + std::to_string(getpid()) + "_" +
            info->test_suite_name() + "_" + info->name();
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDirectory() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Standard error of this process, caught into a file while it lives.
class CaughtStderr {
 public:
  explicit CaughtStderr(const std::string& path) : path_(path) {
    std::fflush(stderr);
    saved_ = dup(2);
    FILE* file = std::fopen(path.c_str(), "w");
    dup2(fileno(file), 2);
    std::fclose(file);
  }
  ~CaughtStderr() { Restore(); }
  std::string Text() {
    Restore();
    return ReadFile(path_);
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};

// ---------------------------------------------------------------- decimal

struct UnsignedCase {
  const char* text;
  uint64_t high;
  bool ok;
  uint64_t value;
};

TEST(Decimal, UnsignedTakesDigitsOnlyUpToTheLimit) {
  const UnsignedCase cases[] = {
      {"0", 10, true, 0},
      {"10", 10, true, 10},
      {"11", 10, false, 0},
      {"0007", 10, true, 7},
      {"000000000000000000000000000009", 9, true, 9},
      {"", 10, false, 0},
      {"+1", 10, false, 0},
      {"-0", 10, false, 0},
      {" 1", 10, false, 0},
      {"1 ", 10, false, 0},
      {"0x1", 100, false, 0},
      {"1a", 100, false, 0},
      {"4294967295", 0xFFFFFFFFu, true, 0xFFFFFFFFu},
      {"4294967296", 0xFFFFFFFFu, false, 0},
      {"18446744073709551615", UINT64_MAX, true, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, false, 0},
      {"99999999999999999999999", UINT64_MAX, false, 0},
  };
  for (const UnsignedCase& c : cases) {
    uint64_t value = 12345;
    EXPECT_EQ(platform::posix::ParseUnsigned(c.text, c.high, &value), c.ok) << "'" << c.text << "'";
    EXPECT_EQ(value, c.ok ? c.value : 12345u) << "'" << c.text << "': untouched on failure";
  }
}

struct SignedCase {
  const char* text;
  long long low;
  long long high;
  bool ok;
  long long value;
};

TEST(Decimal, SignedTakesOneSignAndKeepsToTheRange) {
  const SignedCase cases[] = {
      {"5", 0, 10, true, 5},
      {"+5", 0, 10, true, 5},
      {"-0", 0, 10, true, 0},
      {"-1", 0, 10, false, 0},
      {"-1", -1, 10, true, -1},
      {"-2", -1, 10, false, 0},
      {"11", -1, 10, false, 0},
      {"", 0, 10, false, 0},
      {"-", -5, 5, false, 0},
      {"+", -5, 5, false, 0},
      {"+-1", -5, 5, false, 0},
      {"--1", -5, 5, false, 0},
      {"1-", -5, 5, false, 0},
      {"4294967295", 0, 0xFFFFFFFFLL, true, 0xFFFFFFFFLL},
      {"4294967296", 0, 0xFFFFFFFFLL, false, 0},
      {"9223372036854775807", LLONG_MIN, LLONG_MAX, true, LLONG_MAX},
      {"-9223372036854775808", LLONG_MIN, LLONG_MAX, true, LLONG_MIN},
      {"9223372036854775808", LLONG_MIN, LLONG_MAX, false, 0},
      {"-9223372036854775809", LLONG_MIN, LLONG_MAX, false, 0},
  };
  for (const SignedCase& c : cases) {
    long long value = 12345;
    EXPECT_EQ(platform::posix::ParseSigned(c.text, c.low, c.high, &value), c.ok) << "'" << c.text << "'";
    EXPECT_EQ(value, c.ok ? c.value : 12345) << "'" << c.text << "': untouched on failure";
  }
}

TEST(Decimal, AppendingADigitStopsBeforeTheLimitIsPassed) {
  uint64_t value = 1844674407370955161u;  // UINT64_MAX without its last digit
  EXPECT_TRUE(platform::posix::AppendDecimalDigit('5', UINT64_MAX, &value));
  EXPECT_EQ(value, UINT64_MAX);
  value = 1844674407370955161u;
  EXPECT_FALSE(platform::posix::AppendDecimalDigit('6', UINT64_MAX, &value));
  EXPECT_EQ(value, 1844674407370955161u);
  EXPECT_FALSE(platform::posix::AppendDecimalDigit('x', UINT64_MAX, &value));
  EXPECT_EQ(value, 1844674407370955161u);
}

// ---------------------------------------------------------------- write-all

std::string Pattern(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return data;
}

struct SocketPair {
  int writer = -1;
  int reader = -1;
  SocketPair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      writer = fds[0];
      reader = fds[1];
    }
  }
  ~SocketPair() {
    if (writer >= 0) close(writer);
    if (reader >= 0) close(reader);
  }
};

void MakeNonBlockingWithSmallBuffer(int fd) {
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
}

// The socket takes a few kilobytes at a time; the rest waits until the
// reader makes room, and every byte arrives once, in order.
TEST(WriteAll, WaitsOnAFullNonBlockingSocketUntilEverythingIsSent) {
  SocketPair pair;
  ASSERT_GE(pair.writer, 0);
  MakeNonBlockingWithSmallBuffer(pair.writer);
  const std::string data = Pattern(1 << 20);
  std::string received;
  std::thread reader([&] {
    char buffer[8192];
    while (received.size() < data.size()) {
      ssize_t n = read(pair.reader, buffer, sizeof buffer);
      if (n <= 0) break;
      received.append(buffer, static_cast<size_t>(n));
    }
  });
  const bool written = platform::posix::WriteAll(pair.writer, data.data(), data.size(),
                                                 Descriptor::kSocket, 60000);
  reader.join();
  EXPECT_TRUE(written);
  EXPECT_TRUE(received == data) << "received " << received.size() << " of " << data.size();
}

TEST(WriteAll, GivesUpWhenNobodyMakesRoomInTime) {
  SocketPair pair;
  ASSERT_GE(pair.writer, 0);
  MakeNonBlockingWithSmallBuffer(pair.writer);
  const std::string data = Pattern(1 << 20);
  errno = 0;
  EXPECT_FALSE(platform::posix::WriteAll(pair.writer, data.data(), data.size(), Descriptor::kSocket, 100));
  EXPECT_EQ(errno, ETIMEDOUT);
}

// Without MSG_NOSIGNAL the write would raise SIGPIPE and end this test program.
TEST(WriteAll, APeerThatHasGoneIsAFailureNotASignal) {
  SocketPair pair;
  ASSERT_GE(pair.writer, 0);
  close(pair.reader);
  pair.reader = -1;
  const std::string data = "request\n";
  errno = 0;
  EXPECT_FALSE(platform::posix::WriteAll(pair.writer, data.data(), data.size(), Descriptor::kSocket));
  EXPECT_EQ(errno, EPIPE);
}

TEST(WriteAll, WritesAFileWhole) {
  TempDirectory dir;
  const std::string path = dir.path() + "/file";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string data = Pattern(300000);
  EXPECT_TRUE(platform::posix::WriteAll(fd, data.data(), data.size(), Descriptor::kFile));
  close(fd);
  EXPECT_TRUE(ReadFile(path) == data);
}

// ---------------------------------------------------------------- capped log

void AppendLine(CappedLog* log, const std::string& line) { log->Append(line.data(), line.size()); }

TEST(CappedLog, KeepsOneOldFileAndStartsAnew) {
  TempDirectory dir;
  const std::string path = dir.path() + "/app.log";
  CappedLog log("test log");
  log.SetCap(10);
  ASSERT_TRUE(log.Open(path));
  EXPECT_EQ((std::filesystem::status(path).permissions() & std::filesystem::perms::all),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  AppendLine(&log, "aaaa\n");
  AppendLine(&log, "bbbb\n");  // exactly at the cap: still one file
  EXPECT_EQ(ReadFile(path), "aaaa\nbbbb\n");
  EXPECT_FALSE(std::filesystem::exists(path + ".1"));
  AppendLine(&log, "cccc\n");
  EXPECT_EQ(ReadFile(path), "cccc\n");
  EXPECT_EQ(ReadFile(path + ".1"), "aaaa\nbbbb\n");
  AppendLine(&log, "dddd\n");
  AppendLine(&log, "eeee\n");
  EXPECT_EQ(ReadFile(path), "eeee\n");
  EXPECT_EQ(ReadFile(path + ".1"), "cccc\ndddd\n") << "the older file is replaced";
}

// A line longer than the cap still goes whole into an empty file; what is in
// the file already counts, so a reopened log rotates as if it had never closed.
TEST(CappedLog, CountsWhatTheFileHoldsAndNeverCutsALine) {
  TempDirectory dir;
  const std::string path = dir.path() + "/app.log";
  {
    std::ofstream(path) << "123456789\n";
  }
  CappedLog log("test log");
  log.SetCap(12);
  ASSERT_TRUE(log.Open(path));
  AppendLine(&log, "abc\n");
  EXPECT_EQ(ReadFile(path), "abc\n");
  EXPECT_EQ(ReadFile(path + ".1"), "123456789\n");
  std::filesystem::remove(path + ".1");
  std::filesystem::remove(path);
  ASSERT_TRUE(log.Open(path));
  const std::string longLine(40, 'x');
  AppendLine(&log, longLine + "\n");
  EXPECT_EQ(ReadFile(path), longLine + "\n");
  EXPECT_FALSE(std::filesystem::exists(path + ".1"));
}

// When the full file cannot be moved aside (here a directory stands in the
// old file's place), cutting it would lose it and keeping on would grow it
// past the cap: the log stops, says so once, and the file stays as it was.
TEST(CappedLog, StopsWhenTheFileCannotBeMovedAside) {
  TempDirectory dir;
  const std::string path = dir.path() + "/app.log";
  std::filesystem::create_directories(path + ".1/in-the-way");
  CappedLog log("test log");
  log.SetCap(10);
  ASSERT_TRUE(log.Open(path));
  std::string said;
  {
    CaughtStderr caught(dir.path() + "/stderr");
    AppendLine(&log, "aaaa\n");
    AppendLine(&log, "bbbb\n");
    AppendLine(&log, "cccc\n");
    AppendLine(&log, "dddd\n");
    said = caught.Text();
  }
  EXPECT_FALSE(log.IsOpen());
  EXPECT_EQ(ReadFile(path), "aaaa\nbbbb\n");
  EXPECT_EQ(said.rfind("test log " + path + ": cannot rotate, logging stopped: ", 0), 0u) << said;
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
}

TEST(CappedLog, AFileThatCannotBeOpenedLeavesTheOldOneOpen) {
  TempDirectory dir;
  const std::string path = dir.path() + "/app.log";
  CappedLog log("test log");
  ASSERT_TRUE(log.Open(path));
  errno = 0;
  EXPECT_FALSE(log.Open(dir.path() + "/missing/app.log"));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(log.IsOpen());
  AppendLine(&log, "still here\n");
  EXPECT_EQ(ReadFile(path), "still here\n");
}

// ---------------------------------------------------------------- trace log

// The trace log is a capped log of 1 MiB: the line that would pass the cap
// starts a new file, and the full one is kept as FILE.1.
TEST(TraceLog, RotatesAtOneMebibyte) {
  TempDirectory dir;
  const std::string path = dir.path() + "/trace.log";
  platform::posix::SetTracePath(path);
  const platform::WString line = platform::WString(1023, u'a') + u"\n";  // 1 KiB
  for (int i = 0; i < 1024; ++i) platform::TraceWrite(line);
  EXPECT_EQ(std::filesystem::file_size(path), 1024u * 1024u);
  EXPECT_FALSE(std::filesystem::exists(path + ".1"));
  platform::TraceWrite(u"next\n");
  platform::TraceClose();
  EXPECT_EQ(ReadFile(path), "next\n");
  EXPECT_EQ(std::filesystem::file_size(path + ".1"), 1024u * 1024u);
  platform::posix::SetTracePath("");
}

// Nor does the trace start over behind a log that stopped: the full file is
// kept as it is until the path is set again.
TEST(TraceLog, StaysStoppedOnceItCouldNotRotate) {
  TempDirectory dir;
  const std::string path = dir.path() + "/trace.log";
  std::filesystem::create_directories(path + ".1/in-the-way");
  platform::posix::SetTracePath(path);
  const platform::WString line = platform::WString(1023, u'a') + u"\n";
  for (int i = 0; i < 1024; ++i) platform::TraceWrite(line);
  std::string said;
  {
    CaughtStderr caught(dir.path() + "/stderr");
    platform::TraceWrite(u"next\n");
    platform::TraceWrite(u"and more\n");
    said = caught.Text();
  }
  EXPECT_EQ(std::filesystem::file_size(path), 1024u * 1024u);
  EXPECT_EQ(said.rfind("trace log " + path + ": cannot rotate, logging stopped: ", 0), 0u) << said;
  platform::posix::SetTracePath(path);
  {
    CaughtStderr caught(dir.path() + "/stderr");
    platform::TraceWrite(u"again\n");
    said = caught.Text();
  }
  EXPECT_NE(said.find("cannot rotate"), std::string::npos) << said;
  EXPECT_EQ(std::filesystem::file_size(path), 1024u * 1024u) << "the cap holds at every start";
  platform::posix::SetTracePath("");
}

}  // namespace
