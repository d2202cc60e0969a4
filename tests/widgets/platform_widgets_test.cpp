// The widgets that run on the maker's platform (the platform widget caller, the custom widget
// caller, X search) and the call's cloud-server uploads, against the loopback fake platform.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/wendral_exception.h"
#include "fakes/fake_platform.h"
#include "infra/config_env.h"
#include "infra/files.h"
#include "utils/platform_client.h"
#include "widgets/brannic_widgets/brannic_any_widget_caller.h"
#include "widgets/brannic_widgets/x_widget.h"
#include "widgets/custom_widgets/custom_any_widget_caller.h"

namespace wendral {
namespace {

namespace fs = std::filesystem;
using testing::FakePlatform;
using ::testing::HasSubstr;
using testing::PlatformCall;

// The platform widget caller and X search post to kWidgetRun, and the custom widget caller posts
// to kCustomRun. Tests register the fake's answers under these same paths, so a typo here would
// make the fake answer nothing.
constexpr const char* kWidgetRun = "/public/v2/widget/run";
constexpr const char* kCustomRun = "/public/v1/custom_widget/run";

// Each test gets its own loopback fake, run environment and config values, so answers and recorded
// calls never carry over from one test to the next.
class PlatformWidgetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These are cleared so that values from the machine running the tests cannot redirect runs to
    // a test host, switch on cloud uploads or supply a storage key. Tests that need them set them
    // explicitly.
    for (const char* name :
         {"BRANNIC_OPENAPI_TEST_HOST", "BRANNIC_DEPLOY", "BRANNIC_KEY", "RUN_AS_CLOUD_SERVER"}) {
      config_.set(name, std::nullopt);
    }
    // Every run goes to this test's fake, and "api-key" is sent as the platform key header.
    config_.set("BRANNIC_OPENAPI_HOST", platform_.url());
    config_.set("BRANNIC_API_KEY", "api-key");
  }

  // The last call's body, parsed, with its "input" text parsed too.
  static Json body_of(const PlatformCall& call) { return parse_json(call.body); }

  FakePlatform platform_;
  Environ environ_;
  ScopedConfigValues config_;
};

// Headers from BRANNIC_HEADERS are forwarded only when harmless. The user-id header passes
// through. Host and Content-Length cannot override the request's own values. A value containing CR
// LF is dropped whole, so its injected line never appears as a header.
TEST_F(PlatformWidgetsTest, ThePlatformCallerSendsTheIdAndInputsWithTheRunHeaders) {
  // "result" is JSON text inside the JSON body. The caller parses it, so the outputs are the inner
  // object and not the wrapper.
  platform_.answer(kWidgetRun, 200, R"({"result": "{\"image\": \"https://cdn/x.png\"}"})");
  environ_.set("BRANNIC_HEADERS", Json{{"x-brannic-openapi-user-id", "u7"},
                                       {"Host", "elsewhere"},
                                       {"Content-Length", "3"},
                                       {"x-brannic-bad", "a\r\nInjected: 1"}});
  BrannicAnyWidgetCallerWidget widget;
  Json outputs = widget(
      environ_, Json{{"brannic_actual_inputs",
                      {{"widget_id", "1784206090390036480"}, {"inputs", {{"b", 1}, {"a", "é"}}}}},
                     {"callback", callback_placeholder()},
                     {"widget_run_id", "run_t"}});
  EXPECT_EQ(outputs, (Json{{"image", "https://cdn/x.png"}}));

  auto calls = platform_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body,
            R"({"widget_id": "1784206090390036480", "input": "{\"b\": 1, \"a\": \"\\u00e9\"}"})");
  EXPECT_EQ(calls[0].headers["x-brannic-openapi-key"], "api-key");
  EXPECT_EQ(calls[0].headers["content-type"], "application/json");
  EXPECT_EQ(calls[0].headers["x-brannic-openapi-user-id"], "u7");
  EXPECT_NE(calls[0].headers["host"], "elsewhere");
  EXPECT_EQ(calls[0].headers.count("x-brannic-bad"), 0u);
  EXPECT_EQ(calls[0].headers.count("injected"), 0u);
}

TEST_F(PlatformWidgetsTest, ThePlatformCallerFailsOnAnyOtherStatusOrText) {
  BrannicAnyWidgetCallerWidget widget;
  Json inputs = {{"brannic_actual_inputs", {{"widget_id", "123"}, {"inputs", Json::object()}}}};
  // A non-200 status becomes WENDRAL-1102, and the message names the widget id. The platform's raw
  // body is kept verbatim as the traceback.
  platform_.answer(kWidgetRun, 402, R"({"reason": "quota", "message": "no credit"})");
  try {
    widget(environ_, inputs);
    FAIL();
  } catch (const WendralException& e) {
    EXPECT_EQ(e.error_code(), "WENDRAL-1102");
    EXPECT_EQ(e.error_head(), "Widget Execution Error");
    EXPECT_EQ(e.msg(), "widget 123 failed to execute");
    EXPECT_EQ(e.traceback(), R"({"reason": "quota", "message": "no credit"})");
  }
  // A 200 answer whose body is not JSON raises a plain runtime_error, not a WendralException.
  platform_.answer(kWidgetRun, 200, "<html>busy</html>");
  EXPECT_THROW(widget(environ_, inputs), std::runtime_error);

  // Without an API key the caller fails before sending anything. Comparing the call count before
  // and after proves that no request reached the fake.
  config_.set("BRANNIC_API_KEY", std::nullopt);
  const size_t before = platform_.calls().size();
  EXPECT_THROW(widget(environ_, inputs), std::runtime_error);
  EXPECT_EQ(platform_.calls().size(), before);  // nothing was sent without a key
}

TEST_F(PlatformWidgetsTest, TheCustomCallerFetchesTheResultDocumentAtItsUrl) {
  CustomAnyWidgetCallerWidget widget;
  Json inputs = {
      {"custom_widget_actual_inputs", {{"widget_name", "FooWidget"}, {"inputs", {{"n", 2}}}}}};
  // A result holding "_url" points at a document. The caller fetches that document and returns it
  // in place of the result.
  platform_.put_file("/results/r1.json", R"({"answer": 42})");
  const std::string url = platform_.url() + "/results/r1.json";
  platform_.answer(kCustomRun, 200,
                   dumps(Json{{"success", true}, {"result", dumps(Json{{"_url", url}})}}));
  EXPECT_EQ(widget(environ_, inputs), (Json{{"answer", 42}}));
  Json sent = body_of(platform_.calls().back());
  // The inputs are sent serialized as a string under "input", not as a nested object.
  EXPECT_EQ(sent, (Json{{"widget_name", "FooWidget"}, {"input", R"({"n": 2})"}}));

  // If the "_url" fetch fails, as it does here because nothing is stored at /gone, the caller
  // returns an error_message output instead of throwing.
  platform_.answer(
      kCustomRun, 200,
      dumps(Json{{"success", true}, {"result", dumps(Json{{"_url", platform_.url() + "/gone"}})}}));
  EXPECT_EQ(widget(environ_, inputs), (Json{{"error_message", "error when retrieve the result"}}));

  // A result without "_url" is returned directly once parsed.
  platform_.answer(kCustomRun, 200, R"({"success": true, "result": "{\"x\": [1]}"})");
  EXPECT_EQ(widget(environ_, inputs), (Json{{"x", {1}}}));

  // When "success" is false, the caller throws WENDRAL-1102 naming the widget_name, with the
  // platform's error_message inside the traceback.
  platform_.answer(kCustomRun, 200, R"({"success": false, "error_message": "crashed"})");
  try {
    widget(environ_, inputs);
    FAIL();
  } catch (const WendralException& e) {
    EXPECT_EQ(e.error_code(), "WENDRAL-1102");
    EXPECT_EQ(e.msg(), "widget FooWidget failed to execute");
    EXPECT_THAT(e.traceback().value_or(""), HasSubstr("crashed"));
  }
}

// With BRANNIC_DEPLOY set to TEST, runs go to BRANNIC_OPENAPI_TEST_HOST. The default fake receives
// nothing, even though BRANNIC_OPENAPI_HOST still points at it.
TEST_F(PlatformWidgetsTest, RunsGoToTheTestHostUnderTestDeployment) {
  FakePlatform test_platform;
  config_.set("BRANNIC_DEPLOY", "TEST");
  config_.set("BRANNIC_OPENAPI_TEST_HOST", test_platform.url());
  test_platform.answer(kCustomRun, 200, R"({"success": true, "result": "{}"})");
  CustomAnyWidgetCallerWidget widget;
  widget(environ_, Json{{"custom_widget_actual_inputs", {{"widget_name", "W"}, {"inputs", {}}}}});
  EXPECT_EQ(test_platform.calls().size(), 1u);
  EXPECT_TRUE(platform_.calls().empty());
}

TEST_F(PlatformWidgetsTest, XSearchSendsItsFourInputsInOrderAndKeepsFailuresAsData) {
  // The result is double-encoded: a string whose JSON carries the "data" list that becomes the
  // outputs.
  platform_.answer(kWidgetRun, 200,
                   dumps(Json{{"result", dumps(Json{{"data", {{{"text", "t1"}}}}})}}));
  XWidget widget;
  Json outputs = widget(environ_, Json{{"twitter_handle", "brannic"}, {"query", "ai"}});
  EXPECT_EQ(outputs, (Json{{"data", {{{"text", "t1"}}}}}));
  Json sent = body_of(platform_.calls().back());
  EXPECT_EQ(sent["widget_id"], "1784206090390036480");
  // Only handle and query were given, so action and sort_order come from defaults. All four keys
  // are serialized in this fixed order.
  EXPECT_EQ(sent["input"],
            R"({"action": "scrape_tweets", "query": "ai", "sort_order": "relevancy", )"
            R"("twitter_handle": "brannic"})");

  // Unlike the generic caller, X search does not throw on a 503. The raw body text becomes the
  // "data" output.
  platform_.answer(kWidgetRun, 503, R"({"reason": "down", "message": "later"})");
  outputs = widget(environ_, Json::object());
  EXPECT_EQ(outputs, (Json{{"data", R"({"reason": "down", "message": "later"})"}}));

  // Under TEST deployment X search uses a different widget id. The test host points back at
  // platform_ so that the call can still be inspected.
  config_.set("BRANNIC_DEPLOY", "TEST");
  config_.set("BRANNIC_OPENAPI_TEST_HOST", platform_.url());
  widget(environ_, Json::object());
  EXPECT_EQ(body_of(platform_.calls().back())["widget_id"], "1784190400353771520");

  // An action outside the allowed ones is rejected before anything is sent. The test requires only
  // some std::exception.
  EXPECT_THROW(widget(environ_, Json{{"action", "delete_tweets"}}), std::exception);
}

// A widget that answers the local file it was given as an absolute path.
class FileOutputWidget : public BaseWidget {
 public:
  // The info is built once and shared by all instances. It declares a string "path" input and a
  // string "image" output. "notes" is not declared.
  static const WidgetInfo& static_info() {
    static const WidgetInfo info{
        .NAME = "FileOutput",
        .InputsSchema = make_record(
            RecordSchema{.name = "InputsSchema",
                         .fields = {Field{.name = "path", .type = FieldType::string()}}}),
        .OutputsSchema = make_record(
            RecordSchema{.name = "OutputsSchema",
                         .fields = {Field{.name = "image", .type = FieldType::string()}}})};
    return info;
  }
  const WidgetInfo& info() const override { return static_info(); }
  // The widget echoes the path as "image" and adds a "notes" list holding a relative path that
  // does not exist and a plain word. The expectations show that neither of those is touched.
  Json execute(Environ&, const Json& config) override {
    return Json{{"image", config["path"]}, {"notes", {"out/missing.png", "plain"}}};
  }
};

TEST_F(PlatformWidgetsTest, ACloudServerUploadsLocalOutputsAfterStrippingTheWorkingDirectory) {
  const fs::path previous = fs::current_path();
  // The directory name carries the pid, so concurrent test processes do not share a directory.
  const fs::path dir = fs::temp_directory_path() / ("wendral-cloud-" + std::to_string(::getpid()));
  fs::create_directories(dir / "out");
  fs::current_path(dir);
  // The working directory is recaptured after changing into the temp directory, so that outputs
  // are stripped relative to it.
  capture_working_directory();
  write_file_atomic("out/a.png", "PNG");
  config_.set("BRANNIC_KEY", "store-key");

  FileOutputWidget widget;
  const std::string absolute = (fs::current_path() / "out/a.png").string();
  // Outside cloud-server mode, the absolute path comes back relative to the working directory:
  // everything after the directory and its separator. For example,
  // ".../wendral-cloud-123/out/a.png" becomes "out/a.png", and nothing is uploaded.
  EXPECT_EQ(widget(environ_, Json{{"path", absolute}}),
            (Json{{"image", absolute.substr(fs::current_path().string().size() + 1)},
                  {"notes", {"out/missing.png", "plain"}}}));
  EXPECT_TRUE(platform_.uploads().empty());

  // With RUN_AS_CLOUD_SERVER and BRANNIC_KEY set, the existing local file is uploaded under its
  // base name. Its output value is replaced by the upload's url.
  config_.set("RUN_AS_CLOUD_SERVER", "1");
  Json outputs = widget(environ_, Json{{"path", absolute}});
  ASSERT_EQ(platform_.uploads().size(), 1u);
  EXPECT_EQ(platform_.uploads()[0].filename, "a.png");
  EXPECT_EQ(outputs["image"], platform_.uploads()[0].url);
  EXPECT_EQ(outputs["notes"], Json({"out/missing.png", "plain"}));

  // The previous directory is restored and recaptured before the temp directory is removed, so
  // later tests do not strip paths against a deleted directory.
  fs::current_path(previous);
  capture_working_directory();
  fs::remove_all(dir);
}

// Extra header names match case-insensitively. "CONTENT-TYPE" cannot replace the JSON content
// type, and transfer-encoding is dropped. The numeric trace value becomes the string "7". The
// extra key header replaces "k" but keeps the spelling it was given.
TEST(PlatformClientTest, ExtraHeadersReplaceByNameButNeverFrameTheRequest) {
  HttpHeaders headers = platform_json_headers("k", Json{{"CONTENT-TYPE", "text/plain"},
                                                        {"X-Brannic-Trace", 7},
                                                        {"transfer-encoding", "x"},
                                                        {"X-BRANNIC-OPENAPI-KEY", "user-key"}});
  EXPECT_EQ(headers, (HttpHeaders{{"Content-Type", "application/json"},
                                  {"X-Brannic-Trace", "7"},
                                  {"X-BRANNIC-OPENAPI-KEY", "user-key"}}));
  // parse_platform_result accepts "result" either as JSON text or as an object. A missing
  // "result", or text that is not JSON, throws runtime_error.
  EXPECT_EQ(parse_platform_result(Json{{"result", R"({"a": 1})"}}), (Json{{"a", 1}}));
  EXPECT_EQ(parse_platform_result(Json{{"result", {{"a", 1}}}}), (Json{{"a", 1}}));
  EXPECT_THROW(parse_platform_result(Json{{"reason", "x"}}), std::runtime_error);
  EXPECT_THROW(parse_platform_result(Json{{"result", "not json"}}), std::runtime_error);
}

}  // namespace
}  // namespace wendral
