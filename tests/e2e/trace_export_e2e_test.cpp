// Trace export of the real binary: its request spans and the spans of its outgoing calls reach a
// loopback fake collector, linked to each other and to the "request-id" header; with export off
// or without a collector, requests and the log are untouched.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "event_stream_client.h"
#include "fakes/fake_collector.h"
#include "fakes/fake_hub.h"
#include "fakes/fake_openai.h"
#include "infra/json.h"
#include "service_process.h"

namespace wendral::testing {
namespace {

using namespace std::chrono_literals;

// The service's batches go out once a second; this leaves room for a slow machine.
constexpr auto kExportWait = 15s;

std::map<std::string, std::optional<std::string>> service_env(const std::string& endpoint) {
  return {{"WENDRAL_OTLP_ENDPOINT", endpoint},
          {"WENDRAL_TRACE_EXPORT", std::nullopt},
          {"HTTP_PROXY", std::nullopt},
          {"http_proxy", std::nullopt}};
}

// One GPT task: its call to the model server is made on the run's own thread.
Json chat_run_body() {
  Json workflow = {
      {"type", "workflow"},
      {"name", "chat"},
      {"blocks", Json::array({Json{{"type", "task"},
                                   {"name", "chat"},
                                   {"mode", "widget"},
                                   {"widget_class_name", "GPTWidget"},
                                   {"inputs", {{"user_prompt", "hello"}, {"stream", false}}}}})},
      {"outputs", {{"reply", "{{chat.reply}}"}}}};
  return {{"workflow", workflow}, {"user_input", Json::object()}};
}

std::optional<CollectedSpan> find_span(const std::vector<CollectedSpan>& spans,
                                       const std::string& trace_id, const std::string& kind) {
  for (const auto& span : spans)
    if (span.trace_id == trace_id && span.kind == kind) return span;
  return std::nullopt;
}

TEST(OtlpExportE2e, RequestSpansAndOutgoingCallsReachTheCollector) {
  FakeCollector collector;
  FakeHub hub;
  hub.put_file("v0.0.1/changelog.md", "first");
  FakeOpenAI openai;
  openai.script({.content = "hi"});
  TempDir dir;
  // Named as the default address is: by host name.
  std::string endpoint = collector.endpoint();
  auto env = service_env("localhost" + endpoint.substr(endpoint.find(':')));
  env["WENDRAL_HUB_URL"] = hub.url();
  env["OPENAI_BASE_URL"] = openai.base_url();
  env["OPENAI_API_KEY"] = "sk-e2e";
  ServiceProcess service({.data_dir = dir.path() / "data", .env = env});
  ASSERT_TRUE(service.start()) << service.output();
  auto client = service.client();

  // A request without trace headers: a fresh trace whose id is the "request-id".
  auto plain = client.Get("/about");
  ASSERT_TRUE(plain);
  std::string fresh_id = plain->get_header_value("request-id");
  ASSERT_EQ(fresh_id.size(), 32u);

  // A request that carries a W3C parent keeps its trace id, leading zeros and all.
  const std::string remote_trace = "0000a7651916cd43dd8448eb211c8031";
  auto joined =
      client.Get("/about", {{"traceparent", "00-" + remote_trace + "-b7ad6b7169203331-01"}});
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->get_header_value("request-id"), remote_trace);

  // An update check calls the release hub while it handles the request.
  auto check = client.Get("/api/check_repo_status");
  ASSERT_TRUE(check);
  EXPECT_EQ(check->status, 200) << check->body;
  std::string check_id = check->get_header_value("request-id");
  ASSERT_GE(hub.listing_requests(), 1);

  // A workflow run calls the model server from its run thread, inside the request's trace.
  EventStream run =
      read_event_stream(service.port(), "POST", "/api/workflow/run", chat_run_body(), 30s);
  ASSERT_EQ(run.status, 200) << run.raw;
  ASSERT_EQ(openai.calls().size(), 1u) << run.raw;
  std::string run_id = run.headers.find("request-id")->second;
  EXPECT_EQ(openai.calls()[0].headers["traceparent"].substr(3, 32), run_id);

  ASSERT_TRUE(collector.wait_for(
      [&](const std::vector<CollectedSpan>& spans) {
        return find_span(spans, fresh_id, "server") && find_span(spans, remote_trace, "server") &&
               find_span(spans, check_id, "server") && find_span(spans, check_id, "client") &&
               find_span(spans, run_id, "server") && find_span(spans, run_id, "client");
      },
      kExportWait))
      << service.output();
  auto spans = collector.spans();

  auto fresh = find_span(spans, fresh_id, "server");
  EXPECT_EQ(fresh->service_name, "wendral");
  EXPECT_EQ(fresh->name, "GET /about");
  EXPECT_EQ(fresh->parent_span_id, "");

  auto remote = find_span(spans, remote_trace, "server");
  EXPECT_EQ(remote->parent_span_id, "b7ad6b7169203331");

  auto check_server = find_span(spans, check_id, "server");
  auto check_client = find_span(spans, check_id, "client");
  EXPECT_EQ(check_server->name, "GET /api/check_repo_status");
  EXPECT_EQ(check_client->service_name, "wendral");
  EXPECT_EQ(check_client->parent_span_id, check_server->span_id);
  EXPECT_EQ(check_client->name, "HTTP GET");
  EXPECT_TRUE(check_client->attributes["http.url"].starts_with(hub.url() + "/api/models/"))
      << check_client->attributes["http.url"];
  EXPECT_GE(check_client->start_unix_nano, check_server->start_unix_nano);
  EXPECT_LE(check_client->end_unix_nano, check_server->end_unix_nano);

  auto run_server = find_span(spans, run_id, "server");
  auto run_client = find_span(spans, run_id, "client");
  EXPECT_EQ(run_server->name, "POST /api/workflow/run");
  EXPECT_EQ(run_client->parent_span_id, run_server->span_id);
  EXPECT_EQ(run_client->name, "HTTP POST");
  EXPECT_EQ(run_client->attributes["http.url"], openai.base_url() + "/chat/completions");
  EXPECT_EQ(run_client->int_attributes["http.response.status_code"], 200);
  EXPECT_EQ(check_client->int_attributes["http.response.status_code"], 200);
  EXPECT_EQ(openai.calls()[0].headers["traceparent"],
            "00-" + run_id + "-" + run_client->span_id + "-01");
}

// WENDRAL_TRACE_EXPORT=0 sends nothing; a missing collector costs requests nothing and leaves the
// log as it was.
TEST(OtlpExportE2e, ExportOffOrCollectorMissingLeavesRequestsAndLogAlone) {
  FakeCollector collector;
  std::string nobody;
  {
    FakeCollector gone;
    nobody = gone.endpoint();
  }
  struct Case {
    const char* what;
    std::string endpoint;
    std::optional<std::string> export_setting;
  };
  for (const Case& c : {Case{"export off", collector.endpoint(), "0"},
                        Case{"no collector", nobody, std::nullopt}}) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto env = service_env(c.endpoint);
    env["WENDRAL_TRACE_EXPORT"] = c.export_setting;
    ServiceProcess service({.data_dir = dir.path() / "data", .env = env});
    ASSERT_TRUE(service.start()) << service.output();
    std::string before = service.output();
    auto client = service.client();
    for (int i = 0; i < 50; ++i) {
      auto res = client.Get("/about");
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->get_header_value("request-id").size(), 32u);
    }
    // Several batch periods pass.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(service.output(), before);
    EXPECT_TRUE(service.running());
  }
  EXPECT_EQ(collector.export_calls(), 0);
}

}  // namespace
}  // namespace wendral::testing
