// W3C Trace Context and W3C Baggage propagation over text carriers (HTTP headers).
//
//   trace::SetTextMapPropagator(trace::NewCompositePropagator({trace::NewTraceContext(), trace::NewBaggage()}));
//   ctx::Context c = trace::GetTextMapPropagator()->Extract(x.Context(), carrier);  // incoming
//   trace::GetTextMapPropagator()->Inject(c, outgoingCarrier);                         // outgoing
#pragma once

#include "common/ctx/ctx.hpp"
#include "common/ctx/span.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trace {

// Keys are header names; Get compares them without regard to case.
class TextMapCarrier {
 public:
  virtual ~TextMapCarrier() = default;
  // The value of key, empty when absent. Several fields of one name are joined with ",".
  virtual std::string Get(std::string_view key) const = 0;
  virtual void Set(std::string_view key, std::string_view value) = 0;
};

// A carrier over a map with lower-case keys.
class MapCarrier : public TextMapCarrier {
 public:
  MapCarrier() = default;
  explicit MapCarrier(std::map<std::string, std::string> m);
  std::string Get(std::string_view key) const override;
  void Set(std::string_view key, std::string_view value) override;
  const std::map<std::string, std::string>& map() const { return m_; }

 private:
  std::map<std::string, std::string> m_;
};

class TextMapPropagator {
 public:
  virtual ~TextMapPropagator() = default;
  // A context with what the carrier holds; c unchanged when it holds nothing valid.
  virtual ctx::Context Extract(const ctx::Context& c, const TextMapCarrier& carrier) const = 0;
  virtual void Inject(const ctx::Context& c, TextMapCarrier& carrier) const = 0;
  // The header names it reads and writes.
  virtual std::vector<std::string> Fields() const = 0;
};

// "traceparent" and "tracestate".
std::shared_ptr<TextMapPropagator> NewTraceContext();
// "baggage".
std::shared_ptr<TextMapPropagator> NewBaggage();
// Runs each in order (Extract feeds each one's context to the next).
std::shared_ptr<TextMapPropagator> NewCompositePropagator(std::vector<std::shared_ptr<TextMapPropagator>> list);

// The process-wide propagator; a no-op until set.
void SetTextMapPropagator(std::shared_ptr<TextMapPropagator> p);
std::shared_ptr<TextMapPropagator> GetTextMapPropagator();

// ---- traceparent ----

// Parses a traceparent value; nullopt when it is not valid. The result is marked remote.
std::optional<ctx::SpanContext> ParseTraceParent(std::string_view value);
// "00-<trace id>-<span id>-<flags>" with only the sampled flag carried.
std::string FormatTraceParent(const ctx::SpanContext& sc);

// ---- baggage ----

struct BaggageMember {
  std::string key;
  std::string value;       // decoded
  std::string properties;  // as received after the first ';', without it
  bool operator==(const BaggageMember&) const = default;
};

struct Baggage {
  std::vector<BaggageMember> members;
  const BaggageMember* Member(std::string_view key) const;
};

// Context value key for the request's baggage: c.Value<BaggageKey, Baggage>().
struct BaggageKey {};

// Parses a "baggage" header value; nullopt when any member is malformed or limits are
// exceeded (then no baggage is taken from the request).
std::optional<Baggage> ParseBaggage(std::string_view value);
std::string FormatBaggage(const Baggage& b);

}  // namespace trace
