// The registry-equivalent store of the POSIX build: one text file, DIR/registry,
// that keeps the keys, value names, types and data of the Windows registry
// layout, and DIR/machine.key, the secret that binds protected values to this
// machine.
//
// File format (a person or a test may write it by hand):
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
#include "platform/registry.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/posix/decimal.h"
#include "platform/posix/file_io.h"
#include "platform/posix/host.h"

namespace platform {

namespace {

constexpr size_t kMaxStoreFileSize = 1024 * 1024;
constexpr size_t kMaxValueDataSize = 64 * 1024;
constexpr size_t kMaxValueNameLength = 255;
constexpr size_t kMaxKeyNameLength = 255;
constexpr char kRootName[] = "HKEY_LOCAL_MACHINE\\";
constexpr char kStoreFileName[] = "registry";
constexpr char kMachineKeyFileName[] = "machine.key";
// KEY_QUERY_VALUE and KEY_SET_VALUE: the rights to read and to write values.
constexpr uint32_t kKeyQueryValue = 0x0001;
constexpr uint32_t kKeySetValue = 0x0002;

std::string& StoreDirectoryStorage() {
  static std::string directory;
  return directory;
}

enum class LineKind { kOther, kSection, kValue };

struct StoreLine {
  LineKind kind = LineKind::kOther;
  std::string text;  // exactly as read or as written, without the newline
  std::string key;   // kSection: the key it names; kValue: the key it belongs to
  std::string name;  // kValue only
  uint32_t type = 0;
  std::vector<uint8_t> data;
};

std::string StorePath(const std::string& directory) {
  return directory + "/" + kStoreFileName;
}

void Report(const std::string& path, const std::string& what) {
  std::fprintf(stderr, "quorvalex: %s: %s\n", path.c_str(), what.c_str());
}

void ReportErrno(const std::string& path, const char* action, int error) {
  Report(path, std::string(action) + ": " + std::strerror(error));
}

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
  if (digitsEnd - pos > 10 || !posix::ParseUnsigned(text.substr(pos, digitsEnd - pos), 0xFFFFFFFFu, &type)) {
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

// Splits the file into lines and interprets them. Problems with single lines
// are reported in one line on standard error (the first, and how many more).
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

// Creates the directory and any missing parents with mode 0700.
bool EnsureDirectory(const std::string& directory) {
  if (directory.empty()) {
    std::fprintf(stderr, "quorvalex: no store directory is set\n");
    return false;
  }
  struct stat info;
  if (stat(directory.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return true;
    Report(directory, "not a directory");
    return false;
  }
  if (errno != ENOENT) {
    ReportErrno(directory, "cannot reach the store directory", errno);
    return false;
  }
  size_t slash = directory.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !EnsureDirectory(directory.substr(0, slash))) {
    return false;
  }
  if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    ReportErrno(directory, "cannot create the store directory", errno);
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

// Writes the bytes to a new file in the directory, flushed to disk, and
// returns its name; the caller renames or links it into place.
bool WriteTemporaryFile(const std::string& directory, const std::string& prefix, const uint8_t* data,
                        size_t size, std::string* temporaryPath) {
  std::string pattern = directory + "/." + prefix + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());  // O_EXCL, mode 0600
  if (fd < 0) {
    ReportErrno(directory, "cannot create a temporary file", errno);
    return false;
  }
  std::string path(name.data());
  bool ok = posix::WriteAll(fd, data, size, posix::Descriptor::kFile) && fsync(fd) == 0;
  int error = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    ReportErrno(path, "cannot write", error);
    unlink(path.c_str());
    return false;
  }
  *temporaryPath = path;
  return true;
}

// Replaces DIR/registry with the lines, all or nothing.
bool WriteStore(const std::string& directory, const std::vector<StoreLine>& lines) {
  std::string content;
  for (const StoreLine& line : lines) {
    content += line.text;
    content += '\n';
  }
  std::string path = StorePath(directory);
  if (content.size() > kMaxStoreFileSize) {
    Report(path, "not written: it would be larger than 1 MiB");
    return false;
  }
  if (!EnsureDirectory(directory)) return false;
  std::string temporary;
  if (!WriteTemporaryFile(directory, kStoreFileName, reinterpret_cast<const uint8_t*>(content.data()),
                          content.size(), &temporary)) {
    return false;
  }
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    ReportErrno(path, "cannot replace", errno);
    unlink(temporary.c_str());
    return false;
  }
  SyncDirectory(directory);
  return true;
}

// Reads DIR/registry. A missing file is an empty store. False (reported) when
// the file exists but cannot be read or is too large to be a store; the file
// is then left as it is and nothing is read from it.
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
    ReportErrno(path, "cannot open; values treated as missing", errno);
    return false;
  }
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    Report(path, "not a regular file; values treated as missing");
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
      ReportErrno(path, "cannot read; values treated as missing", errno);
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
    Report(path, "larger than 1 MiB, not a store; left untouched, values treated as missing");
    return false;
  }
  *lines = ParseStore(content, path);
  return true;
}

// Checks that a new file can be made in the directory, which is what every
// write of the store needs.
bool StoreIsWritable(const std::string& directory) {
  if (!EnsureDirectory(directory)) return false;
  std::string temporary;
  if (!WriteTemporaryFile(directory, kStoreFileName, nullptr, 0, &temporary)) return false;
  unlink(temporary.c_str());
  return true;
}

std::string NarrowAscii(const WString& text, bool* ok) {
  std::string narrow;
  *ok = true;
  for (WChar c : text) {
    if (c > 0x7E || c < 0x20) *ok = false;
    narrow += static_cast<char>(c);
  }
  return narrow;
}

}  // namespace

struct RegistryKeyObject {
  std::string directory;
  std::string key;
  std::vector<StoreLine> lines;
};

namespace posix {

void SetStoreDirectory(const std::string& directory) {
  std::string& stored = StoreDirectoryStorage();
  stored = directory;
  while (stored.size() > 1 && stored.back() == '/') stored.pop_back();
}

const std::string& StoreDirectory() { return StoreDirectoryStorage(); }

}  // namespace posix

RegistryKey RegistryCreateKey(const WString& subkey, uint32_t access) {
  bool ascii = false;
  std::string key = kRootName + NarrowAscii(subkey, &ascii);
  if (!ascii || !IsValidKeyName(key)) {
    std::fprintf(stderr, "quorvalex: registry key name not supported by the store\n");
    return nullptr;
  }
  RegistryKeyObject* object = new RegistryKeyObject;
  object->directory = posix::StoreDirectory();
  object->key = key;
  if (!ReadStore(object->directory, &object->lines)) {
    delete object;
    return nullptr;
  }
  bool exists = false;
  for (const StoreLine& line : object->lines) {
    if (line.kind == LineKind::kSection && SameKey(line.key, key)) exists = true;
  }
  if (!exists) {
    StoreLine section;
    section.kind = LineKind::kSection;
    section.key = key;
    section.text = "[" + key + "]";
    object->lines.push_back(section);
    if (!WriteStore(object->directory, object->lines)) {
      delete object;
      return nullptr;
    }
  } else if ((access & kKeySetValue) != 0 && (access & kKeyQueryValue) == 0) {
    // A key opened only to write (kKeyWrite) is useless when the store
    // cannot be written: say so now rather than at the first value. A key
    // that also reads (kKeyAllAccess) still opens on a store that can only be
    // read, and fails at its first Set.
    if (!StoreIsWritable(object->directory)) {
      delete object;
      return nullptr;
    }
  }
  return object;
}

bool RegistryQueryValueSize(RegistryKey key, const WString& name, uint32_t* type, uint32_t* size) {
  if (key == nullptr) return false;
  bool ascii = false;
  std::string narrow = NarrowAscii(name, &ascii);
  if (!ascii) return false;
  for (const StoreLine& line : key->lines) {
    if (SameValue(line, key->key, narrow)) {
      if (type != nullptr) *type = line.type;
      if (size != nullptr) *size = static_cast<uint32_t>(line.data.size());
      return true;
    }
  }
  return false;
}

bool RegistryQueryValue(RegistryKey key, const WString& name, uint8_t* data, uint32_t* size) {
  if (key == nullptr || size == nullptr) return false;
  bool ascii = false;
  std::string narrow = NarrowAscii(name, &ascii);
  if (!ascii) return false;
  for (const StoreLine& line : key->lines) {
    if (SameValue(line, key->key, narrow)) {
      uint32_t count = *size < line.data.size() ? *size : static_cast<uint32_t>(line.data.size());
      if (count > 0) {
        if (data == nullptr) return false;
        std::memcpy(data, line.data.data(), count);
      }
      *size = count;
      return true;
    }
  }
  return false;
}

bool RegistrySetValue(RegistryKey key, const WString& name, uint32_t type, const uint8_t* data,
                      uint32_t size) {
  if (key == nullptr || (size > 0 && data == nullptr)) return false;
  bool ascii = false;
  std::string narrow = NarrowAscii(name, &ascii);
  if (!ascii || !IsValidValueName(narrow)) {
    std::fprintf(stderr, "quorvalex: registry value name not supported by the store\n");
    return false;
  }
  if (size > kMaxValueDataSize) {
    Report(StorePath(key->directory), "value \"" + narrow + "\" not written: data larger than 64 KiB");
    return false;
  }
  StoreLine value;
  value.kind = LineKind::kValue;
  value.key = key->key;
  value.name = narrow;
  value.type = type;
  value.data.assign(data, data + size);
  value.text = FormatValueLine(narrow, type, value.data);

  // Work on a copy so that the handle keeps matching the file when the write fails.
  std::vector<StoreLine> lines = key->lines;
  bool replaced = false;
  size_t lastOfKey = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (SameValue(lines[i], key->key, narrow)) {
      lines[i] = value;
      replaced = true;
      break;
    }
    if ((lines[i].kind == LineKind::kSection || lines[i].kind == LineKind::kValue) &&
        SameKey(lines[i].key, key->key)) {
      lastOfKey = i;
    }
  }
  if (!replaced) {
    if (lastOfKey == lines.size()) {
      // The key's section went missing from this handle's view; give it one.
      StoreLine section;
      section.kind = LineKind::kSection;
      section.key = key->key;
      section.text = "[" + key->key + "]";
      lines.push_back(section);
      lastOfKey = lines.size() - 1;
    }
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(lastOfKey + 1), value);
  }
  if (!WriteStore(key->directory, lines)) return false;
  key->lines = std::move(lines);
  return true;
}

void RegistryCloseKey(RegistryKey key) { delete key; }

namespace {

bool SodiumReady() {
  // sodium_init is safe to call again and from several threads; it returns 1
  // once the library is already set up.
  if (sodium_init() < 0) {
    std::fprintf(stderr, "quorvalex: libsodium could not be initialised\n");
    return false;
  }
  return true;
}

bool ReadMachineKey(const std::string& path, unsigned char key[crypto_secretbox_KEYBYTES]) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      Report(path, "missing; protected values cannot be read");
    } else {
      ReportErrno(path, "cannot open", errno);
    }
    return false;
  }
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_size != static_cast<off_t>(crypto_secretbox_KEYBYTES)) {
    Report(path, "not a key of " + std::to_string(crypto_secretbox_KEYBYTES) + " bytes");
    close(fd);
    return false;
  }
  size_t have = 0;
  while (have < crypto_secretbox_KEYBYTES) {
    ssize_t got = read(fd, key + have, crypto_secretbox_KEYBYTES - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    have += static_cast<size_t>(got);
  }
  close(fd);
  if (have != crypto_secretbox_KEYBYTES) {
    sodium_memzero(key, crypto_secretbox_KEYBYTES);
    Report(path, "could not read the whole key");
    return false;
  }
  return true;
}

// Reads the machine's key, making it on first use. The new key is written in
// full to a temporary file and then linked into place, which fails when the
// name exists: two processes starting together agree on one key, and a crash
// never leaves a short key file behind.
bool LoadOrCreateMachineKey(const std::string& directory, unsigned char key[crypto_secretbox_KEYBYTES]) {
  std::string path = directory + "/" + kMachineKeyFileName;
  if (access(path.c_str(), F_OK) == 0 || errno != ENOENT) return ReadMachineKey(path, key);
  if (!EnsureDirectory(directory)) return false;
  randombytes_buf(key, crypto_secretbox_KEYBYTES);
  std::string temporary;
  bool written = WriteTemporaryFile(directory, kMachineKeyFileName, key, crypto_secretbox_KEYBYTES, &temporary);
  sodium_memzero(key, crypto_secretbox_KEYBYTES);
  if (!written) return false;
  int linked = link(temporary.c_str(), path.c_str());
  int error = errno;
  unlink(temporary.c_str());
  if (linked != 0 && error != EEXIST) {
    ReportErrno(path, "cannot create", error);
    return false;
  }
  SyncDirectory(directory);
  return ReadMachineKey(path, key);
}

}  // namespace

bool ProtectSecret(const std::vector<uint8_t>& plain, std::vector<uint8_t>* protectedData) {
  if (protectedData == nullptr || !SodiumReady()) return false;
  if (plain.size() > kMaxValueDataSize) return false;
  unsigned char key[crypto_secretbox_KEYBYTES];
  if (!LoadOrCreateMachineKey(posix::StoreDirectory(), key)) return false;
  std::vector<uint8_t> sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size());
  randombytes_buf(sealed.data(), crypto_secretbox_NONCEBYTES);
  static const uint8_t kNothing = 0;
  const uint8_t* message = plain.empty() ? &kNothing : plain.data();
  int result = crypto_secretbox_easy(sealed.data() + crypto_secretbox_NONCEBYTES, message, plain.size(),
                                     sealed.data(), key);
  sodium_memzero(key, sizeof key);
  if (result != 0) return false;
  *protectedData = std::move(sealed);
  return true;
}

bool UnprotectSecret(const std::vector<uint8_t>& protectedData, std::vector<uint8_t>* plain) {
  if (plain == nullptr || !SodiumReady()) return false;
  if (protectedData.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return false;
  unsigned char key[crypto_secretbox_KEYBYTES];
  if (!ReadMachineKey(posix::StoreDirectory() + "/" + kMachineKeyFileName, key)) return false;
  size_t cipherSize = protectedData.size() - crypto_secretbox_NONCEBYTES;
  std::vector<uint8_t> opened(cipherSize - crypto_secretbox_MACBYTES + 1);  // +1: never empty
  int result = crypto_secretbox_open_easy(opened.data(), protectedData.data() + crypto_secretbox_NONCEBYTES,
                                          cipherSize, protectedData.data(), key);
  sodium_memzero(key, sizeof key);
  if (result != 0) {
    sodium_memzero(opened.data(), opened.size());
    return false;
  }
  if (!plain->empty()) sodium_memzero(plain->data(), plain->size());
  plain->assign(opened.begin(), opened.end() - 1);
  sodium_memzero(opened.data(), opened.size());
  return true;
}

}  // namespace platform
