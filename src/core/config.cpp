#include "core/config.h"

#include <string_view>

#include "infra/config_env.h"

namespace wendral {

namespace {

std::string env_text(const char* name) {
  return config_env(name).value_or("");
}

}  // namespace

bool is_test_env() {
  return env_text("BRANNIC_DEPLOY") == "TEST";
}

std::string openapi_host() {
  std::string host = env_text(is_test_env() ? "BRANNIC_OPENAPI_TEST_HOST" : "BRANNIC_OPENAPI_HOST");
  while (!host.empty() && host.back() == '/') host.pop_back();
  return host;
}

std::string openapi_path_custom_widget_run() {
  return openapi_host() + "/public/v1/custom_widget/run";
}

std::string openapi_path_workflow_run_v2() {
  return openapi_host() + "/public/v2/workflow/run";
}

std::string openapi_path_widget_run_v2() {
  return openapi_host() + "/public/v2/widget/run";
}

}  // namespace wendral
