// The assistant and feedback endpoints over the real router on loopback, against fakes of the
// assistant service, OpenAI (the image reading), the platform's file store and a ComfyUI server.
#include "servers/helper_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/fake_assistant.h"
#include "fakes/fake_comfyui.h"
#include "fakes/fake_openai.h"
#include "fakes/fake_platform.h"
#include "fakes/json_client.h"
#include "infra/config_env.h"
#include "infra/files.h"
#include "infra/settings_registry.h"
#include "servers/app_sessions.h"
#include "servers/http/server.h"
#include "temp_cwd.h"

namespace wendral {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Each test gets its own temporary working folder and fresh fakes, and its config points the
// service at them; the router with the helper endpoints is served on a background port.
class HelperServiceTest : public testing::TempCwdTest {
 protected:
  void SetUp() override {
    TempCwdTest::SetUp();
    // The assistant memory is cleared at both ends, so no test sees another test's conversation.
    clear_assistant_memory();
    config_.set(settings::kAssistantUrl.name(), assistant_.url());
    config_.set("OPENAI_API_KEY", "sk-test");
    config_.set("OPENAI_BASE_URL", openai_.base_url());
    config_.set("BRANNIC_KEY", "store-key");
    config_.set("BRANNIC_OPENAPI_HOST", platform_.url());
    // The file store URL and the ComfyUI address are unset so that each test opts in; the feedback
    // record then warns that no ComfyUI address was given.
    config_.set("BRANNIC_FILE_STORE_URL", std::nullopt);
    config_.set("COMFYUI_API", std::nullopt);
    register_helper_service(router_);
    // The port is kept for post() to connect to.
    port_ = server_.start_in_background();
  }
  void TearDown() override {
    server_.stop();
    clear_assistant_memory();
    TempCwdTest::TearDown();
  }
  // Each call opens a new client on loopback; the 30-second read timeout leaves room for the
  // polling tests, which take several seconds.
  testing::JsonReply post(const std::string& path, const Json& body) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30);
    return testing::post_json(c, path, body);
  }
  // The record the studio sent with its last feedback job.
  Json sent_feedback() {
    // feedback_str is itself JSON text and is parsed here; when no call was made the test fails
    // and null is returned.
    auto calls = assistant_.calls_to("/submit_feedback");
    EXPECT_FALSE(calls.empty());
    return calls.empty() ? Json()
                         : Json::parse(calls.back().body["feedback_str"].get<std::string>());
  }

  // The fakes are declared before config_, so they exist when SetUp stores their URLs; server_
  // serves router_, which is declared before it.
  testing::FakeAssistant assistant_;
  testing::FakeOpenAI openai_;
  testing::FakePlatform platform_;
  ScopedConfigValues config_;
  http::Router router_;
  http::Server server_{router_};
  int port_ = 0;
};

// The finished-job result carrying an answer text.
Json answered(const std::string& text) {
  return Json{{"status", "SUCCESS"}, {"result", text}};
}

TEST_F(HelperServiceTest, QuestionsShareOneMemoryThatEmptyAnswersLeaveAloneAndClearEmpties) {
  assistant_.set_result("/generate_reply", answered("first answer"));
  auto reply = post("/api/helper/query", {{"question", "How?"}});
  ASSERT_EQ(reply.status, 200) << reply.text;
  // The reply is exactly the result text of the finished job.
  EXPECT_EQ(reply.body, (Json{{"reply", "first answer"}}));

  assistant_.set_result("/generate_reply", answered("second answer"));
  reply = post("/api/helper/query", {{"question", "And then?"}});
  EXPECT_EQ(reply.body["reply"], "second answer");

  // An answer-less result: the reply is empty and the memory keeps its four messages.
  assistant_.set_result("/generate_reply", Json{{"status", "FAILED"}});
  // A FAILED result has no answer text, so the reply is an empty string.
  reply = post("/api/helper/query", {{"question", "Lost?"}});
  EXPECT_EQ(reply.body, (Json{{"reply", ""}}));

  auto jobs = assistant_.calls_to("/generate_reply");
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[0].content_type, "application/json");
  // The first job carries no history member, only the question and an empty images list.
  EXPECT_EQ(jobs[0].body, (Json{{"question", "How?"}, {"images", Json::array()}}));
  Json first_turn = Json::array({{{"role", "user"}, {"content", "How?"}},
                                 {{"role", "assistant"}, {"content", "first answer"}}});
  // history is sent as JSON text; the second job carries the first question and its answer.
  EXPECT_EQ(Json::parse(jobs[1].body["history"].get<std::string>()), first_turn);
  // The third job carried four messages, and because its answer was empty the memory stayed at
  // four.
  EXPECT_EQ(Json::parse(jobs[2].body["history"].get<std::string>()).size(), 4u);
  EXPECT_EQ(assistant_memory().size(), 4u);

  // After clearing, the next job again has no history, and the memory holds only the new turn.
  reply = post("/api/helper/clear_memory", Json::object());
  EXPECT_EQ(reply.body, (Json{{"success", true}}));
  assistant_.set_result("/generate_reply", answered("fresh"));
  post("/api/helper/query", {{"question", "Again"}});
  EXPECT_FALSE(assistant_.calls_to("/generate_reply").back().body.contains("history"));
  EXPECT_EQ(assistant_memory(), (Json::array({{{"role", "user"}, {"content", "Again"}},
                                              {{"role", "assistant"}, {"content", "fresh"}}})));
}

TEST_F(HelperServiceTest, EachImageIsReadByTheGptWidgetAndAppendedToTheQuestion) {
  // Every image reading is answered with the same text.
  openai_.script({.content = "TEXT IN IMAGE"});
  assistant_.set_result("/generate_reply", answered("ok"));
  Json images = Json::array({"https://img.example/a.png", "https://img.example/b.png"});
  auto reply = post("/api/helper/query", {{"question", "Read"}, {"images", images}});
  ASSERT_EQ(reply.status, 200) << reply.text;

  // One request per image; the second one is checked.
  auto ocr = openai_.calls();
  ASSERT_EQ(ocr.size(), 2u);
  const Json& body = ocr[1].body;
  EXPECT_EQ(body["model"], "gpt-4o");
  EXPECT_EQ(body["messages"][0]["content"],
            "You are a OCR detector, you will always faithfully extract the text in the input "
            "image");
  const Json& user = body["messages"].back()["content"];
  EXPECT_EQ(user[0]["text"], "Please extract the text in the provided image:");
  // The second reading gets the second image's URL.
  EXPECT_EQ(user[1]["image_url"]["url"], "https://img.example/b.png");
  // Each reading is its own conversation.
  EXPECT_EQ(body["messages"].size(), 2u);

  Json job = assistant_.calls_to("/generate_reply").at(0).body;
  // Each reading is added after a newline and followed by one, so "Read" plus two readings gives
  // "Read\nTEXT IN IMAGE\n\nTEXT IN IMAGE\n"; the memory stores this combined question, while the
  // job still forwards the original image URLs.
  EXPECT_EQ(job["question"], "Read\nTEXT IN IMAGE\n\nTEXT IN IMAGE\n");
  EXPECT_EQ(job["images"], images);
  EXPECT_EQ(assistant_memory()[0]["content"], "Read\nTEXT IN IMAGE\n\nTEXT IN IMAGE\n");
}

TEST_F(HelperServiceTest, ResultsArePolledOnceASecondWhileTheTaskRuns) {
  // The fake reports the job as running for three polls before giving the result, so four polls
  // are expected.
  assistant_.set_result("/generate_reply", answered("done"), /*running=*/3);
  auto reply = post("/api/helper/query", {{"question", "Slow?"}});
  EXPECT_EQ(reply.body["reply"], "done");
  auto polls = assistant_.calls_to("/get_result");
  ASSERT_EQ(polls.size(), 4u);
  // Consecutive polls must be between 0.95 and 2 seconds apart.
  for (size_t i = 1; i < polls.size(); ++i) {
    auto gap = polls[i].at - polls[i - 1].at;
    EXPECT_GE(gap, std::chrono::milliseconds(950)) << i;
    EXPECT_LT(gap, std::chrono::milliseconds(2000)) << i;
  }
  // The poll asks for the task id returned when the job was submitted.
  EXPECT_EQ(polls[0].body, (Json{{"task_id", "task-1"}}));
}

TEST_F(HelperServiceTest, AJobThatNeverFinishesFailsAtTheWaitBound) {
  // With a one-second bound and a job that stays running for 1000 polls, the request fails with
  // 500, names the setting, and makes at most three polls.
  config_.set("WENDRAL_ASSISTANT_MAX_WAIT", "1");
  assistant_.set_result("/generate_reply", answered("late"), /*running=*/1000);
  auto reply = post("/api/helper/query", {{"question", "Stuck?"}});
  EXPECT_EQ(reply.status, 500);
  EXPECT_NE(reply.text.find("WENDRAL_ASSISTANT_MAX_WAIT"), std::string::npos) << reply.text;
  EXPECT_LE(assistant_.calls_to("/get_result").size(), 3u);
}

TEST_F(HelperServiceTest, QuestionFailures) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    Json body;
    const char* detail;
  };
  std::vector<Case> cases = {
      {"reply without task_id",
       [&] {
         // The job reply has no task_id, so the error detail mentions task_id.
         assistant_.set_job_reply("/generate_reply", Json{{"error", "busy"}});
       },
       {{"question", "q"}},
       "task_id"},
      {"failed image reading",
       [&] { openai_.script({.status = 500, .error_body = R"({"error": "down"})"}); },
       {{"question", "q"}, {"images", {"https://img.example/a.png"}}},
       ""},
      {"no assistant address",
       [&] { config_.set(settings::kAssistantUrl.name(), std::nullopt); },
       {{"question", "q"}},
       settings::kAssistantUrl.name()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The job count is taken first so that the image case can check that no new job was sent.
    auto before = assistant_.calls_to("/generate_reply").size();
    c.arrange();
    auto reply = post("/api/helper/query", c.body);
    EXPECT_EQ(reply.status, 500) << reply.text;
    EXPECT_THAT(reply.body["detail"].get<std::string>(), HasSubstr(c.detail));
    if (std::string(c.name) == "failed image reading")
      EXPECT_EQ(assistant_.calls_to("/generate_reply").size(), before);
  }
  // None of the failed questions left anything in the memory.
  EXPECT_EQ(assistant_memory(), Json::array());
  // A body without a question fails validation with 422.
  EXPECT_EQ(post("/api/helper/query", {{"images", Json::array()}}).status, 422);
}

TEST_F(HelperServiceTest, FeedbackWithoutAppDataOrComfyUIFillsItsMembersAndWarnings) {
  assistant_.set_result("/submit_feedback", answered("https://feedback.example/42"));
  // The client's warning_message, bot_json_url and os_version are replaced by the server's own
  // values in the returned record.
  auto reply = post("/api/helper/submit_feedback",
                    {{"feedback_detail", "ça ne marche pas"},
                     {"email", "a@b.c"},
                     {"os_version", "Amiga"},
                     {"warning_message", "given"},
                     {"bot_json_url", "https://given.example"},
                     {"helper_messages", {{{"role", "user"}, {"content", "hi"}}}}});
  ASSERT_EQ(reply.status, 200) << reply.text;
  EXPECT_EQ(reply.body["success"], true);
  EXPECT_EQ(reply.body["url"], "https://feedback.example/42");
  const Json& data = reply.body["data"];
  EXPECT_EQ(data["feedback_detail"], "ça ne marche pas");
  EXPECT_EQ(data["email"], "a@b.c");
  EXPECT_EQ(data["bot_json_url"], "");
  // One warning for the missing app data and one for the missing ComfyUI address, joined by a
  // newline.
  EXPECT_EQ(data["warning_message"],
            "No valid automata json information\nComfyUI_API is not provided");
  // The server's own OS family replaces the given one; this expectation holds on a Linux host.
  EXPECT_EQ(data["os_version"], "Linux");
  EXPECT_TRUE(data["comfyui_version"].is_null());
  EXPECT_TRUE(data["comfyui_is_local"].is_null());
  EXPECT_EQ(data["comfyui_api"], "");
  EXPECT_FALSE(data["python_version"].get<std::string>().empty());
  EXPECT_TRUE(data["launch_args"].is_object());
  EXPECT_TRUE(data["edit_error"].is_null());
  EXPECT_EQ(data["helper_messages"][0]["content"], "hi");

  // The job carries the same record, its non-ASCII text unescaped.
  auto jobs = assistant_.calls_to("/submit_feedback");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_THAT(jobs[0].body["feedback_str"].get<std::string>(), HasSubstr("ça ne marche pas"));
  // The job's record is the same as the data returned to the client, and nothing is uploaded when
  // there is no trace or app.
  EXPECT_EQ(sent_feedback(), data);
  EXPECT_TRUE(platform_.uploads().empty());

  // An empty result leaves the url out.
  assistant_.set_result("/submit_feedback", answered(""));
  reply = post("/api/helper/submit_feedback", Json::object());
  EXPECT_FALSE(reply.body.contains("url"));
  // A message whose role is "robot" fails validation with 422.
  EXPECT_EQ(post("/api/helper/submit_feedback",
                 {{"bot_messages", {{{"role", "robot"}, {"content", "x"}}}}})
                .status,
            422);
}

TEST_F(HelperServiceTest, FeedbackUploadsTheRunRecordOrTheWorkingCopyOfTheApp) {
  // Records a run under a trace id and writes a working copy for app1.
  app_sessions().record_run("trace-feedback-1", "no-such-session", Json{{"event", "é"}});
  write_json_file("data/app/app1/latest/automata.json", Json{{"name", "My app"}});

  // With a trace id, the run record is uploaded as "<trace>_<app>.json" under the store key.
  auto reply =
      post("/api/helper/submit_feedback", {{"trace_id", "trace-feedback-1"}, {"app_id", "app1"}});
  ASSERT_EQ(reply.status, 200) << reply.text;
  auto uploads = platform_.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].filename, "trace-feedback-1_app1.json");
  EXPECT_EQ(uploads[0].key, "store-key");
  // The upload is indented by two spaces and keeps non-ASCII text unescaped.
  EXPECT_THAT(uploads[0].content, HasSubstr("\n  \"event_data\": {\n    \"event\": \"é\""));
  EXPECT_EQ(Json::parse(uploads[0].content), *get_runtime_data("trace-feedback-1"));
  EXPECT_EQ(reply.body["data"]["bot_json_url"], uploads[0].url);
  // With a run record present, the missing-app-data warning is absent.
  EXPECT_THAT(reply.body["data"]["warning_message"].get<std::string>(), Not(HasSubstr("automata")));

  // Without a trace id, the app's working copy is uploaded, wrapped in an "automata" member, as
  // "_app1.json".
  reply = post("/api/helper/submit_feedback", {{"app_id", "app1"}});
  ASSERT_EQ(reply.status, 200) << reply.text;
  uploads = platform_.uploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[1].filename, "_app1.json");
  EXPECT_EQ(Json::parse(uploads[1].content), (Json{{"automata", {{"name", "My app"}}}}));

  // Ids that would leave their folder count as not given.
  reply = post("/api/helper/submit_feedback", {{"trace_id", "../x"}, {"app_id", "a/b"}});
  ASSERT_EQ(reply.status, 200) << reply.text;
  EXPECT_THAT(reply.body["data"]["warning_message"].get<std::string>(),
              StartsWith("No valid automata json information\n"));
}

TEST_F(HelperServiceTest, FeedbackFailures) {
  struct Case {
    const char* name;
    Json body;
    const char* detail;
  };
  platform_.fail_uploads(0);
  // Records a run so that the last request has something to upload.
  app_sessions().record_run("trace-feedback-2", "s", Json::object());
  std::vector<Case> cases = {
      {"unknown run", {{"trace_id", "no-such-trace"}}, "no-such-trace"},
      {"app without a working copy", {{"app_id", "missing-app"}}, "missing-app"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An unknown trace and an app without a working copy each fail with 500 naming the id.
    auto reply = post("/api/helper/submit_feedback", c.body);
    EXPECT_EQ(reply.status, 500) << reply.text;
    EXPECT_THAT(reply.body["detail"].get<std::string>(), HasSubstr(c.detail));
  }
  // An upload failure at the store fails the request before any feedback job is sent.
  platform_.fail_uploads(503, "store down");
  auto reply = post("/api/helper/submit_feedback", {{"trace_id", "trace-feedback-2"}});
  EXPECT_EQ(reply.status, 500) << reply.text;
  EXPECT_TRUE(assistant_.calls_to("/submit_feedback").empty());
}

TEST_F(HelperServiceTest, FeedbackAsksTheComfyUIPluginAndTurnsItsFailureIntoAWarning) {
  testing::FakeComfyUI comfy;
  config_.set("COMFYUI_API", comfy.api());
  auto reply = post("/api/helper/submit_feedback", Json::object());
  ASSERT_EQ(reply.status, 200) << reply.text;
  const Json& data = reply.body["data"];
  // The version and the local flag come from the fake ComfyUI server, leaving only the
  // missing-app-data warning.
  EXPECT_EQ(data["comfyui_version"], (Json{{"comfyui", "0.3.10"}, {"plugin", "1.2.0"}}));
  EXPECT_EQ(data["comfyui_is_local"], true);
  EXPECT_EQ(data["comfyui_api"], comfy.api());
  EXPECT_EQ(data["warning_message"], "No valid automata json information\n");

  // A server that does not answer at all.
  std::string closed;
  {
    testing::FakeAssistant gone;
    closed = gone.url();
  }
  config_.set("COMFYUI_API", closed);
  reply = post("/api/helper/submit_feedback", Json::object());
  ASSERT_EQ(reply.status, 200) << reply.text;
  EXPECT_TRUE(reply.body["data"]["comfyui_version"].is_null());
  EXPECT_EQ(reply.body["data"]["warning_message"],
            "No valid automata json information\nComfyUI Wendral Plugin is not the latest "
            "version\n");
}

TEST_F(HelperServiceTest, LocalFilesInTheRecordsAreUploadedAndReplacedByTheirUrls) {
  // The bare name "shot.png" is found under input/ and uploaded, while the https URL is kept as
  // given, in its original position.
  write_file_atomic("input/shot.png", "png bytes");
  auto reply = post("/api/helper/submit_feedback",
                    {{"feedback_images", {"shot.png", "https://kept.example/x.png"}}});
  ASSERT_EQ(reply.status, 200) << reply.text;
  auto uploads = platform_.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(reply.body["data"]["feedback_images"],
            Json::array({uploads[0].url, "https://kept.example/x.png"}));

  // Here the file sits in the working folder itself and is still uploaded, this time as the second
  // upload.
  write_file_atomic("picture.png", "png bytes");
  assistant_.set_result("/check_ip", answered("unused"));
  post("/api/helper/ip_check", {{"text", "t"}, {"images", {"picture.png"}}});
  // check_ip_input is JSON text in which the local image is replaced by its uploaded URL.
  Json sent =
      Json::parse(assistant_.calls_to("/check_ip").at(0).body["check_ip_input"].get<std::string>());
  EXPECT_EQ(sent, (Json{{"text", "t"}, {"images", {platform_.uploads().at(1).url}}}));

  // A file that cannot be found fails the check with its name in the detail.
  reply = post("/api/helper/ip_check", {{"images", {"no-such-file.png"}}});
  EXPECT_EQ(reply.status, 500);
  EXPECT_THAT(reply.body["detail"].get<std::string>(), HasSubstr("no-such-file.png"));
}

TEST_F(HelperServiceTest, CheckRepliesWithTheResultMembersOrFailure) {
  assistant_.set_result(
      "/check_ip",
      Json{{"status", "SUCCESS"}, {"result", {{"infringing", false}, {"success", "maybe"}}}});
  auto reply = post("/api/helper/ip_check", {{"text", "my logo"}});
  // The members of the result are copied into the reply as they are.
  EXPECT_EQ(reply.body, (Json{{"success", "maybe"}, {"infringing", false}}));

  // A FAILED job gives only success false.
  assistant_.set_result("/check_ip", Json{{"status", "FAILED"}});
  reply = post("/api/helper/ip_check", Json::object());
  EXPECT_EQ(reply.body, (Json{{"success", false}}));
}

TEST(OsFamily, NamesTheFamilyFromTheKernelName) {
  struct Case {
    const char* system;
    const char* family;
  };
  // Known kernel names map to their families; any other name, the empty one included, gives
  // "Unknown".
  for (const Case& c :
       {Case{"Linux", "Linux"}, Case{"Darwin", "Mac"}, Case{"Windows_NT", "Windows"},
        Case{"FreeBSD", "Unknown"}, Case{"", "Unknown"}})
    EXPECT_EQ(os_family(c.system), c.family) << c.system;
}

}  // namespace
}  // namespace wendral
