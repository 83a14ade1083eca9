#include "auth/challenge.h"

#include <cstddef>

#include "auth/des.h"

namespace qv {
namespace {

// Through a volatile pointer so the compiler cannot drop the stores as dead.
void Wipe(void* memory, size_t size) {
  volatile uint8_t* p = static_cast<volatile uint8_t*>(memory);
  for (size_t i = 0; i < size; ++i) p[i] = 0;
}

}  // namespace

bool CheckChallengeResponse(const uint8_t response[kChallengeSize], uint8_t challenge[kChallengeSize],
                            const char* password) {
  // No password at all is a caller's mistake; failing closed beats treating it
  // as the empty password, which anyone can answer.
  if (password == nullptr) return false;

  uint8_t key[8] = {};
  for (int i = 0; i < 8 && password[i] != '\0'; ++i) key[i] = static_cast<uint8_t>(password[i]);

  DesKeySchedule schedule;
  DesSetKey(key, &schedule);
  DesEncryptBlock(schedule, challenge, challenge);
  DesEncryptBlock(schedule, challenge + 8, challenge + 8);
  Wipe(key, sizeof key);
  Wipe(&schedule, sizeof schedule);

  for (int i = 0; i < kChallengeSize; ++i) {
    if (challenge[i] != response[i]) return false;
  }
  return true;
}

}  // namespace qv
