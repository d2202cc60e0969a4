/*
 * Tests the OTLP trace exporter against a FakeCollector. Spans ended through Span objects,
 * including the client spans that http_get adds, are batched on a schedule and sent by the
 * exporter; flush waits for what is queued, and stats counts accepted, dropped, exported and
 * failed spans. Further cases cover a queue that fills while the collector is slow, a missing or
 * slow collector, shutdown with a deadline, a sink that outlives its exporter, refused exports
 * logged at most once a minute, and settings that turn export off.
 */
#include "infra/otlp_exporter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "../fakes/loopback_server.h"
#include "fakes/fake_collector.h"
#include "infra/config_env.h"
#include "infra/http_client.h"
#include "infra/trace.h"
#include "infra/log.h"

namespace wendral {
namespace {

using namespace std::chrono_literals;
using testing::CollectedSpan;
using testing::FakeCollector;

// gRPC status codes as the collector answers them.
constexpr int kInvalidArgument = 3;

// Returns the first span of the given kind, or nullptr. The pointer points into spans and is valid
// only while that vector lives.
const CollectedSpan* find_span(const std::vector<CollectedSpan>& spans, const std::string& kind) {
  auto it = std::find_if(spans.begin(), spans.end(),
                         [&](const CollectedSpan& s) { return s.kind == kind; });
  return it == spans.end() ? nullptr : &*it;
}

// An address where nothing listens: a port the kernel just handed out and took back.
std::string unused_endpoint() {
  testing::LoopbackServer probe([](const testing::RawRequest&) { return testing::RawResponse{}; });
  return "127.0.0.1:" + std::to_string(probe.port());
}

OtlpExporterOptions options_for(const std::string& endpoint) {
  OtlpExporterOptions options;
  options.endpoint = endpoint;
  // A 50 ms delay lets batches leave soon after spans end, so the flushes in the tests do not wait
  // long.
  options.schedule_delay = 50ms;
  return options;
}

TEST(OtlpExportTest, RequestTraceArrivesWithServiceNameParentLinksAndClientSpans) {
  FakeCollector collector;
  testing::LoopbackServer peer([](const testing::RawRequest&) { return testing::RawResponse{}; });
  // The trailing underscore is needed because export is a C++ keyword.
  TraceExport export_(options_for(collector.endpoint()));

  // A request that came with a W3C parent, made one outgoing call and failed.
  auto remote = parse_traceparent("00-000f7651916cd43dd8448eb211c8031c-b7ad6b7169203331-01");
  ASSERT_TRUE(remote);
  std::string server_span_id;
  {
    Span server("GET /api/list", SpanKind::server, *remote);
    server.set_attribute("http.method", "GET");
    server_span_id = server.context().span_id_hex();
    http_get(peer.url("/models?key=secret"));
    server.set_failed();
  }
  std::string job_trace_id;
  {
    Span job("cleanup");  // no current context: a trace of its own
    job_trace_id = job.context().trace_id_hex();
  }
  ASSERT_TRUE(export_.exporter().flush(5s));

  auto spans = collector.spans();
  // Three spans arrive: the server span, the client span from http_get and the separate cleanup
  // job.
  ASSERT_EQ(spans.size(), 3u);
  for (const auto& span : spans) {
    EXPECT_EQ(span.service_name, "wendral") << span.name;
    EXPECT_GT(span.start_unix_nano, 0u) << span.name;
    EXPECT_LE(span.start_unix_nano, span.end_unix_nano) << span.name;
  }
  const CollectedSpan* server = find_span(spans, "server");
  const CollectedSpan* client = find_span(spans, "client");
  const CollectedSpan* job = find_span(spans, "internal");
  ASSERT_TRUE(server && client && job);

  EXPECT_EQ(server->name, "GET /api/list");
  EXPECT_EQ(server->trace_id, "000f7651916cd43dd8448eb211c8031c");
  EXPECT_EQ(server->parent_span_id, "b7ad6b7169203331");
  EXPECT_EQ(server->span_id, server_span_id);
  EXPECT_TRUE(server->failed);
  EXPECT_EQ(server->attributes.at("http.method"), "GET");

  // The outgoing call is a child of the request's span, and the peer joined that trace.
  EXPECT_EQ(client->name, "HTTP GET");
  EXPECT_EQ(client->trace_id, server->trace_id);
  EXPECT_EQ(client->parent_span_id, server->span_id);
  EXPECT_FALSE(client->failed);
  EXPECT_EQ(client->attributes.at("http.url"), peer.url("/models"));
  // OpenTelemetry's HTTP conventions: the status code is an integer attribute.
  EXPECT_EQ(client->int_attributes.at("http.response.status_code"), 200);
  EXPECT_EQ(client->attributes.count("http.status_code"), 0u);
  // The status code is only stored as an integer under its current name; neither the old name nor
  // a string copy exists.
  EXPECT_EQ(client->attributes.count("http.response.status_code"), 0u);
  ASSERT_EQ(peer.requests().size(), 1u);
  // The peer received a traceparent that names the client span, with flags 01.
  EXPECT_EQ(peer.requests()[0].header("traceparent"),
            "00-" + client->trace_id + "-" + client->span_id + "-01");

  EXPECT_EQ(job->name, "cleanup");
  EXPECT_EQ(job->trace_id, job_trace_id);
  EXPECT_NE(job->trace_id, server->trace_id);
  EXPECT_EQ(job->parent_span_id, "");
}

TEST(OtlpExportTest, FullQueueDropsNewSpansWithoutWaitingForASlowCollector) {
  FakeCollector collector;
  collector.set_delay(1s);
  OtlpExporterOptions options = options_for(collector.endpoint());
  // The limits are small (a queue of 8, batches of 4) so that overflow is reached after only a few
  // spans.
  options.max_queue = 8;
  options.max_batch = 4;
  OtlpExporter exporter(options);

  SpanData span;
  span.name = "work";
  span.context.trace_id = new_trace_id();
  // A full batch goes out at once, and the collector sits on it.
  for (std::size_t i = 0; i < options.max_batch; ++i) exporter.enqueue(span);
  auto waited = std::chrono::steady_clock::now() + 5s;
  while (collector.export_calls() == 0 && std::chrono::steady_clock::now() < waited)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(collector.export_calls(), 1);

  auto started = std::chrono::steady_clock::now();
  // None of the 100 extra enqueues may block behind the delayed export.
  for (int i = 0; i < 100; ++i) exporter.enqueue(span);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms)
      << "enqueue waited for the collector";

  auto stats = exporter.stats();
  EXPECT_EQ(stats.accepted + stats.dropped, options.max_batch + 100);
  // The batch under way plus a full queue; the rest was dropped.
  EXPECT_EQ(stats.accepted, options.max_batch + options.max_queue);
  // Of the 100 extra spans, the queue took 8 and 92 were dropped, so 4 + 8 = 12 were accepted out
  // of 104.
  EXPECT_EQ(stats.dropped, 100 - options.max_queue);

  collector.set_delay(0ms);
  // Once the delay is removed, flush must export every accepted span.
  ASSERT_TRUE(exporter.flush(10s));
  stats = exporter.stats();
  EXPECT_EQ(stats.exported, stats.accepted);
  EXPECT_EQ(collector.spans().size(), stats.accepted);
}

// A missing collector, a slow one (past the export deadline): batches are dropped within the
// deadline, nothing reaches the log and nothing piles up.
TEST(OtlpExportTest, MissingOrSlowCollectorDropsBatchesQuietly) {
  FakeCollector slow;
  slow.set_delay(10s);
  struct Case {
    const char* what;
    std::string endpoint;
  };
  for (const Case& c : {Case{"no collector", unused_endpoint()}, Case{"slow", slow.endpoint()}}) {
    SCOPED_TRACE(c.what);
    OtlpExporterOptions options = options_for(c.endpoint);
    // The 300 ms export deadline is far below the slow collector's 10 s delay.
    options.export_timeout = 300ms;
    ::testing::internal::CaptureStderr();
    {
      TraceExport export_(options);
      // Each Span is destroyed at the end of its loop pass, which makes 20 ended spans.
      for (int i = 0; i < 20; ++i) Span span("request");
      auto started = std::chrono::steady_clock::now();
      // flush returns true once the queue is empty, even though every export failed.
      EXPECT_TRUE(export_.exporter().flush(5s));
      EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
      auto stats = export_.exporter().stats();
      EXPECT_EQ(stats.accepted, 20u);
      EXPECT_EQ(stats.failed, 20u);
      EXPECT_EQ(stats.exported, 0u);
    }
    flush_log();  // lines are written by the log's own thread
    // A failed export with no collector or a timeout writes nothing to standard error.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
}

TEST(OtlpExportTest, ShutdownIsBoundedAndFlushesWhatItCan) {
  FakeCollector collector;
  {
    OtlpExporter exporter(options_for(collector.endpoint()));
    for (int i = 0; i < 5; ++i) exporter.enqueue(SpanData{.name = "late"});
    // shutdown exports the five queued spans before it returns; a span enqueued afterwards is
    // counted as dropped.
    exporter.shutdown(2s);
    EXPECT_EQ(exporter.stats().exported, 5u);
    exporter.enqueue(SpanData{.name = "after shutdown"});
    EXPECT_EQ(exporter.stats().dropped, 1u);
  }
  EXPECT_EQ(collector.spans().size(), 5u);

  collector.set_delay(10s);
  OtlpExporter exporter(options_for(collector.endpoint()));
  auto sink = exporter.sink();
  for (int i = 0; i < 5; ++i) exporter.enqueue(SpanData{.name = "stuck"});
  auto started = std::chrono::steady_clock::now();
  // With the collector held for 10 s, shutdown gives up after its 300 ms deadline, and the five
  // spans count as failed.
  exporter.shutdown(300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(exporter.stats().failed, 5u);
  sink(SpanData{.name = "after shutdown"});  // dropped, not queued
  // The sink's span after shutdown was not accepted: the count stays at 5.
  EXPECT_EQ(exporter.stats().accepted, 5u);
}

TEST(OtlpExportTest, SinkOutlivesTheExporter) {
  std::function<void(const SpanData&)> sink;
  {
    OtlpExporter exporter(options_for(unused_endpoint()));
    sink = exporter.sink();
  }
  // The sink survives the exporter's destruction and does nothing when called.
  sink(SpanData{.name = "late"});  // the exporter is gone: nothing happens
}

TEST(OtlpExportTest, RefusedExportsAreLoggedOnceAMinute) {
  FakeCollector collector;
  collector.set_failure(kInvalidArgument);
  OtlpExporter exporter(options_for(collector.endpoint()));
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) {
    exporter.enqueue(SpanData{.name = "refused"});
    // Each span is flushed on its own, so three batches are refused one after another.
    ASSERT_TRUE(exporter.flush(5s));
  }
  flush_log();  // lines are written by the log's own thread
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(exporter.stats().failed_batches, 3u);
  EXPECT_EQ(collector.export_calls(), 3);
  // Three refused batches produce exactly one log line, which carries the gRPC status name and the
  // collector's message.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("ERROR trace export failed: INVALID_ARGUMENT: the fake collector refuses"),
            std::string::npos)
      << log;
}

TEST(OtlpExportTest, SettingsChooseTheCollectorOrTurnExportOff) {
  FakeCollector collector;
  struct Case {
    std::optional<std::string> export_setting;
    bool on;
  };
  // Export is on when the setting is unset or "1", and off for "0", "off", "no" and " False ", so
  // spaces and letter case are ignored.
  for (const Case& c : {Case{std::nullopt, true}, Case{"1", true}, Case{"0", false},
                        Case{"off", false}, Case{" False ", false}, Case{"no", false}}) {
    SCOPED_TRACE(c.export_setting.value_or("(unset)"));
    ScopedConfigValues config({{"WENDRAL_TRACE_EXPORT", c.export_setting},
                               {"WENDRAL_OTLP_ENDPOINT", collector.endpoint()}});
    auto before = collector.spans().size();
    auto export_ = start_trace_export();
    ASSERT_EQ(export_ != nullptr, c.on);
    { Span span("configured"); }
    if (export_) {
      ASSERT_TRUE(export_->exporter().flush(5s));
      EXPECT_EQ(collector.spans().size(), before + 1);
    }
  }
}

}  // namespace
}  // namespace wendral
