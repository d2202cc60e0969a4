// ComfyUIWidget ("ComfyUI Widget"): runs a stored ComfyUI workflow bundle as one task. It takes
// the raw input map (dynamic_schema): one value per input node, keyed by node id, plus the
// engine's "comfy_extra_inputs" ("api", "comfy_workflow_id", "location"). It writes the values
// into the bundle's API form, queues it on a ComfyUI server (local or remote), follows the run
// over the server's WebSocket, saves the media outputs and gives one output per output schema,
// keyed by the schema's title. Under BRANNIC_DEPLOY the platform runs the bundle instead.
// An instance serves one task run on one thread; each run opens its own WebSocket.
#pragma once

#include <string>
#include <tuple>

#include "utils/base_widget.h"

namespace wendral {

class ComfyUIWidget : public BaseWidget {
 public:
  static const WidgetInfo& static_info();
  const WidgetInfo& info() const override { return static_info(); }
  Json execute(Environ& environ, const Json& config) override;
};

// Step `value` of `max` of a run; may be empty.
using ComfyRunProgress = std::function<void(double value, double max)>;

// One run on the server at `api`: fills the input nodes of `prompt` (the API form) from
// `user_inputs`, queues it with `workflow` (the editor form), waits for it and gives the outputs
// map (schema title to value). Media files are saved below `save_root` (the working directory
// when empty). Throws WendralException with the ComfyUI codes, WENDRAL-1100 for a missing or
// invalid input, std::runtime_error for a missing local file and WebSocketError when the socket
// closes before the run ends.
Json comfyui_run(const std::string& api, const Json& workflow, Json prompt, const Json& schemas,
                 const Json& user_inputs, const std::string& save_root,
                 const ComfyRunProgress& on_progress = {});

// The platform run of the bundle `workflow_id` (test host under BRANNIC_DEPLOY=TEST): gives the
// parsed "result". Throws WendralException "WENDRAL-1109" for every failure.
Json comfyui_run_brannic(const std::string& workflow_id, const Json& inputs,
                         const Json& extra_headers);

// (folder type, subfolder, file name) of a media path; backslashes read as "/"; the subfolder is
// "." when the path has only two components.
std::tuple<std::string, std::string, std::string> split_media_path(const std::string& path);

// Whether the server at `api` runs on this machine: its host names it, and its plugin, when
// asked, does not deny it.
bool check_comfyui_is_local(const std::string& api);

}  // namespace wendral
