/*
 * Runs a widget call and supplies the helpers it leans on. call stores the progress function,
 * turns the inputs into a config through make_config unless the widget is dynamic_schema, runs
 * execute, strips the cached working-directory prefix from every output text, uploads local files
 * in cloud-server mode, and validates what is left. make_config chooses the record by
 * "inputs_schema_mode", puts the callback entry back after validation, then rewrites model paths
 * with process_record. The working-directory prefix is shared by all calls under one mutex. A
 * ProgressSink lets reports run together under a shared lock, while detach takes the exclusive
 * lock.
 */
#include "utils/base_widget.h"

#include <cstdlib>
#include <mutex>

#include "core/wendral_exception.h"
#include "infra/settings_registry.h"
#include "utils/local_files.h"
#include "utils/tree.h"

namespace wendral {

namespace fs = std::filesystem;

namespace {

std::mutex working_directory_mutex;
std::optional<std::string> working_directory_prefix;  // "<absolute working directory>/"

// Computed on first use and cached after that. A later change of directory goes unseen until
// capture_working_directory runs again.
std::string working_directory_prefix_text() {
  std::lock_guard lock(working_directory_mutex);
  if (!working_directory_prefix) {
    working_directory_prefix = fs::current_path().string() + "/";
  }
  return *working_directory_prefix;
}

// Any name other than "InputsSchema" gives the outputs record. The function-local statics are
// initialised once, even when the first calls race.
const RecordSchema& empty_record(const char* name) {
  // Both names are built once; the records are immutable and shared.
  static const RecordSchemaRef inputs = make_record(RecordSchema{.name = "InputsSchema"});
  static const RecordSchemaRef outputs = make_record(RecordSchema{.name = "OutputsSchema"});
  return std::string_view(name) == "InputsSchema" ? *inputs : *outputs;
}

bool cloud_server_mode() {
  // Only whether the setting is present counts; its value is never read.
  return setting_if_set(settings::kRunAsCloudServer).has_value();
}

// The record a field's type holds for a value: the record itself, or the first record member of
// a union (a nullable record).
const RecordSchema* record_of(const FieldTypeRef& type) {
  if (!type) return nullptr;
  if (type->kind == FieldType::Kind::kRecord) return type->record.get();
  // In a nullable union the first non-null record member wins, and later ones are ignored.
  if (type->kind == FieldType::Kind::kUnion) {
    for (const auto& member : type->members)
      if (member && member->kind == FieldType::Kind::kRecord) return member->record.get();
  }
  return nullptr;
}

// The element type of an array or map field (through a nullable union).
FieldTypeRef container_element(const FieldTypeRef& type) {
  if (!type) return nullptr;
  if (type->kind == FieldType::Kind::kArray || type->kind == FieldType::Kind::kMap)
    return type->element;
  if (type->kind == FieldType::Kind::kUnion) {
    for (const auto& member : type->members)
      if (member &&
          (member->kind == FieldType::Kind::kArray || member->kind == FieldType::Kind::kMap))
        return member->element;
  }
  return nullptr;
}

std::string extra_text(const Field& field, const char* key) {
  auto it = field.extra.find(key);
  // A missing or non-text extra reads as "", so process_record treats the field as not a model
  // path.
  if (it == field.extra.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// How a field was declared, for the error text: its JSON Schema entry.
std::string field_declaration(const RecordSchema& record, const Field& field) {
  // A record with just this field makes json_schema yield the entry for it alone.
  RecordSchema single{.name = record.name, .fields = {field}};
  Json schema = single.json_schema();
  return dumps(schema["properties"][field.name]);
}

// Rewrites the model paths of `out` in place.
void process_record(const RecordSchema& record, Json& out, Json& collected) {
  if (!out.is_object()) return;
  for (const Field& field : record.fields) {
    auto it = out.find(field.name);
    // Fields that are absent or null are neither rewritten nor collected.
    if (it == out.end() || it->is_null()) continue;
    Json& value = *it;
    if (const RecordSchema* nested = record_of(field.type); nested && value.is_object()) {
      process_record(*nested, value, collected);
      continue;
    }
    // A container whose elements are not records is left whole, even when the field has path
    // extras.
    if (value.is_array() || value.is_object()) {
      const RecordSchema* element = record_of(container_element(field.type));
      if (element != nullptr) {
        for (auto& item : value)
          if (item.is_object()) process_record(*element, item, collected);
      }
      continue;
    }
    std::string subfolder = extra_text(field, "subfolder");
    std::string mode = extra_text(field, "model_path_mode");
    if (subfolder.empty() || mode.empty()) continue;
    // For example, subfolder "checkpoints" and value "a.ckpt" give "models/checkpoints/a.ckpt". A
    // non-text value is dumped first, so 3 gives "models/checkpoints/3".
    if (mode == "rel") {
      std::string name = value.is_string() ? value.get<std::string>() : dumps(value);
      value = "models/" + subfolder + "/" + name;
    } else if (mode != "fname") {
      throw WendralException(error_codes::kValueError1111, error_heads::kValueError,
                             "Unsupported model_path_mode='" + mode +
                                 "', only [\"rel\", \"fname\"] are supported.\n Details: Error "
                                 "when deal with " +
                                 field.name + ": " + field_declaration(record, field));
    }
    // For "rel" the rewritten path is collected; for "fname" it is the value unchanged.
    collected.push_back(value);
  }
}

}  // namespace

const Json& callback_placeholder() {
  static const Json placeholder = "<callback>";
  return placeholder;
}

namespace {
Field hidden_field(const char* name) {
  return Field{.name = name,
               .type = FieldType::any(),
               .default_value = Json(nullptr),
               .extra = Json{{"hidden", true}, {"visible", false}}};
}
}  // namespace

Field callback_field() {
  return hidden_field(widget_keys::kCallback);
}

Field widget_run_id_field() {
  return hidden_field(widget_keys::kWidgetRunId);
}

const RecordSchema& WidgetInfo::inputs_schema() const {
  return InputsSchema ? *InputsSchema : empty_record("InputsSchema");
}

const RecordSchema& WidgetInfo::outputs_schema() const {
  return OutputsSchema ? *OutputsSchema : empty_record("OutputsSchema");
}

const AlternateInputs* WidgetInfo::alternate_inputs(std::string_view mode) const {
  // Searched in declaration order, so the first of two entries with the same name wins.
  for (const auto& [name, alternate] : InputsSchemaDict)
    if (name == mode) return &alternate;
  return nullptr;
}

bool WidgetInfo::output_is_list(std::string_view name) const {
  const Field* field = outputs_schema().field(name);
  if (field == nullptr) return false;
  auto it = field->extra.find("is_list");
  // True only for an actual boolean true; an "is_list" of "true" or 1 counts as false.
  return it != field->extra.end() && it->is_boolean() && it->get<bool>();
}

Json BaseWidget::process_ckpt_paths(const Json& config, Json& collected) const {
  // A non-array `collected` is replaced by an empty array, and whatever it held is lost.
  if (!collected.is_array()) collected = Json::array();
  // The rewrite works on a copy, so the caller's config stays untouched.
  Json out = config;
  process_record(info().inputs_schema(), out, collected);
  return out;
}

Json BaseWidget::execute(Environ&, const Json&) {
  return Json::object();
}

Json BaseWidget::make_config(Json inputs) const {
  const WidgetInfo& widget = info();
  const RecordSchema* schema = &widget.inputs_schema();
  const AlternateInputs* alternate = nullptr;
  if (inputs.is_object()) {
    if (auto mode = inputs.find(widget_keys::kInputsSchemaMode); mode != inputs.end()) {
      if (mode->is_string()) alternate = widget.alternate_inputs(mode->get<std::string>());
      // The mode key is erased before validation so no record sees it. An unknown or non-text mode
      // falls back to the main record.
      inputs.erase(mode);
    }
  }
  Json config;
  if (alternate != nullptr && alternate->schema) {
    Json validated = alternate->schema->validate(inputs);
    // The alternate record validates first, then the main record validates the converted value
    // again, which fills in the main defaults.
    config = schema->validate(alternate->convert ? alternate->convert(validated) : validated);
  } else {
    config = schema->validate(inputs);
  }
  if (schema->field(widget_keys::kCallback) != nullptr && inputs.is_object()) {
    if (auto given = inputs.find(widget_keys::kCallback); given != inputs.end())
      config[widget_keys::kCallback] = *given;
  }
  // The collected paths serve other callers; the call itself does not use them.
  Json collected = Json::array();
  process_record(*schema, config, collected);
  return config;
}

void BaseWidget::check_outputs(const Json& outputs) const {
  (void)info().outputs_schema().validate(outputs);
}

ProgressFn ProgressSink::function_for(std::shared_ptr<ProgressSink> sink, std::string task_name) {
  // The lambda owns the sink, not the runner, so a report arriving after the run stays valid and
  // is simply dropped once detached.
  return [sink = std::move(sink), task_name = std::move(task_name)](Json progress,
                                                                    Json stream_output) {
    sink->report(task_name, std::move(progress), std::move(stream_output));
  };
}

void ProgressSink::report(const std::string& task_name, Json progress, Json stream_output) const {
  // The shared lock lets reports from several threads run side by side; detach's exclusive lock
  // waits until they return.
  std::shared_lock lock(mutex_);
  if (target_) target_(task_name, std::move(progress), std::move(stream_output));
}

void ProgressSink::detach() {
  std::unique_lock lock(mutex_);
  target_ = nullptr;
}

void BaseWidget::report_progress(Json progress, Json stream_output) const {
  if (callback_) callback_(std::move(progress), std::move(stream_output));
}

Json BaseWidget::operator()(Environ& environ, Json inputs, ProgressFn callback) {
  return call(environ, std::move(inputs), std::move(callback)).outputs;
}

WidgetCallResult BaseWidget::call(Environ& environ, Json inputs, ProgressFn callback) {
  // Held on the instance until the next call replaces it; report_progress reads it.
  callback_ = std::move(callback);
  const bool dynamic = info().dynamic_schema;
  // Dynamic widgets skip make_config, so there are no alternate records and no model-path
  // rewriting.
  Json config = dynamic ? std::move(inputs) : make_config(std::move(inputs));
  Json outputs = execute(environ, config);
  const std::string prefix = working_directory_prefix_text();
  // With prefix "/srv/app/", the leaf "/srv/app/out/a.png" becomes "out/a.png". Non-text leaves
  // and other texts pass through unchanged.
  outputs = tree_map(
      [&prefix](const Json& leaf) -> Json {
        if (!leaf.is_string()) return leaf;
        const auto& text = leaf.get_ref<const std::string&>();
        if (!text.starts_with(prefix)) return leaf;
        return text.substr(prefix.size());
      },
      outputs);
  // The upload runs after stripping, so it receives relative paths.
  if (cloud_server_mode()) {
    outputs = tree_map([](const Json& leaf) { return process_local_file_path(leaf); }, outputs);
  }
  // Outputs are checked in their cleaned form.
  if (!dynamic) check_outputs(outputs);
  return WidgetCallResult{std::move(outputs), std::move(config)};
}

void capture_working_directory() {
  std::lock_guard lock(working_directory_mutex);
  working_directory_prefix = fs::current_path().string() + "/";
}

fs::path widget_working_directory() {
  std::string prefix = working_directory_prefix_text();
  // The prefix always ends with "/", so this drops that slash: "/srv/app/" gives "/srv/app".
  prefix.pop_back();
  return prefix;
}

std::string strip_working_directory(const std::string& text) {
  std::string prefix = working_directory_prefix_text();
  if (text.starts_with(prefix)) return text.substr(prefix.size());
  return text;
}

}  // namespace wendral
