// The studio's entry point: the launcher prepares the data directory, then the service starts
// and listens until it is stopped.
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "infra/log.h"
#include "runtime_hook.h"
#include "servers/project_tree.h"
#include "servers/service.h"

#ifndef WENDRAL_RESOURCE_DIR
#define WENDRAL_RESOURCE_DIR "."
#endif
// The platform upload key is a build setting (cmake -DWENDRAL_BRANNIC_KEY=...); empty by default.
#ifndef WENDRAL_BRANNIC_KEY
#define WENDRAL_BRANNIC_KEY ""
#endif

namespace fs = std::filesystem;

namespace {

// The packaged resources: the repository this binary was built from, unless the environment
// names another folder.
fs::path resource_dir() {
  const char* chosen = std::getenv("WENDRAL_RESOURCE_DIR");
  fs::path dir = (chosen && *chosen) ? fs::path(chosen) : fs::path(WENDRAL_RESOURCE_DIR);
  return fs::absolute(dir).lexically_normal();
}

// The address the browser opens: the loopback address unless the service listens on one
// specific other interface.
std::string browser_url(const std::string& host, int port) {
  bool wildcard = host.empty() || host == "0.0.0.0" || host == "::" || host == "localhost";
  std::string address = wildcard ? "127.0.0.1" : host;
  if (address.find(':') != std::string::npos) address = "[" + address + "]";
  return "http://" + address + ":" + std::to_string(port) + "/";
}

}  // namespace

int main(int argc, char** argv) {
  // A client that disconnects mid-response must not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  wendral::ServiceOptions options;
  CLI::App app{"Wendral: a local studio for building and running AI applications."};
  app.add_option("--port", options.port, "port to listen on")->capture_default_str();
  app.add_option("--host", options.host,
                 "interface to listen on (0.0.0.0 for every interface; only on trusted networks)")
      ->capture_default_str();
  app.add_option("--device", options.device, "exported as CUDA_VISIBLE_DEVICES")
      ->capture_default_str();
  app.add_option("--project_root", options.project_root, "project tree root")
      ->capture_default_str();
  app.add_flag("--disable_auto_launch", options.disable_auto_launch,
               "do not open the browser at start");
  CLI11_PARSE(app, argc, argv);

  try {
    fs::path resources = resource_dir();
    wendral::prepare_runtime(resources, WENDRAL_BRANNIC_KEY);
    wendral::web_build_path = resources / "src" / "servers" / "web-build";
    auto on_listening = [&](int port) {
      if (!options.disable_auto_launch) wendral::open_browser(browser_url(options.host, port));
    };
    return wendral::run_service(options, on_listening);
  } catch (const std::exception& e) {
    wendral::log_error(std::string("Wendral could not start: ") + e.what());
    return 1;
  }
}
