// Request tracing: W3C Trace Context and Baggage, a per-thread current context and in-process
// spans. Every thread has its own current context; `propagate_trace` carries one across threads.
// Spans end into an optional process-wide sink (none by default, so tracing never affects a
// request when nothing collects spans). All functions are safe to call from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wendral {

using TraceId = std::array<std::uint8_t, 16>;
using SpanId = std::array<std::uint8_t, 8>;
using TraceHeaders = std::vector<std::pair<std::string, std::string>>;

// The propagated part of a trace: ids, flags, the vendor "tracestate" text and the baggage.
struct TraceContext {
  TraceId trace_id{};
  SpanId span_id{};
  std::uint8_t flags = 0;
  std::string trace_state;
  std::vector<std::pair<std::string, std::string>> baggage;

  // True when both ids are non-zero (the W3C rule for a usable parent).
  bool valid() const;
  // 32 lowercase hex digits, zero-padded.
  std::string trace_id_hex() const;
  std::string span_id_hex() const;
};

// A fresh random trace id / span id (never all zeros).
TraceId new_trace_id();
SpanId new_span_id();

// Parses a "traceparent" header value. Empty when it is not a valid W3C value: wrong shape,
// upper-case hex, version "ff", an all-zero trace or span id, or version "00" with extra fields.
std::optional<TraceContext> parse_traceparent(std::string_view header);
std::string format_traceparent(const TraceContext& context);

// W3C Baggage: "k1=v1,k2=v2;prop" with percent-encoded values. Malformed members are skipped.
std::vector<std::pair<std::string, std::string>> parse_baggage(std::string_view header);
std::string format_baggage(const std::vector<std::pair<std::string, std::string>>& baggage);

// Reads "traceparent", "tracestate" and "baggage" through `header` (a case-insensitive lookup
// that returns the empty text for a missing header). Without a valid traceparent the result is
// not `valid()` but still carries the baggage.
TraceContext extract_trace_context(const std::function<std::string(std::string_view)>& header);

// The current thread's context (invalid when no span or request is active).
const TraceContext& current_trace_context();

// The headers an outgoing call carries so the peer joins the current trace: "traceparent" (and
// "tracestate" when set) when the current context is valid, "baggage" when there is any.
TraceHeaders outgoing_trace_headers();

// Makes `context` current for the lifetime of the object and restores the previous one after.
class ScopedTraceContext {
 public:
  explicit ScopedTraceContext(TraceContext context);
  ~ScopedTraceContext();
  ScopedTraceContext(const ScopedTraceContext&) = delete;
  ScopedTraceContext& operator=(const ScopedTraceContext&) = delete;

 private:
  TraceContext previous_;
};

enum class SpanKind { internal, server, client };

// What a finished span hands to the sink.
struct SpanData {
  std::string name;
  SpanKind kind = SpanKind::internal;
  TraceContext context;  // the span's own ids
  SpanId parent_span_id{};
  std::chrono::system_clock::time_point start;
  std::chrono::system_clock::time_point end;
  std::vector<std::pair<std::string, std::string>> attributes;
  // Attributes whose conventions want an integer (OpenTelemetry's "http.response.status_code").
  std::vector<std::pair<std::string, std::int64_t>> int_attributes;
  bool failed = false;
};

// A span: a child of `parent` (of the current context when not given; a new trace when that is
// invalid). While it lives it is the current context of the thread that created it.
// Not to be shared between threads; use `context()` to hand its ids on.
class Span {
 public:
  explicit Span(std::string name, SpanKind kind = SpanKind::internal,
                std::optional<TraceContext> parent = std::nullopt);
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  const TraceContext& context() const { return data_.context; }
  void set_attribute(std::string key, std::string value);
  void set_attribute(std::string key, std::int64_t value);
  void set_failed() { data_.failed = true; }

 private:
  SpanData data_;
  std::optional<ScopedTraceContext> scope_;
};

// Installs the receiver of finished spans (an exporter, or a test's recorder); null removes it.
// Spans that end while none is installed are dropped. The sink must not throw.
void set_span_sink(std::function<void(const SpanData&)> sink);

// Wraps `f` for another thread: the wrapped callable takes the caller's context first, makes it
// current while `f` runs with the remaining arguments, and restores the previous context after,
// also when `f` throws.
template <class F>
auto propagate_trace(F f) {
  return [f = std::move(f)](TraceContext context, auto&&... args) mutable -> decltype(auto) {
    ScopedTraceContext scope(std::move(context));
    return f(std::forward<decltype(args)>(args)...);
  };
}

}  // namespace wendral
