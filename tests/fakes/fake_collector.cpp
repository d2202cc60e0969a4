/*
 * Runs a gRPC TraceService on a free loopback port and turns every exported OTLP span into a
 * CollectedSpan. Impl is both the registered service and the shared state. One mutex guards the
 * spans, the call count and the scripted delay and failure. One condition variable both cuts the
 * delay short at shutdown and wakes wait_for when spans arrive. The destructor sets stopping
 * first, so a delayed Export returns before the server's shutdown deadline.
 */
#include "fakes/fake_collector.h"

#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace wendral::testing {

namespace otlp = opentelemetry::proto;

namespace {

// Turns raw id bytes into two lower-case hex digits per byte, high nibble first: the byte 0x3a
// gives "3a". An empty id gives an empty string, which is how a root span's absent parent shows.
std::string hex(const std::string& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xf]);
  }
  return out;
}

// Only the three kinds below get names; every other kind value, including unset, maps to
// "unspecified".
std::string kind_name(otlp::trace::v1::Span::SpanKind kind) {
  switch (kind) {
    case otlp::trace::v1::Span::SPAN_KIND_SERVER:
      return "server";
    case otlp::trace::v1::Span::SPAN_KIND_CLIENT:
      return "client";
    case otlp::trace::v1::Span::SPAN_KIND_INTERNAL:
      return "internal";
    default:
      return "unspecified";
  }
}

}  // namespace

struct FakeCollector::Impl final : otlp::collector::trace::v1::TraceService::Service {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<CollectedSpan> spans;
  int calls = 0;
  std::chrono::milliseconds delay{0};
  int failure = 0;
  bool stopping = false;
  std::unique_ptr<grpc::Server> server;
  int port = 0;

  grpc::Status Export(grpc::ServerContext*,
                      const otlp::collector::trace::v1::ExportTraceServiceRequest* request,
                      otlp::collector::trace::v1::ExportTraceServiceResponse*) override {
    std::unique_lock lock(mutex);
    // Counted before the failure check, so refused exports count too.
    ++calls;
    // wait_for releases the mutex while it sleeps, so other exports and the test's getters are not
    // blocked. With a zero delay it returns at once, and stopping ends any wait early.
    changed.wait_for(lock, delay, [&] { return stopping; });
    // A refused export keeps no span and sends no notification, so a wait_for in progress sees
    // nothing new.
    if (failure != 0) {
      return grpc::Status(static_cast<grpc::StatusCode>(failure), "the fake collector refuses");
    }
    for (const auto& resource_spans : request->resource_spans()) {
      std::string service_name;
      // If several service.name attributes appear, the last one wins; a batch without one leaves
      // the name empty.
      for (const auto& attribute : resource_spans.resource().attributes()) {
        if (attribute.key() == "service.name") service_name = attribute.value().string_value();
      }
      for (const auto& scope_spans : resource_spans.scope_spans()) {
        for (const auto& span : scope_spans.spans()) {
          CollectedSpan out;
          out.service_name = service_name;
          out.trace_id = hex(span.trace_id());
          out.span_id = hex(span.span_id());
          out.parent_span_id = hex(span.parent_span_id());
          out.name = span.name();
          out.kind = kind_name(span.kind());
          out.failed = span.status().code() == otlp::trace::v1::Status::STATUS_CODE_ERROR;
          // Only string and integer values are kept, and a repeated key keeps its last value;
          // other value kinds are dropped.
          for (const auto& attribute : span.attributes()) {
            if (attribute.value().has_string_value())
              out.attributes[attribute.key()] = attribute.value().string_value();
            else if (attribute.value().has_int_value())
              out.int_attributes[attribute.key()] = attribute.value().int_value();
          }
          out.start_unix_nano = span.start_time_unix_nano();
          out.end_unix_nano = span.end_time_unix_nano();
          spans.push_back(std::move(out));
        }
      }
    }
    // Wakes wait_for callers so they re-check their predicate against the grown list.
    changed.notify_all();
    return grpc::Status::OK;
  }
};

FakeCollector::FakeCollector() : impl_(std::make_unique<Impl>()) {
  grpc::ServerBuilder builder;
  // Port 0 lets the OS choose; BuildAndStart writes the chosen port into impl_->port, which stays
  // 0 when binding failed.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &impl_->port);
  builder.RegisterService(impl_.get());
  impl_->server = builder.BuildAndStart();
  if (!impl_->server || impl_->port <= 0) throw std::runtime_error("fake collector cannot bind");
}

FakeCollector::~FakeCollector() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  // Running calls get 200 ms before they are cancelled; Wait then blocks until the server is fully
  // down.
  impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
  impl_->server->Wait();
}

std::string FakeCollector::endpoint() const {
  return "127.0.0.1:" + std::to_string(impl_->port);
}

std::vector<CollectedSpan> FakeCollector::spans() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->spans;
}

int FakeCollector::export_calls() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->calls;
}

// done is checked first and then after every change, always with the mutex held. So it must not
// call spans() or any other member of this collector, which would deadlock on the same mutex.
bool FakeCollector::wait_for(const std::function<bool(const std::vector<CollectedSpan>&)>& done,
                             std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return done(impl_->spans); });
}

void FakeCollector::set_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mutex);
  impl_->delay = delay;
}

// The code is cast straight to grpc::StatusCode, so 0 restores success.
void FakeCollector::set_failure(int grpc_status_code) {
  std::lock_guard lock(impl_->mutex);
  impl_->failure = grpc_status_code;
}

}  // namespace wendral::testing
