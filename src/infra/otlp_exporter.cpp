#include "infra/otlp_exporter.h"

#include <grpc/support/log.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "infra/log.h"
#include "infra/settings_registry.h"
#include "infra/text.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace wendral {

namespace otlp = opentelemetry::proto;
using Clock = std::chrono::steady_clock;

namespace {

// Errors reach the log at most once a minute: a collector that refuses every batch must not fill
// the console.
class ErrorLogLimit {
 public:
  void log(std::string_view message) {
    auto now = Clock::now();
    {
      std::lock_guard lock(mutex_);
      if (logged_once_ && now - last_ < std::chrono::minutes(1)) return;
      logged_once_ = true;
      last_ = now;
    }
    log_error(message);
  }

 private:
  std::mutex mutex_;
  bool logged_once_ = false;
  Clock::time_point last_;
};

// gRPC's own log: its informational lines and warnings (a refused connection, a reconnect) are
// dropped; its errors are logged at most once a minute.
void grpc_log(gpr_log_func_args* args) {
  if (args->severity != GPR_LOG_SEVERITY_ERROR) return;
  static ErrorLogLimit limit;
  limit.log(std::string("trace export: gRPC: ") + (args->message ? args->message : ""));
}

void quiet_grpc_logging() {
  static std::once_flag once;
  std::call_once(once, [] {
    gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
    gpr_set_log_function(grpc_log);
  });
}

// A missing collector (UNAVAILABLE) or a slow one (DEADLINE_EXCEEDED) is an expected state of a
// studio on a laptop: its batches are dropped without a word. Anything else is an error.
bool is_transient(grpc::StatusCode code) {
  return code == grpc::StatusCode::UNAVAILABLE || code == grpc::StatusCode::DEADLINE_EXCEEDED ||
         code == grpc::StatusCode::RESOURCE_EXHAUSTED || code == grpc::StatusCode::CANCELLED;
}

std::string status_code_name(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "INVALID_ARGUMENT";
    case grpc::StatusCode::NOT_FOUND:
      return "NOT_FOUND";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PERMISSION_DENIED";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "UNAUTHENTICATED";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "UNIMPLEMENTED";
    case grpc::StatusCode::INTERNAL:
      return "INTERNAL";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FAILED_PRECONDITION";
    default:
      return "gRPC status " + std::to_string(static_cast<int>(code));
  }
}

otlp::trace::v1::Span::SpanKind otlp_kind(SpanKind kind) {
  switch (kind) {
    case SpanKind::server:
      return otlp::trace::v1::Span::SPAN_KIND_SERVER;
    case SpanKind::client:
      return otlp::trace::v1::Span::SPAN_KIND_CLIENT;
    case SpanKind::internal:
      return otlp::trace::v1::Span::SPAN_KIND_INTERNAL;
  }
  return otlp::trace::v1::Span::SPAN_KIND_UNSPECIFIED;
}

std::uint64_t unix_nanos(std::chrono::system_clock::time_point t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

template <std::size_t N>
std::string id_bytes(const std::array<std::uint8_t, N>& id) {
  return std::string(reinterpret_cast<const char*>(id.data()), N);
}

void fill_span(const SpanData& from, otlp::trace::v1::Span& to) {
  to.set_trace_id(id_bytes(from.context.trace_id));
  to.set_span_id(id_bytes(from.context.span_id));
  if (!from.context.trace_state.empty()) to.set_trace_state(from.context.trace_state);
  bool has_parent = std::any_of(from.parent_span_id.begin(), from.parent_span_id.end(),
                                [](std::uint8_t b) { return b != 0; });
  if (has_parent) to.set_parent_span_id(id_bytes(from.parent_span_id));
  to.set_name(from.name);
  to.set_kind(otlp_kind(from.kind));
  to.set_start_time_unix_nano(unix_nanos(from.start));
  to.set_end_time_unix_nano(unix_nanos(from.end));
  for (const auto& [key, value] : from.attributes) {
    auto* attribute = to.add_attributes();
    attribute->set_key(key);
    attribute->mutable_value()->set_string_value(value);
  }
  for (const auto& [key, value] : from.int_attributes) {
    auto* attribute = to.add_attributes();
    attribute->set_key(key);
    attribute->mutable_value()->set_int_value(value);
  }
  if (from.failed) to.mutable_status()->set_code(otlp::trace::v1::Status::STATUS_CODE_ERROR);
}

OtlpExporterOptions with_limits(OtlpExporterOptions options) {
  options.max_batch = std::max<std::size_t>(1, options.max_batch);
  return options;
}

std::string grpc_target(std::string endpoint) {
  if (endpoint.starts_with("http://")) endpoint.erase(0, 7);
  while (endpoint.ends_with('/')) endpoint.pop_back();
  return endpoint;
}

}  // namespace

struct OtlpExporter::Impl {
  explicit Impl(OtlpExporterOptions opts) : options(with_limits(std::move(opts))) {
    quiet_grpc_logging();
    grpc::ChannelArguments args;
    // A collector that starts after the studio is found within seconds, not minutes.
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 5000);
    args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
    channel = grpc::CreateCustomChannel(grpc_target(options.endpoint),
                                        grpc::InsecureChannelCredentials(), args);
    stub = otlp::collector::trace::v1::TraceService::NewStub(channel);
  }

  const OtlpExporterOptions options;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<otlp::collector::trace::v1::TraceService::Stub> stub;

  std::mutex mutex;
  std::condition_variable wake;     // the sender: a full batch, a flush, the shutdown
  std::condition_variable handled;  // flush(): more spans were handled
  std::deque<SpanData> queue;
  bool closed = false;    // no more spans are taken
  bool stopping = false;  // the sender sends what is left, then ends
  Clock::time_point stop_deadline;
  std::uint64_t taken = 0;       // accepted spans the sender took from the queue
  std::uint64_t done = 0;        // accepted spans exported, failed or discarded
  std::uint64_t flush_upto = 0;  // a flush waits until `done` reaches this
  OtlpExporterStats stats;
  bool finished = false;                     // the sender has ended
  grpc::ClientContext* in_flight = nullptr;  // the Export call under way, for the shutdown
  std::thread sender;
  std::once_flag shutdown_once;
  ErrorLogLimit error_log;  // used by the sender thread only

  void enqueue(const SpanData& span) noexcept {
    try {
      SpanData copy = span;  // allocations outside the lock
      std::lock_guard lock(mutex);
      if (closed || queue.size() >= options.max_queue) {
        ++stats.dropped;
        return;
      }
      queue.push_back(std::move(copy));
      ++stats.accepted;
      if (queue.size() == options.max_batch) wake.notify_one();
    } catch (...) {
      // Out of memory: the span is lost, the request goes on.
    }
  }

  // The sender thread: a batch when one is full, a flush asks, or the delay has passed.
  void run() {
    std::unique_lock lock(mutex);
    auto next = Clock::now() + options.schedule_delay;
    for (;;) {
      wake.wait_until(lock, next, [&] {
        return stopping || queue.size() >= options.max_batch || flush_upto > taken;
      });
      auto now = Clock::now();
      if (stopping && (queue.empty() || now >= stop_deadline)) break;
      bool due = now >= next || stopping || queue.size() >= options.max_batch || flush_upto > taken;
      if (!due) continue;  // a spurious wake-up
      if (queue.empty()) {
        next = now + options.schedule_delay;
        continue;
      }
      std::size_t n = std::min(queue.size(), options.max_batch);
      std::vector<SpanData> batch(std::make_move_iterator(queue.begin()),
                                  std::make_move_iterator(queue.begin() + n));
      queue.erase(queue.begin(), queue.begin() + n);
      taken += n;
      lock.unlock();
      std::uint64_t rejected = send(batch, now + options.export_timeout);
      lock.lock();
      stats.exported += n - rejected;
      if (rejected > 0) {
        stats.failed += rejected;
        if (rejected == n) ++stats.failed_batches;
      }
      done += n;
      handled.notify_all();
      // A backlog goes out at once; otherwise the next batch waits for its turn.
      if (queue.size() < options.max_batch) next = Clock::now() + options.schedule_delay;
    }
    // What the shutdown had no time for is dropped.
    stats.failed += queue.size();
    done += queue.size();
    taken += queue.size();
    queue.clear();
    finished = true;
    handled.notify_all();
  }

  // One Export call; the number of spans the collector did not take.
  std::uint64_t send(const std::vector<SpanData>& batch, Clock::time_point deadline) {
    // While the channel knows the collector is unreachable (it keeps reconnecting by itself),
    // a batch is dropped without being encoded.
    if (channel->GetState(false) == GRPC_CHANNEL_TRANSIENT_FAILURE) return batch.size();
    otlp::collector::trace::v1::ExportTraceServiceRequest request;
    auto* resource_spans = request.add_resource_spans();
    auto* service = resource_spans->mutable_resource()->add_attributes();
    service->set_key("service.name");
    service->mutable_value()->set_string_value(options.service_name);
    auto* scope_spans = resource_spans->add_scope_spans();
    scope_spans->mutable_scope()->set_name(options.service_name);
    for (const SpanData& span : batch) fill_span(span, *scope_spans->add_spans());

    grpc::ClientContext context;
    {
      // A shutdown that began after the batch was taken cuts the call to its own bound.
      std::lock_guard lock(mutex);
      if (stopping) deadline = std::min(deadline, stop_deadline);
      context.set_deadline(std::chrono::system_clock::now() + (deadline - Clock::now()));
      in_flight = &context;
    }
    otlp::collector::trace::v1::ExportTraceServiceResponse response;
    grpc::Status status = stub->Export(&context, request, &response);
    {
      std::lock_guard lock(mutex);
      in_flight = nullptr;
    }
    if (!status.ok()) {
      if (!is_transient(status.error_code())) {
        error_log.log(std::string("trace export failed: ") + status_code_name(status.error_code()) +
                      ": " + status.error_message());
      }
      return batch.size();
    }
    auto rejected = static_cast<std::uint64_t>(std::clamp<std::int64_t>(
        response.partial_success().rejected_spans(), 0, static_cast<std::int64_t>(batch.size())));
    if (rejected > 0) {
      error_log.log("trace export: the collector refused " + std::to_string(rejected) +
                    " spans: " + response.partial_success().error_message());
    }
    return rejected;
  }

  bool flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    std::uint64_t target = stats.accepted;
    flush_upto = std::max(flush_upto, target);
    wake.notify_one();
    return handled.wait_for(lock, timeout, [&] { return done >= target; });
  }

  void shutdown(std::chrono::milliseconds timeout) {
    std::call_once(shutdown_once, [&] {
      {
        std::unique_lock lock(mutex);
        closed = true;
        stopping = true;
        stop_deadline = Clock::now() + timeout;
        wake.notify_one();
        // An Export call begun before the shutdown may have a later deadline: cut it short.
        if (!handled.wait_until(lock, stop_deadline, [&] { return finished; }) && in_flight)
          in_flight->TryCancel();
      }
      if (sender.joinable()) sender.join();
    });
  }
};

OtlpExporter::OtlpExporter(OtlpExporterOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {
  impl_->sender = std::thread([impl = impl_.get()] { impl->run(); });
}

OtlpExporter::~OtlpExporter() {
  impl_->shutdown(std::chrono::seconds(1));
}

void OtlpExporter::enqueue(const SpanData& span) noexcept {
  impl_->enqueue(span);
}

std::function<void(const SpanData&)> OtlpExporter::sink() const {
  return [weak = std::weak_ptr<Impl>(impl_)](const SpanData& span) {
    if (auto impl = weak.lock()) impl->enqueue(span);
  };
}

bool OtlpExporter::flush(std::chrono::milliseconds timeout) {
  return impl_->flush(timeout);
}

void OtlpExporter::shutdown(std::chrono::milliseconds timeout) {
  impl_->shutdown(timeout);
}

OtlpExporterStats OtlpExporter::stats() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->stats;
}

TraceExport::TraceExport(OtlpExporterOptions options, std::chrono::milliseconds shutdown_timeout)
    : exporter_(std::move(options)), shutdown_timeout_(shutdown_timeout) {
  set_span_sink(exporter_.sink());
}

TraceExport::~TraceExport() {
  set_span_sink(nullptr);
  exporter_.shutdown(shutdown_timeout_);
}

std::unique_ptr<TraceExport> start_trace_export() {
  if (!setting_value(settings::kTraceExport)) return nullptr;
  OtlpExporterOptions options;
  options.endpoint = setting_value(settings::kOtlpEndpoint);
  return std::make_unique<TraceExport>(std::move(options));
}

}  // namespace wendral
