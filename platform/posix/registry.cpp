// The registry of the POSIX build: keys and values of the Windows registry
// layout, kept in the store directory's file (store_file.cpp). A key handle
// holds the file's lines as they were when it was opened or last written.
#include "platform/registry.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/host.h"
#include "platform/posix/store_file.h"

namespace platform {

using posix::FormatValueLine;
using posix::IsValidKeyName;
using posix::IsValidValueName;
using posix::kMaxValueDataSize;
using posix::LineKind;
using posix::ReadStore;
using posix::SameKey;
using posix::SameValue;
using posix::StoreIsWritable;
using posix::StoreLine;
using posix::WriteStore;

namespace {

constexpr char kRootName[] = "HKEY_LOCAL_MACHINE\\";

std::string& StoreDirectoryStorage() {
  static std::string directory;
  return directory;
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
    posix::ReportStoreProblem(posix::StorePath(key->directory), "value \"" + narrow + "\" not written: data larger than 64 KiB");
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

}  // namespace platform
