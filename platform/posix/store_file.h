#pragma once
// The files of the registry-equivalent store (DIR/registry and its format
// are described in store_file.cpp): reading and parsing the store into lines,
// writing the lines back whole and atomically, and the atomic writing that the
// machine key shares. Internal to platform/posix.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {
namespace posix {

constexpr size_t kMaxValueDataSize = 64 * 1024;

enum class LineKind { kOther, kSection, kValue };

struct StoreLine {
  LineKind kind = LineKind::kOther;
  std::string text;  // exactly as read or as written, without the newline
  std::string key;   // kSection: the key it names; kValue: the key it belongs to
  std::string name;  // kValue only
  uint32_t type = 0;
  std::vector<uint8_t> data;
};

// DIR/registry.
std::string StorePath(const std::string& directory);

// Key names are compared without regard to ASCII case, as the registry does.
bool SameKey(const std::string& a, const std::string& b);
// Printable ASCII, 1 to 255 characters; a value name without '"' or '\', a
// key name without '[' or ']'.
bool IsValidValueName(const std::string& name);
bool IsValidKeyName(const std::string& name);

// The value line '"name"=type:hh,hh,...'.
std::string FormatValueLine(const std::string& name, uint32_t type, const std::vector<uint8_t>& data);
// Whether line holds the value `name` of `key`.
bool SameValue(const StoreLine& line, const std::string& key, const std::string& name);

// Splits the file's content into lines and interprets them. Problems with
// single lines are reported in one line on standard error (the first, and how
// many more), naming the file as path; such lines come back as kOther.
std::vector<StoreLine> ParseStore(const std::string& content, const std::string& path);

// Reads DIR/registry. A missing file is an empty store. False (reported) when
// the file exists but cannot be read or is too large to be a store; the file
// is then left as it is and nothing is read from it.
bool ReadStore(const std::string& directory, std::vector<StoreLine>* lines);

// Replaces DIR/registry with the lines, all or nothing. False (reported) when
// it cannot, or when the file would be larger than 1 MiB.
bool WriteStore(const std::string& directory, const std::vector<StoreLine>& lines);

// Whether a new file can be made in the directory, which is what every write
// of the store needs. False (reported) when not.
bool StoreIsWritable(const std::string& directory);

// One line on standard error about a file of the store: "quorvalex: PATH:
// what", or with errno's text, "quorvalex: PATH: action: reason".
void ReportStoreProblem(const std::string& path, const std::string& what);
void ReportStoreError(const std::string& path, const char* action, int error);

// Makes the store directory and any missing parents with mode 0700: it holds
// the protected password and its key. False (reported) when it cannot.
bool EnsureStoreDirectory(const std::string& directory);

// Writes the bytes to a new file of the directory (mode 0600), flushed to
// disk, and gives its name; the caller renames or links it into place. False
// (reported, nothing left behind) when it cannot.
bool WriteTemporaryFile(const std::string& directory, const std::string& prefix, const uint8_t* data,
                        size_t size, std::string* temporaryPath);

// Makes a rename or a link in the directory survive a power loss.
void SyncDirectory(const std::string& directory);

}  // namespace posix
}  // namespace platform
