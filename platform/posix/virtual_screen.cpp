#include "platform/posix/virtual_screen.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/posix/decimal.h"
#include "platform/posix/host.h"

namespace platform {
namespace posix {
namespace {

// Mouse-event flag bits that change the buttons' state.
constexpr uint32_t kLeftDown = 0x0002;
constexpr uint32_t kLeftUp = 0x0004;
constexpr uint32_t kRightDown = 0x0008;
constexpr uint32_t kRightUp = 0x0010;

struct NotedInput {
  bool pointerSeen = false;
  int32_t absoluteX = 0;
  int32_t absoluteY = 0;
  bool leftDown = false;
  bool rightDown = false;
  int typedCount = 0;
  char16_t typed[kTypedCharactersKept] = {};
};

// State shared across the process. Made once and never destroyed, so that a
// detached connection thread still drawing while the process exits does not
// meet a destroyed lock.
struct SharedState {
  // Guards screen: set at start-up by the command line, read by every
  // GetScreenDC on the listener thread.
  std::mutex screenLock;
  VirtualScreen screen;
  // Guards input: written by the connections' reader threads as they inject
  // events, read by their update threads as they draw the card.
  std::mutex inputLock;
  NotedInput input;
};

SharedState& Shared() {
  static SharedState* state = [] {
    SharedState* made = new SharedState;
    made->screen.width = 640;
    made->screen.height = 480;
    return made;
  }();
  return *state;
}

std::string ReadFailure(const std::string& name, int error) {
  return "cannot read " + name + ": " + std::strerror(error);
}

std::string NotPpm(const std::string& name) { return name + ": not a binary PPM (P6) file"; }

bool IsSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

constexpr uint64_t kFieldLimit = 0xffffffffu;

// The header read so far, one character at a time; *failure is set to the
// reason once the header turns out unreadable or malformed.
struct HeaderReader {
  std::FILE* file;
  const std::string& name;
  std::string* failure;

  // The next character, or EOF with the failure set (read error or end).
  int Next() {
    int c = std::getc(file);
    if (c == EOF) {
      *failure = std::ferror(file) ? ReadFailure(name, errno) : name + ": truncated PPM header";
    }
    return c;
  }

  // Whitespace and comments before a field; at least one of them, because
  // fields that touch cannot be told apart.
  bool SkipSeparator(int* c) {
    bool separated = false;
    for (;;) {
      if (IsSpace(*c)) {
        separated = true;
        *c = Next();
      } else if (*c == '#') {
        separated = true;
        while (*c != '\n' && *c != '\r' && *c != EOF) *c = Next();
      } else {
        break;
      }
      if (*c == EOF) return false;
    }
    if (!separated) *failure = NotPpm(name);
    return separated;
  }

  // One decimal field after its separator; *c ends as the character after
  // the digits. The digits are kept as text so that the error can quote a
  // number too large for any integer.
  bool Field(int* c, uint64_t* value, std::string* text) {
    if (!SkipSeparator(c)) return false;
    if (*c < '0' || *c > '9') {
      *failure = NotPpm(name);
      return false;
    }
    *value = 0;
    text->clear();
    while (*c >= '0' && *c <= '9') {
      // Past 32 bits a field is too large for any check that follows, so it
      // stays at 32 bits of ones.
      if (!AppendDecimalDigit(static_cast<char>(*c), kFieldLimit, value)) *value = kFieldLimit;
      if (text->size() < 24) text->push_back(static_cast<char>(*c));
      *c = Next();
      if (*c == EOF) return false;
    }
    return true;
  }
};

uint8_t ScaleSample(uint32_t sample, uint32_t maxval) {
  return static_cast<uint8_t>((sample * 255 + maxval / 2) / maxval);
}

}  // namespace

bool ReadPpm(std::FILE* file, const std::string& name, ScreenPicture* picture, std::string* error) {
  HeaderReader header{file, name, error};
  int c = header.Next();
  if (c == EOF) return false;
  if (c != 'P') {
    *error = NotPpm(name);
    return false;
  }
  c = header.Next();
  if (c == EOF) return false;
  if (c != '6') {
    *error = NotPpm(name);
    return false;
  }
  c = header.Next();
  if (c == EOF) return false;

  uint64_t width = 0, height = 0, maxval = 0;
  std::string widthText, heightText, maxvalText;
  if (!header.Field(&c, &width, &widthText) || !header.Field(&c, &height, &heightText) ||
      !header.Field(&c, &maxval, &maxvalText)) {
    return false;
  }
  // Exactly one whitespace character ends the header: the next byte is
  // already picture data, whatever its value.
  if (!IsSpace(c)) {
    *error = NotPpm(name);
    return false;
  }
  if (width < 1 || width > kMaxScreenSide || height < 1 || height > kMaxScreenSide) {
    *error = name + ": picture size " + widthText + "x" + heightText + " is outside 1..8192 each way";
    return false;
  }
  if (maxval < 1 || maxval > 65535) {
    *error = name + ": maxval " + maxvalText + " is outside 1..65535";
    return false;
  }

  const uint32_t max = static_cast<uint32_t>(maxval);
  const size_t sampleBytes = max > 255 ? 2 : 1;
  const size_t rowSamples = static_cast<size_t>(width) * 3;
  std::vector<uint8_t> row(rowSamples * sampleBytes);
  std::vector<uint8_t> pixels(rowSamples * static_cast<size_t>(height));
  for (size_t y = 0; y < height; ++y) {
    if (std::fread(row.data(), 1, row.size(), file) != row.size()) {
      *error = std::ferror(file) ? ReadFailure(name, errno) : name + ": picture data is truncated";
      return false;
    }
    uint8_t* out = pixels.data() + y * rowSamples;
    if (max == 255) {
      // The common picture needs neither checks nor scaling: only the order
      // of the three samples changes. A followed file is read this way every
      // time it is replaced.
      for (size_t i = 0; i < rowSamples; i += 3) {
        out[i] = row[i + 2];
        out[i + 1] = row[i + 1];
        out[i + 2] = row[i];
      }
      continue;
    }
    for (size_t i = 0; i < rowSamples; i += 3) {
      uint32_t rgb[3];
      for (size_t k = 0; k < 3; ++k) {
        const uint8_t* sample = row.data() + (i + k) * sampleBytes;
        // Two-byte samples are stored most significant byte first.
        rgb[k] = sampleBytes == 2 ? (uint32_t{sample[0]} << 8) | sample[1] : sample[0];
        if (rgb[k] > max) {
          *error = name + ": sample " + std::to_string(rgb[k]) + " is above maxval " + maxvalText;
          return false;
        }
      }
      out[i] = ScaleSample(rgb[2], max);
      out[i + 1] = ScaleSample(rgb[1], max);
      out[i + 2] = ScaleSample(rgb[0], max);
    }
  }
  if (std::getc(file) != EOF) {
    *error = name + ": extra bytes after the picture data";
    return false;
  }
  if (std::ferror(file)) {
    *error = ReadFailure(name, errno);
    return false;
  }
  picture->width = static_cast<int32_t>(width);
  picture->height = static_cast<int32_t>(height);
  picture->pixels.swap(pixels);
  return true;
}

bool LoadPpmFile(const std::string& path, ScreenPicture* picture, std::string* error) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    *error = ReadFailure(path, errno);
    return false;
  }
  bool read = ReadPpm(file, path, picture, error);
  std::fclose(file);
  return read;
}

namespace {

// What tells one version of a file from the next: a replacement renamed into
// place is another file, a rewrite in place changes the time or the size.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t modifiedSeconds = 0;
  int64_t modifiedNanoseconds = 0;

  bool operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modifiedSeconds == other.modifiedSeconds &&
           modifiedNanoseconds == other.modifiedNanoseconds;
  }
};

bool IdentifyFile(const std::string& path, FileIdentity* identity) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return false;
  identity->device = info.st_dev;
  identity->inode = info.st_ino;
  identity->size = info.st_size;
  identity->modifiedSeconds = info.st_mtim.tv_sec;
  identity->modifiedNanoseconds = info.st_mtim.tv_nsec;
  return true;
}

}  // namespace

class PictureFile {
 public:
  PictureFile(const std::string& path, const FileIdentity& identity,
              std::shared_ptr<const ScreenPicture> picture)
      : path_(path), seen_(identity), picture_(std::move(picture)) {}

  std::shared_ptr<const ScreenPicture> Current() {
    std::lock_guard<std::mutex> hold(lock_);
    // A capture of a few rows at a time makes many calls in a row; the file
    // is looked at once for all of them.
    const auto time = std::chrono::steady_clock::now();
    if (time - lastLook_ < kLookInterval) return picture_;
    lastLook_ = time;
    FileIdentity now;
    if (!IdentifyFile(path_, &now) || now == seen_) return picture_;
    // Taken before the read: a file that changes while it is read differs
    // from it at the next look, and is read again then.
    seen_ = now;
    auto next = std::make_shared<ScreenPicture>();
    std::string error;
    if (!LoadPpmFile(path_, next.get(), &error)) {
      std::fprintf(stderr, "quorvalex: %s; the screen keeps the last picture\n", error.c_str());
      return picture_;
    }
    if (next->width != picture_->width || next->height != picture_->height) {
      std::fprintf(stderr, "quorvalex: %s: the new picture is %dx%d, the screen stays %dx%d\n",
                   path_.c_str(), next->width, next->height, picture_->width, picture_->height);
      return picture_;
    }
    picture_ = std::move(next);
    return picture_;
  }

  const ScreenPicture& First() const { return *picture_; }

 private:
  static constexpr std::chrono::milliseconds kLookInterval{5};

  std::mutex lock_;
  const std::string path_;
  std::chrono::steady_clock::time_point lastLook_;  // guarded by lock_
  FileIdentity seen_;                            // guarded by lock_
  std::shared_ptr<const ScreenPicture> picture_;  // guarded by lock_
};

std::shared_ptr<PictureFile> OpenPictureFile(const std::string& path, std::string* error) {
  FileIdentity identity;
  // A file that cannot even be looked at is reported by the read below.
  IdentifyFile(path, &identity);
  auto picture = std::make_shared<ScreenPicture>();
  if (!LoadPpmFile(path, picture.get(), error)) return nullptr;
  return std::make_shared<PictureFile>(path, identity, std::move(picture));
}

std::shared_ptr<const ScreenPicture> CurrentPicture(PictureFile& file) { return file.Current(); }

bool ConfigureVirtualScreen(int width, int height, const std::string& ppmPath, std::string* error) {
  VirtualScreen screen;
  if (ppmPath.empty()) {
    if (width < 1 || width > kMaxScreenSide || height < 1 || height > kMaxScreenSide) {
      *error = "screen size " + std::to_string(width) + "x" + std::to_string(height) +
               " is outside 1..8192 each way";
      return false;
    }
    screen.width = width;
    screen.height = height;
  } else {
    std::shared_ptr<PictureFile> picture = OpenPictureFile(ppmPath, error);
    if (!picture) return false;
    screen.width = picture->First().width;
    screen.height = picture->First().height;
    screen.picture = std::move(picture);
  }
  SharedState& shared = Shared();
  std::lock_guard<std::mutex> hold(shared.screenLock);
  shared.screen = std::move(screen);
  return true;
}

VirtualScreen CurrentVirtualScreen() {
  SharedState& shared = Shared();
  std::lock_guard<std::mutex> hold(shared.screenLock);
  return shared.screen;
}

void NotePointerPosition(int32_t absoluteX, int32_t absoluteY, uint32_t flags) {
  SharedState& shared = Shared();
  std::lock_guard<std::mutex> hold(shared.inputLock);
  NotedInput& input = shared.input;
  input.pointerSeen = true;
  input.absoluteX = absoluteX;
  input.absoluteY = absoluteY;
  if (flags & kLeftDown) input.leftDown = true;
  if (flags & kLeftUp) input.leftDown = false;
  if (flags & kRightDown) input.rightDown = true;
  if (flags & kRightUp) input.rightDown = false;
}

void NoteTypedCharacter(char16_t character) {
  SharedState& shared = Shared();
  std::lock_guard<std::mutex> hold(shared.inputLock);
  NotedInput& input = shared.input;
  if (input.typedCount == kTypedCharactersKept) {
    std::memmove(input.typed, input.typed + 1, sizeof input.typed - sizeof input.typed[0]);
    --input.typedCount;
  }
  input.typed[input.typedCount++] = character;
}

namespace {

// An absolute coordinate (0..65535 across the screen) as a pixel; the
// pointer cannot leave the screen, so coordinates beyond it stop at its edge.
int32_t AbsoluteToPixel(int32_t absolute, int32_t size) {
  int64_t pixel = static_cast<int64_t>(std::clamp<int32_t>(absolute, 0, 65535)) * size / 65536;
  return static_cast<int32_t>(pixel);
}

}  // namespace

TestCardView CaptureTestCardView(int32_t width, int32_t height) {
  TestCardView view = {};
  view.width = width;
  view.height = height;
  std::time_t now = std::time(nullptr);
  std::tm local = {};
  if (localtime_r(&now, &local) != nullptr) {
    view.hour = local.tm_hour;
    view.minute = local.tm_min;
    view.second = local.tm_sec;
  }
  SharedState& shared = Shared();
  std::lock_guard<std::mutex> hold(shared.inputLock);
  const NotedInput& input = shared.input;
  view.pointerSeen = input.pointerSeen;
  view.pointerX = AbsoluteToPixel(input.absoluteX, width);
  view.pointerY = AbsoluteToPixel(input.absoluteY, height);
  view.leftDown = input.leftDown;
  view.rightDown = input.rightDown;
  view.typedCount = input.typedCount;
  std::memcpy(view.typed, input.typed, sizeof view.typed);
  return view;
}

void RenderVirtualScreen(const VirtualScreen& screen, const PixelTarget& target) {
  if (target.clipLeft >= target.clipRight || target.clipTop >= target.clipBottom) return;
  if (!screen.picture) {
    DrawTestCard(CaptureTestCardView(screen.width, screen.height), target);
    return;
  }
  const std::shared_ptr<const ScreenPicture> current = CurrentPicture(*screen.picture);
  const ScreenPicture& picture = *current;
  const size_t rowBytes = static_cast<size_t>(target.clipRight - target.clipLeft) * 3;
  for (int32_t y = target.clipTop; y < target.clipBottom; ++y) {
    const uint8_t* from =
        picture.pixels.data() + (static_cast<size_t>(y) * picture.width + target.clipLeft) * 3;
    uint8_t* to = target.firstRow + static_cast<ptrdiff_t>(y + target.shiftY) * target.rowStep +
                  static_cast<ptrdiff_t>(target.clipLeft + target.shiftX) * 3;
    std::memcpy(to, from, rowBytes);
  }
}

}  // namespace posix
}  // namespace platform
