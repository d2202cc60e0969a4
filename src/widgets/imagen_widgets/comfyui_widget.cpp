/*
 * Runs a stored ComfyUI workflow bundle for one task. execute reads the bundle, picks the server
 * address and either hands the run to the platform or calls comfyui_run. comfyui_run decides
 * whether the server is local, opens the WebSocket, writes the user's values into the input nodes
 * of the API form, queues it and waits for it to finish. It then reads the history entry, turns an
 * execution error into an exception and collects one output per output schema. Media outputs pass
 * through a MediaSaver, which fetches each file from the server and keeps it below the save root.
 * Whether the server is local decides how fill_inputs treats file inputs.
 */
#include "widgets/imagen_widgets/comfyui_widget.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <stdexcept>

#include "core/config.h"
#include "core/wendral_exception.h"
#include "infra/confine.h"
#include "infra/files.h"
#include "infra/http_client.h"
#include "infra/log.h"
#include "infra/settings_registry.h"
#include "infra/text.h"
#include "infra/uuid.h"
#include "infra/websocket_client.h"
#include "utils/local_files.h"
#include "utils/platform_client.h"
#include "widgets/imagen_widgets/comfyui_client.h"

namespace wendral {

namespace fs = std::filesystem;

namespace {

// Key of the engine's extra inputs inside the config; execute takes it out, so the rest of the map
// holds only node values.
constexpr const char* kExtraInputs = "comfy_extra_inputs";

// Any value that is not a string, null included, reads as "", so a missing field and a wrongly
// typed one are treated alike below.
std::string text_or_empty(const Json& value) {
  return value.is_string() ? value.get<std::string>() : "";
}

// Components of a media path, with empty and "." ones dropped: a save path never holds them.
std::string join_media_path(const std::vector<std::string>& parts) {
  std::string joined;
  for (const std::string& part : parts) {
    // Example: {"output", ".", "a.png"} joins to "output/a.png"; an empty subfolder gives the same
    // result.
    if (part.empty() || part == ".") continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return joined;
}

// Fills the input nodes of the API form from the user's values, in bundle order.
void fill_inputs(Json& prompt, const Json& input_schemas, const Json& user_inputs, bool is_local) {
  if (!input_schemas.is_object()) return;
  // Each schema is keyed by the node id that the API form and user_inputs also use; the schema's
  // title only goes into error texts.
  for (const auto& [node_id, schema] : input_schemas.items()) {
    std::string title = schema.is_object() ? text_or_empty(schema.value("title", Json())) : "";
    // Every schema node needs a user value; none is skipped.
    if (!user_inputs.is_object() || !user_inputs.contains(node_id))
      throw WendralException(error_codes::kAutomataInit, error_heads::kValueError,
                             title +
                                 " is not provided in the user_inputs, please check the input "
                                 "of the ComfyUI widget");
    // A node the API form lacks would reach ComfyUI as a node without a class.
    if (!prompt.is_object() || !prompt.contains(node_id) || !prompt[node_id].is_object())
      throw WendralException(error_codes::kAutomataInit, error_heads::kValueError,
                             "the input node " + excerpt(node_id) + " (" + excerpt(title) +
                                 ") of the bundle's schemas is not in its workflow_api; the "
                                 "bundle does not fit its workflow");
    Json value = user_inputs[node_id];
    // Only schemas with url_type take file values: text starting with "http" is passed on
    // unchanged, and any other text is read as a file name.
    if (schema.is_object() && schema.contains("url_type")) {
      if (!value.is_string())
        throw WendralException(error_codes::kAutomataInit, error_heads::kValueError,
                               title + " is " + excerpt(dumps(value)) + ", which is invalid");
      std::string text = value.get<std::string>();
      if (!text.starts_with("http")) {
        // A local server reads the same disk, so the name is resolved against the widget working
        // directory and sent as that full path, which must exist.
        if (is_local) {
          fs::path local = widget_working_directory() / text;
          if (!fs::exists(local))
            throw std::runtime_error("filename " + local.string() + " not exists");
          value = local.string();
        } else if (std::error_code ignored; fs::is_regular_file(text, ignored)) {
          // The file would leave the machine: only files inside the data directory may.
          if (!usable_local_file(text)) throw std::runtime_error(local_file_refusal(title, text));
          // For a remote server, an existing regular file is uploaded and the value becomes what
          // upload_file_to_brannic gives back; text that names no file is sent unchanged.
          value = upload_file_to_brannic(text);
        }
      }
    }
    // operator[] creates "inputs" when it is absent, and a non-object one is replaced, so
    // default_value can always be set.
    Json& inputs = prompt[node_id]["inputs"];
    if (!inputs.is_object()) inputs = Json::object();
    inputs["default_value"] = std::move(value);
  }
}

// Fetches one media file and saves it below the save root; gives the saved path.
class MediaSaver {
 public:
  // server_ is held by reference: the ComfyServer must outlive the saver, as the local one in
  // comfyui_run does.
  MediaSaver(const ComfyServer& server, std::string save_root)
      : server_(server), save_root_(std::move(save_root)) {}

  std::string save(const std::string& folder_type, const std::string& subfolder,
                   const std::string& filename) {
    // Example: type "output", subfolder "." and file "x.png" give "output/x.png", stored at
    // <base>/output/x.png.
    std::string relative = join_media_path({folder_type, subfolder, filename});
    fs::path base = save_root_.empty() ? widget_working_directory() : fs::path(save_root_);
    fs::create_directories(base);
    // The names come from the server: a file may only land below the save root.
    auto target = confine_path(base, relative);
    if (!target)
      throw std::runtime_error("the media path " + excerpt(relative) + " leaves the save root");
    // The subfolder may be nested, so its folders are made only after the confined target is
    // known.
    fs::create_directories(target->parent_path());
    // Streamed to the file: a video output can be larger than the memory a run may take.
    save_media_file(server_, filename, subfolder, folder_type, *target);
    // Without a save root the path stays relative to the working directory; with save root
    // "/data/run" it reads "/data/run/output/x.png".
    return save_root_.empty() ? relative : join_media_path({save_root_, relative});
  }

  // {"filename", "subfolder", "type"} records.
  std::string save_record(const Json& record) {
    // Image and audio entries are such records; a missing field reads as "" and is dropped from
    // the joined path.
    return save(text_or_empty(record.value("type", Json())),
                text_or_empty(record.value("subfolder", Json())),
                text_or_empty(record.value("filename", Json())));
  }

  // Video entries are path strings such as "output/clips/a.mp4", split into type, subfolder and
  // name; a non-string entry throws, which comfyui_run reports as an output error.
  std::string save_path_text(const Json& path) {
    auto [type, subfolder, filename] = split_media_path(path.get<std::string>());
    return save(type, subfolder, filename);
  }

 private:
  const ComfyServer& server_;
  std::string save_root_;
};

// The saved paths of one node output's media entries of `url_type`, or nothing for another type.
std::optional<Json> save_media(MediaSaver& saver, const Json& output, const std::string& url_type,
                               bool first_only) {
  // Images are listed under "images", audio and video under a key equal to their type. Any other
  // url_type yields nothing, so its title stays unset and the title check in comfyui_run fails for
  // it.
  std::string key = url_type == "image" ? "images" : url_type;
  if (url_type != "image" && url_type != "audio" && url_type != "video") return std::nullopt;
  // at throws when the output lacks the key; comfyui_run turns that into an output-processing
  // error.
  const Json& entries = output.at(key);
  Json saved = Json::array();
  for (const Json& entry : entries) {
    saved.push_back(url_type == "video" ? saver.save_path_text(entry) : saver.save_record(entry));
    // A string schema takes only the first entry; an empty list falls through to the throw below.
    if (first_only) return saved[0];
  }
  if (first_only) throw std::runtime_error("the output has no " + key);
  return saved;
}

void collect_outputs(Json& outputs, const Json& history_outputs, const Json& output_schemas,
                     MediaSaver& saver) {
  if (!history_outputs.is_object() || !output_schemas.is_object()) return;
  for (const auto& [node_id, output] : history_outputs.items()) {
    // History nodes without an output schema are ignored. Outputs are keyed by schema title, so
    // when two schemas share a title, the last node visited wins.
    if (!output_schemas.contains(node_id)) continue;
    const Json& schema = output_schemas[node_id];
    std::string title = text_or_empty(schema.value("title", Json()));
    std::string type = text_or_empty(schema.value("type", Json()));
    if (type == "array") {
      std::string url_type =
          schema.contains("items") ? text_or_empty(schema["items"].value("url_type", Json())) : "";
      if (auto saved = save_media(saver, output, url_type, false)) outputs[title] = *saved;
    } else if (type == "string" && schema.contains("url_type")) {
      std::string url_type = text_or_empty(schema["url_type"]);
      if (auto saved = save_media(saver, output, url_type, true)) outputs[title] = *saved;
    } else {
      // A non-media output gives the first element of the node's "output" list; at throws when
      // either is missing.
      outputs[title] = output.at("output").at(0);
    }
  }
}

// A history entry whose status is "error": the first execution_error message as the error.
void check_run_status(const Json& entry) {
  // An entry without a status object, or with any status_str other than "error", passes as a
  // success.
  if (!entry.is_object() || !entry.contains("status") || !entry["status"].is_object()) return;
  const Json& status = entry["status"];
  if (status.value("status_str", Json()) != Json("error")) return;
  const Json& messages = status.value("messages", Json::array());
  if (!messages.is_array()) return;
  // Messages are [kind, data] pairs and only the first execution_error is raised. An error status
  // without one throws nothing, and comfyui_run then returns an empty map.
  for (const Json& message : messages) {
    if (!message.is_array() || message.size() < 2 || message[0] != Json("execution_error"))
      continue;
    const Json& data = message[1];
    std::string traceback;
    // The traceback may be a list of lines, joined without separators, or one string.
    if (data.contains("traceback") && data["traceback"].is_array())
      for (const Json& line : data["traceback"]) traceback += text_or_empty(line);
    else
      traceback = text_or_empty(data.value("traceback", Json()));
    throw WendralException(error_codes::kComfyRuntime, error_heads::kComfyRuntime,
                           text_or_empty(data.value("exception_message", Json())), traceback);
  }
}

bool is_local_server(const ComfyServer& server) {
  // A host that names another machine is remote without asking. For a local-looking host, the
  // plugin is asked whether the working directory exists on the server's side. A false answer
  // makes it remote; a missing "exist", a non-200 answer or a failed call all count as local.
  if (!server.looks_local()) return false;
  try {
    CheckExistAnswer answer = comfy_check_exist(server, widget_working_directory());
    if (answer.status == 200) return answer.exist.value_or(true);
    log_info("The Wendral Plugin is not latest");
  } catch (const std::exception&) {
    // An older server without the plugin: trust the address.
  }
  return true;
}

Json read_bundle(const Environ& environ, const Json& extra) {
  std::string location = text_or_empty(extra.value("location", Json()));
  // An explicit location wins over comfy_workflow_id and is read as given.
  if (!location.empty()) return read_json_file(location);
  std::string id = text_or_empty(extra.value("comfy_workflow_id", Json()));
  // The id must pass is_dotless_component before it becomes a folder name under the workflow root.
  if (!is_dotless_component(id))
    throw std::runtime_error("comfy_workflow_id " +
                             excerpt(dumps(extra.value("comfy_workflow_id", Json()))) +
                             " is not a valid id");
  auto root = environ.find(environ_keys::kComfyWorkflowRoot);
  if (!root || !root->is_string())
    throw std::runtime_error("COMFY_WORKFLOW_ROOT is not set, so comfy_workflow_id " + id +
                             " cannot be found");
  // Example: root "/wf" and id "abc" read "/wf/abc/workflow.wendral.json".
  return read_json_file(fs::path(root->get<std::string>()) / id / "workflow.wendral.json");
}

}  // namespace

const WidgetInfo& ComfyUIWidget::static_info() {
  static const WidgetInfo info{
      .NAME = "ComfyUI Widget",
      .CATEGORY = "Visual Generation/ComfyUI Widget",
      .dynamic_schema = true,
  };
  return info;
}

Json ComfyUIWidget::execute(Environ& environ, const Json& config) {
  // A non-object config gives no inputs; the copy lets kExtraInputs be removed so that only node
  // values remain.
  Json inputs = config.is_object() ? config : Json::object();
  Json extra = inputs.value(kExtraInputs, Json::object());
  inputs.erase(kExtraInputs);
  // Under the deploy setting the platform runs the bundle by its id: no bundle is read and the api
  // is not used.
  if (setting_raw(settings::kBrannicDeploy))
    return comfyui_run_brannic(text_or_empty(extra.value("comfy_workflow_id", Json())), inputs,
                               brannic_headers_of(environ));
  Json bundle = read_bundle(environ, extra);
  bool is_cloud = environ.get(environ_keys::kIsCloud) == Json(true);
  // Only cloud runs have a save root; otherwise media land in the working directory.
  std::string save_root = is_cloud ? text_or_empty(environ.get(environ_keys::kSaveRoot)) : "";
  std::string api = text_or_empty(extra.value("api", Json()));
  if (api.empty()) api = default_comfyui_api();
  Json result = comfyui_run(
      api, bundle.value("workflow", Json()), bundle.value("workflow_api", Json::object()),
      bundle.value("schemas", Json::object()), inputs, save_root, [this](double value, double max) {
        // Turned into a rounded percentage, e.g. step 3 of 20 reports 15; a max of 0 is skipped so
        // nothing is divided by zero.
        if (max > 0) report_progress(std::round(value / max * 100));
      });
  // Cloud results pass through process_local_file_path_async before they are returned.
  if (is_cloud) result = process_local_file_path_async(result);
  return result;
}

Json comfyui_run(const std::string& api, const Json& workflow, Json prompt, const Json& schemas,
                 const Json& user_inputs, const std::string& save_root,
                 const ComfyRunProgress& on_progress) {
  ComfyServer server = comfy_server(api);
  // Decided before fill_inputs, which needs it to resolve file inputs.
  bool local = is_local_server(server);
  log_info(local ? "using local comfyui" : "using remote comfyui");
  std::string client_id = uuid4_text();
  // Opened before queueing, so the server's messages for this client_id, the completion one
  // included, reach a socket that is already listening.
  auto socket = open_comfy_socket(server, client_id);
  fill_inputs(prompt, schemas.value("inputs", Json::object()), user_inputs, local);
  Json queued = queue_prompt(workflow, prompt, server, client_id);
  if (!queued.is_object() || !queued.contains("prompt_id"))
    throw std::runtime_error("ComfyUI gave no prompt_id: " + excerpt(dumps(queued)));
  std::string prompt_id = text_or_empty(queued["prompt_id"]);
  // Blocks with no time limit until the server reports the prompt done; a socket that closes first
  // throws WebSocketError.
  wait_for_prompt(*socket, prompt_id, on_progress);
  socket->close();

  Json history = get_history(server, prompt_id);
  // The history answer is keyed by prompt id. A missing entry becomes an empty object, which
  // collects nothing and then fails the title check for any expected output.
  Json entry = history.is_object() ? history.value(prompt_id, Json::object()) : Json::object();
  check_run_status(entry);
  if (entry.value("status", Json::object()).value("status_str", Json()) == Json("error"))
    return Json::object();

  const Json output_schemas = schemas.value("outputs", Json::object());
  Json outputs = Json::object();
  MediaSaver saver(server, save_root);
  // Any failure while saving or reading outputs becomes one output-processing error that carries
  // the original message.
  try {
    collect_outputs(outputs, entry.value("outputs", Json::object()), output_schemas, saver);
  } catch (const std::exception& error) {
    throw WendralException(error_codes::kComfyOutputProcessing, error_heads::kComfyOutputProcessing,
                           std::string("Error occurs when we deal with the outputs of ComfyUI "
                                       "workflow with Wendral-Plugin nodes: ") +
                               error.what());
  }
  // Every output schema must have produced its titled value, and a non-string title always fails.
  // The error detail lists the titles and what was collected.
  Json titles = Json::array();
  for (const auto& [node_id, schema] : output_schemas.items())
    titles.push_back(schema.value("title", Json()));
  for (const Json& title : titles) {
    if (title.is_string() && outputs.contains(title.get<std::string>())) continue;
    throw WendralException(
        error_codes::kComfyOutputProcessing, error_heads::kComfyOutputProcessing,
        "Wendral outputs Node '" + text_or_empty(title) +
            "' cannot be founded in the ComfyUI results. Please check the ComfyUI workflow.",
        "output titles: " + dumps(titles) + "\noutputs collected: " + dumps(outputs));
  }
  return outputs;
}

Json comfyui_run_brannic(const std::string& workflow_id, const Json& inputs,
                         const Json& extra_headers) {
  Json input = inputs;
  // These two fields are not sent to the platform.
  input.erase("callback");
  input.erase("widget_run_id");
  std::string url = openapi_path_workflow_run_v2();
  // The input goes as JSON text inside a string field, not as a nested object.
  Json body = {{"workflow_id", workflow_id}, {"input", dumps(input)}};
  log_info("run workflow on the platform: " + url + " " + dumps(body));
  HttpResponse response;
  try {
    HttpOptions options;
    options.headers = platform_json_headers(brannic_api_key(), extra_headers);
    // Up to three retries, two seconds apart.
    options.max_retries = 3;
    options.retry_backoff = std::chrono::seconds(2);
    response = http_post_json(url, body, options);
  } catch (const HttpTransportError& error) {
    throw WendralException(
        error_codes::kHttpRequest, "HTTP Request Error",
        "Network error while running workflow " + workflow_id + ": " + error.what());
  } catch (const std::exception& error) {
    throw WendralException(
        error_codes::kHttpRequest, "HTTP Request Error",
        "Unexpected error while running workflow " + workflow_id + ": " + error.what());
  }
  std::string status = std::to_string(response.status);
  Json answer;
  // The body is parsed whatever the status, because failure answers carry reason and message; a
  // body that is not JSON fails with the status and the body in the text.
  try {
    answer = parse_json(response.body);
  } catch (const std::exception& error) {
    throw WendralException(error_codes::kHttpRequest, "Invalid JSON Response",
                           "Failed to parse response as JSON (status code: " + status +
                               "): " + error.what() + ", response: " + response.body);
  }
  if (response.status == 200) {
    try {
      return parse_platform_result(answer);
    } catch (const std::exception& error) {
      throw WendralException(error_codes::kHttpRequest, "Invalid Response Format",
                             "Response missing or invalid 'result' field (status code: " + status +
                                 "): " + error.what());
    }
  }
  // A string field is used as it is, any other JSON value as its dump, and a missing or null one
  // falls back to the given text.
  auto field = [&](const char* name, const char* fallback) {
    if (!answer.is_object() || !answer.contains(name) || answer[name].is_null())
      return std::string(fallback);
    return answer[name].is_string() ? answer[name].get<std::string>() : dumps(answer[name]);
  };
  throw WendralException(error_codes::kHttpRequest, "HTTP Request Error",
                         "Workflow failed to run (status code: " + status +
                             "). Reason: " + field("reason", "Unknown reason") +
                             ". Message: " + field("message", "No error message provided"),
                         "Response: " + response.body);
}

std::tuple<std::string, std::string, std::string> split_media_path(const std::string& path) {
  std::string normal = path;
  std::replace(normal.begin(), normal.end(), '\\', '/');
  std::vector<std::string> parts;
  size_t start = 0;
  // Splits on every slash and keeps empty components. On the last one, slash is npos, and substr
  // with that length takes the rest of the text.
  for (;;) {
    size_t slash = normal.find('/', start);
    parts.push_back(normal.substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // parts always holds at least one element, so a path with no slash gives ("", ".", name).
  if (parts.size() < 2) return {"", ".", parts.empty() ? "" : parts.back()};
  std::string subfolder;
  // The middle components join into the subfolder: "output/a/b/x.mp4" gives ("output", "a/b",
  // "x.mp4"), and "a//b" gives ("a", ".", "b").
  for (size_t i = 1; i + 1 < parts.size(); ++i) {
    if (!subfolder.empty()) subfolder += '/';
    subfolder += parts[i];
  }
  return {parts.front(), subfolder.empty() ? "." : subfolder, parts.back()};
}

// Makes the same decision as comfyui_run, including the plugin question for local-looking hosts.
bool check_comfyui_is_local(const std::string& api) {
  return is_local_server(comfy_server(api));
}

}  // namespace wendral
