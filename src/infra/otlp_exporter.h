// Batch export of finished spans to an OpenTelemetry collector over OTLP/gRPC. Spans wait in a
// bounded queue (when it is full, new spans are dropped and counted) and one background thread
// sends them in batches, so a missing or slow collector never slows a request nor grows memory.
// Export failures are logged at most once a minute; a missing collector is not logged at all.
// This header keeps gRPC and protobuf out of its includers. Every member is safe to call from
// any thread; the service start (main) is the one place that starts the process-wide export.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "infra/trace.h"

namespace wendral {

struct OtlpExporterOptions {
  // gRPC target of the collector ("host:port"; a leading "http://" is ignored).
  std::string endpoint = "localhost:4317";
  std::string service_name = "wendral";
  std::size_t max_queue = 2048;  // spans waiting; beyond this new spans are dropped
  std::size_t max_batch = 512;   // spans per Export call
  // A batch goes out when it is full or this long after the previous one.
  std::chrono::milliseconds schedule_delay{1000};
  std::chrono::milliseconds export_timeout{5000};  // deadline of one Export call
};

struct OtlpExporterStats {
  std::uint64_t accepted = 0;        // spans taken into the queue
  std::uint64_t dropped = 0;         // spans refused because the queue was full or closed
  std::uint64_t exported = 0;        // spans the collector took
  std::uint64_t failed = 0;          // spans of batches whose Export call failed
  std::uint64_t failed_batches = 0;  // Export calls that failed
};

class OtlpExporter {
 public:
  explicit OtlpExporter(OtlpExporterOptions options = {});
  // Shuts down with a bound of one second (see shutdown()).
  ~OtlpExporter();
  OtlpExporter(const OtlpExporter&) = delete;
  OtlpExporter& operator=(const OtlpExporter&) = delete;

  // Queues a copy of `span`; never blocks on the network and never throws.
  void enqueue(const SpanData& span) noexcept;

  // A receiver for set_span_sink(). It holds the queue, not the exporter: a span that ends after
  // the exporter is gone is dropped and nothing dangles.
  std::function<void(const SpanData&)> sink() const;

  // Sends every span queued before the call. True when all of them were handled (exported or
  // failed) within `timeout`.
  bool flush(std::chrono::milliseconds timeout);

  // Stops taking spans, sends what is queued while `timeout` lasts (each Export's deadline is cut
  // to what is left of it), then stops the background thread. Later calls do nothing.
  void shutdown(std::chrono::milliseconds timeout);

  OtlpExporterStats stats() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The process-wide export, configured by the settings WENDRAL_TRACE_EXPORT ("0", "false", "off"
// or "no" turn it off) and WENDRAL_OTLP_ENDPOINT (default "localhost:4317"). Starts the exporter
// and installs it as the span sink; the returned object removes the sink and flushes (bounded by
// `shutdown_timeout`) when it is destroyed. Null when export is off.
class TraceExport {
 public:
  explicit TraceExport(OtlpExporterOptions options,
                       std::chrono::milliseconds shutdown_timeout = std::chrono::seconds(2));
  ~TraceExport();
  TraceExport(const TraceExport&) = delete;
  TraceExport& operator=(const TraceExport&) = delete;

  OtlpExporter& exporter() { return exporter_; }

 private:
  OtlpExporter exporter_;
  std::chrono::milliseconds shutdown_timeout_;
};

// Reads the settings above and starts the export; null when WENDRAL_TRACE_EXPORT turns it off.
std::unique_ptr<TraceExport> start_trace_export();

}  // namespace wendral
