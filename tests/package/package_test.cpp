// The Debian package as a user meets it: what it holds, what it says about
// itself, an installation into a throw-away root, its systemd user unit and
// its manual page. The package is the one that cpack built from this tree
// (the PackageBuilds test, run first).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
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

constexpr int kToolTimeoutMs = 120000;

std::string Describe(const RunResult& r) {
  return "exit " + std::to_string(r.exitCode) + (r.timedOut ? " (timed out)" : "") +
         "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

RunResult Tool(const std::string& tool, const std::vector<std::string>& args,
               const std::vector<std::string>& env = {}) {
  return RunBinary(tool, args, std::string(), kToolTimeoutMs, env);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return std::string();
  size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A directory of the test's own, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "qv-package-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

// The one .deb that the PackageBuilds test left, or an empty path.
fs::path DebFile() {
  std::vector<fs::path> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(QV_PACKAGE_DIR, error)) {
    if (entry.path().extension() == ".deb") found.push_back(entry.path());
  }
  return found.size() == 1 ? found[0] : fs::path();
}

// What `quorvalex --version` says the version is.
std::string BinaryVersion() {
  RunResult r = RunBinary(QV_BINARY, {"--version"});
  const std::string prefix = "quorvalex ";
  std::string line = Trim(r.out);
  if (r.exitCode != 0 || line.compare(0, prefix.size(), prefix) != 0) return std::string();
  return line.substr(prefix.size());
}

std::string ControlField(const fs::path& deb, const std::string& field) {
  RunResult r = Tool(QV_DPKG_DEB, {"--field", deb.string(), field});
  return r.exitCode == 0 ? Trim(r.out) : std::string();
}

class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    deb_ = DebFile();
    ASSERT_FALSE(deb_.empty()) << "expected exactly one .deb in " << QV_PACKAGE_DIR
                               << " (does the PackageBuilds test pass?)";
    ASSERT_FALSE(work_.Path().empty());
  }

  // The package's files unpacked (not installed) under work/extracted.
  fs::path Extract() {
    fs::path root = work_.Path() / "extracted";
    RunResult r = Tool(QV_DPKG_DEB, {"--extract", deb_.string(), root.string()});
    EXPECT_EQ(r.exitCode, 0) << Describe(r);
    return root;
  }

  fs::path deb_;
  TempDir work_;
};

TEST_F(PackageTest, ListsExactlyTheIntendedFiles) {
  RunResult r = Tool(QV_DPKG_DEB, {"--contents", deb_.string()});
  ASSERT_EQ(r.exitCode, 0) << Describe(r);
  // mode owner/group size date time path
  std::vector<std::string> listed;
  for (const std::string& line : Lines(r.out)) {
    std::istringstream fields(line);
    std::string mode, owner, size, date, time, path;
    fields >> mode >> owner >> size >> date >> time >> path;
    listed.push_back(mode + " " + owner + " " + path);
  }
  std::sort(listed.begin(), listed.end(), [](const std::string& a, const std::string& b) {
    return a.substr(a.rfind(' ')) < b.substr(b.rfind(' '));
  });
  const std::vector<std::string> expected = {
      "drwxr-xr-x root/root ./usr/",
      "drwxr-xr-x root/root ./usr/bin/",
      "-rwxr-xr-x root/root ./usr/bin/quorvalex",
      "drwxr-xr-x root/root ./usr/lib/",
      "drwxr-xr-x root/root ./usr/lib/systemd/",
      "drwxr-xr-x root/root ./usr/lib/systemd/user/",
      "-rw-r--r-- root/root ./usr/lib/systemd/user/quorvalex.service",
      "drwxr-xr-x root/root ./usr/share/",
      "drwxr-xr-x root/root ./usr/share/man/",
      "drwxr-xr-x root/root ./usr/share/man/man1/",
      "-rw-r--r-- root/root ./usr/share/man/man1/quorvalex.1.gz",
  };
  EXPECT_EQ(listed, expected) << r.out;
}

TEST_F(PackageTest, BinaryIsStripped) {
  fs::path root = Extract();
  RunResult r = Tool(QV_READELF, {"--section-headers", (root / "usr/bin/quorvalex").string()});
  ASSERT_EQ(r.exitCode, 0) << Describe(r);
  ASSERT_NE(r.out.find(".dynsym"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(".symtab"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(".debug_"), std::string::npos) << r.out;
}

// The version is the project's, as the binary prints it; the dependencies are
// exactly the packages that hold the libraries the binary is linked against,
// each with the lowest version it needs (dpkg-shlibdeps' work, not a list
// kept by hand).
TEST_F(PackageTest, ControlFieldsComeFromTheProjectAndTheBinary) {
  std::string version = BinaryVersion();
  ASSERT_FALSE(version.empty());
  EXPECT_EQ(ControlField(deb_, "Package"), "quorvalex");
  EXPECT_EQ(ControlField(deb_, "Version"), version);
  RunResult arch = Tool(QV_DPKG, {"--print-architecture"});
  EXPECT_EQ(ControlField(deb_, "Architecture"), Trim(arch.out));

  // The libraries the binary names, found where the loader finds them.
  RunResult needed = Tool(QV_OBJDUMP, {"--private-headers", QV_BINARY});
  ASSERT_EQ(needed.exitCode, 0) << Describe(needed);
  RunResult ldd = Tool(QV_LDD, {QV_BINARY});
  ASSERT_EQ(ldd.exitCode, 0) << Describe(ldd);
  std::set<std::string> owners;
  const std::regex neededLine(R"(^\s*NEEDED\s+(\S+)\s*$)");
  for (const std::string& line : Lines(needed.out)) {
    std::smatch m;
    if (!std::regex_match(line, m, neededLine)) continue;
    const std::string soname = m[1];
    const std::regex resolvedLine("^\\s*" + std::regex_replace(soname, std::regex(R"([.+])"), R"(\$&)") +
                                  R"(\s+=>\s+(\S+)\s.*$)");
    std::string path;
    for (const std::string& l : Lines(ldd.out)) {
      std::smatch p;
      if (std::regex_match(l, p, resolvedLine)) path = p[1];
    }
    ASSERT_FALSE(path.empty()) << soname << " not resolved:\n" << ldd.out;
    // A merged /usr lists a file under /lib or /usr/lib, as its package does.
    std::string other = path.compare(0, 5, "/usr/") == 0 ? path.substr(4) : "/usr" + path;
    RunResult owner = Tool(QV_DPKG, {"--search", path});
    if (owner.exitCode != 0) owner = Tool(QV_DPKG, {"--search", other});
    ASSERT_EQ(owner.exitCode, 0) << soname << ": " << Describe(owner);
    std::string name = owner.out.substr(0, owner.out.find_first_of(":,"));
    owners.insert(name);
  }
  ASSERT_FALSE(owners.empty()) << needed.out;

  std::string depends = ControlField(deb_, "Depends");
  std::set<std::string> dependedOn;
  // dpkg-shlibdeps adds a version where the library's symbols or shlibs file
  // gives one (libc6, libstdc++6, libsodium23); the X libraries' give none.
  const std::regex dependency(R"(^\s*([a-z0-9][a-z0-9+.-]*)\s*(\(>=\s*[^)]+\))?\s*$)");
  std::istringstream entries(depends);
  for (std::string entry; std::getline(entries, entry, ',');) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(entry, m, dependency))
        << "'" << entry << "' is not a dependency on one package";
    if (!m.empty()) dependedOn.insert(m[1]);
  }
  EXPECT_EQ(dependedOn, owners) << "Depends: " << depends;
}

// dpkg installs it into a root of its own whose package database is a copy
// of this machine's, so the dependencies are checked as a real installation
// checks them, and nothing outside that root changes.
TEST_F(PackageTest, InstallsIntoAThrowAwayRootAndRuns) {
  fs::path root = work_.Path() / "root";
  fs::path admin = root / "var/lib/dpkg";
  for (const char* sub : {"info", "updates", "triggers"}) fs::create_directories(admin / sub);
  fs::copy_file("/var/lib/dpkg/status", admin / "status");
  std::vector<std::string> dpkg = {"--root=" + root.string(), "--log=" + (work_.Path() / "dpkg.log").string()};

  std::vector<std::string> install = dpkg;
  install.insert(install.end(), {"--install", deb_.string()});
  RunResult r = Tool(QV_DPKG, install);
  ASSERT_EQ(r.exitCode, 0) << Describe(r);

  std::vector<std::string> status = dpkg;
  status.insert(status.end(), {"--status", "quorvalex"});
  r = Tool(QV_DPKG, status);
  EXPECT_NE(r.out.find("Status: install ok installed"), std::string::npos) << Describe(r);

  fs::path binary = root / "usr/bin/quorvalex";
  r = Tool(binary.string(), {"--version"});
  EXPECT_EQ(r.exitCode, 0) << Describe(r);
  EXPECT_EQ(Trim(r.out), "quorvalex " + ControlField(deb_, "Version"));

  std::vector<std::string> remove = dpkg;
  remove.insert(remove.end(), {"--remove", "quorvalex"});
  r = Tool(QV_DPKG, remove);
  EXPECT_EQ(r.exitCode, 0) << Describe(r);
  EXPECT_FALSE(fs::exists(binary));
  EXPECT_FALSE(fs::exists(root / "usr/lib/systemd/user/quorvalex.service"));
}

// systemd checks the unit as it loads it: known keys and values, the
// program it starts, the manual page it names. The unit names /usr/bin/...,
// which is not on this machine (the test installs nothing there), so it is
// checked in a copy that names the same file in the unpacked package.
TEST_F(PackageTest, SystemdAcceptsTheUserUnit) {
  fs::path root = Extract();
  fs::path unitPath = root / "usr/lib/systemd/user/quorvalex.service";
  std::string unit = ReadFile(unitPath);
  ASSERT_FALSE(unit.empty());

  std::smatch m;
  ASSERT_TRUE(std::regex_search(unit, m, std::regex(R"((^|\n)ExecStart=(/\S+))")));
  const std::string program = m[2];
  EXPECT_EQ(program, "/usr/bin/quorvalex");
  struct stat info;
  ASSERT_EQ(stat((root.string() + program).c_str(), &info), 0) << program;
  EXPECT_TRUE(S_ISREG(info.st_mode) && (info.st_mode & S_IXOTH) != 0);
  EXPECT_TRUE(std::regex_search(unit, std::regex(R"((^|\n)Restart=on-failure\n)")));
  // A user unit runs as the user who enables it; it names no other.
  EXPECT_FALSE(std::regex_search(unit, std::regex(R"((^|\n)(User|Group)=)")));

  if (std::string(QV_SYSTEMD_ANALYZE).empty()) {
    GTEST_SKIP() << "systemd is not installed here (no systemd-analyze): the unit is not verified";
  }
  fs::path copyDir = work_.Path() / "unit";
  fs::create_directories(copyDir);
  std::string copy = std::regex_replace(unit, std::regex("(^|\n)ExecStart=" + program),
                                        "$1ExecStart=" + root.string() + program);
  std::ofstream(copyDir / "quorvalex.service") << copy;
  fs::path runtime = work_.Path() / "runtime";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  RunResult r = Tool(QV_SYSTEMD_ANALYZE, {"--user", "verify", (copyDir / "quorvalex.service").string()},
                     {"XDG_RUNTIME_DIR=" + runtime.string(),
                      "MANPATH=" + (root / "usr/share/man").string()});
  EXPECT_EQ(r.exitCode, 0) << Describe(r);
  // It reports a bad key or value and goes on; any line is a fault.
  EXPECT_EQ(r.out + r.err, "") << Describe(r);
}

class ManualPageTest : public PackageTest {
 protected:
  RunResult Render() {
    fs::path page = Extract() / "usr/share/man/man1/quorvalex.1.gz";
    return Tool(QV_MAN, {"--warnings", "--local-file", page.string()},
                {"MANWIDTH=80", "LC_ALL=C", "MANPAGER=cat", "PAGER=cat"});
  }
};

TEST_F(ManualPageTest, RendersWithoutWarnings) {
  RunResult r = Render();
  EXPECT_EQ(r.exitCode, 0) << Describe(r);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("QUORVALEX(1)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Quorvalex " + BinaryVersion()), std::string::npos)
      << "the page does not name the binary's version";
  for (const char* section : {"SYNOPSIS", "OPTIONS", "COMMANDS", "SETTINGS", "STORE", "SECURITY",
                              "FILES", "EXIT STATUS"}) {
    EXPECT_TRUE(std::regex_search(r.out, std::regex(std::string("\n") + section + "\n")))
        << "no section " << section;
  }
}

// Whatever the binary's own usage text offers, the page explains.
TEST_F(ManualPageTest, DocumentsEveryOptionAndCommandOfTheUsageText) {
  RunResult help = RunBinary(QV_BINARY, {"--help"});
  ASSERT_EQ(help.exitCode, 0) << Describe(help);
  std::set<std::string> words;
  const std::regex option(R"(--[a-z][a-z-]*)");
  for (auto it = std::sregex_iterator(help.out.begin(), help.out.end(), option);
       it != std::sregex_iterator(); ++it) {
    words.insert(it->str());
  }
  // Commands: the words after "quorvalex " at the start of a usage line.
  const std::regex commands(R"((?:^|\n)(?:Usage:)? *quorvalex ([a-z|]+))");
  for (auto it = std::sregex_iterator(help.out.begin(), help.out.end(), commands);
       it != std::sregex_iterator(); ++it) {
    std::istringstream alternatives((*it)[1].str());
    for (std::string word; std::getline(alternatives, word, '|');) words.insert(word);
  }
  ASSERT_GE(words.size(), 10u) << help.out;

  std::string page = Render().out;
  for (const std::string& word : words) {
    // An entry of OPTIONS or COMMANDS starts its line with the word.
    EXPECT_TRUE(std::regex_search(page, std::regex("\n {7,}" + word + "( |\n)")))
        << word << " is in --help but has no entry in the manual page";
  }
}

}  // namespace
