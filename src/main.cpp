// The studio's entry point: the launcher prepares the data directory, then the service starts
// and listens until it is stopped.
#include <CLI/CLI.hpp>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>

#include "infra/config_env.h"
#include "infra/log.h"
#include "infra/otlp_exporter.h"
#include "infra/settings_registry.h"
#include "infra/text.h"
#include "runtime_hook.h"
#include "servers/examples_service.h"
#include "servers/pages.h"
#include "servers/project_tree.h"
#include "servers/service.h"
#include "widgets/custom_widgets/python_widgets.h"

#ifndef WENDRAL_RESOURCE_DIR
#define WENDRAL_RESOURCE_DIR "."
#endif
// The platform upload key is a build setting (cmake -DWENDRAL_BRANNIC_KEY=...); empty by default.
#ifndef WENDRAL_BRANNIC_KEY
#define WENDRAL_BRANNIC_KEY ""
#endif

namespace fs = std::filesystem;

namespace {

// The folder of this program's executable.
fs::path program_dir() {
  std::error_code ec;
  fs::path program = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : program.parent_path();
}

// The packaged resources: the folder the environment names, else the installed layout's
// share/wendral beside the program's bin/ (cmake --install), else the repository this binary was
// built from.
fs::path resource_dir() {
  if (auto dir = wendral::setting_if_set(wendral::settings::kResourceDir)) {
    return fs::absolute(*dir).lexically_normal();
  }
  fs::path installed = program_dir().parent_path() / "share" / "wendral";
  std::error_code ec;
  if (fs::is_regular_file(installed / "VERSION", ec)) return installed;
  return fs::absolute(WENDRAL_RESOURCE_DIR).lexically_normal();
}

// --port takes a decimal integer from 0 (any free port) to 65535; CLI11 would take 70000 or -1
// and leave the listener to fail with a misleading message.
std::string port_number_error(const std::string& text) {
  int port = -1;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, port);
  if (text.empty() || ec != std::errc() || ptr != end || port < 0 || port > 65535) {
    return text + " is not a port number (0 to 65535)";
  }
  return "";
}

// Usage errors end the process with code 2, as they do for most command-line programs.
constexpr int kUsageErrorCode = 2;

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
  // Before anything reads configuration, and while this is the only thread: from here on the
  // process environment is never written again.
  const std::optional<std::string> refused_tmpdir = wendral::settle_temp_directory();
  wendral::init_config_from_environment();
  if (refused_tmpdir)
    wendral::log_warning("TMPDIR " + wendral::excerpt(*refused_tmpdir) +
                         " is not an existing folder; temporary files go to /tmp instead");
  // A client that disconnects mid-response must not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  wendral::ServiceOptions options;
  CLI::App app{"Wendral: a local studio for building and running AI applications."};
  app.add_option("--port", options.port, "port to listen on")
      ->capture_default_str()
      ->check(CLI::Validator([](std::string& text) { return port_number_error(text); }, "PORT",
                             "port number"));
  app.add_option("--host", options.host,
                 "interface to listen on (0.0.0.0 for every interface; only on trusted networks)")
      ->capture_default_str();
  app.add_option("--device", options.device, "exported as CUDA_VISIBLE_DEVICES")
      ->capture_default_str();
  app.add_option("--project_root", options.project_root, "project tree root")
      ->capture_default_str();
  app.add_flag("--disable_auto_launch", options.disable_auto_launch,
               "do not open the browser at start");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    return code == 0 ? 0 : kUsageErrorCode;
  }

  try {
    // Finished spans go to the trace collector from here on; what is queued when the service
    // ends is flushed, briefly.
    auto trace_export = wendral::start_trace_export();
    fs::path resources = resource_dir();
    wendral::prepare_runtime(resources, WENDRAL_BRANNIC_KEY);
    wendral::web_build_path = wendral::find_web_build(program_dir(), resources);
    wendral::examples_path = resources / "resources" / "examples";
    wendral::set_tavrix_python_path(resources / "python");
    auto on_listening = [&](int port) {
      if (!options.disable_auto_launch) wendral::open_browser(browser_url(options.host, port));
    };
    return wendral::run_service(options, on_listening);
  } catch (const std::exception& e) {
    wendral::log_error(std::string("Wendral could not start: ") + e.what());
    return 1;
  }
}
