#pragma once
// Runs the real quorvalex binary for a test: a private store directory, the
// server on a display number of its own, its output captured to files, and
// a bounded start and stop.
#include <cstdint>
#include <string>
#include <vector>

namespace rfbtest {

// One value of the store file DIR/registry.
struct RegistryValue {
  std::string name;
  uint32_t type = 1;
  std::vector<uint8_t> data;
};

// A number as the store keeps it: decimal text in UTF-16LE with a zero
// character, type 1 ("100" -> 31,00,30,00,30,00,00,00).
RegistryValue NumberValue(const std::string& name, long long value);
// 8-bit text with a zero byte, type 1 ("sname", a plain "password").
RegistryValue TextValue(const std::string& name, const std::string& text);
// Any type and bytes, for values the server must cope with.
RegistryValue RawValue(const std::string& name, uint32_t type, const std::vector<uint8_t>& data);

// The text of a store file: the section line of HKEY_LOCAL_MACHINE
// \Software\Quorvalex, then one line per value.
std::string FormatRegistry(const std::vector<RegistryValue>& values);
// One value line without its newline: "name"=type:hh,hh,...
std::string FormatRegistryValue(const RegistryValue& value);
// The values of the Quorvalex section of a store file; lines that are not
// well-formed value lines, and other sections, are skipped.
std::vector<RegistryValue> ParseRegistry(const std::string& text);
// The value of that name, or nullptr.
const RegistryValue* FindValue(const std::vector<RegistryValue>& values, const std::string& name);
// Text of a value up to its first zero character: UTF-16LE (characters above
// 0x7f come out as '?') or 8-bit.
std::string DecodeUtf16Text(const std::vector<uint8_t>& data);
std::string DecodeNarrowText(const std::vector<uint8_t>& data);

// A whole file as bytes ("" when it cannot be read), and a file written whole.
std::string ReadWholeFile(const std::string& path);
bool WriteWholeFile(const std::string& path, const std::string& text);
// True when a TCP socket can be bound to host:port now.
bool PortFree(const std::string& host, int port);

struct RunResult {
  // The exit code, or 128 + the signal number when a signal ended it; -1
  // when it could not be started.
  int exitCode = -1;
  bool timedOut = false;
  std::string out;
  std::string err;
};

// Runs binary with args (argv[0] is the binary), feeds `input` to its
// standard input, and collects both outputs. A run that outlasts timeoutMs
// is killed and reported as timedOut. extraEnv entries "NAME=value" replace
// or add environment variables.
RunResult RunBinary(const std::string& binary, const std::vector<std::string>& args,
                    const std::string& input = std::string(), int timeoutMs = 30000,
                    const std::vector<std::string>& extraEnv = {});

// A program of the test's running beside it, its standard output and error
// in one file; ended (SIGTERM, a bounded wait, then SIGKILL) when the object
// goes.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // argv[0] is a full path; env entries "NAME=value" replace or add
  // variables. A descriptor fd3 >= 0 becomes the child's descriptor 3.
  bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
             int fd3 = -1);
  bool Running();
  // Sends `signal` unless it has ended, waits up to timeoutMs, then kills it
  // outright. Its status as RunResult::exitCode describes it; -1 when
  // nothing was started.
  int End(int signal, int timeoutMs = 3000);
  int Pid() const { return pid_; }

  std::string Output() const;
  // True once the output holds `text` at or after byte `from`; bounded.
  bool WaitForOutput(const std::string& text, int timeoutMs, size_t from = 0);
  const std::string& LastError() const { return error_; }

 private:
  int pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
  std::string dir_;
  std::string error_;
};

class ServerProcess {
 public:
#ifdef QV_BINARY
  ServerProcess() : ServerProcess(QV_BINARY) {}
#endif
  // Makes the store directory and picks a free display number.
  explicit ServerProcess(const std::string& binary);
  // Stops the server if it still runs and removes the store directory.
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  const std::string& Dir() const { return dir_; }
  const std::string& Binary() const { return binary_; }
  int Display() const { return display_; }
  int Port() const { return 5900 + display_; }
  std::string TracePath() const { return dir_ + "/trace.log"; }
  // Overrides the display that WriteRegistry stores and Start waits for.
  void SetDisplay(int display) { display_ = display; }

  // Writes DIR/registry with these values. Unless the values hold a "port"
  // or addPort is false, "port" = Display() is added so the server listens
  // where Start() waits for it; a given "port" number becomes Display().
  bool WriteRegistry(const std::vector<RegistryValue>& values, bool addPort = true);
  // Writes DIR/registry exactly as given (malformed stores).
  bool WriteRegistryText(const std::string& text);
  std::string ReadRegistryText() const;

  // Runs `binary --store DIR --trace DIR/trace.log <extraArgs>` with its
  // output in DIR/stdout.log and DIR/stderr.log, and waits up to timeoutMs
  // until it listens on Port(). Writes the registry first when the test has
  // not. False, with a reason in LastError(), when it ends or does not
  // listen in time (it is then left running for Stop()).
  bool Start(const std::vector<std::string>& extraArgs = {}, int timeoutMs = 10000);
  // True while the started process has not ended.
  bool Running();
  // Waits up to timeoutMs for the process to end by itself; its status as
  // RunResult::exitCode describes it.
  bool WaitExit(int timeoutMs, int* status);
  // SIGTERM, a bounded wait, then SIGKILL. Returns the exit status as
  // RunResult::exitCode describes it (also when it had ended already), or
  // -1 when nothing was started.
  int Stop(int timeoutMs = 10000);
  int Pid() const { return pid_; }

  std::string ReadStdout() const;
  std::string ReadStderr() const;
  std::string ReadTraceLog() const;

  // Runs the binary once with `--store DIR` before args (command-line and
  // control commands against this store and its running instance).
  RunResult Run(const std::vector<std::string>& args, const std::string& input = std::string(),
                int timeoutMs = 30000) const;

  const std::string& LastError() const { return error_; }

 private:
  bool ListeningNow() const;
  void Reap(int rawStatus);

  std::string binary_;
  std::string dir_;
  int display_ = 0;
  int pid_ = -1;
  bool exited_ = false;
  int exitStatus_ = -1;
  bool registryWritten_ = false;
  std::string error_;
};

}  // namespace rfbtest
