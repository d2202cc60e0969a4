// A loopback fake of an OpenTelemetry trace collector: a gRPC server on 127.0.0.1 (a free port)
// serving TraceService/Export, from construction to destruction. It keeps every span it receives
// in a plain form, so tests check what the exporter sent without protobuf headers. Tests can make
// it slow or make it fail. Every member may be called from any thread while it runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace wendral::testing {

struct CollectedSpan {
  std::string service_name;    // the batch's resource attribute "service.name"
  std::string trace_id;        // 32 lower-case hex digits
  std::string span_id;         // 16 lower-case hex digits
  std::string parent_span_id;  // empty for a root span
  std::string name;
  std::string kind;                               // "server", "client", "internal" or "unspecified"
  bool failed = false;                            // status code ERROR
  std::map<std::string, std::string> attributes;  // string values
  std::map<std::string, std::int64_t> int_attributes;  // integer values
  std::uint64_t start_unix_nano = 0;
  std::uint64_t end_unix_nano = 0;
};

class FakeCollector {
 public:
  FakeCollector();
  ~FakeCollector();
  FakeCollector(const FakeCollector&) = delete;
  FakeCollector& operator=(const FakeCollector&) = delete;

  // "127.0.0.1:<port>", the value of the collector address setting.
  std::string endpoint() const;

  std::vector<CollectedSpan> spans() const;
  int export_calls() const;
  // Waits until `done(spans())` holds; false when `timeout` passed first.
  bool wait_for(const std::function<bool(const std::vector<CollectedSpan>&)>& done,
                std::chrono::milliseconds timeout) const;

  // Every Export call waits this long before it answers (cut short when the fake stops).
  void set_delay(std::chrono::milliseconds delay);
  // Every Export call answers with this gRPC status code (0: success) and keeps no span.
  void set_failure(int grpc_status_code);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wendral::testing
