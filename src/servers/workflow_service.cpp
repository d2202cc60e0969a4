#include "servers/workflow_service.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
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
#include "runners/breakpoint.h"
#include "runners/runner.h"
#include "servers/http/event_stream.h"
#include "servers/http/request_record.h"
#include "servers/item_versions.h"
#include "servers/project_tree.h"
#include "servers/run_history.h"
#include "servers/run_streams.h"
#include "utils/environ.h"
#include "utils/hash_value.h"
#include "utils/widget_registry.h"

namespace wendral {

namespace fs = std::filesystem;

namespace {

using http::member;
using http::member_or;
using http::request_record;
using http::with_record;
using T = FieldType;

constexpr const char* kRunRecordFile = "runtime_data.json";
constexpr const char* kNoDisplayName = "Warning: Display Name not Specified";

// ---- Request records ----

// Save, release and the getters that need a workflow answer a missing member with 500.
using http::kMissingIsServerError;

RecordSchemaRef save_request() {
  return request_record("SaveWorkflowRequest", {member("flow_id", T::string()), member("workflow"),
                                                member("config"), member("reactflow")});
}

RecordSchemaRef release_request() {
  return request_record(
      "ReleaseWorkflowRequest",
      {member("flow_id", T::string()), member("workflow"), member("metadata"), member("config"),
       member("reactflow"), member_or("version_name", T::string(), "")});
}

// A missing or null flow_id is answered by the handler (400 "flow_id is required").
RecordSchemaRef version_list_request() {
  return request_record("WorkflowVersionListRequest",
                        {member_or("flow_id", T::nullable(T::string()), nullptr)});
}

RecordSchemaRef workflow_versions_request() {
  return request_record("WorkflowVersionsRequest", {member("flow_id", T::string())});
}

// The getters read nothing for a request that names no workflow.
RecordSchemaRef getter_request() {
  return request_record("GetWorkflowRequest",
                        {member_or("flow_id", T::nullable(T::string()), nullptr),
                         member_or("version_name", T::string(), kLatestVersion)});
}

// Any category: one that is no text names no widgets.
RecordSchemaRef widgets_by_category_request() {
  return request_record("WidgetsByCategoryRequest", {member("widget_category")});
}

RecordSchemaRef run_request() {
  return request_record("RunWorkflowRequest",
                        {member("workflow"), member("user_input", T::map(T::any())),
                         member_or("node_id_map", T::map(T::any()), Json::object()),
                         member_or("run_from_breakpoint", T::boolean(), false),
                         member_or("flow_id", T::string(), "")});
}

void save(const http::Request& request, http::Response& response);
void release(const http::Request& request, http::Response& response);
void get_version_list(const http::Request& request, http::Response& response);
void get_workflow_versions(const http::Request& request, http::Response& response);
void get_tavrix(const http::Request& request, http::Response& response);
void get_flow(const http::Request& request, http::Response& response);
void get_widget_list(const http::Request& request, http::Response& response);
void get_widget_category_list(const http::Request& request, http::Response& response);
void get_widgets_by_category(const http::Request& request, http::Response& response);
void run(const http::Request& request, http::Response& response);

}  // namespace

// ---- Routes ----

void register_workflow_service(http::Router& router) {
  router.post("/api/workflow/save", save, with_record(save_request(), kMissingIsServerError))
      .post("/api/workflow/release", release, with_record(release_request(), kMissingIsServerError))
      .post("/api/workflow/get_version_list", get_version_list, with_record(version_list_request()))
      .post("/api/workflow/get_workflow_versions", get_workflow_versions,
            with_record(workflow_versions_request(), kMissingIsServerError))
      .post("/api/workflow/get_tavrix", get_tavrix, with_record(getter_request()))
      .post("/api/workflow/get_flow", get_flow, with_record(getter_request()))
      // A GET without a body lacks the workflow, like a POST without one.
      .route({"POST", "GET"}, "/api/workflow/run", run,
             with_record(run_request(), kMissingIsServerError))
      .get("/api/workflow/get_widget_list", get_widget_list)
      .get("/api/workflow/get_widget_category_list", get_widget_category_list)
      .post("/api/workflow/get_widgets_by_category", get_widgets_by_category,
            with_record(widgets_by_category_request(), kMissingIsServerError));
}

namespace {

// ---- Request members ----

std::string checked_flow_id(const Json& request) {
  const std::string& flow_id = request["flow_id"].get_ref<const std::string&>();
  require_component(flow_id, "flow_id");
  return flow_id;
}

// The real folder of a workflow version, refused with 400 when a link planted in the tree would
// carry a save or a read out of it. REQUIRES: single components.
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
  const Json& body = request.json();
  const std::string flow_id = checked_flow_id(body);
  const Json& workflow = body["workflow"];
  Json reactflow = reactflow_record(body);
  if (is_empty_document(workflow, {"blocks", "inputs", "outputs", "context"})) {
    response.json({{"success", false}, {"message", "empty tavrix"}});
    return;
  }
  const fs::path folder = version_folder(flow_id, kLatestVersion);
  fs::create_directories(folder);
  write_document(folder / kWorkflowFile, workflow);
  write_document(folder / kReactflowFile, reactflow);
  response.json({{"success", true}});
}

void release(const http::Request& request, http::Response& response) {
  const Json& body = request.json();
  const std::string flow_id = checked_flow_id(body);
  const Json& workflow = body["workflow"];
  const Json& metadata = body["metadata"];
  Json reactflow = reactflow_record(body);
  const std::string& version_name = body["version_name"].get_ref<const std::string&>();
  const fs::path folder =
      version_folder(flow_id, release_folder_name(version_name, http::sent_body(request)));
  write_version_folder(folder, [&](const fs::path& staging) {
    write_document(staging / kWorkflowFile, workflow);
    write_document(staging / kReactflowFile, reactflow);
    write_document(staging / kMetadataFile, metadata);
  });
  response.json({{"success", true}});
}

void get_version_list(const http::Request& request, http::Response& response) {
  const fs::path folder =
      item_folder(WORKFLOW_SAVE_ROOT, listed_item_id(request.json(), "flow_id"), "flow_id");
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) throw http::HttpError(404, "Flow ID not found");
  response.json({{"data", version_list(folder, kWorkflowFile)}});
}

void get_workflow_versions(const http::Request& request, http::Response& response) {
  const fs::path folder =
      item_folder(WORKFLOW_SAVE_ROOT, checked_flow_id(request.json()), "flow_id");
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    throw std::runtime_error("no workflow folder " + folder.filename().string());
  }
  Json versions = Json::array();
  for (const auto& entry : version_folders(folder, kWorkflowFile))
    versions.push_back(entry.filename().string());
  response.json({{"versions", std::move(versions)}});
}

// The version folder a getter reads, or none when the request names no workflow (not an error
// for the getters).
std::optional<fs::path> getter_folder(const Json& request) {
  if (request["flow_id"].is_null()) return std::nullopt;
  const std::string flow_id = checked_flow_id(request);
  const std::string& version_name = request["version_name"].get_ref<const std::string&>();
  require_component(version_name, "version_name");
  return version_folder(flow_id, version_name);
}

void get_tavrix(const http::Request& request, http::Response& response) {
  auto folder = getter_folder(request.json());
  Json data = folder ? read_document_or_empty(*folder, kWorkflowFile) : Json::object();
  response.json({{"data", std::move(data)}});
}

void get_flow(const http::Request& request, http::Response& response) {
  auto folder = getter_folder(request.json());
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
  const Json& category = request.json()["widget_category"];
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

// The accepted, unfinished workflow runs in arrival order; MAX_CONCURRENT_TASKS of them execute.
RunList& workflow_run_list() {
  // Never destroyed: detached run threads may still leave it while the process exits.
  static RunList* list = new RunList();
  return *list;
}

// The engine's event names as the stream sends them: "task_" becomes "node_".
std::string stream_event_name(std::string_view event_type) {
  std::string name(event_type);
  for (auto at = name.find("task_"); at != std::string::npos; at = name.find("task_", at + 5)) {
    name.replace(at, 5, "node_");
  }
  return name;
}

// One accepted run: what it runs, and the stream its progress leaves by.
class WorkflowRun {
 public:
  WorkflowRun(std::string run_id, Workflow workflow, Json payload, Json node_id_map,
              std::string run_name, bool run_from_breakpoint, RunList::Ticket ticket,
              const std::string& flow_id)
      : run_id_(std::move(run_id)),
        workflow_(std::move(workflow)),
        payload_(std::move(payload)),
        node_id_map_(std::move(node_id_map)),
        run_name_(std::move(run_name)),
        run_from_breakpoint_(run_from_breakpoint),
        stream_({.path = fs::path(WORKFLOW_RUNS_SAVE_ROOT) / run_id_ / kRunRecordFile}),
        ticket_(std::move(ticket)) {
    // A run of a stored workflow is kept in that workflow's run history.
    if (!flow_id.empty()) history_.emplace(run_id_, flow_id, payload_);
  }

  const std::string& run_id() const { return run_id_; }
  const std::shared_ptr<http::EventQueue>& queue() const { return stream_.queue(); }

  // The run thread: waits for a slot, runs the workflow from its beginning, and always ends the
  // stream, whatever the run did.
  void execute() {
    RunList::Ticket ticket = std::move(ticket_);
    RunList& runs = workflow_run_list();
    runs.wait_for_turn(run_id_, MAX_CONCURRENT_TASKS);
    if (std::size_t position = runs.position(run_id_); position > 1) {
      stream_.announce("queuing", Json{{"previous_tasks", position - 1}});
    }
    try {
      Runner runner([this](const RunnerEvent& event) { publish(event); });
      runner.set_run_name(run_name_);
      // WORKFLOW_ROOT lets a workflow task of this run find the stored workflow it calls.
      Environ environ(
          Json{{environ_keys::kCurrentTaskId, run_id_},
               {environ_keys::kWorkflowRoot, fs::absolute(WORKFLOW_SAVE_ROOT).string()}});
      runner.run_workflow(workflow_, environ, payload_, run_from_breakpoint_);
    } catch (...) {
      RunFailure failure = describe_run_failure(std::current_exception());
      log_error("ERROR:error_message: " + failure.message + "\n" + failure.detail);
      Json outputs = {{"error_message", failure.message}, {"error_message_detail", failure.detail}};
      publish({.event_type = runner_events::kWorkflowEnd,
               .task_status = task_status::kFailed,
               .outputs = &outputs});
    }
    // The last event goes out only once it is on disk, so a client that saw it finds the record
    // complete, and nothing (not even a heartbeat while the record is written) follows it.
    std::lock_guard lock(held_mutex_);
    if (history_) history_->finish();
    if (held_end_) {
      stream_.finish_with(std::move(held_end_->first), std::move(held_end_->second));
    } else {
      stream_.finish();
    }
  }

 private:
  // The callback of the run's runner; widgets' progress threads call it too. A "workflow_end"
  // is held until the next event: a called workflow's end is followed by more events, while the
  // run's own end is the last one and leaves with the record (execute).
  void publish(const RunnerEvent& event) {
    std::string name = stream_event_name(event.event_type);
    Json data = run_event_data(event, node_id(event.task_name), run_id_);
    std::lock_guard lock(held_mutex_);
    if (history_) history_->add(name, data, event.cached);
    if (held_end_) {
      stream_.publish(std::move(held_end_->first), std::move(held_end_->second));
      held_end_.reset();
    }
    if (event.event_type == runner_events::kWorkflowEnd) {
      held_end_.emplace(std::move(name), std::move(data));
    } else {
      stream_.publish(std::move(name), std::move(data));
    }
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
  const bool run_from_breakpoint_;
  RunStream stream_;
  RunList::Ticket ticket_;
  std::mutex held_mutex_;
  std::optional<std::pair<std::string, Json>> held_end_;  // a "workflow_end" not yet sent
  std::optional<RunHistory> history_;
};

// Runs of one stored workflow share cached task outputs: the name follows the document's own
// name, or, for a document without one, its content.
std::string run_name_for(const Workflow& workflow, const Json& document) {
  if (!workflow.name.empty()) return "workflow_" + workflow.name;
  return "workflow_" + hash_dict(document).substr(0, 16);
}

void run(const http::Request& request, http::Response& response) {
  const Json& body = request.json();
  const Json& document = body["workflow"];
  Json payload = body["user_input"];
  Json node_id_map = body["node_id_map"];
  // A document that does not load fails the request itself, before any stream starts.
  Workflow workflow = Workflow::load(document);
  std::string run_name = run_name_for(workflow, document);
  // The editor is the debugging client: a run that names a debug id gets the debug document its
  // breakpoints are recorded in, and a later run with "run_from_breakpoint" continues from the
  // state saved there.
  const bool run_from_breakpoint = body["run_from_breakpoint"].get<bool>();
  const std::string& flow_id = body["flow_id"].get_ref<const std::string&>();
  require_history_flow_id(flow_id);
  if (workflow.debug_uuid) write_debug_document(workflow, document);

  const std::string run_id = uuid4_hex();
  auto run = std::make_shared<WorkflowRun>(run_id, std::move(workflow), std::move(payload),
                                           std::move(node_id_map), std::move(run_name),
                                           run_from_breakpoint, workflow_run_list().append(run_id),
                                           flow_id);
  auto execute = propagate_trace([run] { run->execute(); });
  std::thread(std::move(execute), request.trace).detach();
  response.event_stream(run->queue());
}

}  // namespace

}  // namespace wendral
