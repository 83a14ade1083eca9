/*
 * Starts private X servers for the tests and runs X tools against them. XServer::Launch resolves
 * the binary with Which and passes -displayfd 3 along with a pipe's write end. It reads the
 * display number the server writes there, and Kill ends the process and clears a lock file and
 * socket left behind by that same process. CaptureRoot runs xwd and DecodeXwd turns the dump into
 * RGB using the colour entries in the dump itself, while PaintRoot writes a PPM to a fresh
 * temporary file and shows it with display. SegmentsCreatedBy and SegmentCount read ipcs output to
 * report shared memory segments.
 */
#include "tests/x11/x_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace xtest {

namespace {

// Steady clock, so the launch deadline is unaffected by changes to the wall clock.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A file that cannot be opened gives an empty string, which atoi turns into 0.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// For example, the bytes 00 00 01 2C give 300.
uint32_t BigEndian32(const std::string& bytes, size_t at) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(bytes[at])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 2])) << 8) |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3]));
}

// Position of the lowest set bit: 0x07E0 gives 5, 0xF800 gives 11.
int LowestBit(uint32_t mask) {
  int shift = 0;
  while (shift < 32 && ((mask >> shift) & 1u) == 0) ++shift;
  return shift;
}

}  // namespace

// A name containing a slash is checked as given; otherwise each PATH entry is tried in order and
// the first executable match wins, with an empty entry meaning the current directory and an unset
// PATH falling back to /usr/bin:/bin.
std::string Which(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    return access(program.c_str(), X_OK) == 0 ? program : std::string();
  }
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::string();
}

// ---- XServer ---------------------------------------------------------------

XServer::~XServer() { Kill(SIGTERM); }

bool XServer::Launch(const std::vector<std::string>& command, const std::vector<std::string>& env) {
  std::vector<std::string> argv = command;
  argv[0] = Which(command[0]);
  if (argv[0].empty()) {
    error_ = command[0] + " is not installed";
    return false;
  }
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of programs this process runs later.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return false;
  }
  // The X server picks a free display number itself and writes it to
  // descriptor 3 once it accepts connections.
  argv.insert(argv.begin() + 1, {"-displayfd", "3"});
  const bool started = process_.Start(argv, env, fds[1]);
  // The parent's copy of the write end is closed at once, so a read returns 0 once the server's
  // copy closes, instead of waiting for the deadline.
  close(fds[1]);
  if (!started) {
    close(fds[0]);
    error_ = process_.LastError();
    return false;
  }
  std::string text;
  const int64_t deadline = NowMs() + 15000;
  // The number may arrive in pieces, so reading goes on until a newline or 15 s; poll's 100 ms
  // slices let the deadline be checked while nothing arrives.
  while (text.find('\n') == std::string::npos && NowMs() < deadline) {
    pollfd readable = {fds[0], POLLIN, 0};
    if (poll(&readable, 1, 100) <= 0) continue;
    char buffer[32];
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    // End of file or an error: the server closed the pipe or exited without writing a full line.
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (text.find('\n') == std::string::npos) {
    error_ = argv[0] + " did not start: " + process_.Output();
    // A server that is alive but silent is ended; number_ is still -1 here, so Kill touches no
    // lock file.
    Kill(SIGKILL);
    return false;
  }
  // For example, "7\n" gives number 7 and the name ":7".
  number_ = std::atoi(text.c_str());
  name_ = ":" + std::to_string(number_);
  return true;
}

bool XServer::StartXvfb(int width, int height, int depth, const std::vector<std::string>& extra) {
  // -nolisten tcp leaves only the local socket, and -noreset keeps the server's state when its
  // last client leaves.
  std::vector<std::string> argv = {"Xvfb", "-screen", "0",
                                    std::to_string(width) + "x" + std::to_string(height) + "x" +
                                        std::to_string(depth),
                                    "-nolisten", "tcp", "-noreset"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  // The size is stored before launching, so Width and Height report the size that was asked for.
  width_ = width;
  height_ = height;
  return Launch(argv, {});
}

bool XServer::StartXephyr(const std::string& host, int width, int height) {
  width_ = width;
  height_ = height;
  // DISPLAY=host puts Xephyr's window on the host server; -resizeable lets its screen change size.
  return Launch({"Xephyr", "-resizeable", "-screen", std::to_string(width) + "x" + std::to_string(height),
                 "-nolisten", "tcp", "-noreset"},
                {"DISPLAY=" + host});
}

void XServer::Kill(int signal) {
  const int pid = process_.Pid();
  // With no process (never started, or already ended), there is nothing to do, so the destructor
  // after a failed start and repeated calls return at once.
  if (pid <= 0) return;
  process_.End(signal, 5000);
  if (number_ >= 0) {
    // Only an X server that could not clean up leaves these; they hold our
    // number until the next X server finds them stale.
    const std::string lock = "/tmp/.X" + std::to_string(number_) + "-lock";
    // The files are removed only when the lock file names this pid, so a lock taken since by
    // another server on the same number stays.
    if (std::atoi(ReadWholeFile(lock).c_str()) == pid) {
      unlink(lock.c_str());
      unlink(("/tmp/.X11-unix/X" + std::to_string(number_)).c_str());
    }
    // Reset so that a later Kill does not look at the files again.
    number_ = -1;
  }
}

// ---- tools -----------------------------------------------------------------

rfbtest::RunResult RunOnDisplay(const std::string& display, const std::string& program,
                                const std::vector<std::string>& args, int timeoutMs) {
  const std::string path = Which(program);
  // A missing program gives a result whose err says so; its other fields stay as
  // default-constructed.
  if (path.empty()) {
    rfbtest::RunResult missing;
    missing.err = program + " is not installed";
    return missing;
  }
  return rfbtest::RunBinary(path, args, std::string(), timeoutMs, {"DISPLAY=" + display});
}

bool DecodeXwd(const std::string& bytes, rfbtest::RgbImage* image, std::string* error) {
  // XWD headers are 25 big-endian 32-bit fields; each colour entry is 12 bytes, starting with a
  // 32-bit pixel value followed by 16-bit red, green and blue.
  constexpr size_t kHeaderFields = 25;
  constexpr size_t kColourSize = 12;
  if (bytes.size() < kHeaderFields * 4) {
    *error = "xwd: short header";
    return false;
  }
  uint32_t h[kHeaderFields];
  for (size_t i = 0; i < kHeaderFields; ++i) h[i] = BigEndian32(bytes, i * 4);
  const uint32_t headerSize = h[0], version = h[1], format = h[2], width = h[4], height = h[5];
  const uint32_t byteOrder = h[7], bitsPerPixel = h[11], bytesPerLine = h[12];
  const uint32_t visualClass = h[13], masks[3] = {h[14], h[15], h[16]}, colourCount = h[19];
  constexpr uint32_t kZPixmap = 2;
  constexpr uint32_t kTrueColor = 4;
  // Only version 7 TrueColor ZPixmap dumps at 16, 24 or 32 bits per pixel are read; anything else
  // is refused before any size in it is used.
  if (version != 7 || format != kZPixmap || visualClass != kTrueColor ||
      (bitsPerPixel != 16 && bitsPerPixel != 24 && bitsPerPixel != 32)) {
    *error = "xwd: not a TrueColor ZPixmap dump";
    return false;
  }
  // Pixels start after the header and the colour entries; for example, a header of 108 bytes with
  // 256 entries gives 108 + 3072 = 3180.
  const size_t pixelsAt = headerSize + colourCount * kColourSize;
  // The whole pixel area must fit before any pixel is read.
  if (bytes.size() < pixelsAt + static_cast<size_t>(bytesPerLine) * height) {
    *error = "xwd: short data";
    return false;
  }
  // For each colour, its value in a pixel -> the 8 bits the X server gives
  // for it, from the entries that xwd queried.
  std::vector<int> value[3];
  // One slot per possible value of each colour, with -1 meaning no entry yet; for example, green
  // mask 0x07E0 gives 0x07E0 >> 5 = 63, so 64 slots.
  for (int c = 0; c < 3; ++c) value[c].assign((masks[c] >> LowestBit(masks[c])) + 1, -1);
  for (uint32_t i = 0; i < colourCount; ++i) {
    const size_t at = headerSize + i * kColourSize;
    const uint32_t pixel = BigEndian32(bytes, at);
    for (int c = 0; c < 3; ++c) {
      const uint32_t index = (pixel & masks[c]) >> LowestBit(masks[c]);
      // Only the high byte of each 16-bit colour is kept, read at offsets 4, 6 and 8 of the entry
      // for red, green and blue.
      const uint8_t high = static_cast<uint8_t>(bytes[at + 4 + 2 * c]);
      if (index < value[c].size()) value[c][index] = high;
    }
  }
  image->width = static_cast<int>(width);
  image->height = static_cast<int>(height);
  image->rgb.assign(static_cast<size_t>(width) * height * 3, 0);
  const uint32_t bytesPerPixel = bitsPerPixel / 8;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      // Rows step by bytesPerLine, which may include padding beyond width times bytesPerPixel.
      const size_t at = pixelsAt + static_cast<size_t>(y) * bytesPerLine + x * bytesPerPixel;
      uint32_t pixel = 0;
      for (uint32_t b = 0; b < bytesPerPixel; ++b) {
        const uint32_t byte = static_cast<uint8_t>(bytes[at + b]);
        // Byte order 0 puts the least significant byte first: at 16 bits per pixel, bytes 1F 00
        // give 0x001F; any other order gives 0x1F00.
        pixel |= byteOrder == 0 ? byte << (8 * b) : byte << (8 * (bytesPerPixel - 1 - b));
      }
      for (int c = 0; c < 3; ++c) {
        const uint32_t index = (pixel & masks[c]) >> LowestBit(masks[c]);
        // A value with no colour entry has no known colour, so the whole decode fails rather than
        // guessing.
        if (index >= value[c].size() || value[c][index] < 0) {
          *error = "xwd: no colour entry for a pixel value";
          return false;
        }
        // Stored row by row, three bytes per pixel in red, green, blue order.
        image->rgb[(static_cast<size_t>(y) * width + x) * 3 + c] =
            static_cast<uint8_t>(value[c][index]);
      }
    }
  }
  return true;
}

bool CaptureRoot(const std::string& display, rfbtest::RgbImage* image, std::string* error) {
  rfbtest::RunResult run = RunOnDisplay(display, "xwd", {"-root", "-silent"});
  if (run.exitCode != 0) {
    *error = "xwd failed: " + run.err;
    return false;
  }
  // The dump comes back on xwd's standard output and is decoded from memory.
  return DecodeXwd(run.out, image, error);
}

bool PaintRoot(const std::string& display, const rfbtest::RgbImage& picture, std::string* error) {
  // Tests run side by side: each picture has a file name of its own.
  const char* tmp = std::getenv("TMPDIR");
  // mkstemp replaces the XXXXXX in place and creates the file; an empty TMPDIR counts as unset.
  std::string path =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qvx11-root-XXXXXX";
  const int fd = mkstemp(&path[0]);
  if (fd < 0) {
    *error = "mkstemp failed";
    return false;
  }
  // Only the unique name is needed; WritePpm writes to that path.
  close(fd);
  const bool written = rfbtest::WritePpm(path, picture);
  rfbtest::RunResult run;
  if (written) run = RunOnDisplay(display, "display", {"-window", "root", path});
  // The file is removed once display has returned, whether or not it ran, before the result is
  // judged.
  unlink(path.c_str());
  if (!written) {
    *error = "cannot write " + path;
    return false;
  }
  // display sets the background and leaves; its exit code says nothing
  // useful (ImageMagick 6 ends root-window runs with 1), so what counts is
  // that it said nothing.
  if (run.exitCode < 0 || run.timedOut || !run.err.empty()) {
    *error = "display -window root failed: " + run.err;
    return false;
  }
  return true;
}

std::vector<std::string> SegmentsCreatedBy(int pid) {
  std::vector<std::string> found;
  const std::string ipcs = Which("ipcs");
  if (ipcs.empty()) return found;
  // With -p, each row holds shmid, owner and the creating process's pid, in that order.
  rfbtest::RunResult run = rfbtest::RunBinary(ipcs, {"-m", "-p"});
  std::istringstream lines(run.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string shmid, owner, cpid;
    if (!(fields >> shmid >> owner >> cpid)) continue;
    // Heading lines fail the numeric shmid test and are skipped.
    if (shmid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (cpid == std::to_string(pid)) found.push_back(line);
  }
  return found;
}

int SegmentCount() {
  const std::string ipcs = Which("ipcs");
  // -1 means ipcs is not installed, distinct from a count of zero segments.
  if (ipcs.empty()) return -1;
  rfbtest::RunResult run = rfbtest::RunBinary(ipcs, {"-m"});
  std::istringstream lines(run.out);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string key, shmid;
    if (!(fields >> key >> shmid)) continue;
    // Segment rows start with a hexadecimal key followed by a numeric shmid; headings and blank
    // lines fail this test and are not counted.
    if (key.rfind("0x", 0) == 0 && shmid.find_first_not_of("0123456789") == std::string::npos) {
      ++count;
    }
  }
  return count;
}

}  // namespace xtest
