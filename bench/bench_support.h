// What the engine and service benchmarks share: a trivial widget whose call costs next to nothing,
// so a figure is the engine's and the service's own cost, tasks and chains of tasks calling it,
// and the service's routes served in this process. Set up from the benchmark's main thread.
#pragma once

#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <system_error>

#include "infra/config_env.h"
#include "infra/json.h"
#include "servers/http/router.h"
#include "servers/http/server.h"
#include "servers/project_tree.h"
#include "utils/widget_registry.h"

namespace wendral::bench {

// "Trivial": answers {"text": <prompt>}.
class TrivialWidget : public BaseWidget {
 public:
  static const WidgetInfo& static_info() {
    static const WidgetInfo info = [] {
      WidgetInfo out;
      out.NAME = "Trivial";
      out.InputsSchema = make_record(
          {.name = "InputsSchema",
           .fields = {Field{.name = "prompt", .type = FieldType::any(), .default_value = nullptr},
                      callback_field(), widget_run_id_field()}});
      return out;
    }();
    return info;
  }
  const WidgetInfo& info() const override { return static_info(); }
  Json execute(Environ&, const Json& config) override { return Json{{"text", config["prompt"]}}; }
};

// Registers "Trivial" into WIDGETS, once per process.
inline void register_trivial_widget() {
  static const bool done = [] {
    WIDGETS.register_module(make_widget_class<TrivialWidget>("Trivial"));
    return true;
  }();
  (void)done;
}

// A widget task calling "Trivial" with `prompt` (a template or a plain text).
inline Json trivial_task(const std::string& name, const std::string& prompt) {
  return {{"type", "task"},
          {"name", name},
          {"mode", "widget"},
          {"widget_class_name", "Trivial"},
          {"inputs", {{"prompt", prompt}}}};
}

// The blocks of a sequential chain t0 ... t<tasks - 1>: t0 reads "seed", each later task the
// previous one's text through a template.
inline Json trivial_chain_blocks(int tasks) {
  Json blocks = Json::array();
  for (int i = 0; i < tasks; ++i) {
    blocks.push_back(trivial_task("t" + std::to_string(i),
                                  i == 0 ? "seed" : "{{t" + std::to_string(i - 1) + ".text}}"));
  }
  return blocks;
}

// Endpoint groups served in this process on a loopback port, in a data directory of their own
// that becomes the working directory and is removed at the end; "Trivial" is registered.
class InProcessService {
 public:
  InProcessService(const std::string& name,
                   const std::function<void(http::Router&)>& register_routes) {
    namespace fs = std::filesystem;
    dir_ = fs::temp_directory_path() / (name + "-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
    fs::current_path(dir_);
    set_config_values({{"TAVRIX_PROJECT_ROOT", "data"}});
    init_project_tree();
    register_routes(router_);
    register_trivial_widget();
    server_ = std::make_unique<http::Server>(router_);
    port_ = server_->start_in_background("127.0.0.1", 0);
  }
  ~InProcessService() {
    server_->stop();
    server_.reset();
    std::error_code ec;
    std::filesystem::current_path(std::filesystem::temp_directory_path(), ec);
    std::filesystem::remove_all(dir_, ec);
  }
  InProcessService(const InProcessService&) = delete;
  InProcessService& operator=(const InProcessService&) = delete;

  int port() const { return port_; }

 private:
  std::filesystem::path dir_;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  int port_ = 0;
};

// Posts a workflow run request and hands each piece of the event stream to `on_bytes` as it comes;
// true when the studio answered 200 and the stream was read to its end.
inline bool post_run_stream(httplib::Client& client, const std::string& body,
                            const std::function<void(const char*, std::size_t)>& on_bytes) {
  httplib::Request request;
  request.method = "POST";
  request.path = "/api/workflow/run";
  request.body = body;
  request.set_header("Content-Type", "application/json");
  request.content_receiver = [&](const char* data, size_t length, uint64_t, uint64_t) {
    on_bytes(data, length);
    return true;
  };
  httplib::Response response;
  httplib::Error error = httplib::Error::Success;
  return client.send(request, response, error) && response.status == 200;
}

}  // namespace wendral::bench
