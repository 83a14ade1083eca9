#pragma once
// X servers and X tools for the X11 tests: an Xvfb (or an Xephyr nested in
// one) on a display number that the X server picks itself, and the root
// window painted and read back with X's own tools (ImageMagick's display,
// xwd), decoded apart from the server.
#include <string>
#include <vector>

#include "tests/support/ppm.h"
#include "tests/support/server_process.h"

namespace xtest {

// The full path of a program found on PATH; empty when there is none.
std::string Which(const std::string& program);

// An X server of the test's own.
class XServer {
 public:
  XServer() = default;
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  // Xvfb with one screen of width x height at `depth`, never resetting when
  // its last client leaves; `extra` goes on its command line.
  bool StartXvfb(int width, int height, int depth, const std::vector<std::string>& extra = {});
  // Xephyr with a screen of width x height, in a window on `host`: an X
  // server whose screen RandR resizes (Xvfb's cannot change size).
  bool StartXephyr(const std::string& host, int width, int height);

  // The display's name as X writes it (":7").
  const std::string& Name() const { return name_; }
  // The screen's size as started.
  int Width() const { return width_; }
  int Height() const { return height_; }
  int Pid() const { return process_.Pid(); }
  // Ends it with `signal` and waits (bounded); after SIGKILL the lock file
  // and socket that it could not remove are removed for it.
  void Kill(int signal);
  const std::string& LastError() const { return error_; }

 private:
  bool Launch(const std::vector<std::string>& argv, const std::vector<std::string>& env);

  rfbtest::ChildProcess process_;
  int number_ = -1;
  int width_ = 0;
  int height_ = 0;
  std::string name_;
  std::string error_;
};

// Runs program (a name on PATH) with args and DISPLAY set to display.
rfbtest::RunResult RunOnDisplay(const std::string& display, const std::string& program,
                                const std::vector<std::string>& args, int timeoutMs = 20000);

// Decodes an xwd dump of a TrueColor window: each colour taken from the
// colour entries that xwd asked the X server for, so the X server itself
// says which 8-bit colour each pixel value stands for.
bool DecodeXwd(const std::string& bytes, rfbtest::RgbImage* image, std::string* error);

// The root window as `xwd -root` reads it.
bool CaptureRoot(const std::string& display, rfbtest::RgbImage* image, std::string* error);

// Shows picture as the root window's background (ImageMagick's
// `display -window root`), through a PPM file of its own, removed afterwards.
bool PaintRoot(const std::string& display, const rfbtest::RgbImage& picture, std::string* error);

// The shared memory segments that process pid created and that still exist,
// as `ipcs -m -p` lists them; and all segments as `ipcs -m` counts them.
std::vector<std::string> SegmentsCreatedBy(int pid);
int SegmentCount();

}  // namespace xtest
