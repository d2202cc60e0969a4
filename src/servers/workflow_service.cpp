#include "servers/workflow_service.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/wendral_exception.h"
#include "core/workflow.h"
#include "infra/confine.h"
#include "infra/exception_text.h"
#include "infra/files.h"
#include "infra/json.h"
#include "infra/log.h"
#include "infra/trace.h"
#include "infra/uuid.h"
#include "runners/runner.h"
#include "servers/http/body_members.h"
#include "servers/http/event_stream.h"
#include "servers/item_versions.h"
#include "servers/project_tree.h"
#include "utils/environ.h"
#include "utils/hash_value.h"
#include "utils/widget_registry.h"

namespace wendral {

namespace fs = std::filesystem;

namespace {

using http::optional_member;
using http::required_member;
using http::text_member;

constexpr const char* kTavrixFile = "tavrix.json";
constexpr const char* kReactflowFile = "reactflow.json";
constexpr const char* kMetadataFile = "metadata.json";
constexpr const char* kRunRecordFile = "runtime_data.json";
constexpr const char* kNoDisplayName = "Warning: Display Name not Specified";

// ---- Request members ----

// The request body as an object. No body at all (a GET) reads as {}, so what is missing is
// reported like any missing member.
const Json& body_object(const http::Request& request) {
  static const Json kNoMembers = Json::object();
  const Json& body = request.json();
  if (body.is_null() && request.body.empty()) return kNoMembers;
  if (!body.is_object()) {
    throw http::RequestValidationError({"body"}, "value is not a valid dict", "type_error.dict");
  }
  return body;
}

std::string flow_id_member(const Json& body) {
  const std::string& flow_id = text_member(required_member(body, "flow_id"), "flow_id");
  require_component(flow_id, "flow_id");
  return flow_id;
}

std::string version_name_member(const Json& body) {
  auto value = optional_member(body, "version_name");
  if (!value) return kLatestVersion;
  std::string name = text_member(*value, "version_name");
  require_component(name, "version_name");
  return name;
}

// The real folder of a workflow (and of one of its versions), refused with 400 when a link
// planted in the tree would carry a save or a read out of it. REQUIRES: single components.
fs::path item_folder(const std::string& flow_id) {
  auto folder = confine_component(WORKFLOW_SAVE_ROOT, flow_id);
  if (!folder) throw http::HttpError(400, "Invalid flow_id");
  return *folder;
}

fs::path version_folder(const std::string& flow_id, const std::string& version) {
  auto folder = confine_path(WORKFLOW_SAVE_ROOT, flow_id + "/" + version);
  if (!folder) throw http::HttpError(400, "Invalid flow_id");
  return *folder;
}

// ---- Stored files ----

void write_document(const fs::path& path, const Json& value) {
  DumpOptions options;
  options.indent = 2;
  write_json_file(path, value, options);
}

// The stored object, or {} when the folder or the file is absent.
Json read_document_or_empty(const fs::path& folder, const char* name) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return Json::object();
  auto path = confine_component(folder, name);
  if (!path) throw http::HttpError(400, "Invalid flow_id");
  if (!fs::is_regular_file(*path, ec)) return Json::object();
  return read_json_file(*path);
}

// ---- Storage endpoints ----

void save(const http::Request& request, http::Response& response) {
  const Json& body = body_object(request);
  const std::string flow_id = flow_id_member(body);
  const Json& workflow = required_member(body, "workflow");
  Json reactflow = reactflow_record(body);
  if (is_empty_document(workflow, {"blocks", "inputs", "outputs", "context"})) {
    response.json({{"success", false}, {"message", "empty tavrix"}});
    return;
  }
  const fs::path folder = version_folder(flow_id, kLatestVersion);
  fs::create_directories(folder);
  write_document(folder / kTavrixFile, workflow);
  write_document(folder / kReactflowFile, reactflow);
  response.json({{"success", true}});
}

void release(const http::Request& request, http::Response& response) {
  const Json& body = body_object(request);
  const std::string flow_id = flow_id_member(body);
  const Json& workflow = required_member(body, "workflow");
  const Json& metadata = required_member(body, "metadata");
  Json reactflow = reactflow_record(body);
  const fs::path folder = version_folder(flow_id, release_folder_name(body));
  fs::create_directories(folder);
  write_document(folder / kTavrixFile, workflow);
  write_document(folder / kReactflowFile, reactflow);
  write_document(folder / kMetadataFile, metadata);
  response.json({{"success", true}});
}

void get_version_list(const http::Request& request, http::Response& response) {
  const Json& body = body_object(request);
  const fs::path folder = item_folder(listed_item_id(body, "flow_id"));
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) throw http::HttpError(404, "Flow ID not found");
  response.json({{"data", version_list(folder)}});
}

void get_workflow_versions(const http::Request& request, http::Response& response) {
  const Json& body = body_object(request);
  const fs::path folder = item_folder(flow_id_member(body));
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    throw std::runtime_error("no workflow folder " + folder.filename().string());
  }
  Json versions = Json::array();
  for (const auto& entry : version_folders(folder)) versions.push_back(entry.filename().string());
  response.json({{"versions", std::move(versions)}});
}

// The version folder a getter reads, or none when the request names no workflow (not an error
// for the getters).
std::optional<fs::path> getter_folder(const Json& body) {
  auto value = optional_member(body, "flow_id");
  if (!value || value->is_null()) return std::nullopt;
  const std::string& flow_id = text_member(*value, "flow_id");
  require_component(flow_id, "flow_id");
  return version_folder(flow_id, version_name_member(body));
}

void get_tavrix(const http::Request& request, http::Response& response) {
  auto folder = getter_folder(body_object(request));
  Json data = folder ? read_document_or_empty(*folder, kTavrixFile) : Json::object();
  response.json({{"data", std::move(data)}});
}

void get_flow(const http::Request& request, http::Response& response) {
  auto folder = getter_folder(body_object(request));
  Json flow = folder ? read_document_or_empty(*folder, kReactflowFile) : Json::object();
  if (!flow.is_object()) flow = Json::object();
  flow["metadata"] = folder ? read_document_or_empty(*folder, kMetadataFile) : Json::object();
  response.json(flow);
}

// ---- Widget palette ----

Json widget_entry(const std::string& name) {
  const auto& display_names = WIDGETS.display_names();
  auto it = display_names.find(name);
  return {{"name", name},
          {"display_name", it == display_names.end() ? std::string(kNoDisplayName) : it->second}};
}

void get_widget_list(const http::Request&, http::Response& response) {
  Json widgets = Json::array();
  for (const auto& [name, module] : WIDGETS.module_dict()) widgets.push_back(widget_entry(name));
  response.json({{"widget_list", std::move(widgets)}});
}

// Categories read "usage/category name". One without "/" (a custom widget may declare any text)
// is shown as a usage of its own holding one category of the same name, so its widgets still
// reach the palette.
void get_widget_category_list(const http::Request&, http::Response& response) {
  OrderedMap<Json> groups;  // usage to its items
  for (const auto& [category, names] : WIDGETS.categories()) {
    auto slash = category.find('/');
    std::string usage = slash == std::string::npos ? category : category.substr(0, slash);
    std::string name = slash == std::string::npos ? category : category.substr(slash + 1);
    if (name.empty()) continue;
    Json children = Json::array();
    for (const auto& widget : names) children.push_back(widget_entry(widget));
    Json& items = groups[usage];
    if (items.is_null()) items = Json::array();
    items.push_back({{"name", name}, {"children", std::move(children)}});
  }
  Json list = Json::array();
  for (auto& [usage, items] : groups) {
    list.push_back({{"title", usage}, {"items", std::move(items)}});
  }
  response.json({{"widget_list", std::move(list)}});
}

void get_widgets_by_category(const http::Request& request, http::Response& response) {
  const Json& body = body_object(request);
  const Json& category = required_member(body, "widget_category");
  Json names = Json::array();
  if (category.is_string()) {
    auto it = WIDGETS.categories().find(category.get_ref<const std::string&>());
    if (it != WIDGETS.categories().end()) {
      for (const auto& name : it->second) names.push_back(name);
    }
  }
  response.json({{"widget_list", std::move(names)}});
}

// ---- Runs ----

// The accepted, unfinished runs in arrival order, and the slots that bound how many execute.
class RunBook {
 public:
  void accept(const std::string& run_id) {
    std::lock_guard lock(mutex_);
    if (std::find(runs_.begin(), runs_.end(), run_id) == runs_.end()) runs_.push_back(run_id);
  }
  // 1 for the oldest unfinished run; 0 when the run is not in the list.
  std::size_t position(const std::string& run_id) {
    std::lock_guard lock(mutex_);
    auto it = std::find(runs_.begin(), runs_.end(), run_id);
    return it == runs_.end() ? 0 : static_cast<std::size_t>(it - runs_.begin()) + 1;
  }
  void finish(const std::string& run_id) {
    std::lock_guard lock(mutex_);
    auto it = std::find(runs_.begin(), runs_.end(), run_id);
    if (it != runs_.end()) runs_.erase(it);
  }
  void acquire_slot() { slots_.acquire(); }
  void release_slot() { slots_.release(); }

 private:
  std::mutex mutex_;
  std::vector<std::string> runs_;
  std::counting_semaphore<MAX_CONCURRENT_TASKS> slots_{MAX_CONCURRENT_TASKS};
};

RunBook& run_book() {
  static RunBook book;
  return book;
}

// Keeps a run's record (the data object of its latest event) on disk. Events are handed over in
// the order the run sends them and one thread writes them, always the newest one waiting, so an
// older event never lands after a newer one; events that a newer one overtakes before they are
// written are skipped, since the record only ever holds the latest.
class RunRecordWriter {
 public:
  explicit RunRecordWriter(fs::path path) : path_(std::move(path)) {}
  ~RunRecordWriter() { close(); }
  RunRecordWriter(const RunRecordWriter&) = delete;
  RunRecordWriter& operator=(const RunRecordWriter&) = delete;

  // Replaces what is waiting to be written. Ignored once closed: a progress report that a widget
  // sends after its run ended must not overwrite the run's last event.
  void write(Json data) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    pending_ = std::move(data);
    if (!writer_.joinable()) writer_ = std::thread([this] { drain(); });
    wake_.notify_one();
  }

  // Writes what is waiting, then stops the writer.
  void close() {
    std::thread writer;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      wake_.notify_one();
      writer = std::move(writer_);
    }
    if (writer.joinable()) writer.join();
  }

 private:
  void drain() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [&] { return pending_.has_value() || closed_; });
      if (!pending_) return;
      Json data = std::move(*pending_);
      pending_.reset();
      lock.unlock();
      save(data);
      lock.lock();
    }
  }

  void save(const Json& data) const {
    try {
      fs::create_directories(path_.parent_path());
      FileLock lock(path_);
      write_document(path_, data);
    } catch (const std::exception& error) {
      log_error(std::string("Error saving runtime data: ") + error.what());
    }
  }

  const fs::path path_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::optional<Json> pending_;
  bool closed_ = false;
  std::thread writer_;
};

// The engine's event names as the stream sends them: "task_" becomes "node_".
std::string stream_event_name(std::string_view event_type) {
  std::string name(event_type);
  for (auto at = name.find("task_"); at != std::string::npos; at = name.find("task_", at + 5)) {
    name.replace(at, 5, "node_");
  }
  return name;
}

Json optional_number(const std::optional<double>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// What a failed run reports: the error's own text and the fullest account of it we have.
struct RunFailure {
  std::string message;
  std::string detail;
};

RunFailure describe_failure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const WendralException& e) {
    std::string detail = e.error_code() + " " + e.error_head() + ": " + e.msg();
    if (e.traceback()) detail += "\n" + *e.traceback();
    return {e.msg(), detail};
  } catch (const std::exception& e) {
    return {e.what(), describe_exception(e)};
  } catch (...) {
    return {"unknown error", "unknown error"};
  }
}

// One accepted run: what it runs, and the channels its progress leaves by.
class WorkflowRun {
 public:
  WorkflowRun(std::string run_id, Workflow workflow, Json payload, Json node_id_map,
              std::string run_name)
      : run_id_(std::move(run_id)),
        workflow_(std::move(workflow)),
        payload_(std::move(payload)),
        node_id_map_(std::move(node_id_map)),
        run_name_(std::move(run_name)),
        queue_(std::make_shared<http::EventQueue>()),
        record_(fs::path(WORKFLOW_RUNS_SAVE_ROOT) / run_id_ / kRunRecordFile) {}

  const std::string& run_id() const { return run_id_; }
  const std::shared_ptr<http::EventQueue>& queue() const { return queue_; }

  // The run thread: waits for a slot, runs the workflow from its beginning, and always ends the
  // stream, whatever the run did.
  void execute() {
    RunBook& book = run_book();
    book.acquire_slot();
    if (std::size_t position = book.position(run_id_); position > 1) {
      queue_->push({"queuing", Json{{"previous_tasks", position - 1}}});
    }
    try {
      Runner runner([this](const RunnerEvent& event) { publish(event); });
      runner.set_run_name(run_name_);
      // WORKFLOW_ROOT lets a workflow task of this run find the stored workflow it calls.
      Environ environ(
          Json{{environ_keys::kCurrentTaskId, run_id_},
               {environ_keys::kWorkflowRoot, fs::absolute(WORKFLOW_SAVE_ROOT).string()}});
      runner.run_workflow(workflow_, environ, payload_);
    } catch (...) {
      RunFailure failure = describe_failure(std::current_exception());
      log_error("ERROR:error_message: " + failure.message + "\n" + failure.detail);
      Json outputs = {{"error_message", failure.message}, {"error_message_detail", failure.detail}};
      publish({.event_type = runner_events::kWorkflowEnd,
               .task_status = task_status::kFailed,
               .outputs = &outputs});
    }
    book.finish(run_id_);
    // The record is complete before the stream ends, so a client that saw the end finds the
    // last event on disk.
    record_.close();
    queue_->close();
    book.release_slot();
  }

 private:
  // The callback of the run's runner; widgets' progress threads call it too. One event at a time
  // goes to the stream and the record, so both see the events in the same order.
  void publish(const RunnerEvent& event) {
    Json data = Json::object();
    data["input"] = event.inputs ? convert_unserializable_display(*event.inputs) : Json(nullptr);
    data["output"] = event.outputs ? convert_unserializable_display(*event.outputs) : Json(nullptr);
    data["node_id"] = node_id(event.task_name);
    data["create_time"] = optional_number(event.create_time);
    data["finish_time"] = optional_number(event.finish_time);
    data["node_status"] = event.task_status ? Json(std::string(*event.task_status)) : Json(nullptr);
    data["task_id"] = run_id_;
    std::lock_guard lock(publish_mutex_);
    queue_->push({stream_event_name(event.event_type), data});
    record_.write(std::move(data));
  }

  Json node_id(const std::optional<std::string_view>& task_name) const {
    if (!task_name) return nullptr;
    auto it = node_id_map_.find(std::string(*task_name));
    return it == node_id_map_.end() ? Json(std::string(*task_name)) : *it;
  }

  const std::string run_id_;
  Workflow workflow_;
  const Json payload_;
  const Json node_id_map_;
  const std::string run_name_;
  const std::shared_ptr<http::EventQueue> queue_;
  std::mutex publish_mutex_;
  RunRecordWriter record_;
};

// Runs of one stored workflow share cached task outputs: the name follows the document's own
// name, or, for a document without one, its content.
std::string run_name_for(const Workflow& workflow, const Json& document) {
  if (!workflow.name.empty()) return "workflow_" + workflow.name;
  return "workflow_" + hash_dict(document).substr(0, 16);
}

Json object_member(const Json& body, const char* name, bool required) {
  std::optional<Json> value =
      required ? std::optional<Json>(required_member(body, name)) : optional_member(body, name);
  if (!value) return Json::object();
  if (!value->is_object()) {
    throw http::RequestValidationError({"body", name}, "value is not a valid dict",
                                       "type_error.dict");
  }
  return std::move(*value);
}

void run(const http::Request& request, http::Response& response) {
  const Json& body = body_object(request);
  const Json& document = required_member(body, "workflow");
  Json payload = object_member(body, "user_input", true);
  Json node_id_map = object_member(body, "node_id_map", false);
  // A document that does not load fails the request itself, before any stream starts.
  Workflow workflow = Workflow::load(document);
  std::string run_name = run_name_for(workflow, document);

  auto run = std::make_shared<WorkflowRun>(uuid4_hex(), std::move(workflow), std::move(payload),
                                           std::move(node_id_map), std::move(run_name));
  run_book().accept(run->run_id());
  try {
    auto execute = propagate_trace([run] { run->execute(); });
    std::thread(std::move(execute), request.trace).detach();
  } catch (...) {
    run_book().finish(run->run_id());
    throw;
  }
  response.event_stream(run->queue());
}

}  // namespace

void register_workflow_service(http::Router& router) {
  router.post("/api/workflow/save", save)
      .post("/api/workflow/release", release)
      .post("/api/workflow/get_version_list", get_version_list)
      .post("/api/workflow/get_workflow_versions", get_workflow_versions)
      .post("/api/workflow/get_tavrix", get_tavrix)
      .post("/api/workflow/get_flow", get_flow)
      .route({"POST", "GET"}, "/api/workflow/run", run)
      .get("/api/workflow/get_widget_list", get_widget_list)
      .get("/api/workflow/get_widget_category_list", get_widget_category_list)
      .post("/api/workflow/get_widgets_by_category", get_widgets_by_category);
}

}  // namespace wendral
