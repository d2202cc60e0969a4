/*
 * Keeps the past runs of a named workflow on disk and serves two endpoints that page through and
 * open them. A RunHistory writes a "running" record and an empty marker named by start time when
 * it is built, gathers the run's events in memory through add, and rewrites the record whole in
 * finish. The listing reads one workflow's marker folder, sorts the names newest first and reads
 * only the records of the page asked for. A record still "running" that began before this process
 * started is reported as "interrupted". Apart from the process start time, the endpoints share
 * only the disk.
 */
#include "servers/run_history.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "infra/confine.h"
#include "infra/exception_text.h"
#include "infra/files.h"
#include "infra/log.h"
#include "servers/http/request_record.h"
#include "servers/project_tree.h"

namespace wendral {

namespace fs = std::filesystem;

namespace {

using http::member;
using http::member_or;
using http::request_record;
using T = FieldType;

constexpr const char* kHistoryFile = "history.json";
constexpr const char* kFlowsFolder = "flows";
// A listing looks at this many markers of one workflow at most (the newest sort last).
constexpr std::size_t kMaxMarkersScanned = 100'000;
// A list row shows the inputs whole up to this size, else a shortened text of them.
constexpr std::size_t kMaxListedInputBytes = 2'000;

// Seconds since the epoch with the fraction kept, used for start and finish times and for marker
// names.
double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// When this process started: a record still "running" that began before it was cut off by a stop.
const double g_process_start = now_seconds();

// Exactly 32 lowercase hexadecimal digits; uppercase is refused. The cast keeps isdigit away from
// negative char values.
bool is_run_id(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
         });
}

std::string dump_record(const Json& value) {
  DumpOptions options;
  options.indent = 2;
  return dumps(value, options);
}

// The folder of one workflow's markers; created when `create`.
std::optional<fs::path> markers_folder(const std::string& flow_id, bool create) {
  // The flows folder is created only when recording. A listing for a workflow that never ran finds
  // no folder and reports zero runs rather than an error.
  fs::path flows = fs::path(WORKFLOW_RUNS_SAVE_ROOT) / kFlowsFolder;
  std::error_code ec;
  if (create) fs::create_directories(flows, ec);
  if (!fs::is_directory(flows, ec)) return std::nullopt;
  auto folder = confine_component(flows, flow_id);
  if (!folder) throw http::HttpError(400, "Invalid flow_id");
  if (create) fs::create_directories(*folder, ec);
  return folder;
}

}  // namespace

void require_history_flow_id(const std::string& flow_id) {
  if (!flow_id.empty() && !is_path_component(flow_id)) {
    throw http::HttpError(400, "Invalid flow_id");
  }
}

// ---- Recording ----

RunHistory::RunHistory(std::string run_id, std::string flow_id, const Json& inputs)
    : run_id_(std::move(run_id)) {
  const double start = now_seconds();
  record_ = {{"run_id", run_id_},         {"flow_id", flow_id},     {"inputs", inputs},
             {"start_time", start},       {"finish_time", nullptr}, {"status", "running"},
             {"outputs", Json::object()}, {"events", Json::array()}, {"truncated", false}};
  try {
    // If the first write throws, no marker is made either; the run goes on with only the error
    // logged, as with any failure here, including markers_folder's 400.
    write();
    if (auto folder = markers_folder(flow_id, true)) {
      char stamp[32];
      // Microseconds, zero-padded to 17 digits so that text order matches time order. For example,
      // a start of 1.7e9 s gives 1700000000000000, padded to 01700000000000000, then "_" and the
      // run id.
      std::snprintf(stamp, sizeof stamp, "%017.0f", start * 1e6);
      write_file_atomic(*folder / (std::string(stamp) + "_" + run_id_), "");
    }
  } catch (const std::exception& e) {
    log_error("Error saving run history: " + describe_exception(e));
  }
}

void RunHistory::add(const std::string& event, const Json& data, bool cached) {
  // These events leave no trace in the record.
  if (event == "node_running" || event == "heartbeat" || event == "queuing") return;
  Json& events = record_["events"];
  Json entry = {{"event", event},
                {"node_id", data.value("node_id", Json())},
                {"node_status", data.value("node_status", Json())},
                {"create_time", data.value("create_time", Json())},
                {"finish_time", data.value("finish_time", Json())}};
  if (cached) entry["cached"] = true;
  const Json input = data.value("input", Json());
  const Json output = data.value("output", Json());
  // Cost is measured as the compact serialised text of the input plus the output.
  const std::size_t bytes = dumps(input).size() + dumps(output).size();
  // Values are kept only while both caps hold. After the byte cap, events are still added without
  // values. After the event cap, only workflow_end is added, so the final status still settles.
  // With 5,000 events stored, a further "node_end" is dropped.
  if (events.size() < kMaxTimelineEvents && value_bytes_ + bytes <= kMaxTimelineBytes) {
    value_bytes_ += bytes;
    entry["input"] = input;
    entry["output"] = output;
  } else {
    record_["truncated"] = true;
    if (events.size() >= kMaxTimelineEvents && event != "workflow_end") return;
  }
  // The run's own end (the last "workflow_end") settles the record's status and outputs.
  if (event == "workflow_end") {
    // A missing or null node_status both end as "succeeded".
    record_["status"] = data.value("node_status", Json("succeeded"));
    if (record_["status"].is_null()) record_["status"] = "succeeded";
    record_["outputs"] = output;
  } else if (event == "breakpoint") {
    // A later workflow_end replaces this status.
    record_["status"] = "stopped";
  }
  events.push_back(std::move(entry));
}

void RunHistory::finish() {
  record_["finish_time"] = now_seconds();
  // A run that closes without workflow_end or a breakpoint counts as stopped.
  if (record_["status"] == "running") record_["status"] = "stopped";
  try {
    write();
  } catch (const std::exception& e) {
    log_error("Error saving run history: " + describe_exception(e));
  }
}

// Unlike its callers, this throws on failure; the constructor and finish catch and log it.
void RunHistory::write() const {
  fs::path folder = fs::path(WORKFLOW_RUNS_SAVE_ROOT) / run_id_;
  fs::create_directories(folder);
  write_file_atomic(folder / kHistoryFile, dump_record(record_));
}

// ---- Endpoints ----

namespace {

http::RouteOptions with_record(const RecordSchemaRef& record) {
  http::RouteOptions options;
  options.body = http::record_validator(record);
  return options;
}

RecordSchemaRef history_request() {
  // Defaults only; the ranges of offset and limit are checked in run_history.
  return request_record("RunHistoryRequest",
                        {member("flow_id", T::string()), member_or("offset", T::integer(), 0),
                         member_or("limit", T::integer(), Json(kDefaultHistoryPage))});
}

RecordSchemaRef record_request() {
  return request_record("RunRecordRequest", {member("run_id", T::string())});
}

// The stored history record of a run, or empty when it has none (or it cannot be read).
std::optional<Json> read_history(const std::string& run_id) {
  // The id is checked before any path is built, so it names a single folder; confine_path is a
  // further bound.
  if (!is_run_id(run_id)) return std::nullopt;
  auto path = confine_path(WORKFLOW_RUNS_SAVE_ROOT, run_id + "/" + kHistoryFile);
  std::error_code ec;
  if (!path || !fs::is_regular_file(*path, ec)) return std::nullopt;
  try {
    Json record = read_json_file(*path);
    if (!record.is_object()) return std::nullopt;
    const Json& start = record.value("start_time", Json());
    // "interrupted" is set only in the reply; the stored file keeps "running".
    if (record.value("status", Json()) == "running" && start.is_number() &&
        start.get<double>() < g_process_start) {
      record["status"] = "interrupted";
    }
    return record;
  } catch (const std::exception& e) {
    log_warning("run history " + run_id + " is unreadable: " + describe_exception(e));
  }
  return std::nullopt;
}

// A list row: the record without its timeline, the inputs shortened when large.
Json history_row(const Json& record) {
  Json row = {{"run_id", record.value("run_id", Json())},
              {"status", record.value("status", Json())},
              {"start_time", record.value("start_time", Json())},
              {"finish_time", record.value("finish_time", Json())},
              {"duration", nullptr}};
  const Json& start = row["start_time"];
  const Json& finish = row["finish_time"];
  // The duration is in seconds and stays null until the run has a finish time.
  if (start.is_number() && finish.is_number()) {
    row["duration"] = finish.get<double>() - start.get<double>();
  }
  Json inputs = record.value("inputs", Json::object());
  std::string text = dumps(inputs);
  // For example, inputs whose text is 2,500 bytes give a null "inputs" and an "inputs_text" of the
  // first 2,000 bytes plus "...".
  if (text.size() <= kMaxListedInputBytes) {
    row["inputs"] = std::move(inputs);
  } else {
    row["inputs"] = nullptr;
    row["inputs_text"] = text.substr(0, kMaxListedInputBytes) + "...";
  }
  return row;
}

void run_history(const http::Request& request, http::Response& response) {
  const Json& body = request.json();
  const std::string& flow_id = body["flow_id"].get_ref<const std::string&>();
  // An empty flow_id is refused here, although require_history_flow_id lets it through for run
  // requests.
  if (flow_id.empty() || !is_path_component(flow_id)) throw http::HttpError(400, "Invalid flow_id");
  const long long offset = body["offset"].get<long long>();
  const long long limit = body["limit"].get<long long>();
  if (offset < 0) throw http::HttpError(400, "offset must be 0 or more");
  if (limit < 1 || limit > static_cast<long long>(kMaxHistoryPage)) {
    throw http::HttpError(400, "limit must be between 1 and " + std::to_string(kMaxHistoryPage));
  }

  std::vector<std::string> markers;
  if (auto folder = markers_folder(flow_id, false)) {
    std::error_code ec;
    // A read error ends the scan quietly with the markers found so far. Names not ending in "_<run
    // id>" are skipped. The scan stops at kMaxMarkersScanned, so "total" is capped there.
    for (fs::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      auto sep = name.rfind('_');
      if (sep == std::string::npos || !is_run_id(std::string_view(name).substr(sep + 1))) continue;
      markers.push_back(std::move(name));
      if (markers.size() >= kMaxMarkersScanned) break;
    }
  }
  // Because the stamps have a fixed width, descending text order is newest first.
  std::sort(markers.begin(), markers.end(), std::greater<>());

  Json rows = Json::array();
  // An offset past the end yields an empty page, with the total still given. For example, 45
  // markers, offset 40 and limit 20 give five rows and a total of 45.
  const std::size_t first = static_cast<std::size_t>(offset);
  for (std::size_t i = first; i < markers.size() && rows.size() < static_cast<std::size_t>(limit);
       ++i) {
    std::string run_id = markers[i].substr(markers[i].rfind('_') + 1);
    if (auto record = read_history(run_id)) {
      rows.push_back(history_row(*record));
    } else {
      // A marker whose record is gone or unreadable still takes its place on the page.
      rows.push_back({{"run_id", run_id}, {"status", "missing"}});
    }
  }
  response.json({{"data", std::move(rows)}, {"total", markers.size()}});
}

void run_record(const http::Request& request, http::Response& response) {
  const std::string& run_id = request.json()["run_id"].get_ref<const std::string&>();
  // A malformed id gets 400; a well-formed id with no readable record gets 404.
  if (!is_run_id(run_id)) throw http::HttpError(400, "Invalid run_id: a run id is 32 hexadecimal digits");
  auto record = read_history(run_id);
  if (!record) throw http::HttpError(404, "Run not found");
  response.json({{"data", std::move(*record)}});
}

}  // namespace

void register_run_history(http::Router& router) {
  router.post("/api/workflow/run_history", run_history, with_record(history_request()))
      .post("/api/workflow/run_record", run_record, with_record(record_request()));
}

}  // namespace wendral
