// The POSIX web root: which paths open, with links followed only as far as
// the root, and nothing at all without a root.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/files.h"
#include "platform/posix/host.h"

namespace {

// Collects every byte up to the first read that returns zero or less; the caller keeps ownership
// of the handle and closes it.
std::string ReadAll(platform::WebFile file) {
  std::string out;
  char buffer[7];  // small, so that a file takes several reads
  for (;;) {
    int n = platform::ReadWebFile(file, buffer, sizeof buffer);
    // The 30-byte page takes four full reads, then one of 2 bytes, then a final 0; "script\n"
    // fills the buffer exactly once before the 0.
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

class WebRootFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the X characters in place, so afterwards pattern names the new, unique
    // directory.
    char pattern[] = "/tmp/qv-webroot-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    base_ = pattern;
    root_ = base_ + "/root";
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root_ + "/app").c_str(), 0755), 0);
    std::ofstream(root_ + "/vnc.html") << "inside, a page of some length\n";
    std::ofstream(root_ + "/app/ui.js") << "script\n";
    std::ofstream(base_ + "/secret") << "outside\n";
    // Relative link targets count from the link's own directory: same and app/up land on vnc.html
    // inside the root, and out lands on the secret beside it.
    ASSERT_EQ(symlink("vnc.html", (root_ + "/same").c_str()), 0);
    ASSERT_EQ(symlink("../vnc.html", (root_ + "/app/up").c_str()), 0);
    ASSERT_EQ(symlink("../secret", (root_ + "/out").c_str()), 0);
    ASSERT_EQ(symlink(base_.c_str(), (root_ + "/base").c_str()), 0);
    ASSERT_EQ(symlink("missing", (root_ + "/dangling").c_str()), 0);
    ASSERT_EQ(mkfifo((root_ + "/fifo").c_str(), 0644), 0);
  }
  void TearDown() override {
    std::string error;
    // Leaves no root behind for the next test; the error text is ignored.
    platform::posix::SetWebRoot("", &error);
    std::filesystem::remove_all(base_);
  }

  std::string base_, root_;
};

TEST_F(WebRootFiles, OnlyRegularFilesInsideTheRoot) {
  std::string error;
  ASSERT_TRUE(platform::posix::SetWebRoot(root_, &error)) << error;
  struct Case {
    const char* path;
    const char* content;  // nullptr: refused
  };
  const Case cases[] = {
      {"vnc.html", "inside, a page of some length\n"},
      {"app/ui.js", "script\n"},
      {"same", "inside, a page of some length\n"},
      {"app/up", "inside, a page of some length\n"},
      {"out", nullptr},
      {"base/secret", nullptr},
      {"base/root/vnc.html", "inside, a page of some length\n"},
      {"dangling", nullptr},
      {"fifo", nullptr},
      {"app", nullptr},
      {"missing", nullptr},
  };
  // A refused path must give a null handle; a served one must give the right size and content.
  for (const Case& c : cases) {
    uint64_t size = 0;
    platform::WebFile file = platform::OpenWebFile(c.path, &size);
    if (c.content == nullptr) {
      EXPECT_EQ(file, nullptr) << c.path;
      platform::CloseWebFile(file);
      continue;
    }
    ASSERT_NE(file, nullptr) << c.path;
    EXPECT_EQ(size, std::string(c.content).size()) << c.path;
    EXPECT_EQ(ReadAll(file), c.content) << c.path;
    platform::CloseWebFile(file);
  }
}

TEST_F(WebRootFiles, NoRootServesNothing) {
  std::string error;
  ASSERT_TRUE(platform::posix::SetWebRoot("", &error));
  uint64_t size = 0;
  EXPECT_EQ(platform::OpenWebFile("vnc.html", &size), nullptr);
  // Without its leading slash the root's own path is relative, and it still opens nothing.
  EXPECT_EQ(platform::OpenWebFile(root_.substr(1) + "/vnc.html", &size), nullptr);
  EXPECT_FALSE(platform::posix::SetWebRoot(base_ + "/nowhere", &error));
  EXPECT_NE(error.find("--web-root"), std::string::npos) << error;
  EXPECT_FALSE(platform::posix::SetWebRoot(root_ + "/vnc.html", &error));
  // A root given through a link is the place it leads to.
  ASSERT_TRUE(platform::posix::SetWebRoot(root_ + "/app/..", &error)) << error;
  platform::WebFile file = platform::OpenWebFile("app/ui.js", &size);
  EXPECT_NE(file, nullptr);
  platform::CloseWebFile(file);
}

}  // namespace
