#include "core/durations.h"

// QV_QUICK_DURATIONS is 0 in the server that ships and 1 only in the tests'
// second binary; the build sets it for this file alone.
namespace qv {

namespace {
constexpr bool kQuick = QV_QUICK_DURATIONS != 0;
}  // namespace

int HandshakeDeadlineMs() { return kQuick ? 2000 : 30000; }

uint64_t FirstBlockMs() { return kQuick ? 1000 : 10000; }

uint64_t LongestBlockMs() { return kQuick ? 4000 : 3600000; }
int HttpRequestDeadlineMs() { return kQuick ? 1000 : 10000; }

}  // namespace qv
