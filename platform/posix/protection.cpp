// The machine-bound protection of stored secrets on POSIX: libsodium's
// secretbox under a random 32-byte key in DIR/machine.key (mode 0600, made on
// first use), the nonce first. A sealed value opens only with this machine's
// key; one that does not authenticate cannot be unprotected.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/posix/host.h"
#include "platform/posix/store_file.h"
#include "platform/registry.h"

namespace platform {

using posix::EnsureStoreDirectory;
using posix::kMaxValueDataSize;
using posix::ReportStoreError;
using posix::ReportStoreProblem;
using posix::SyncDirectory;
using posix::WriteTemporaryFile;

namespace {

constexpr char kMachineKeyFileName[] = "machine.key";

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
      ReportStoreProblem(path, "missing; protected values cannot be read");
    } else {
      ReportStoreError(path, "cannot open", errno);
    }
    return false;
  }
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_size != static_cast<off_t>(crypto_secretbox_KEYBYTES)) {
    ReportStoreProblem(path, "not a key of " + std::to_string(crypto_secretbox_KEYBYTES) + " bytes");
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
    ReportStoreProblem(path, "could not read the whole key");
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
  if (!EnsureStoreDirectory(directory)) return false;
  randombytes_buf(key, crypto_secretbox_KEYBYTES);
  std::string temporary;
  bool written = WriteTemporaryFile(directory, kMachineKeyFileName, key, crypto_secretbox_KEYBYTES, &temporary);
  sodium_memzero(key, crypto_secretbox_KEYBYTES);
  if (!written) return false;
  int linked = link(temporary.c_str(), path.c_str());
  int error = errno;
  unlink(temporary.c_str());
  if (linked != 0 && error != EEXIST) {
    ReportStoreError(path, "cannot create", error);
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
