/*
 * Backs the help panel's four POST endpoints, which send their work to the assistant service
 * through run_assistant_job. That function posts a job and polls /get_result until the status
 * leaves CREATED or RUNNING or the wait setting runs out. A question first has any images read to
 * text, is sent with the conversation memory as history, and with a non-empty answer is added to
 * that memory, the only in-memory state the handlers change. Feedback builds a report from the
 * validated body, the app's document or run record uploaded to the platform's store, ComfyUI
 * checks and host facts. The check uploads local images before sending.
 */
#include "servers/helper_service.h"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "core/schema.h"
#include "infra/confine.h"
#include "infra/files.h"
#include "infra/http_client.h"
#include "infra/log.h"
#include "infra/settings_registry.h"
#include "servers/app_sessions.h"
#include "servers/http/request_record.h"
#include "servers/http/response.h"
#include "servers/project_tree.h"
#include "utils/environ.h"
#include "utils/local_files.h"
#include "widgets/imagen_widgets/comfyui_client.h"
#include "widgets/imagen_widgets/comfyui_widget.h"
#include "widgets/language_models/gpt_widget.h"

namespace wendral {

namespace fs = std::filesystem;

namespace {

// ---- Request records ----

using http::member;
using http::member_or;
using http::request_record;
using T = FieldType;

// Built once on first call; function-local static initialisation is thread-safe, and the role
// member accepts only "user" or "assistant".
RecordSchemaRef message_item() {
  static const RecordSchemaRef record = [] {
    Field role = member("role", T::string());
    role.choices = {"user", "assistant"};
    return make_record(
        RecordSchema{.name = "MessageItem", .fields = {role, member("content", T::string())}});
  }();
  return record;
}

// images defaults to an empty array, so handle_query can always iterate body["images"].
RecordSchemaRef query_request() {
  return request_record(
      "QueryRequest",
      {member("question", T::string()), member_or("images", T::array(T::string()), Json::array())});
}

// Every member has a default, so an empty object passes. Several members (os_version,
// python_version, launch_args, bot_json_url, warning_message and the comfyui ones) are overwritten
// by the handler whatever the client sent.
RecordSchemaRef feedback_request() {
  auto messages = T::array(T::nested(message_item()));
  auto optional_text = T::nullable(T::string());
  return request_record(
      "SubmitFeedbackRequest",
      {member_or("feedback_detail", T::string(), ""),
       member_or("feedback_images", T::array(T::string()), Json::array()),
       member_or("email", T::string(), ""),
       member_or("wechat", T::string(), ""),
       member_or("trace_id", T::string(), ""),
       member_or("app_id", T::string(), ""),
       member_or("comfyui_install_method", T::string(), ""),
       member_or("network_status", T::string(), ""),
       member_or("edit_error", optional_text, nullptr),
       member_or("bot_messages", messages, Json::array()),
       member_or("bot_log", optional_text, nullptr),
       member_or("helper_messages", messages, Json::array()),
       member_or("runtime_error", optional_text, nullptr),
       member_or("bot_json_url", T::string(), ""),
       member_or("os_version", T::string(), ""),
       member_or("python_version", T::string(), ""),
       member_or("launch_args", T::map(T::any()), Json::object()),
       member_or("comfyui_version", T::nullable(T::map(T::any())), Json::object()),
       member_or("comfyui_api", T::string(), ""),
       member_or("comfyui_is_local", T::nullable(T::boolean()), false),
       member_or("warning_message", T::string(), "")});
}

RecordSchemaRef check_request() {
  return request_record("IPCheckRequest",
                        {member_or("text", T::string(), ""),
                         member_or("images", T::array(T::string()), Json::array())});
}

// Declared here so register_helper_service can name handlers defined later in the anonymous
// namespace.
void handle_clear_memory(const http::Request& req, http::Response& res);
void handle_query(const http::Request& req, http::Response& res);
void handle_submit_feedback(const http::Request& req, http::Response& res);
void handle_ip_check(const http::Request& req, http::Response& res);

}  // namespace

// ---- Routes ----

void register_helper_service(http::Router& router) {
  // Only the three handlers that read req.validated get a body record; clear_memory reads no body.
  router.post("/api/helper/clear_memory", handle_clear_memory)
      .post("/api/helper/query", handle_query, {.body = http::record_validator(query_request())})
      .post("/api/helper/submit_feedback", handle_submit_feedback,
            {.body = http::record_validator(feedback_request())})
      .post("/api/helper/ip_check", handle_ip_check,
            {.body = http::record_validator(check_request())});
}

namespace {

// ---- Conversation memory ----

std::mutex& memory_mutex() {
  // Function-local statics are built on first use, which avoids any order problem between files'
  // static initialisers.
  static std::mutex mutex;
  return mutex;
}

// Callers must hold memory_mutex() while touching the value this returns.
Json& memory_unlocked() {
  static Json memory = Json::array();
  return memory;
}

}  // namespace

// Returns a copy taken under the lock, so a caller reads it without the lock while other threads
// append.
Json assistant_memory() {
  std::lock_guard lock(memory_mutex());
  return memory_unlocked();
}

void clear_assistant_memory() {
  std::lock_guard lock(memory_mutex());
  memory_unlocked() = Json::array();
}

namespace {

// Both pushes happen under one lock, so each question stays next to its answer and no other
// thread's pair lands between them.
void remember(const std::string& question, const std::string& answer) {
  std::lock_guard lock(memory_mutex());
  memory_unlocked().push_back({{"role", "user"}, {"content", question}});
  memory_unlocked().push_back({{"role", "assistant"}, {"content", answer}});
}

// ---- The assistant service ----

std::string assistant_url(const std::string& path) {
  auto base = setting_if_set(settings::kAssistantUrl);
  if (!base)
    throw std::runtime_error(std::string("the assistant service is not configured: set ") +
                             settings::kAssistantUrl.name() + " to its address");
  std::string url = *base;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + path;
}

Json post_to_assistant(const std::string& path, const Json& body) {
  std::string url = assistant_url(path);
  // The HTTP status is not checked: any body that parses as JSON is returned, and only a non-JSON
  // body fails, with the status named in the message.
  HttpResponse response = http_post_json(url, body);
  auto parsed = try_parse_json(response.body);
  if (!parsed)
    throw std::runtime_error("the assistant service answered " + path + " with status " +
                             std::to_string(response.status) + " and text that is not JSON");
  return *parsed;
}

bool still_working(const Json& reply) {
  // A reply that is not an object or lacks a string status counts as finished, so it ends the
  // wait.
  if (!reply.is_object() || !reply.contains("status") || !reply["status"].is_string()) return false;
  const std::string status = reply["status"].get<std::string>();
  return status == "CREATED" || status == "RUNNING";
}

// How long a job may keep answering "CREATED" or "RUNNING" (seconds): a service that never
// finishes must not hold a request thread for ever.
long assistant_wait_seconds() {
  return static_cast<long>(setting_value(settings::kAssistantMaxWait));
}

// Posts a job and waits for its final reply, asking once a second until the wait bound.
Json run_assistant_job(const std::string& path, const Json& body) {
  // The posted job must answer with a non-null task_id; each poll sends only that id.
  Json posted = post_to_assistant(path, body);
  if (!posted.is_object() || !posted.contains("task_id") || posted["task_id"].is_null())
    throw std::runtime_error("the assistant service answered " + path +
                             " without a task_id: " + dumps(posted));
  Json task{{"task_id", posted["task_id"]}};
  const long limit = assistant_wait_seconds();
  // The deadline starts after the job is posted, and the first poll runs at once. With a limit of
  // 0, one poll is made and, if still working, the job throws straight after it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit);
  for (;;) {
    Json reply = post_to_assistant("/get_result", task);
    if (!still_working(reply)) return reply;
    if (std::chrono::steady_clock::now() >= deadline) {
      throw std::runtime_error("the assistant service was still working on " + path + " after " +
                               std::to_string(limit) + " seconds (setting " +
                               settings::kAssistantMaxWait.name() + ")");
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

Json result_of(const Json& reply) {
  // Null when the reply has no result, which text_of turns into an empty string.
  if (!reply.is_object() || !reply.contains("result")) return nullptr;
  return reply["result"];
}

std::string text_of(const Json& value) {
  if (value.is_null()) return "";
  // Strings are returned as they are, other values as JSON text with non-ASCII characters left
  // unescaped, and null as "".
  return value.is_string() ? value.get<std::string>() : dumps(value, {.ensure_ascii = false});
}

// ---- Question ----

constexpr const char* kOcrSystemPrompt =
    "You are a OCR detector, you will always faithfully extract the text in the input image";
constexpr const char* kOcrUserPrompt = "Please extract the text in the provided image:";

std::string read_image_text(const std::string& image) {
  // A fresh widget and Environ are used for each image; the extracted text is the widget's reply
  // output.
  GPTWidget widget;
  Environ environ;
  Json outputs = widget(environ, Json{{"model", "gpt-4o"},
                                      {"system_prompt", kOcrSystemPrompt},
                                      {"user_prompt", kOcrUserPrompt},
                                      {"input_image", image}});
  return text_of(outputs["reply"]);
}

void handle_query(const http::Request& req, http::Response& res) {
  const Json& body = *req.validated;
  std::string question = body["question"].get<std::string>();
  // Each image's text is appended on its own line in order: "Why?" with one image reading "Err 5"
  // becomes "Why?\nErr 5\n". The images are also sent as they are.
  for (const Json& image : body["images"])
    question += "\n" + read_image_text(image.get<std::string>()) + "\n";

  Json job{{"question", question}, {"images", body["images"]}};
  // The memory is a snapshot taken before the job; the lock is not held while waiting on the
  // service. History is sent as JSON text only when non-empty.
  Json history = assistant_memory();
  if (!history.empty()) job["history"] = dumps(history, {.ensure_ascii = false});
  std::string answer = text_of(result_of(run_assistant_job("/generate_reply", job)));
  // Only a non-empty answer is remembered, together with the question including its extracted
  // image text.
  if (!answer.empty()) remember(question, answer);
  res.json({{"reply", answer}});
}

void handle_clear_memory(const http::Request&, http::Response& res) {
  clear_assistant_memory();
  res.json({{"success", true}});
}

// ---- Feedback ----

// A trace or app id that could reach outside its folder counts as not given.
std::string usable_id(const Json& value) {
  // The body record makes both ids strings. An id containing '/', '\\' or "..", such as "../x",
  // becomes "".
  std::string id = value.get<std::string>();
  if (id.find('/') != std::string::npos || id.find('\\') != std::string::npos ||
      id.find("..") != std::string::npos)
    return "";
  return id;
}

std::optional<Json> app_data(const http::Request& req, const std::string& trace_id,
                             const std::string& app_id) {
  // A trace_id takes priority over app_id. A trace_id with no run record throws and fails the
  // whole feedback request.
  if (!trace_id.empty()) {
    auto data = get_runtime_data(trace_id);
    if (!data) throw std::runtime_error("no run record for trace_id " + dumps(Json(trace_id)));
    return data;
  }
  // With neither id given there is no app data, and the caller adds a warning instead.
  if (app_id.empty()) return std::nullopt;
  fs::path root = compute_root_path("app", req);
  auto folder = confine_component(root, app_id);
  if (!folder) throw std::runtime_error("invalid app_id " + dumps(Json(app_id)));
  fs::path document = *folder / "latest" / "automata.json";
  try {
    // The app's working copy is wrapped under "automata", matching the shape used when the data
    // comes from a run record.
    return Json{{"automata", read_json_file(document)}};
  } catch (const std::exception& e) {
    throw std::runtime_error("app_id " + dumps(Json(app_id)) +
                             " has no readable working copy: " + e.what());
  }
}

// Writes the app data where the platform's store can take it, and gives its URL.
std::string upload_app_data(const Json& data, const std::string& trace_id,
                            const std::string& app_id) {
  // The file goes in a "temp" folder relative to the working directory, named from both ids: with
  // only app id "a1" given the name is "_a1.json".
  fs::path file = fs::path("temp") / (trace_id + "_" + app_id + ".json");
  fs::create_directories(file.parent_path());
  write_file_atomic(file, dumps(data, {.indent = 2, .ensure_ascii = false}));
  return upload_file_to_brannic(file);
}

// Fills comfyui_version, comfyui_is_local and comfyui_api; problems become warnings, never
// failures, since the report matters most when the installation is broken.
void fill_comfyui(Json& record, std::string& warnings) {
  // Every path sets comfyui_api, comfyui_version and comfyui_is_local, so whatever the client sent
  // for them is replaced.
  std::string api = setting_value(settings::kComfyuiApi);
  record["comfyui_api"] = api;
  if (api.empty()) {
    record["comfyui_version"] = nullptr;
    record["comfyui_is_local"] = nullptr;
    warnings += "ComfyUI_API is not provided";
    return;
  }
  // Set to null before the call so that a failed call leaves it unknown rather than keeping the
  // client's value.
  record["comfyui_version"] = nullptr;
  try {
    record["comfyui_version"] = comfy_inspect_version(comfy_server(api));
  } catch (const HttpTransportError& e) {
    log_warning(std::string("the ComfyUI plugin's version could not be asked: ") + e.what());
    // A transport failure is reported to the user as an out-of-date plugin, while another failure
    // only logs.
    warnings += "ComfyUI Wendral Plugin is not the latest version\n";
  } catch (const std::exception& e) {
    // Another status: an older plugin without the call; the version stays unknown.
    log_info(std::string("the ComfyUI plugin gave no version: ") + e.what());
  }
  try {
    record["comfyui_is_local"] = check_comfyui_is_local(api);
  } catch (const std::exception& e) {
    log_warning(std::string("the ComfyUI local-server test failed: ") + e.what());
    record["comfyui_is_local"] = nullptr;
  }
}

std::string system_name() {
  utsname names{};
  // An empty name on failure makes os_family answer "Unknown".
  if (::uname(&names) != 0) return "";
  return names.sysname;
}

// The studio is a native program; its "runtime" is the compiler's build of it.
std::string runtime_version() {
  // __VERSION__ is the compiler's predefined version string in GCC and Clang.
  return std::string("C++ ") + __VERSION__;
}

void handle_submit_feedback(const http::Request& req, http::Response& res) {
  // Starts from the validated body; the steps below add server facts and warnings, whose text
  // replaces the client's warning_message.
  Json record = *req.validated;
  std::string warnings;
  std::string trace_id = usable_id(record["trace_id"]);
  std::string app_id = usable_id(record["app_id"]);

  std::string bot_json_url;
  // Any failure in finding or uploading the app data throws, so the report is not sent.
  if (auto data = app_data(req, trace_id, app_id)) {
    bot_json_url = upload_app_data(*data, trace_id, app_id);
  } else {
    warnings += "No valid automata json information\n";
  }
  fill_comfyui(record, warnings);

  record["os_version"] = os_family(system_name());
  record["python_version"] = runtime_version();
  // Uses the process's launch_args only when it is a JSON object; otherwise an empty object.
  record["launch_args"] = launch_args.is_object() ? launch_args : Json::object();
  record["bot_json_url"] = bot_json_url;
  record["warning_message"] = warnings;

  // The whole record passes through process_local_file_path_async before it is sent, and that
  // processed record is what the answer echoes.
  record = process_local_file_path_async(record);
  Json reply = run_assistant_job("/submit_feedback",
                                 {{"feedback_str", dumps(record, {.ensure_ascii = false})}});
  Json answer{{"success", true}, {"data", record}};
  std::string url = text_of(result_of(reply));
  // url is added only when the job's result has non-empty text.
  if (!url.empty()) answer["url"] = url;
  res.json(answer);
}

// ---- Check ----

void handle_ip_check(const http::Request& req, http::Response& res) {
  Json record = *req.validated;
  // Each image is replaced by a URL; a value that is neither a URL nor an existing file throws and
  // fails the request.
  for (Json& image : record["images"]) image = upload_to_brannic_if_local(image.get<std::string>());
  Json reply = run_assistant_job("/check_ip", {{"check_ip_input", dumps(record)}});
  // A reply without a result answers success false.
  if (!reply.is_object() || !reply.contains("result")) return res.json({{"success", false}});
  const Json& result = reply["result"];
  Json answer{{"success", true}};
  if (result.is_object())
    for (auto& [name, value] : result.items()) answer[name] = value;
  res.json(answer);
}

}  // namespace

std::string upload_to_brannic_if_local(const std::string& path) {
  if (is_valid_url(path)) return path;
  std::error_code ec;
  // An empty path is never tested as a file and so reaches the throw.
  if (!path.empty() && fs::is_regular_file(path, ec)) return upload_file_to_brannic(path);
  throw std::runtime_error("not a URL nor an existing file: " + dumps(Json(path)));
}

std::string os_family(const std::string& system_name) {
  std::string lowered = system_name;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  // Matching is by substring after lower-casing, tried in this order: "Darwin" becomes "darwin"
  // and gives "Mac".
  if (lowered.find("linux") != std::string::npos) return "Linux";
  if (lowered.find("darwin") != std::string::npos) return "Mac";
  if (lowered.find("windows") != std::string::npos) return "Windows";
  return "Unknown";
}

}  // namespace wendral
