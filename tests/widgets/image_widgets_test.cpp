// The three image widgets through the widget call, against the loopback fake platform: the
// fuser's PNG upload and its template from a URL, and the two platform widgets' requests,
// answers and failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/wendral_exception.h"
#include "fakes/fake_platform.h"
#include "image_test_support.h"
#include "infra/config_env.h"
#include "widgets/brannic_widgets/image_tools.h"

namespace wendral {
namespace {

using testing::FakePlatform;
using ::testing::HasSubstr;
using testing::ImageDirTest;
using testing::solid;

// The platform widgets post to the first path and the canvas widget to the older second one; the
// fakes answer both.
constexpr const char* kWidgetRun = "/public/v2/widget/run";
constexpr const char* kOlderWidgetRun = "/public/v1/widget/run";

class ImageWidgets : public ImageDirTest {
 protected:
  void SetUp() override {
    ImageDirTest::SetUp();
    // These are unset so that only the two host settings below decide where requests go, and no
    // leftover deploy mode sends calls to the test host.
    for (const char* name : {"BRANNIC_DEPLOY", "BRANNIC_FILE_STORE_URL", "RUN_AS_CLOUD_SERVER"})
      config_.set(name, std::nullopt);
    // Production and test hosts are separate fakes, so a test can tell which one a widget called.
    config_.set("BRANNIC_OPENAPI_HOST", platform_.url());
    config_.set("BRANNIC_OPENAPI_TEST_HOST", test_platform_.url());
    config_.set("BRANNIC_API_KEY", "api-key");
    config_.set("BRANNIC_KEY", "store-key");
  }

  // Builds fuser inputs whose "config" member is JSON text rather than a nested object. It holds
  // the template path and one 64 by 32 "Hello" box at the origin.
  static Json fuser_config(const std::string& template_path) {
    Json boxes = {{{"text", "Hello"},
                   {"font", "Sans.ttf"},
                   {"font_size", 20},
                   {"position", {0, 0}},
                   {"size", {64, 32}}}};
    return Json{{"config", dumps(Json{{"template_path", template_path}, {"boxes", boxes}})}};
  }

  FakePlatform platform_;
  FakePlatform test_platform_;
  Environ environ_;
  ScopedConfigValues config_;
};

TEST_F(ImageWidgets, TheFuserUploadsItsPngAndGivesTheUrl) {
  put_png("template.png", solid(64, 32, {255, 255, 255, 255}));
  ImageTextFuserWidget widget;
  // The padded path still finds template.png, which shows the path is trimmed before use.
  Json outputs = widget(environ_, fuser_config("  template.png "));

  auto uploads = platform_.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  // The output is exactly the URL the fake store gave back for the single upload.
  EXPECT_EQ(outputs, (Json{{"url", uploads[0].url}}));
  // The upload carries the BRANNIC_KEY value ("store-key"), not the BRANNIC_API_KEY value.
  EXPECT_EQ(uploads[0].key, "store-key");
  EXPECT_EQ(uploads[0].content_type, "image/png");
  EXPECT_TRUE(uploads[0].filename.ends_with(".png"));
  RgbaImage sent = decode_image_bytes(uploads[0].content);
  EXPECT_EQ(sent.width, 64);
  EXPECT_EQ(sent.height, 32);
  // Dark pixels on the white template can only come from the drawn text.
  EXPECT_FALSE(testing::ink_box(sent, testing::dark).empty()) << "the text is missing";
  // The temporary file is gone.
  EXPECT_TRUE(!fs::exists("tmp") || fs::is_empty("tmp"));
}

TEST_F(ImageWidgets, TheFuserReadsATemplateFromAUrl) {
  // Here the template is served over HTTP by the fake rather than read from the image directory.
  platform_.put_file("/files/template.png", encode_png(solid(30, 20, {0, 0, 255, 255})));
  ImageTextFuserWidget widget;
  widget(environ_, fuser_config(platform_.url() + "/files/template.png"));
  ASSERT_EQ(platform_.uploads().size(), 1u);
  RgbaImage sent = decode_image_bytes(platform_.uploads()[0].content);
  EXPECT_EQ(sent.width, 30);
  // The bottom-right corner keeps the template's blue, so the uploaded canvas is the downloaded
  // image.
  EXPECT_EQ(sent.pixel(29, 19), (Rgba{0, 0, 255, 255}));
}

TEST_F(ImageWidgets, TheFuserFailsOnABadDocumentADownloadOrAnUpload) {
  ImageTextFuserWidget widget;
  // Returns the exception text, or "no failure" so that a missing throw shows up as a HasSubstr
  // mismatch.
  auto failure = [&](const Json& inputs) -> std::string {
    try {
      widget(environ_, inputs);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no failure";
  };
  EXPECT_THAT(failure(Json{{"config", "{not json"}}), HasSubstr("config is not a JSON document"));
  EXPECT_THAT(failure(Json::object()), HasSubstr("config is not a JSON document"));  // default ""
  // A missing file on the fake becomes a download failure whose message includes the fake's
  // address.
  EXPECT_THAT(failure(fuser_config(platform_.url() + "/files/none.png")),
              HasSubstr("Failed to download image from url: " + platform_.url()));

  put_png("template.png", solid(64, 32, {255, 255, 255, 255}));
  // From here the store answers 500, so rendering succeeds and only the upload fails.
  platform_.fail_uploads(500, "store down");
  try {
    widget(environ_, fuser_config("template.png"));
    FAIL();
  } catch (const WendralException& e) {
    // An upload failure is reported as WENDRAL-1109, with the HTTP status in the message.
    EXPECT_EQ(e.error_code(), "WENDRAL-1109");
    EXPECT_THAT(e.msg(), HasSubstr("500"));
  }
  // The temporary PNG is removed on the failing path as well.
  EXPECT_TRUE(!fs::exists("tmp") || fs::is_empty("tmp"));
}

TEST_F(ImageWidgets, HtmlToImageRunsThePlatformWidget) {
  // The user id header is taken from the environ's BRANNIC_HEADERS and forwarded with the run
  // call.
  environ_.set("BRANNIC_HEADERS", Json{{"x-brannic-openapi-user-id", "u1"}});
  // The platform's "result" is itself JSON text, which is parsed a second time to get the image
  // URL.
  platform_.answer(kWidgetRun, 200, R"({"result": "{\"image\": \"https://cdn/h.png\"}"})");
  Html2ImgWidget widget;
  EXPECT_EQ(widget(environ_, Json{{"html_str", "<b>x</b>"}, {"width", 320}}),
            (Json{{"image", "https://cdn/h.png"}}));
  auto calls = platform_.calls();
  ASSERT_EQ(calls.size(), 1u);
  // The input is JSON text, with height filled in as 600 because none was given.
  EXPECT_EQ(calls[0].body, R"({"widget_id": "1850127954369142784", "input": "{\"html_str\": )"
                           R"(\"<b>x</b>\", \"width\": 320, \"height\": 600}"})");
  EXPECT_EQ(calls[0].headers["x-brannic-openapi-user-id"], "u1");

  // Any other status is no failure: the output is the whole answer as JSON text.
  platform_.answer(kWidgetRun, 429, R"({"reason": "busy", "message": "later"})");
  // Empty inputs are accepted here; only the 429 answer decides the output.
  EXPECT_EQ(widget(environ_, Json::object()),
            (Json{{"image", R"({"reason": "busy", "message": "later"})"}}));

  // The test platform under BRANNIC_DEPLOY=TEST.
  config_.set("BRANNIC_DEPLOY", "TEST");
  // Only the test fake holds this answer, so a "t.png" output proves the host switched.
  test_platform_.answer(kWidgetRun, 200, R"({"result": "{\"image\": \"t.png\"}"})");
  EXPECT_EQ(widget(environ_, Json::object()), (Json{{"image", "t.png"}}));
}

TEST_F(ImageWidgets, HtmlToImageChecksItsBounds) {
  Html2ImgWidget widget;
  // Out-of-range sizes throw before any request, as the empty call list checked below shows.
  EXPECT_ANY_THROW(widget(environ_, Json{{"width", 8}}));
  EXPECT_ANY_THROW(widget(environ_, Json{{"height", 9000}}));
  EXPECT_TRUE(platform_.calls().empty());
}

TEST_F(ImageWidgets, ImageCanvasUsesTheOlderRunOnTheProductionHost) {
  // The call landing on platform_ rather than test_platform_ shows that the older run ignores the
  // deploy mode.
  config_.set("BRANNIC_DEPLOY", "TEST");  // ignored by the older widget run
  platform_.answer(kOlderWidgetRun, 200,
                   R"({"success": true, "result": "{\"image\": \"https://cdn/c.png\"}"})");
  ImageCanvasWidget widget;
  EXPECT_EQ(widget(environ_, Json{{"config", "{\"w\": 1}"}}),
            (Json{{"image", "https://cdn/c.png"}}));
  auto calls = platform_.calls();
  ASSERT_EQ(calls.size(), 1u);
  // The config text is escaped twice: once as a string inside "input", and again because "input"
  // is a string inside the body.
  EXPECT_EQ(calls[0].body,
            R"({"widget_id": "1845041961570201600", "input": "{\"config\": \"{\\\"w\\\": 1}\"}"})");
  EXPECT_TRUE(test_platform_.calls().empty());
}

TEST_F(ImageWidgets, ImageCanvasFailsWithTheAnswersErrorMessage) {
  ImageCanvasWidget widget;
  // Both answers carry an error_message, and with one present even "success": true counts as a
  // failure.
  for (const char* answer : {R"({"success": false, "error_message": "bad config"})",
                             R"({"success": true, "error_message": "bad config"})"}) {
    platform_.answer(kOlderWidgetRun, 200, answer);
    try {
      widget(environ_, Json{{"config", "{}"}});
      FAIL() << answer;
    } catch (const WendralException& e) {
      EXPECT_EQ(e.error_code(), "WENDRAL-1102");
      EXPECT_EQ(e.error_head(), "Widget Execution Error");
      // The message is fixed text, trailing space included; the answer's error_message is carried
      // in the traceback instead.
      EXPECT_EQ(e.msg(), "error when executing Image Canvas Widget. ");
      EXPECT_EQ(e.traceback(), "bad config");
    }
  }
  EXPECT_ANY_THROW(widget(environ_, Json::object()));  // "config" is required
}

}  // namespace
}  // namespace wendral
