/*
 * Checks how the OpenAPI request URLs are formed from configuration values. The host comes from
 * the host setting, or from the test host setting when the deploy setting is exactly TEST, and
 * each endpoint path is appended to it. ScopedEnv wraps ScopedConfigValues to hold one test's
 * overrides.
 */
#include "core/config.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "infra/config_env.h"

namespace wendral {
namespace {

// Sets configuration variables for one test (null unsets) and puts the old values back.
class ScopedEnv {
 public:
  void set(const char* name, const char* value) {
    // A null value becomes nullopt, which unsets the variable rather than setting it to an empty
    // string.
    config_.set(name, value ? std::optional<std::string>(value) : std::nullopt);
  }

 private:
  ScopedConfigValues config_;
};

TEST(Config, HostFollowsTheDeployEnvironment) {
  ScopedEnv env;
  env.set("BRANNIC_OPENAPI_HOST", "http://127.0.0.1:9001/");
  env.set("BRANNIC_OPENAPI_TEST_HOST", "http://127.0.0.1:9002");
  env.set("BRANNIC_DEPLOY", nullptr);
  EXPECT_FALSE(is_test_env());
  // The trailing slash of the configured host is dropped, so host and path join with one slash.
  EXPECT_EQ(openapi_host(), "http://127.0.0.1:9001");
  EXPECT_EQ(openapi_path_custom_widget_run(), "http://127.0.0.1:9001/public/v1/custom_widget/run");
  EXPECT_EQ(openapi_path_workflow_run_v2(), "http://127.0.0.1:9001/public/v2/workflow/run");
  EXPECT_EQ(openapi_path_widget_run_v2(), "http://127.0.0.1:9001/public/v2/widget/run");
  env.set("BRANNIC_DEPLOY", "TEST");
  EXPECT_TRUE(is_test_env());
  EXPECT_EQ(openapi_path_widget_run_v2(), "http://127.0.0.1:9002/public/v2/widget/run");
  // The deploy check is case-sensitive: lowercase test is not the test environment.
  env.set("BRANNIC_DEPLOY", "test");
  EXPECT_FALSE(is_test_env());
}

TEST(Config, UnsetHostFormsBarePaths) {
  ScopedEnv env;
  env.set("BRANNIC_OPENAPI_HOST", nullptr);
  env.set("BRANNIC_DEPLOY", nullptr);
  // With no host the paths come back relative, starting with their leading slash.
  EXPECT_EQ(openapi_host(), "");
  EXPECT_EQ(openapi_path_workflow_run_v2(), "/public/v2/workflow/run");
}

}  // namespace
}  // namespace wendral
