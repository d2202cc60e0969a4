// The dependency check of an app or workflow document before it is shared: which workflows,
// ComfyUI bundles, custom widget packages and undefined widgets it uses, with a copy of the
// document whose ComfyUI tasks name bundles by id instead of by path. Also the model record of a
// local model file, read from the model catalogue (model_info.json) that ships with the studio.
// A check keeps its state for one call; any thread may run one. The custom widget registry and
// the model catalogue are read once, at the first use, and are read-only afterwards.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "infra/json.h"

namespace wendral {

// The model catalogue: model id to the download URLs of its "links" (at most the first 10).
using ModelCatalogue = std::map<std::string, std::vector<std::string>, std::less<>>;

// Parses a model_info.json text. Throws on text that is not a JSON object.
ModelCatalogue parse_model_catalogue(std::string_view text);

// The catalogue of "model_info.json" in the working directory, loaded at the first call.
const ModelCatalogue& model_catalogue();
// The custom widget registry "custom_widget_info.json" of the working directory (package to
// {"git", "commit", "branch"}), loaded at the first call.
const Json& custom_widget_registry();

// The result and the converted document. `environ` may hold "WORKFLOW_ROOT". Throws
// std::invalid_argument for a document that is neither an automata nor a workflow,
// WendralException WENDRAL-1112..1117 for a custom widget package that cannot be shared, and
// whatever reading or validating a called workflow throws.
std::pair<Json, Json> check_dependency(const Json& document, const Json& environ = Json::object());

// The custom widget check of one widget task: adds to `packages` (package name to {"commit",
// "repo", "used_func"}) and gives it back.
Json& check_missing_widgets(const Json& task, Json& packages);

// The "widgets" value of a result: {"custom_widgets": [{"name", "repo", "commit"}...],
// "used_func": [...]}, without the RunningHub package.
Json transform_widgets_format(const Json& packages);

// A fresh copy of a RunningHub workflow (RUNNINGHUB_API_HOST, key RUNNINGHUB_API_KEY); gives
// its id. Throws WendralException WENDRAL-1113 "Widget Export Error" when it fails.
std::string duplicate_rh_workflow(const std::string& workflow_id);

// (model id, {"filename", "save_path", "urls"}) of a local model file such as
// "models/checkpoints/x.safetensors". The id comes from the metadata file "<path>.json" when it
// exists, else from the file's SHA-256 (and the metadata file is then written). Throws
// std::invalid_argument for a path with fewer than two folder levels.
std::pair<std::string, Json> handle_model_info(const std::string& model_path);

}  // namespace wendral
