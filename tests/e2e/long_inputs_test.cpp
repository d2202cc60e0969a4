// Errors and log lines quote an input, never echo it whole: a request with a field of megabytes
// gets a short answer and adds a short line to the log. Also how the studio starts when TMPDIR
// names a folder that does not exist.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "fakes/json_client.h"
#include "service_process.h"

namespace wendral::testing {
namespace {

using ::testing::HasSubstr;

TEST(LongInputs, ErrorsQuoteAFewHundredCharactersOfAnInput) {
  TempDir dir;
  ServiceProcess service({.data_dir = dir.path() / "wendral"});
  ASSERT_TRUE(service.start()) << service.output();
  const std::string huge(8 << 20, 'x');
  struct Case {
    const char* path;
    Json body;
  };
  const Case cases[] = {
      // Rule: an unknown item type is named by its first characters.
      {"/api/list", {{"type", huge}}},
      // Rule: a refused ComfyUI id is named by its first characters.
      {"/api/comfyui/upload",
       {{"comfy_workflow_id", huge},
        {"workflow",
         {{"last_node_id", 0}, {"last_link_id", 0}, {"nodes", Json::array()},
          {"links", Json::array()}}}}},
      {"/api/comfyui/get_file", {{"comfy_workflow_id", "wf"}, {"filename", huge}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const size_t log_before = service.output().size();
    auto client = service.client();
    JsonReply reply = post_json(client, c.path, c.body);
    ASSERT_NE(reply.status, 0);
    EXPECT_THAT(reply.text, HasSubstr(std::string(100, 'x')));
    EXPECT_THAT(reply.text, HasSubstr("more bytes)"));
    EXPECT_LT(reply.text.size(), 2000u);
    EXPECT_LT(service.output().size() - log_before, 4000u);
  }
}

TEST(StartUp, ATmpdirThatDoesNotExistFallsBackToTmpWithAWarning) {
  TempDir dir;
  const std::string missing = (dir.path() / "no-such-tmp").string();
  ServiceProcess service({.data_dir = dir.path() / "wendral", .env = {{"TMPDIR", missing}}});
  ASSERT_TRUE(service.start()) << service.output();
  EXPECT_THAT(service.output(), HasSubstr("TMPDIR " + missing +
                                          " is not an existing folder; temporary files go to "
                                          "/tmp instead"));
  auto client = service.client();
  EXPECT_EQ(get(client, "/healthz").status, 200);
}

}  // namespace
}  // namespace wendral::testing
