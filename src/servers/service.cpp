#include "servers/service.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>

#include "infra/config_env.h"
#include "infra/log.h"
#include "infra/settings_registry.h"
#include "servers/app_export_service.h"
#include "servers/app_run_service.h"
#include "servers/app_service.h"
#include "servers/backup_service.h"
#include "servers/comfyui_service.h"
#include "servers/helper_service.h"
#include "servers/http/middleware.h"
#include "servers/migration_service.h"
#include "servers/pages.h"
#include "servers/project_items_service.h"
#include "servers/project_tree.h"
#include "servers/recovery_service.h"
#include "servers/run_history.h"
#include "servers/examples_service.h"
#include "servers/settings_service.h"
#include "servers/stateless_app_service.h"
#include "servers/version_service.h"
#include "servers/widget_service.h"
#include "servers/workflow_service.h"
#include "widgets/builtin_widgets.h"
#include "widgets/custom_widgets/custom_widget_loader.h"

namespace wendral {

void build_router(http::Router& router) {
  init_project_tree();
  // Before settings are read: a save killed half-way leaves a copy of them beside the file.
  remove_stale_temporary_files();
  initialize_envs();
  register_pages(router);
  // The built-in widgets register before any group that lists or runs them.
  register_builtin_widgets();
  // Custom widget packages register after the built-ins; one that fails to load is skipped.
  load_custom_widgets();

  // The endpoint groups, in their start order.
  register_project_items(router);
  register_versions(router);
  register_app_service(router);
  register_app_run_service(router);
  register_stateless_app_service(router);
  register_workflow_service(router);
  register_run_history(router);
  register_examples(router);
  register_settings(router);
  register_widget_catalogue(router);
  register_comfyui_service(router);
  register_helper_service(router);
  register_backup_service(router);
  register_recovery_service(router);
  register_migration_service(router);
  // Reads the export key: the service does not start without it.
  register_app_export_service(router);
}

namespace {

void log_platform_settings() {
  auto deploy = setting_raw(settings::kBrannicDeploy);
  log_info(deploy ? "BRANNIC_DEPLOY: " + *deploy : "BRANNIC_DEPLOY not set");
  auto key = setting_if_set(settings::kBrannicApiKey);
  log_info(key ? "BRANNIC_API_KEY set" : "BRANNIC_API_KEY not set");
}

}  // namespace

int run_service(const ServiceOptions& options, const std::function<void(int port)>& on_listening) {
  set_config_values({{"CUDA_VISIBLE_DEVICES", std::to_string(options.device)},
                     {settings::kProjectRoot.name(), options.project_root}});

  http::Router router;
  http::install_standard_middleware(router);
  build_router(router);
  log_platform_settings();

  launch_args = Json::object();
  launch_args["port"] = options.port;
  launch_args["device"] = options.device;
  launch_args["project_root"] = options.project_root;
  launch_args["disable_auto_launch"] = options.disable_auto_launch;
  launch_args["host"] = options.host;

  std::error_code ec;
  if (!web_build_path.empty() && std::filesystem::is_directory(web_build_path, ec)) {
    router.set_fallback(static_files_handler(web_build_path));
  } else {
    log_warning("no web build at " + web_build_path.string() + "; pages are not served");
  }

  // One event thread per two cores: on a small machine a second one buys throughput on tiny
  // answers but lengthens the tail, since it competes with the workers and with local clients
  // for the same cores (on two cores, 1.07x nginx at a p99 of 7.9 ms against 0.85x at 3.1 ms).
  http::ServerOptions server_options;
  server_options.event_threads = std::max(1u, std::thread::hardware_concurrency() / 2);
  http::Server server(router, server_options);
  server.bind(options.host, options.port);
  if (on_listening) on_listening(server.port());
  log_info("Wendral listening on http://" + options.host + ":" + std::to_string(server.port()));
  if (!server.listen()) throw std::runtime_error("the listener stopped with an error");
  return 0;
}

}  // namespace wendral
