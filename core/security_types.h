#pragma once
// RFB 3.3's security types and the results of the password check, as the wire,
// the stored "security" value and the settings dialog's list all number them.
#include <cstdint>

namespace qv {

constexpr uint32_t kSecurityInvalid = 0;  // the connection is refused; a reason follows
constexpr uint32_t kSecurityNone = 1;
constexpr uint32_t kSecurityPassword = 2;

constexpr uint32_t kSecurityResultOk = 0;
constexpr uint32_t kSecurityResultFailed = 1;

}  // namespace qv
