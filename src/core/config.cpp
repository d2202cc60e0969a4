/*
 * Forms the open-API endpoint URLs by picking the test or production host setting, trimming its
 * trailing slashes and appending each fixed path.
 */
#include "core/config.h"

#include <string_view>

#include "infra/settings_registry.h"

namespace wendral {

bool is_test_env() {
  return setting_value(settings::kBrannicDeploy) == "TEST";
}

std::string openapi_host() {
  std::string host = setting_value(is_test_env() ? settings::kBrannicOpenapiTestHost
                                                 : settings::kBrannicOpenapiHost);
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
