// Bus errors: the error record with its kind, the fixed error values, and the error
// returned when the bus cannot be opened.
//
// The records travel inside errors::Error values (errors::Make), so callers test them
// anywhere in a chain:
//   errors::Is(err, messaging::ErrPublishFailed)
//   if (auto* be = errors::As<messaging::Error>(err); be && be->IsTemporary()) ...
#pragma once

#include "common/errors/errors.hpp"
#include "common/utils/retry.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace messaging {

enum ErrorType : int {
  ErrorTypeTemporary = 0,   // may succeed if tried again
  ErrorTypePermanent = 1,   // will fail again
  ErrorTypeConnection = 2,  // the connection to Redis failed
};

// The bus error record. Its text is "<Operation>: <Err>" plus " (topic: <Topic>)" when
// Topic is set.
struct Error {
  errors::Error Err;
  ErrorType Type = ErrorTypeTemporary;
  std::string Operation;  // "publish", "subscribe", "acknowledge", "consumer_group", "stream", "connect"
  std::string Topic;
  std::chrono::nanoseconds RetryAfter{0};  // advice to callers; the bus does not use it

  std::string Message() const;
  const errors::Error& Unwrap() const { return Err; }
  bool IsTemporary() const { return Type == ErrorTypeTemporary; }
  bool IsPermanent() const { return Type == ErrorTypePermanent; }
  bool IsConnection() const { return Type == ErrorTypeConnection; }
};

// The record as an error value: its text, the record as payload and Err as the cause.
errors::Error MakeError(Error record);

// Fixed error values.
extern const errors::Error ErrMessageBusClosed;     // "message bus is closed"
extern const errors::Error ErrConnectionFailed;     // "connection to messaging platform failed"
extern const errors::Error ErrPublishFailed;        // "failed to publish message"
extern const errors::Error ErrSubscribeFailed;      // "failed to subscribe to topic"
extern const errors::Error ErrNotSubscribed;        // "subscriber is not subscribed"
extern const errors::Error ErrAlreadySubscribed;    // "subscriber is already subscribed"
extern const errors::Error ErrAcknowledgeFailed;    // "failed to acknowledge message"
extern const errors::Error ErrTimeout;              // "operation timed out"
// "retry attempts exhausted": the retry loop's own error value, named here for the bus's callers.
inline const errors::Error& ErrRetryExhausted = utils::ErrRetryExhausted;
extern const errors::Error ErrConsumerGroupFailed;  // "consumer group operation failed"

// Bus errors for each operation; temporary selects ErrorTypeTemporary, else permanent.
errors::Error NewPublishError(const errors::Error& err, std::string topic, bool temporary);
errors::Error NewAcknowledgeError(const errors::Error& err, std::string topic, bool temporary);
errors::Error NewConsumerGroupError(const errors::Error& err, std::string topic, bool temporary);
errors::Error NewStreamError(const errors::Error& err, std::string topic, bool temporary);
// Topic: the first topic, with " (+N more)" when there are others.
errors::Error NewSubscribeError(const errors::Error& err, const std::vector<std::string>& topics, bool temporary);
// A connection failure: "<ErrConnectionFailed>: <cause>", operation "connect", no topic.
errors::Error NewConnectionError(const errors::Error& cause, std::chrono::nanoseconds retryAfter);

// Returned when the bus cannot be opened: "failed to connect to message bus: <Err>" and
// " (<Details>)" when there are details.
struct MessageBusConnectionError {
  errors::Error Err;
  std::string Details;

  std::string Message() const;
  const errors::Error& Unwrap() const { return Err; }
};

errors::Error MakeConnectionError(MessageBusConnectionError record);

}  // namespace messaging
