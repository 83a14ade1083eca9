// quorvalex-win32.zip as a Windows user receives it: the x86 executable,
// stripped, which needs no DLL beyond Windows' own, and a README text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/server_process.h"

namespace {

namespace fs = std::filesystem;
using rfbtest::RunBinary;
using rfbtest::RunResult;

std::string Describe(const RunResult& r) {
  return "exit " + std::to_string(r.exitCode) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class Win32ZipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qv-zip-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    RunResult r = RunBinary(QV_CMAKE, {"-E", "chdir", dir_.string(), QV_CMAKE, "-E", "tar", "xf",
                                       QV_WIN32_ZIP});
    ASSERT_EQ(r.exitCode, 0) << Describe(r);
  }
  void TearDown() override {
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }

  fs::path Exe() const { return dir_ / "quorvalex.exe"; }

  fs::path dir_;
};

TEST_F(Win32ZipTest, HoldsTheExecutableAndAReadmeOnly) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
    names.insert(fs::relative(entry.path(), dir_).generic_string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"README.txt", "quorvalex.exe"}));

  std::ifstream in(dir_ / "README.txt", std::ios::binary);
  std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(readme.empty());
  // Windows' own text viewers want CRLF line ends.
  for (size_t i = readme.find('\n'); i != std::string::npos; i = readme.find('\n', i + 1)) {
    ASSERT_TRUE(i > 0 && readme[i - 1] == '\r') << "a bare LF at byte " << i;
  }
}

TEST_F(Win32ZipTest, ExecutableIsStrippedX86) {
  RunResult headers = RunBinary(QV_OBJDUMP, {"--file-headers", "--section-headers", Exe().string()});
  ASSERT_EQ(headers.exitCode, 0) << Describe(headers);
  EXPECT_NE(headers.out.find("file format pei-i386"), std::string::npos) << headers.out;
  ASSERT_NE(headers.out.find("EXEC_P"), std::string::npos) << headers.out;
  // The COFF header's flags: a stripped image has no symbol table and no
  // debugging information.
  EXPECT_EQ(headers.out.find("HAS_SYMS"), std::string::npos) << headers.out;
  EXPECT_EQ(headers.out.find("HAS_DEBUG"), std::string::npos) << headers.out;
  EXPECT_EQ(headers.out.find(".debug_"), std::string::npos) << headers.out;
}

// Only DLLs that every Windows has: no C++ run time, no pthreads emulation.
TEST_F(Win32ZipTest, ImportsOnlySystemDlls) {
  RunResult r = RunBinary(QV_OBJDUMP, {"--private-headers", Exe().string()});
  ASSERT_EQ(r.exitCode, 0) << Describe(r);
  const std::set<std::string> allowed = {"KERNEL32.DLL", "USER32.DLL",  "GDI32.DLL",
                                         "ADVAPI32.DLL", "SHELL32.DLL", "WSOCK32.DLL",
                                         "WS2_32.DLL",   "CRYPT32.DLL", "MSVCRT.DLL"};
  std::set<std::string> imported;
  const std::regex dllName(R"(^\s*DLL Name:\s*(\S+)\s*$)");
  for (const std::string& line : Lines(r.out)) {
    std::smatch m;
    if (!std::regex_match(line, m, dllName)) continue;
    std::string name = m[1];
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    imported.insert(name);
  }
  EXPECT_TRUE(imported.count("KERNEL32.DLL")) << r.out;
  for (const std::string& name : imported) {
    EXPECT_TRUE(allowed.count(name)) << "quorvalex.exe imports " << name;
  }
}

}  // namespace
