// The assistant and feedback through the real binary: the memory lives in the service process
// across requests, and the feedback carries the command line it was started with.
#include <gtest/gtest.h>

#include "fakes/fake_assistant.h"
#include "fakes/fake_platform.h"
#include "fakes/json_client.h"
#include "infra/json.h"
#include "service_process.h"

namespace wendral::testing {
namespace {

// The fakes are declared before the service so they exist for the service's whole life; the
// std::nullopt entries are passed for the file store and ComfyUI variables, while the assistant
// and platform URLs point at the fakes.
TEST(HelperE2E, QuestionsRememberAcrossRequestsAndFeedbackCarriesTheLaunchOptions) {
  FakeAssistant assistant;
  FakePlatform platform;
  TempDir tmp;
  ServiceProcess service({.data_dir = tmp.path() / "data",
                          .env = {{"WENDRAL_ASSISTANT_URL", assistant.url()},
                                  {"BRANNIC_KEY", "secret-store-key-123"},
                                  {"BRANNIC_OPENAPI_HOST", platform.url()},
                                  {"BRANNIC_FILE_STORE_URL", std::nullopt},
                                  {"COMFYUI_API", std::nullopt}}});
  ASSERT_TRUE(service.start()) << service.output();
  auto client = service.client();
  client.set_read_timeout(30);

  // Set before the first query so the reply checked below is the one this fake returns.
  assistant.set_result("/generate_reply", {{"status", "SUCCESS"}, {"result", "Use a form."}});
  auto reply = post_json(client, "/api/helper/query", {{"question", "How do I ask for a name?"}});
  ASSERT_EQ(reply.status, 200) << reply.text;
  EXPECT_EQ(reply.body["reply"], "Use a form.");
  reply = post_json(client, "/api/helper/query", {{"question", "And an age?"}});
  auto jobs = assistant.calls_to("/generate_reply");
  ASSERT_EQ(jobs.size(), 2u);
  // The history reaches the assistant as a JSON text inside a string member, so it is parsed
  // before counting; a size of 2 shows the first exchange was kept in the service process between
  // requests.
  EXPECT_EQ(Json::parse(jobs[1].body["history"].get<std::string>()).size(), 2u);

  EXPECT_EQ(post_json(client, "/api/helper/clear_memory", Json::object()).body,
            (Json{{"success", true}}));
  post_json(client, "/api/helper/query", {{"question", "Fresh start"}});
  // After clear_memory the next job has no history member at all, not an empty one.
  EXPECT_FALSE(assistant.calls_to("/generate_reply").back().body.contains("history"));

  reply = post_json(client, "/api/helper/submit_feedback", {{"feedback_detail", "stuck"}});
  ASSERT_EQ(reply.status, 200) << reply.text;
  // The launch arguments echo the port this process was started on and the auto-launch switch it
  // was launched with.
  EXPECT_EQ(reply.body["data"]["launch_args"]["port"], service.port());
  EXPECT_EQ(reply.body["data"]["launch_args"]["disable_auto_launch"], true);
  EXPECT_EQ(reply.body["data"]["os_version"], "Linux");
  // The key given in the environment must not appear anywhere in the service's logged output.
  EXPECT_EQ(service.output().find("secret-store-key-123"), std::string::npos);
}

}  // namespace
}  // namespace wendral::testing
