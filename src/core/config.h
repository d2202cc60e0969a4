// The core's settings: the platform's open-API host and the endpoints formed from it, and the
// environment key under which an app run records its cache switch. Read from the configuration
// snapshot (infra/config_env.h) on every call, so a settings save takes effect at once.
//
// Hosts: BRANNIC_OPENAPI_HOST (production) and BRANNIC_OPENAPI_TEST_HOST (when BRANNIC_DEPLOY is
// "TEST"), each a base URL such as "https://host". Both default to the empty text: an unset host
// forms bare paths ("/public/v2/widget/run") that no request can be sent to, so nothing leaves
// the machine until the installation names its platform. Tests point them at loopback fakes.
#pragma once

#include <string>

namespace wendral {

inline constexpr const char* GLOBAL_CACHE_MODE = "GLOBAL_CACHE_MODE";

// BRANNIC_DEPLOY equals "TEST".
bool is_test_env();

// The open-API base URL for this environment, without a trailing "/".
std::string openapi_host();

std::string openapi_path_custom_widget_run();  // <host>/public/v1/custom_widget/run
std::string openapi_path_workflow_run_v2();    // <host>/public/v2/workflow/run
std::string openapi_path_widget_run_v2();      // <host>/public/v2/widget/run

}  // namespace wendral
