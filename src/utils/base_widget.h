// BaseWidget: what every widget shares. A widget class declares its class attributes (display
// name, category, platform name, switches, inputs and outputs records) in one WidgetInfo and does
// its own work in `execute`; the engine and the assistant run it only through the widget call
// (`operator()` / `call`), which validates the inputs, runs `execute`, cleans the outputs
// (working-directory prefixes, uploads in cloud-server mode) and validates them.
// An instance is built for one task run and used by one thread at a time (the engine's list mode
// calls it several times in a row); it keeps no state between runs. Cross-call state lives in the
// run's Environ. WidgetInfo values are immutable and shared by every instance of a class.
//
// The progress function. The engine passes every call two extra inputs: "widget_run_id" (a text,
// or in INPUT_IS_LIST list mode a one-element array) and "callback". A Json cannot hold a
// function, so the input map's "callback" entry holds a stand-in, callback_placeholder() (in the
// list form, [callback_placeholder()]), and the function itself rides beside the map as the
// `callback` argument of the call. Inside `execute` a widget reports progress with
// report_progress(), which calls that function; the stand-in is what a widget sees in its config
// (a declared `callback` field, or the raw map of a dynamic_schema widget).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/schema.h"
#include "infra/json.h"
#include "utils/environ.h"

namespace wendral {

// Reports progress of the running task: `progress` a number (default 0), `stream_output` a text
// or null (default null). The engine turns each call into a "task_running" event; it may be
// called from any thread the widget starts.
using ProgressFn = std::function<void(Json progress, Json stream_output)>;

// Where the progress functions of a run deliver, for as long as the run lasts. A widget may
// report from a thread it started, and that thread may outlive the run (whose runner lives on
// the run's stack): the functions hold the sink, not the runner, and the runner detaches the sink
// when it ends; reports after that are dropped. Thread-safe: reports from several threads run
// side by side; detach() waits for the reports in progress to return.
class ProgressSink {
 public:
  using Target =
      std::function<void(const std::string& task_name, Json progress, Json stream_output)>;

  explicit ProgressSink(Target target) : target_(std::move(target)) {}
  ProgressSink(const ProgressSink&) = delete;
  ProgressSink& operator=(const ProgressSink&) = delete;

  // A progress function of the task `task_name` that delivers here while attached.
  static ProgressFn function_for(std::shared_ptr<ProgressSink> sink, std::string task_name);

  void report(const std::string& task_name, Json progress, Json stream_output) const;
  // Later reports are dropped. REQUIRES: not called from inside a report.
  void detach();

 private:
  mutable std::shared_mutex mutex_;
  Target target_;  // empty once detached
};

// Input keys with a meaning to the call itself.
namespace widget_keys {
inline constexpr const char* kCallback = "callback";
inline constexpr const char* kWidgetRunId = "widget_run_id";
inline constexpr const char* kInputsSchemaMode = "inputs_schema_mode";
}  // namespace widget_keys

// The stand-in for the progress function in an input map (see above): the text "<callback>".
const Json& callback_placeholder();

// The hidden inputs fields a widget declares to receive the extra inputs: type any, default null,
// {"hidden": true, "visible": false}.
Field callback_field();
Field widget_run_id_field();

// An alternate inputs record, chosen per call by the input "inputs_schema_mode". `convert` takes
// the record validated against `schema` and gives the main inputs record's value (the call
// validates it against InputsSchema once more, so defaults are filled).
struct AlternateInputs {
  RecordSchemaRef schema;
  std::function<Json(const Json& validated)> convert;
};

// The class attributes of a widget class. Names are those of the documents.
struct WidgetInfo {
  std::optional<std::string> NAME;                 // display name; null is allowed
  std::optional<std::string> CATEGORY;             // "<usage>/<category>", or null: not listed
  std::optional<std::string> BRANNIC_WIDGET_NAME;  // the platform widget it stands for
  bool exclusive_mode = false;       // the engine runs it under the exclusive file lock
  bool dynamic_schema = false;       // raw input map in, outputs not validated
  bool dynamic_schema_mode = false;  // the catalogue merges get_dynamic_schema
  bool INPUT_IS_LIST = false;        // list mode calls it once with whole arrays
  RecordSchemaRef InputsSchema;      // null reads as a record named "InputsSchema" with no fields
  RecordSchemaRef OutputsSchema;     // null reads as a record named "OutputsSchema" with no fields
  // Mode name to alternate record, in declaration order.
  std::vector<std::pair<std::string, AlternateInputs>> InputsSchemaDict;

  const RecordSchema& inputs_schema() const;
  const RecordSchema& outputs_schema() const;
  const AlternateInputs* alternate_inputs(std::string_view mode) const;
  // True when the outputs record declares `name` with "is_list": true (list-mode concatenation).
  bool output_is_list(std::string_view name) const;
};

// What the call gives when asked for the config too (return_config).
struct WidgetCallResult {
  Json outputs;
  Json config;  // the validated inputs record, or the raw input map for dynamic_schema widgets
};

class BaseWidget {
 public:
  BaseWidget() = default;
  virtual ~BaseWidget() = default;
  BaseWidget(const BaseWidget&) = delete;
  BaseWidget& operator=(const BaseWidget&) = delete;

  // The class attributes; the same object for every instance of a class.
  virtual const WidgetInfo& info() const = 0;

  // Gives the config with model paths rewritten: a field whose extra schema has a non-empty
  // "subfolder" and "model_path_mode" becomes "models/<subfolder>/<value>" for "rel" and stays
  // as it is for "fname"; nested records, and records inside arrays and maps, are walked. Each
  // rewritten or kept path is appended to `collected` (an array). Any other mode throws
  // WendralException "WENDRAL-1111". A config that is not an object is given back unchanged.
  Json process_ckpt_paths(const Json& config, Json& collected) const;

  // The widget's own work. `config` is the validated inputs record, or the raw input map when
  // `dynamic_schema` is true. Returns a map of output name to value; the base returns {}.
  // May throw anything: the engine reports a WendralException as it is and anything else as
  // "WENDRAL-1102".
  virtual Json execute(Environ& environ, const Json& config);

  // The widget call: validate → execute → strip working-directory prefixes → upload local files
  // when RUN_AS_CLOUD_SERVER is set → validate outputs. Gives the outputs map (not a validated
  // copy). Throws ValidationError for inputs or outputs that do not fit their records, and
  // whatever execute or an upload throws.
  Json operator()(Environ& environ, Json inputs, ProgressFn callback = {});
  // The same, giving the config too (return_config = true).
  WidgetCallResult call(Environ& environ, Json inputs, ProgressFn callback = {});

 protected:
  // Steps of the call that an adapter for widgets written in another language (whose records are
  // declared there) may replace. make_config: the input map to the config (validation,
  // alternate records, the callback stand-in, process_ckpt_paths); check_outputs: throws when
  // the outputs do not fit OutputsSchema (required fields present with their declared types,
  // undeclared keys allowed).
  virtual Json make_config(Json inputs) const;
  virtual void check_outputs(const Json& outputs) const;

  // Calls the progress function of the current call; does nothing when it has none.
  void report_progress(Json progress = 0, Json stream_output = nullptr) const;
  const ProgressFn& progress_callback() const { return callback_; }

 private:
  ProgressFn callback_;
};

// The working directory whose absolute path the call strips from output texts. Taken at the
// first call of either function (the service start calls capture_working_directory); tests that
// change directory call it again.
void capture_working_directory();
std::filesystem::path widget_working_directory();

// The output text with "<working directory>/" removed from its front, when it begins with it.
std::string strip_working_directory(const std::string& text);

}  // namespace wendral
