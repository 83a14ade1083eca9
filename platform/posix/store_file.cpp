// The files of the registry-equivalent store: DIR/registry, read and parsed
// into lines and written back whole and atomically, and the atomic writing
// itself, which the machine key shares.
//
// DIR/registry's format (a person or a test may write it by hand):
//
//   [HKEY_LOCAL_MACHINE\Software\Quorvalex]
//   "ufreq"=1:31,00,30,00,30,00,00,00
//   "sname"=1:4b,65,73,74,72,65,6c,00
//
// A section line names a key (compared without regard to ASCII case, as the
// registry does); each value line below it is the quoted value name
// (printable ASCII without '"' or '\', case-sensitive), '=', the type as a
// decimal number, ':', and the data as two-digit hexadecimal bytes separated
// by commas (nothing after the colon for empty data). Blank lines and lines
// starting with ';' or '#' are comments. Every line that is none of these is
// reported once on standard error, its value is treated as missing, and the
// line itself is kept as it is when the file is rewritten.
#include "platform/posix/store_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "platform/posix/decimal.h"
#include "platform/posix/file_io.h"

namespace platform {
namespace posix {

namespace {

constexpr size_t kMaxStoreFileSize = 1024 * 1024;
constexpr size_t kMaxValueNameLength = 255;
constexpr size_t kMaxKeyNameLength = 255;
constexpr char kStoreFileName[] = "registry";

bool IsAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string Trimmed(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsAsciiSpace(text[begin])) ++begin;
  while (end > begin && IsAsciiSpace(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerKey(const std::string& key) {
  std::string lower = key;
  for (char& c : lower) c = LowerAscii(c);
  return lower;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses '"name"=type:hh,hh,...'. On failure *why says what is wrong.
bool ParseValueLine(const std::string& text, StoreLine* line, const char** why) {
  size_t close = text.find('"', 1);
  if (close == std::string::npos) {
    *why = "value name without closing quote";
    return false;
  }
  std::string name = text.substr(1, close - 1);
  if (!IsValidValueName(name)) {
    *why = "value name empty, too long or with characters other than printable ASCII";
    return false;
  }
  size_t pos = close + 1;
  if (pos >= text.size() || text[pos] != '=') {
    *why = "'=' expected after the value name";
    return false;
  }
  ++pos;
  size_t digitsEnd = pos;
  while (digitsEnd < text.size() && text[digitsEnd] >= '0' && text[digitsEnd] <= '9') ++digitsEnd;
  // A 32-bit number, written in at most ten digits.
  uint64_t type = 0;
  if (digitsEnd - pos > 10 || !ParseUnsigned(text.substr(pos, digitsEnd - pos), 0xFFFFFFFFu, &type)) {
    *why = "value type is not a decimal number of 32 bits";
    return false;
  }
  pos = digitsEnd;
  if (pos >= text.size() || text[pos] != ':') {
    *why = "':' expected after the value type";
    return false;
  }
  ++pos;
  std::vector<uint8_t> data;
  while (pos < text.size()) {
    if (data.size() >= kMaxValueDataSize) {
      *why = "value data larger than 64 KiB";
      return false;
    }
    if (pos + 2 > text.size()) {
      *why = "data byte is not two hexadecimal digits";
      return false;
    }
    int high = HexDigit(text[pos]);
    int low = HexDigit(text[pos + 1]);
    if (high < 0 || low < 0) {
      *why = "data byte is not two hexadecimal digits";
      return false;
    }
    data.push_back(static_cast<uint8_t>(high * 16 + low));
    pos += 2;
    if (pos == text.size()) break;
    if (text[pos] != ',' || pos + 1 == text.size()) {
      *why = "data bytes must be separated by single commas";
      return false;
    }
    ++pos;
  }
  line->kind = LineKind::kValue;
  line->name = name;
  line->type = static_cast<uint32_t>(type);
  line->data = std::move(data);
  return true;
}

}  // namespace

std::string StorePath(const std::string& directory) {
  return directory + "/" + kStoreFileName;
}

void ReportStoreProblem(const std::string& path, const std::string& what) {
  std::fprintf(stderr, "quorvalex: %s: %s\n", path.c_str(), what.c_str());
}

void ReportStoreError(const std::string& path, const char* action, int error) {
  ReportStoreProblem(path, std::string(action) + ": " + std::strerror(error));
}

bool SameKey(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

bool IsValidValueName(const std::string& name) {
  if (name.empty() || name.size() > kMaxValueNameLength) return false;
  for (char c : name) {
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
  }
  return true;
}

bool IsValidKeyName(const std::string& name) {
  if (name.empty() || name.size() > kMaxKeyNameLength) return false;
  for (char c : name) {
    if (c < 0x20 || c > 0x7E || c == '[' || c == ']') return false;
  }
  return true;
}

std::string FormatValueLine(const std::string& name, uint32_t type, const std::vector<uint8_t>& data) {
  static const char kHex[] = "0123456789abcdef";
  std::string text = "\"" + name + "\"=" + std::to_string(type) + ":";
  text.reserve(text.size() + data.size() * 3);
  for (size_t i = 0; i < data.size(); ++i) {
    if (i > 0) text += ',';
    text += kHex[data[i] >> 4];
    text += kHex[data[i] & 0x0F];
  }
  return text;
}

bool SameValue(const StoreLine& line, const std::string& key, const std::string& name) {
  return line.kind == LineKind::kValue && line.name == name && SameKey(line.key, key);
}

std::vector<StoreLine> ParseStore(const std::string& content, const std::string& path) {
  std::vector<StoreLine> lines;
  std::set<std::string> seen;  // key and name of every value so far; a file may hold many
  std::string currentKey;
  size_t malformed = 0;
  std::string firstProblem;
  size_t start = 0;
  size_t lineNumber = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    ++lineNumber;
    StoreLine line;
    line.text = content.substr(start, end - start);
    start = end + 1;
    std::string body = Trimmed(line.text);
    const char* why = nullptr;
    if (body.empty() || body[0] == ';' || body[0] == '#') {
      // A comment or a blank line.
    } else if (body[0] == '[') {
      std::string name = body.size() >= 2 && body.back() == ']' ? body.substr(1, body.size() - 2) : "";
      if (IsValidKeyName(name)) {
        line.kind = LineKind::kSection;
        line.key = name;
        currentKey = name;
      } else {
        why = "key line is not '[' printable ASCII ']'";
        // Values after a broken key line must not land in the key before it.
        currentKey.clear();
      }
    } else if (body[0] == '"') {
      if (currentKey.empty()) {
        why = "value line outside a key";
      } else if (ParseValueLine(body, &line, &why)) {
        line.key = currentKey;
        if (!seen.insert(LowerKey(currentKey) + '\n' + line.name).second) {
          why = "value given twice in one key; the first is used";
          line.kind = LineKind::kOther;
        }
      } else {
        line.kind = LineKind::kOther;
        line.name.clear();
        line.data.clear();
      }
    } else {
      why = "neither a key line, a value line nor a comment";
    }
    if (why != nullptr) {
      if (malformed == 0) firstProblem = std::to_string(lineNumber) + ": " + why;
      ++malformed;
    }
    lines.push_back(std::move(line));
  }
  if (malformed > 0) {
    std::string message = firstProblem + "; line ignored and its value treated as missing";
    if (malformed > 1) message += " (and " + std::to_string(malformed - 1) + " more such lines)";
    std::fprintf(stderr, "quorvalex: %s:%s\n", path.c_str(), message.c_str());
  }
  return lines;
}

bool EnsureStoreDirectory(const std::string& directory) {
  if (directory.empty()) {
    std::fprintf(stderr, "quorvalex: no store directory is set\n");
    return false;
  }
  struct stat info;
  if (stat(directory.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return true;
    ReportStoreProblem(directory, "not a directory");
    return false;
  }
  if (errno != ENOENT) {
    ReportStoreError(directory, "cannot reach the store directory", errno);
    return false;
  }
  size_t slash = directory.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !EnsureStoreDirectory(directory.substr(0, slash))) {
    return false;
  }
  if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    ReportStoreError(directory, "cannot create the store directory", errno);
    return false;
  }
  return true;
}

void SyncDirectory(const std::string& directory) {
  int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // The rename is already visible; this only makes it survive a power loss.
  fsync(fd);
  close(fd);
}

bool WriteTemporaryFile(const std::string& directory, const std::string& prefix, const uint8_t* data,
                        size_t size, std::string* temporaryPath) {
  std::string pattern = directory + "/." + prefix + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());  // O_EXCL, mode 0600
  if (fd < 0) {
    ReportStoreError(directory, "cannot create a temporary file", errno);
    return false;
  }
  std::string path(name.data());
  bool ok = WriteAll(fd, data, size, Descriptor::kFile) && fsync(fd) == 0;
  int error = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    ReportStoreError(path, "cannot write", error);
    unlink(path.c_str());
    return false;
  }
  *temporaryPath = path;
  return true;
}

bool WriteStore(const std::string& directory, const std::vector<StoreLine>& lines) {
  std::string content;
  for (const StoreLine& line : lines) {
    content += line.text;
    content += '\n';
  }
  std::string path = StorePath(directory);
  if (content.size() > kMaxStoreFileSize) {
    ReportStoreProblem(path, "not written: it would be larger than 1 MiB");
    return false;
  }
  if (!EnsureStoreDirectory(directory)) return false;
  std::string temporary;
  if (!WriteTemporaryFile(directory, kStoreFileName, reinterpret_cast<const uint8_t*>(content.data()),
                          content.size(), &temporary)) {
    return false;
  }
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    ReportStoreError(path, "cannot replace", errno);
    unlink(temporary.c_str());
    return false;
  }
  SyncDirectory(directory);
  return true;
}

bool ReadStore(const std::string& directory, std::vector<StoreLine>* lines) {
  lines->clear();
  if (directory.empty()) {
    std::fprintf(stderr, "quorvalex: no store directory is set\n");
    return false;
  }
  std::string path = StorePath(directory);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    ReportStoreError(path, "cannot open; values treated as missing", errno);
    return false;
  }
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ReportStoreProblem(path, "not a regular file; values treated as missing");
    close(fd);
    return false;
  }
  std::string content;
  std::vector<char> buffer(64 * 1024);
  bool tooLarge = false;
  for (;;) {
    ssize_t got = read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      ReportStoreError(path, "cannot read; values treated as missing", errno);
      close(fd);
      return false;
    }
    if (got == 0) break;
    content.append(buffer.data(), static_cast<size_t>(got));
    if (content.size() > kMaxStoreFileSize) {
      tooLarge = true;
      break;
    }
  }
  close(fd);
  if (tooLarge) {
    ReportStoreProblem(path, "larger than 1 MiB, not a store; left untouched, values treated as missing");
    return false;
  }
  *lines = ParseStore(content, path);
  return true;
}

bool StoreIsWritable(const std::string& directory) {
  if (!EnsureStoreDirectory(directory)) return false;
  std::string temporary;
  if (!WriteTemporaryFile(directory, kStoreFileName, nullptr, 0, &temporary)) return false;
  unlink(temporary.c_str());
  return true;
}

}  // namespace posix
}  // namespace platform
