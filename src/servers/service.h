// The service: prepares the project tree, registers every endpoint group on one router and runs
// the listener. Each endpoint group is one source file exposing `void register_<group>(Router&)`;
// `build_router` calls them in the start order below, once, on the start thread, before any
// request is served (routes are read-only afterwards).
//
// Start order of the groups: pages; project items; versions and updates; apps (save/release,
// runs, stateless API, export/import); workflows; settings; ComfyUI workflows; assistant and
// feedback; widget catalogue; backup and recovery; migration.
#pragma once

#include <functional>
#include <string>

#include "servers/http/router.h"
#include "servers/http/server.h"

namespace wendral {

// The service's command line.
struct ServiceOptions {
  int port = 8099;
  int device = 0;
  std::string project_root = "data";
  bool disable_auto_launch = false;
  std::string host = "127.0.0.1";
};

// Endpoint groups, each in its own file (src/servers/<group>_service.cpp or pages.cpp).
void register_pages(http::Router& router);          // pages.cpp: pages and /about
void register_project_items(http::Router& router);  // project_items_service.cpp
void register_versions(http::Router& router);       // version_service.cpp
void register_settings(http::Router& router);       // settings_service.cpp

// Start steps 3-9 on a router: page templates, project tree, settings, every endpoint group.
// Requires the working directory to be the data directory.
void build_router(http::Router& router);

// The whole service start after the launcher: exports CUDA_VISIBLE_DEVICES and
// TAVRIX_PROJECT_ROOT from the options, builds the router, logs the platform settings (never a
// key's value), attaches the static web build, binds the listener, calls `on_listening` with the
// bound port (the browser opener) and serves until the listener stops.
// Throws std::runtime_error when the port cannot be bound or the start fails.
int run_service(const ServiceOptions& options,
                const std::function<void(int port)>& on_listening = {});

}  // namespace wendral
