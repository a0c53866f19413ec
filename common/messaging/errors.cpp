/*
 * Holds the bus's fixed error values and builds the error records that wrap them. Each New*Error
 * function puts the matching fixed value in front of the caller's error with Errorf, turns the
 * temporary flag into a kind, and passes the operation name and topic to make. make fills an Error
 * record with a zero RetryAfter and hands it to MakeError. MakeError and MakeConnectionError both
 * render the record's text and copy its Err before moving the record into errors::Make as the
 * payload, with Err as the cause.
 */
#include "common/messaging/errors.hpp"

namespace messaging {

const errors::Error ErrMessageBusClosed = errors::New("message bus is closed");
const errors::Error ErrConnectionFailed = errors::New("connection to messaging platform failed");
const errors::Error ErrPublishFailed = errors::New("failed to publish message");
const errors::Error ErrSubscribeFailed = errors::New("failed to subscribe to topic");
const errors::Error ErrNotSubscribed = errors::New("subscriber is not subscribed");
const errors::Error ErrAlreadySubscribed = errors::New("subscriber is already subscribed");
const errors::Error ErrAcknowledgeFailed = errors::New("failed to acknowledge message");
const errors::Error ErrTimeout = errors::New("operation timed out");
const errors::Error ErrConsumerGroupFailed = errors::New("consumer group operation failed");

std::string Error::Message() const {
  // Example: Operation "publish", Err "failed to publish message: timeout", Topic "jobs" gives
  // "publish: failed to publish message: timeout (topic: jobs)".
  std::string text = fmt::format("{}: {}", Operation, Err.message());
  if (!Topic.empty()) text = fmt::format("{} (topic: {})", text, Topic);
  return text;
}

errors::Error MakeError(Error record) {
  // The text and the cause are taken from the record before it is moved, because the order in
  // which the arguments of errors::Make are evaluated is unspecified.
  std::string text = record.Message();
  errors::Error cause = record.Err;
  return errors::Make(std::move(record), std::move(text), {std::move(cause)});
}

namespace {

// This only yields temporary or permanent; ErrorTypeConnection is set only by NewConnectionError.
ErrorType kindOf(bool temporary) { return temporary ? ErrorTypeTemporary : ErrorTypePermanent; }

errors::Error make(errors::Error inner, ErrorType type, std::string operation, std::string topic) {
  return MakeError(Error{std::move(inner), type, std::move(operation), std::move(topic), std::chrono::nanoseconds(0)});
}

}  // namespace

errors::Error NewPublishError(const errors::Error& err, std::string topic, bool temporary) {
  return make(errors::Errorf("{}: {}", ErrPublishFailed, err), kindOf(temporary), "publish", std::move(topic));
}

errors::Error NewAcknowledgeError(const errors::Error& err, std::string topic, bool temporary) {
  return make(errors::Errorf("{}: {}", ErrAcknowledgeFailed, err), kindOf(temporary), "acknowledge", std::move(topic));
}

errors::Error NewConsumerGroupError(const errors::Error& err, std::string topic, bool temporary) {
  return make(errors::Errorf("{}: {}", ErrConsumerGroupFailed, err), kindOf(temporary), "consumer_group",
              std::move(topic));
}

errors::Error NewStreamError(const errors::Error& err, std::string topic, bool temporary) {
  // Stream errors have no fixed error value, so errors::Is cannot match them against one; the
  // prefix is literal text.
  return make(errors::Errorf("stream operation failed: {}", err), kindOf(temporary), "stream", std::move(topic));
}

errors::Error NewSubscribeError(const errors::Error& err, const std::vector<std::string>& topics, bool temporary) {
  std::string topic;
  if (!topics.empty()) {
    topic = topics.front();
    // Example: topics {"a","b","c"} give "a (+2 more)". An empty list leaves Topic empty, so
    // Message adds no topic suffix.
    if (topics.size() > 1) topic += fmt::format(" (+{} more)", topics.size() - 1);
  }
  return make(errors::Errorf("{}: {}", ErrSubscribeFailed, err), kindOf(temporary), "subscribe", std::move(topic));
}

errors::Error NewConnectionError(const errors::Error& cause, std::chrono::nanoseconds retryAfter) {
  // This is the only builder that sets a non-zero RetryAfter. The empty topic keeps the suffix out
  // of the text.
  return MakeError(Error{errors::Errorf("{}: {}", ErrConnectionFailed, cause), ErrorTypeConnection, "connect", "",
                         retryAfter});
}

std::string MessageBusConnectionError::Message() const {
  // Example: Err "refused" with Details "host:6379" gives "failed to connect to message bus:
  // refused (host:6379)".
  if (!Details.empty()) return fmt::format("failed to connect to message bus: {} ({})", Err.message(), Details);
  return fmt::format("failed to connect to message bus: {}", Err.message());
}

errors::Error MakeConnectionError(MessageBusConnectionError record) {
  std::string text = record.Message();
  errors::Error cause = record.Err;
  return errors::Make(std::move(record), std::move(text), {std::move(cause)});
}

}  // namespace messaging
