/*
 * Implements per-thread trace contexts, W3C traceparent and baggage parsing and formatting, and
 * spans. Each thread's current context lives in a thread_local that ScopedTraceContext swaps in
 * and back out. A Span takes its ids from a given parent or from that context and makes itself
 * current through such a scope. When it is destroyed it restores the previous context and hands
 * its data to the process-wide sink, which is read under a shared lock.
 */
#include "infra/trace.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>

#include "infra/encoding.h"
#include "infra/text.h"

namespace wendral {

namespace {

// Starts all-zero, so it is invalid until a scope installs a context.
thread_local TraceContext current_context;

std::shared_mutex sink_mutex;
// The sink is held as an immutable shared_ptr, so replacing it while a span is calling the old one
// keeps the old one alive until that call returns.
std::shared_ptr<const std::function<void(const SpanData&)>> span_sink;

std::mt19937_64& random_engine() {
  // One engine per thread, seeded from four random_device draws, so making ids needs no lock.
  thread_local std::mt19937_64 engine = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  return engine;
}

template <std::size_t N>
void fill_random_nonzero(std::array<std::uint8_t, N>& out) {
  auto& engine = random_engine();
  // Takes 8 bytes from each 64-bit word, low byte first, and draws the whole array again when
  // every byte came out zero, because all-zero ids are invalid.
  do {
    for (std::size_t i = 0; i < N; i += 8) {
      std::uint64_t word = engine();
      for (std::size_t j = 0; j < 8 && i + j < N; ++j) out[i + j] = (word >> (8 * j)) & 0xff;
    }
  } while (std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0; }));
}

// The "baggage-octet"s beyond the unreserved characters: every printable ASCII character except
// '"', ',', ';' and '\\', and '%' which starts an escape.
constexpr std::string_view kBaggagePlain = "!#$&'()*+/:<=>?@[]^`{|}";

int lower_hex_value(char c) {
  // Refuses 'A' to 'F' before asking hex_digit_value, so only lower-case digits pass; a negative
  // result means the character is not a digit.
  return c >= 'A' && c <= 'F' ? -1 : hex_digit_value(c);
}

// Lower-case hex only: the W3C format refuses upper-case digits.
template <std::size_t N>
bool from_hex(std::string_view text, std::array<std::uint8_t, N>& out) {
  // Two digits per byte, high nibble first: a trace id needs exactly 32 characters.
  if (text.size() != 2 * N) return false;
  for (std::size_t i = 0; i < N; ++i) {
    int hi = lower_hex_value(text[2 * i]);
    int lo = lower_hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return true;
}

template <std::size_t N>
bool all_zero(const std::array<std::uint8_t, N>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

bool TraceContext::valid() const {
  return !all_zero(trace_id) && !all_zero(span_id);
}
std::string TraceContext::trace_id_hex() const {
  return to_hex(trace_id.data(), trace_id.size());
}
std::string TraceContext::span_id_hex() const {
  return to_hex(span_id.data(), span_id.size());
}

TraceId new_trace_id() {
  TraceId id;
  fill_random_nonzero(id);
  return id;
}

SpanId new_span_id() {
  SpanId id;
  fill_random_nonzero(id);
  return id;
}

std::optional<TraceContext> parse_traceparent(std::string_view header) {
  header = trim_blanks(header);
  // version "-" trace-id "-" parent-id "-" flags, then (future versions only) "-" anything.
  if (header.size() < 55 || header[2] != '-' || header[35] != '-' || header[52] != '-') {
    return std::nullopt;
  }
  std::array<std::uint8_t, 1> version{};
  std::array<std::uint8_t, 1> flags{};
  TraceContext context;
  if (!from_hex(header.substr(0, 2), version) ||
      !from_hex(header.substr(3, 32), context.trace_id) ||
      !from_hex(header.substr(36, 16), context.span_id) || !from_hex(header.substr(53, 2), flags)) {
    return std::nullopt;
  }
  if (version[0] == 0xff) return std::nullopt;
  // A longer header is accepted only for a version other than 00, and only when its extra part
  // begins with a dash.
  if (header.size() > 55) {
    if (version[0] == 0x00 || header[55] != '-') return std::nullopt;
  }
  if (!context.valid()) return std::nullopt;
  context.flags = flags[0];
  return context;
}

std::string format_traceparent(const TraceContext& context) {
  std::string flags = to_hex(&context.flags, 1);
  // Always writes version 00, whatever version was parsed.
  return "00-" + context.trace_id_hex() + "-" + context.span_id_hex() + "-" + flags;
}

std::vector<std::pair<std::string, std::string>> parse_baggage(std::string_view header) {
  std::vector<std::pair<std::string, std::string>> out;
  // Splits at each comma; the last member runs to the end, after which header is emptied. Given
  // "a=1, =2,b c=3", only ("a", "1") is kept: the empty key and the key holding a space are
  // dropped.
  while (!header.empty()) {
    std::size_t comma = header.find(',');
    std::string_view member = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    // Properties after ";" are not kept.
    member = member.substr(0, member.find(';'));
    std::size_t eq = member.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim_blanks(member.substr(0, eq));
    std::string_view value = trim_blanks(member.substr(eq + 1));
    if (key.empty()) continue;
    bool token = std::all_of(key.begin(), key.end(), [](char c) {
      return c > 0x20 && c < 0x7f &&
             std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
    });
    if (!token) continue;
    out.emplace_back(std::string(key), percent_decode(value));
  }
  return out;
}

std::string format_baggage(const std::vector<std::pair<std::string, std::string>>& baggage) {
  std::string out;
  for (const auto& [key, value] : baggage) {
    // Keys are written as they are; each value is percent-encoded with kBaggagePlain as the extra
    // plain characters, and properties are never written.
    if (!out.empty()) out += ",";
    out += key;
    out += "=";
    out += percent_encode(value, kBaggagePlain);
  }
  return out;
}

TraceContext extract_trace_context(const std::function<std::string(std::string_view)>& header) {
  TraceContext context;
  // tracestate is read only alongside a valid traceparent, so it never attaches to an invalid
  // context; baggage is read either way.
  if (auto parent = parse_traceparent(header("traceparent"))) {
    context = *parent;
    context.trace_state = header("tracestate");
  }
  context.baggage = parse_baggage(header("baggage"));
  return context;
}

const TraceContext& current_trace_context() {
  return current_context;
}

TraceHeaders outgoing_trace_headers() {
  TraceHeaders headers;
  const TraceContext& context = current_context;
  if (context.valid()) {
    headers.emplace_back("traceparent", format_traceparent(context));
    if (!context.trace_state.empty()) headers.emplace_back("tracestate", context.trace_state);
  }
  if (!context.baggage.empty()) headers.emplace_back("baggage", format_baggage(context.baggage));
  return headers;
}

ScopedTraceContext::ScopedTraceContext(TraceContext context)
    : previous_(std::exchange(current_context, std::move(context))) {}

ScopedTraceContext::~ScopedTraceContext() {
  current_context = std::move(previous_);
}

Span::Span(std::string name, SpanKind kind, std::optional<TraceContext> parent) {
  const TraceContext& from = parent ? *parent : current_context;
  data_.name = std::move(name);
  data_.kind = kind;
  data_.start = std::chrono::system_clock::now();
  data_.context.baggage = from.baggage;
  // A valid parent makes the span join its trace and tracestate and records the parent's span id;
  // otherwise a new trace begins and parent_span_id stays zero. Baggage is inherited in both
  // cases.
  if (from.valid()) {
    data_.context.trace_id = from.trace_id;
    data_.context.trace_state = from.trace_state;
    data_.parent_span_id = from.span_id;
  } else {
    data_.context.trace_id = new_trace_id();
  }
  data_.context.span_id = new_span_id();
  data_.context.flags = 0x01;  // always sampled
  // Comes last so that the scope copies the finished ids.
  scope_.emplace(data_.context);
}

Span::~Span() {
  // Resetting the scope first makes the previous context current again before the sink runs; the
  // sink is copied under the lock and called after the lock is released.
  scope_.reset();
  data_.end = std::chrono::system_clock::now();
  std::shared_ptr<const std::function<void(const SpanData&)>> sink;
  {
    std::shared_lock lock(sink_mutex);
    sink = span_sink;
  }
  if (sink) (*sink)(data_);
}

void Span::set_attribute(std::string key, std::string value) {
  data_.attributes.emplace_back(std::move(key), std::move(value));
}

void Span::set_attribute(std::string key, std::int64_t value) {
  data_.int_attributes.emplace_back(std::move(key), value);
}

void set_span_sink(std::function<void(const SpanData&)> sink) {
  std::unique_lock lock(sink_mutex);
  // An empty function is stored as null, so a span only has to test the pointer.
  span_sink = sink ? std::make_shared<const std::function<void(const SpanData&)>>(std::move(sink))
                   : nullptr;
}

}  // namespace wendral
