#include "tests/support/server_process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "tests/support/rfb_client.h"

extern char** environ;

namespace rfbtest {

namespace {

const char kSection[] = "[HKEY_LOCAL_MACHINE\\Software\\Quorvalex]";

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

int DecodeStatus(int rawStatus) {
  if (WIFEXITED(rawStatus)) return WEXITSTATUS(rawStatus);
  if (WIFSIGNALED(rawStatus)) return 128 + WTERMSIG(rawStatus);
  return -1;
}

}  // namespace

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool WriteWholeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

namespace {

// The environment of a child: ours, with the entries "NAME=value" of
// `overrides` replacing or adding variables.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& o : overrides) {
      if (o.substr(0, o.find('=')) == name) replaced = true;
    }
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

std::vector<char*> Pointers(std::vector<std::string>* strings) {
  std::vector<char*> out;
  for (std::string& s : *strings) out.push_back(&s[0]);
  out.push_back(nullptr);
  return out;
}

// The child starts with default signal handling and an empty signal mask,
// whatever this test process has changed, so the server behaves as it would
// when started from a shell.
void CleanSignalAttributes(posix_spawnattr_t* attr) {
  posix_spawnattr_init(attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(attr, &defaults);
  posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

}  // namespace

bool PortFree(const std::string& host, int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  const bool ok = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return ok;
}

namespace {

// Inodes of the sockets that process `pid` holds open.
std::vector<std::string> SocketInodes(int pid) {
  std::vector<std::string> inodes;
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(fdDir.c_str());
  if (dir == nullptr) return inodes;
  while (dirent* entry = readdir(dir)) {
    char target[128] = {};
    const std::string link = fdDir + "/" + entry->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
    if (n <= 0) continue;
    const std::string t(target, static_cast<size_t>(n));
    if (t.compare(0, 8, "socket:[") == 0 && t.back() == ']') {
      inodes.push_back(t.substr(8, t.size() - 9));
    }
  }
  closedir(dir);
  return inodes;
}

}  // namespace

RegistryValue NumberValue(const std::string& name, long long value) {
  RegistryValue v;
  v.name = name;
  v.type = 1;
  for (char c : std::to_string(value)) {
    v.data.push_back(static_cast<uint8_t>(c));
    v.data.push_back(0);
  }
  v.data.push_back(0);
  v.data.push_back(0);
  return v;
}

RegistryValue TextValue(const std::string& name, const std::string& text) {
  RegistryValue v;
  v.name = name;
  v.type = 1;
  v.data.assign(text.begin(), text.end());
  v.data.push_back(0);
  return v;
}

RegistryValue RawValue(const std::string& name, uint32_t type, const std::vector<uint8_t>& data) {
  RegistryValue v;
  v.name = name;
  v.type = type;
  v.data = data;
  return v;
}

std::string FormatRegistryValue(const RegistryValue& value) {
  std::string line = "\"" + value.name + "\"=" + std::to_string(value.type) + ":";
  for (size_t i = 0; i < value.data.size(); ++i) {
    char hex[4];
    std::snprintf(hex, sizeof(hex), "%02x", value.data[i]);
    if (i > 0) line += ',';
    line += hex;
  }
  return line;
}

std::string FormatRegistry(const std::vector<RegistryValue>& values) {
  std::string text = std::string(kSection) + "\n";
  for (const RegistryValue& v : values) text += FormatRegistryValue(v) + "\n";
  return text;
}

std::vector<RegistryValue> ParseRegistry(const std::string& text) {
  std::vector<RegistryValue> values;
  std::istringstream in(text);
  std::string line;
  bool inSection = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '[') {
      inSection = line == kSection;
      continue;
    }
    if (!inSection || line.size() < 2 || line[0] != '"') continue;
    const size_t close = line.find('"', 1);
    if (close == std::string::npos || close + 1 >= line.size() || line[close + 1] != '=') continue;
    const size_t colon = line.find(':', close + 2);
    if (colon == std::string::npos || colon == close + 2) continue;
    RegistryValue v;
    v.name = line.substr(1, close - 1);
    const std::string type = line.substr(close + 2, colon - close - 2);
    if (type.find_first_not_of("0123456789") != std::string::npos || type.size() > 9) continue;
    v.type = static_cast<uint32_t>(std::stoul(type));
    const std::string bytes = line.substr(colon + 1);
    bool good = true;
    for (size_t pos = 0; pos < bytes.size() && good; pos += 3) {
      if (pos + 2 > bytes.size() || !std::isxdigit(static_cast<unsigned char>(bytes[pos])) ||
          !std::isxdigit(static_cast<unsigned char>(bytes[pos + 1])) ||
          (pos + 2 < bytes.size() && bytes[pos + 2] != ',')) {
        good = false;
        break;
      }
      v.data.push_back(static_cast<uint8_t>(std::stoul(bytes.substr(pos, 2), nullptr, 16)));
    }
    if (good) values.push_back(v);
  }
  return values;
}

const RegistryValue* FindValue(const std::vector<RegistryValue>& values, const std::string& name) {
  for (const RegistryValue& v : values) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

std::string DecodeUtf16Text(const std::vector<uint8_t>& data) {
  std::string text;
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    const unsigned c = data[i] | (data[i + 1] << 8);
    if (c == 0) break;
    text += c < 0x80 ? static_cast<char>(c) : '?';
  }
  return text;
}

std::string DecodeNarrowText(const std::vector<uint8_t>& data) {
  std::string text;
  for (uint8_t b : data) {
    if (b == 0) break;
    text += static_cast<char>(b);
  }
  return text;
}

RunResult RunBinary(const std::string& binary, const std::vector<std::string>& args,
                    const std::string& input, int timeoutMs,
                    const std::vector<std::string>& extraEnv) {
  RunResult result;
  int inPipe[2], outPipe[2], errPipe[2];
  if (pipe2(inPipe, O_CLOEXEC) != 0) return result;
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    close(inPipe[0]);
    close(inPipe[1]);
    return result;
  }
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1]}) close(fd);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  posix_spawnattr_t attr;
  CleanSignalAttributes(&attr);

  std::vector<std::string> argvStrings = {binary};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<std::string> envStrings = ChildEnvironment(extraEnv);
  std::vector<char*> argv = Pointers(&argvStrings);
  std::vector<char*> envp = Pointers(&envStrings);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, binary.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  if (spawned != 0) {
    result.err = "cannot start " + binary + ": " + std::strerror(spawned);
    for (int fd : {inPipe[1], outPipe[0], errPipe[0]}) close(fd);
    return result;
  }

  int inFd = inPipe[1];
  fcntl(inFd, F_SETFL, fcntl(inFd, F_GETFL, 0) | O_NONBLOCK);
  if (input.empty()) {
    close(inFd);
    inFd = -1;
  }
  int outFd = outPipe[0];
  int errFd = errPipe[0];
  size_t written = 0;
  bool reaped = false;
  int rawStatus = 0;
  const int64_t deadline = NowMs() + timeoutMs;
  int64_t drainUntil = 0;
  // Writing to a child that has gone would raise SIGPIPE in this process;
  // it is held back while we write and then discarded.
  sigset_t pipeSet, oldSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  char buf[4096];
  while (outFd >= 0 || errFd >= 0 || !reaped) {
    if (!reaped && waitpid(pid, &rawStatus, WNOHANG) == pid) {
      reaped = true;
      // A grandchild may keep the pipes open; give the outputs a moment only.
      drainUntil = NowMs() + 2000;
    }
    const int64_t now = NowMs();
    if (!reaped && now >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &rawStatus, 0);
      reaped = true;
      result.timedOut = true;
      drainUntil = now + 500;
    }
    if (reaped && (outFd < 0 && errFd < 0)) break;
    if (reaped && NowMs() >= drainUntil) break;
    pollfd fds[3];
    int n = 0;
    if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
    if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
    poll(fds, static_cast<nfds_t>(n), 20);
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == inFd) {
        pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
        const ssize_t w = write(inFd, input.data() + written, input.size() - written);
        const int writeErrno = errno;
        timespec zero{0, 0};
        while (sigtimedwait(&pipeSet, nullptr, &zero) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
        if (w > 0) written += static_cast<size_t>(w);
        if (written == input.size() || (w < 0 && writeErrno != EAGAIN && writeErrno != EINTR)) {
          close(inFd);
          inFd = -1;
        }
        continue;
      }
      const ssize_t got = read(fds[i].fd, buf, sizeof(buf));
      if (got > 0) {
        (fds[i].fd == outFd ? result.out : result.err).append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        if (fds[i].fd == outFd) {
          close(outFd);
          outFd = -1;
        } else {
          close(errFd);
          errFd = -1;
        }
      }
    }
  }
  for (int fd : {inFd, outFd, errFd}) {
    if (fd >= 0) close(fd);
  }
  result.exitCode = DecodeStatus(rawStatus);
  return result;
}

ChildProcess::~ChildProcess() {
  End(SIGTERM);
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         int fd3) {
  if (argv.empty() || (pid_ > 0 && !exited_)) return false;
  if (dir_.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qvchild-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) {
      error_ = std::string("mkdtemp: ") + std::strerror(errno);
      return false;
    }
    dir_ = pattern;
  }
  const std::string outputPath = dir_ + "/output";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, fd3, 3);
  posix_spawnattr_t attr;
  CleanSignalAttributes(&attr);
  std::vector<std::string> argvStrings = argv;
  std::vector<std::string> envStrings = ChildEnvironment(env);
  std::vector<char*> argvPointers = Pointers(&argvStrings);
  std::vector<char*> envPointers = Pointers(&envStrings);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argvStrings[0].c_str(), &actions, &attr,
                                  argvPointers.data(), envPointers.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) {
    error_ = "cannot start " + argv[0] + ": " + std::strerror(spawned);
    return false;
  }
  pid_ = pid;
  exited_ = false;
  status_ = -1;
  return true;
}

bool ChildProcess::Running() {
  if (pid_ <= 0 || exited_) return false;
  int rawStatus = 0;
  if (waitpid(pid_, &rawStatus, WNOHANG) == pid_) {
    exited_ = true;
    status_ = DecodeStatus(rawStatus);
    return false;
  }
  return true;
}

int ChildProcess::End(int signal, int timeoutMs) {
  if (pid_ <= 0) return -1;
  if (Running()) {
    kill(pid_, signal);
    const int64_t deadline = NowMs() + timeoutMs;
    while (Running() && NowMs() < deadline) SleepMs(10);
    if (Running()) {
      kill(pid_, SIGKILL);
      int rawStatus = 0;
      if (waitpid(pid_, &rawStatus, 0) == pid_) status_ = DecodeStatus(rawStatus);
      exited_ = true;
    }
  }
  return status_;
}

std::string ChildProcess::Output() const {
  return dir_.empty() ? std::string() : ReadWholeFile(dir_ + "/output");
}

bool ChildProcess::WaitForOutput(const std::string& text, int timeoutMs, size_t from) {
  const int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    const std::string output = Output();
    if (output.size() > from && output.find(text, from) != std::string::npos) return true;
    if (NowMs() >= deadline) return false;
    SleepMs(10);
  }
}

ServerProcess::ServerProcess(const std::string& binary) : binary_(binary) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qvtest-XXXXXX";
  if (mkdtemp(&pattern[0]) != nullptr) {
    dir_ = pattern;
  } else {
    error_ = std::string("mkdtemp: ") + std::strerror(errno);
  }
  // A display of our own: derived from the process id and a per-process
  // count, so parallel test processes and several servers in one test do
  // not meet; a port that is already taken moves us on.
  static std::atomic<int> counter{0};
  std::string host = ServerAddress();
  if (host.empty()) host = "127.0.0.1";
  // Ports stay below the usual ephemeral range, where our own client
  // sockets could hold them.
  const int base = static_cast<int>(getpid() % 1500) * 16;
  for (int attempt = 0; attempt < 200; ++attempt) {
    display_ = 1000 + (base + counter.fetch_add(1)) % 25000;
    if (PortFree(host, 5900 + display_)) break;
  }
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0 && !exited_) Stop();
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

bool ServerProcess::WriteRegistry(const std::vector<RegistryValue>& values, bool addPort) {
  std::vector<RegistryValue> all = values;
  const RegistryValue* port = FindValue(all, "port");
  if (port != nullptr) {
    const std::string text = DecodeUtf16Text(port->data);
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos &&
        text.size() < 6) {
      display_ = std::stoi(text);
    }
  } else if (addPort) {
    all.push_back(NumberValue("port", display_));
  }
  return WriteRegistryText(FormatRegistry(all));
}

bool ServerProcess::WriteRegistryText(const std::string& text) {
  if (dir_.empty()) {
    error_ = "no store directory";
    return false;
  }
  registryWritten_ = true;
  if (!WriteWholeFile(dir_ + "/registry", text)) {
    error_ = "cannot write " + dir_ + "/registry";
    return false;
  }
  return true;
}

std::string ServerProcess::ReadRegistryText() const { return ReadWholeFile(dir_ + "/registry"); }

bool ServerProcess::Start(const std::vector<std::string>& extraArgs, int timeoutMs) {
  if (dir_.empty()) return false;
  if (pid_ > 0 && !exited_) {
    error_ = "already started";
    return false;
  }
  if (!registryWritten_ && !WriteRegistry({})) return false;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string outPath = dir_ + "/stdout.log";
  const std::string errPath = dir_ + "/stderr.log";
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawnattr_t attr;
  CleanSignalAttributes(&attr);
  std::vector<std::string> argvStrings = {binary_, "--store", dir_, "--trace", TracePath()};
  argvStrings.insert(argvStrings.end(), extraArgs.begin(), extraArgs.end());
  std::vector<std::string> envStrings = ChildEnvironment({"XDG_CONFIG_HOME=" + dir_ + "/config"});
  std::vector<char*> argv = Pointers(&argvStrings);
  std::vector<char*> envp = Pointers(&envStrings);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, binary_.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) {
    error_ = "cannot start " + binary_ + ": " + std::strerror(spawned);
    return false;
  }
  pid_ = pid;
  exited_ = false;
  exitStatus_ = -1;

  const int64_t deadline = NowMs() + timeoutMs;
  while (true) {
    if (!Running()) {
      error_ = "server ended with status " + std::to_string(exitStatus_) +
               " before listening; stderr: " + ReadStderr();
      return false;
    }
    if (ListeningNow()) return true;
    if (NowMs() >= deadline) {
      error_ = "server did not listen on port " + std::to_string(Port()) + " within " +
               std::to_string(timeoutMs) + " ms; stderr: " + ReadStderr();
      return false;
    }
    SleepMs(20);
  }
}

// Looks for the listening socket in the kernel's table instead of connecting:
// a probe connection would be a viewer to the server, with its own trace lines
// and its own place as the connection accepted last.
bool ServerProcess::ListeningNow() const {
  std::ifstream table("/proc/net/tcp");
  if (!table) {
    Client probe;
    std::string host = ServerAddress();
    return probe.Connect(host.empty() ? "127.0.0.1" : host, Port(), 500);
  }
  const std::vector<std::string> ours = SocketInodes(pid_);
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, txrx, timer, retransmit, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> txrx >> timer >> retransmit >> uid >>
          timeout >> inode)) {
      continue;
    }
    const size_t colon = local.find(':');
    if (state != "0A" || colon == std::string::npos) continue;
    if (std::stoul(local.substr(colon + 1), nullptr, 16) != static_cast<unsigned long>(Port())) {
      continue;
    }
    for (const std::string& mine : ours) {
      if (mine == inode) return true;
    }
  }
  return false;
}

void ServerProcess::Reap(int rawStatus) {
  exited_ = true;
  exitStatus_ = DecodeStatus(rawStatus);
}

bool ServerProcess::Running() {
  if (pid_ <= 0 || exited_) return false;
  int rawStatus = 0;
  if (waitpid(pid_, &rawStatus, WNOHANG) == pid_) {
    Reap(rawStatus);
    return false;
  }
  return true;
}

bool ServerProcess::WaitExit(int timeoutMs, int* status) {
  const int64_t deadline = NowMs() + timeoutMs;
  while (Running()) {
    if (NowMs() >= deadline) return false;
    SleepMs(10);
  }
  if (pid_ <= 0) return false;
  if (status != nullptr) *status = exitStatus_;
  return true;
}

int ServerProcess::Stop(int timeoutMs) {
  if (pid_ <= 0) return -1;
  if (Running()) {
    kill(pid_, SIGTERM);
    if (!WaitExit(timeoutMs, nullptr)) {
      kill(pid_, SIGKILL);
      int rawStatus = 0;
      if (waitpid(pid_, &rawStatus, 0) == pid_) Reap(rawStatus);
    }
  }
  return exitStatus_;
}

std::string ServerProcess::ReadStdout() const { return ReadWholeFile(dir_ + "/stdout.log"); }
std::string ServerProcess::ReadStderr() const { return ReadWholeFile(dir_ + "/stderr.log"); }
std::string ServerProcess::ReadTraceLog() const { return ReadWholeFile(TracePath()); }

RunResult ServerProcess::Run(const std::vector<std::string>& args, const std::string& input,
                             int timeoutMs) const {
  std::vector<std::string> all = {"--store", dir_};
  all.insert(all.end(), args.begin(), args.end());
  return RunBinary(binary_, all, input, timeoutMs, {"XDG_CONFIG_HOME=" + dir_ + "/config"});
}

}  // namespace rfbtest
