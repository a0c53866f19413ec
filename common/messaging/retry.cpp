/*
 * Decides which bus errors merit another attempt and pairs that test with backoff settings in the
 * default policy.
 */
#include "common/messaging/retry.hpp"

#include "common/messaging/errors.hpp"

namespace messaging {

using namespace std::chrono_literals;

bool DefaultShouldRetry(const errors::Error& err) {
  // When a bus Error record is found, its type alone decides; the sentinel list below is then not
  // consulted.
  if (const auto* be = errors::As<Error>(err)) {
    return be->Type == ErrorTypeTemporary || be->Type == ErrorTypeConnection;
  }
  for (const auto* target : {&ErrConnectionFailed, &ErrPublishFailed, &ErrSubscribeFailed, &ErrAcknowledgeFailed,
                             &ErrTimeout, &ErrConsumerGroupFailed}) {
    if (errors::Is(err, *target)) return true;
  }
  return false;
}

utils::RetryPolicy DefaultRetryPolicy() {
  return utils::RetryPolicy{3, 500ms, 30s, 2.0, DefaultShouldRetry};
}

}  // namespace messaging
