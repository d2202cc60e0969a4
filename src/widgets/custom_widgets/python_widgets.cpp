/*
 * Bridges Python widget classes into the widget registry and the widget call. A lazily imported
 * set of tavrix._bridge functions does the Python side. PythonWidgetClass describes a class once
 * and creates PythonWidget instances, whose make_config, execute and check_outputs call the bridge
 * and turn its {"error", ...} answers into C++ exceptions. Progress callbacks and run environments
 * reach Python only as integer tokens in a shared TokenTable, which progress_op and environ_op
 * resolve back on each call. Registration from Python succeeds only while load_python_module has
 * set registration_target, and make_config normally precedes execute so execute can reuse the
 * validated record.
 */
#include "widgets/custom_widgets/python_widgets.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "core/validation_error.h"
#include "core/wendral_exception.h"
#include "infra/json_values.h"
#include "infra/log.h"
#include "utils/environ.h"

namespace wendral {

namespace fs = std::filesystem;

namespace {

// Guards tavrix_path, which set_tavrix_python_path writes while bridge() reads it through
// tavrix_python_path.
std::mutex tavrix_path_mutex;
// A relative default, resolved against the working directory at the moment tavrix_python_path is
// called.
fs::path tavrix_path = "python";

fs::path tavrix_python_path() {
  std::lock_guard lock(tavrix_path_mutex);
  // The absolute form is computed under the lock, so a later change of tavrix_path or of the
  // working directory does not alter the folder a caller already holds.
  return fs::absolute(tavrix_path).lexically_normal();
}

// Where registrations from Python go. Registering is allowed only while a package loads: the
// registry is read without locks once the service runs.
std::mutex registration_mutex;
// Non-null only while load_python_module runs a module; register_from_python refuses every
// registration while it is null.
Registry* registration_target = nullptr;

// Declared ahead so bridge() can install them as native functions; their definitions use types
// defined further down.
PyObjectHandle register_from_python(const std::vector<PyObjectHandle>& args,
                                    const PyObjectHandle::Kwargs&);
PyObjectHandle progress_op(const std::vector<PyObjectHandle>& args, const PyObjectHandle::Kwargs&);
PyObjectHandle environ_op(const std::vector<PyObjectHandle>& args, const PyObjectHandle::Kwargs&);

// The functions of tavrix._bridge, imported once. Never destroyed: handles released while the
// process exits would have to take the interpreter lock.
struct Bridge {
  PyObjectHandle describe_widget;
  PyObjectHandle make_config;
  PyObjectHandle execute;
  PyObjectHandle check_outputs;
  PyObjectHandle get_dynamic_schema;
  PyObjectHandle check_conflicts;
  // Python's None as a handle, passed where a call has no progress token, so no new None is built
  // per call.
  PyObjectHandle none;
};

// Imports tavrix once per process, after putting its folder on sys.path, and installs the native
// hooks before any widget code can reach them.
const Bridge& bridge() {
  // A failed import throws out of the initialiser, so the next call tries again.
  static const Bridge* loaded = [] {
    PythonRuntime& python = PythonRuntime::instance();
    fs::path folder = tavrix_python_path();
    std::error_code ec;
    // Checking the package file first turns a wrong folder into a clear message instead of an
    // import error.
    if (!fs::is_regular_file(folder / "tavrix" / "__init__.py", ec)) {
      throw std::runtime_error("the tavrix package is missing from " + folder.string());
    }
    PyObjectHandle path = python.import_module("sys").attr("path");
    Json entries = path.to_json();
    // sys.path is read as JSON and searched for the folder text; the folder is inserted at index 0
    // only when absent, so a retry after a failed import does not add it twice, and this copy of
    // tavrix comes before any other on the path.
    if (std::find(entries.begin(), entries.end(), Json(folder.string())) == entries.end()) {
      path.attr("insert").call(
          {PyObjectHandle::from_json(0), PyObjectHandle::from_json(folder.string())});
    }
    PyObjectHandle module = python.import_module("tavrix._bridge");
    // One native function each for every call's progress and environment, told apart by
    // tokens: making a Python function per call would cost more than a trivial widget's call.
    module.set_attr("progress_op", python.native_function("progress_op", progress_op));
    module.set_attr("environ_op", python.native_function("environ_op", environ_op));
    // The register hook is set on tavrix._host, not on the bridge module.
    python.import_module("tavrix._host")
        .set_attr("register", python.native_function("register", register_from_python));
    // The static pointer is set only once every attribute lookup has succeeded; the Bridge is
    // never freed.
    return new Bridge{module.attr("describe_widget"),
                      module.attr("make_config"),
                      module.attr("execute"),
                      module.attr("check_outputs"),
                      module.attr("get_dynamic_schema"),
                      module.attr("check_conflicts"),
                      PyObjectHandle::none()};
  }();
  return *loaded;
}

// Any non-string value, null included, gives nullopt instead of throwing.
std::optional<std::string> optional_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

// Translates the bridge's type description recursively; a missing or unknown kind becomes any.
// E.g. {"kind":"union","members":[{"kind":"string"},{"kind":"null"}]} gives any_of(string, null).
FieldTypeRef type_from_description(const Json& type) {
  const std::string kind = type.value("kind", "any");
  if (kind == "string") return FieldType::string();
  if (kind == "integer") return FieldType::integer();
  if (kind == "number") return FieldType::number();
  if (kind == "boolean") return FieldType::boolean();
  if (kind == "null") return FieldType::null();
  if (kind == "array")
    return FieldType::array(type_from_description(type.value("element", Json())));
  if (kind == "map") return FieldType::map(type_from_description(type.value("element", Json())));
  // Uses at(), so a record kind without its record key throws rather than falling back to any.
  if (kind == "record") return FieldType::nested(record_from_description(type.at("record")));
  if (kind == "union") {
    std::vector<FieldTypeRef> members;
    for (const Json& member : type.value("members", Json::array()))
      members.push_back(type_from_description(member));
    return FieldType::any_of(std::move(members));
  }
  return FieldType::any();
}

// A failure from the bridge ({"kind", ...}) as the exception the widget call throws.
[[noreturn]] void throw_failure(const Json& failure, const std::string& class_name) {
  // The kind picks one of three exception shapes; any other kind, a missing one included, becomes
  // a generic widget-execution error.
  const std::string kind = failure.value("kind", "");
  if (kind == "validation") {
    std::vector<std::string> location;
    for (const Json& part : failure.value("location", Json::array()))
      location.push_back(part.is_string() ? part.get<std::string>() : dumps(part));
    throw ValidationError(std::move(location), failure.value("message", ""));
  }
  if (kind == "wendral") {
    throw WendralException(
        failure.value("error_code", ""), failure.value("error_head", ""), failure.value("msg", ""),
        optional_text(failure.value("traceback", Json())), failure.value("link", ""));
  }
  std::string type = failure.value("type", "Exception");
  std::string message = failure.value("message", "");
  // E.g. type ValueError with message bad gives "ValueError: bad"; an empty message leaves only
  // the type name.
  std::string text = message.empty() ? type : type + ": " + message;
  throw WendralException(error_codes::kWidgetExecution, error_heads::kWidgetExecution,
                         "error when executing widget " + class_name + " \n" + text,
                         failure.value("traceback", text));
}

// The run environment as the bridge's Environ mapping reaches it. The mapping may outlive the
// call (a widget can keep it in a thread): once the call ends the link is cut and every use
// raises in Python.
class EnvironLink {
 public:
  // The Environ is borrowed: detach must run before it goes away, which execute's Detach guard
  // does.
  EnvironLink(Environ* environ, std::shared_ptr<ValueScope> scope)
      : environ_(environ), scope_(std::move(scope)) {}

  // Taken under the same mutex as op, so once detach returns no op is still using the Environ
  // pointer.
  void detach() {
    std::lock_guard lock(mutex_);
    environ_ = nullptr;
  }

  // Arguments are (action, key, value), with unused slots still passed; the mutex is held for the
  // whole action so detach waits for it.
  PyObjectHandle op(const std::vector<PyObjectHandle>& args) {
    if (args.size() != 3) throw std::invalid_argument("environ op takes three arguments");
    const std::string action = args[0].to_json().get<std::string>();
    std::lock_guard lock(mutex_);
    if (environ_ == nullptr)
      throw std::runtime_error("the run environment is gone: the widget call has ended");
    // keys uses neither the key nor the value slot, so it is answered before the key is read.
    if (action == "keys") {
      Json keys = Json::array();
      for (const auto& [key, value] : environ_->values().items()) keys.push_back(key);
      return PyObjectHandle::from_json(keys);
    }
    const std::string key = args[1].to_json().get<std::string>();
    if (action == "get") {
      std::optional<Json> value = environ_->find(key);
      // The [found, value] pair lets a stored null be told apart from a missing key.
      return PyObjectHandle::from_json(value ? Json::array({true, std::move(*value)})
                                             : Json::array({false, nullptr}));
    }
    if (action == "has") return PyObjectHandle::from_json(environ_->contains(key));
    if (action == "set") {
      // The value is converted against the run's ValueScope, as execute converts its result.
      environ_->set(key, args[2].to_json(scope_.get()));
      return {};
    }
    if (action == "del") {
      environ_->erase(key);
      return {};
    }
    throw std::invalid_argument("unknown environ op " + action);
  }

 private:
  std::mutex mutex_;
  Environ* environ_;
  std::shared_ptr<ValueScope> scope_;
};

// The progress functions and environments that calls have handed to Python, by token.
class TokenTable {
 public:
  template <class T>
  using Map = std::unordered_map<std::uint64_t, T>;

  // Both maps draw from one counter, so a token names at most one entry across them and remove
  // needs no kind; tokens start at 1, leaving 0 to mean none.
  std::uint64_t add_progress(ProgressFn fn) {
    std::lock_guard lock(mutex_);
    progress_.emplace(++last_, std::move(fn));
    return last_;
  }
  std::uint64_t add_environ(std::shared_ptr<EnvironLink> link) {
    std::lock_guard lock(mutex_);
    environs_.emplace(++last_, std::move(link));
    return last_;
  }
  // Erasing an unknown token has no effect, so removing twice is harmless.
  void remove(std::uint64_t token) {
    std::lock_guard lock(mutex_);
    progress_.erase(token);
    environs_.erase(token);
  }
  // A copy, so the report runs without the table's lock; null once the call has ended.
  ProgressFn progress(std::uint64_t token) {
    std::lock_guard lock(mutex_);
    auto it = progress_.find(token);
    return it == progress_.end() ? ProgressFn() : it->second;
  }
  // Returns a shared owner, so the link stays alive for an op under way even if remove runs
  // meanwhile.
  std::shared_ptr<EnvironLink> environ(std::uint64_t token) {
    std::lock_guard lock(mutex_);
    auto it = environs_.find(token);
    return it == environs_.end() ? nullptr : it->second;
  }

 private:
  std::mutex mutex_;
  std::uint64_t last_ = 0;
  Map<ProgressFn> progress_;
  Map<std::shared_ptr<EnvironLink>> environs_;
};

TokenTable& tokens() {
  // Never deleted, so destructors that run during static destruction still find the table.
  static TokenTable* table = new TokenTable();
  return *table;
}

// Tokens cross into Python as plain integers and come back the same way.
std::uint64_t token_of(const PyObjectHandle& handle) {
  return handle.to_json().get<std::uint64_t>();
}

// Arguments are the token, then two report values handed to the callback as JSON.
PyObjectHandle progress_op(const std::vector<PyObjectHandle>& args, const PyObjectHandle::Kwargs&) {
  if (args.size() != 3) throw std::invalid_argument("progress_op takes three arguments");
  // A report after the task has ended is dropped, as the engine drops reports after a run.
  if (ProgressFn fn = tokens().progress(token_of(args[0])))
    fn(args[1].to_json(), args[2].to_json());
  return {};
}

PyObjectHandle environ_op(const std::vector<PyObjectHandle>& args, const PyObjectHandle::Kwargs&) {
  // The token, followed by the three arguments of EnvironLink::op.
  if (args.size() != 4) throw std::invalid_argument("environ_op takes four arguments");
  std::shared_ptr<EnvironLink> link = tokens().environ(token_of(args[0]));
  // A token already removed by execute's Detach guard raises back in Python.
  if (!link) throw std::runtime_error("the run environment is gone: the widget call has ended");
  return link->op({args[1], args[2], args[3]});
}

class PythonWidgetClass;

// One instance of a Python widget class for one task run.
class PythonWidget final : public BaseWidget {
 public:
  PythonWidget(std::shared_ptr<const PythonWidgetClass> cls, PyObjectHandle instance);
  ~PythonWidget() override;

  const WidgetInfo& info() const override;
  Json execute(Environ& environ, const Json& config) override;

 protected:
  Json make_config(Json inputs) const override;
  void check_outputs(const Json& outputs) const override;

 private:
  // The token of the current call's progress function; None without one.
  PyObjectHandle progress_token() const;
  const std::string& class_name() const;

  // Keeps the class alive, so the references returned by info() and class_name() stay valid for
  // the widget's life.
  std::shared_ptr<const PythonWidgetClass> cls_;
  PyObjectHandle instance_;
  // The validated record of the current call (make_config gives the call its dict form).
  mutable PyObjectHandle record_;
  // The token of the progress function handed to Python; 0 before the first. The engine's
  // list mode calls one instance several times with the same function.
  mutable std::uint64_t progress_token_ = 0;
  // The Python int for progress_token_, rebuilt whenever a new token is registered.
  mutable PyObjectHandle progress_token_handle_;
  // Holds what the dict form of a record carries without a JSON form, for as long as the
  // widget lives.
  std::unique_ptr<ValueScope> config_scope_ = std::make_unique<ValueScope>();
};

class PythonWidgetClass final : public WidgetClass,
                                public std::enable_shared_from_this<PythonWidgetClass> {
 public:
  PythonWidgetClass(PyObjectHandle cls, std::string name, WidgetInfo info)
      : cls_(std::move(cls)), name_(std::move(name)), info_(std::move(info)) {}

  const std::string& class_name() const override { return name_; }
  const WidgetInfo& info() const override { return info_; }
  // shared_from_this requires the class to be owned by a shared_ptr, which
  // make_python_widget_class provides; each widget shares that ownership.
  std::unique_ptr<BaseWidget> create() const override {
    return std::make_unique<PythonWidget>(shared_from_this(), cls_.call());
  }
  // Asks with the Python class itself, so a dynamic schema needs no widget instance.
  Json get_dynamic_schema(const Json& request) const override {
    return bridge().get_dynamic_schema.call({cls_, PyObjectHandle::from_json(request)}).to_json();
  }
  const PyObjectHandle& python_class() const { return cls_; }

 private:
  PyObjectHandle cls_;
  std::string name_;
  WidgetInfo info_;
};

PythonWidget::PythonWidget(std::shared_ptr<const PythonWidgetClass> cls, PyObjectHandle instance)
    : cls_(std::move(cls)), instance_(std::move(instance)) {}

const WidgetInfo& PythonWidget::info() const {
  return cls_->info();
}

const std::string& PythonWidget::class_name() const {
  return cls_->class_name();
}

PythonWidget::~PythonWidget() {
  // Drops this widget's progress registration, so the table does not keep the callback after the
  // widget is gone.
  if (progress_token_ != 0) tokens().remove(progress_token_);
}

// Each call registers the current callback under a fresh token and removes the previous one, so a
// reused instance holds one entry at most; a report sent with an old token is dropped by
// progress_op.
PyObjectHandle PythonWidget::progress_token() const {
  const ProgressFn& callback = progress_callback();
  if (!callback) return bridge().none;
  if (progress_token_ != 0) tokens().remove(progress_token_);
  progress_token_ = tokens().add_progress(callback);
  progress_token_handle_ = PyObjectHandle::from_json(progress_token_);
  return progress_token_handle_;
}

// Validation runs in Python: the bridge answers either {error} or {config, value}, where config is
// the validated record and value its form converted through config_scope_.
Json PythonWidget::make_config(Json inputs) const {
  const Bridge& b = bridge();
  PythonRuntime::Hold hold;  // one hold of the lock for the conversions and the call
  PyObjectHandle progress =
      inputs.is_object() && inputs.contains(widget_keys::kCallback) ? progress_token() : b.none;
  PyObjectHandle result =
      b.make_config.call({instance_, PyObjectHandle::from_json(inputs), progress});
  if (PyObjectHandle error = result.get_item("error"); !error.empty())
    throw_failure(error.to_json(), class_name());
  // Kept for the following execute, which passes this record instead of converting the config
  // again.
  record_ = result.get_item("config");
  return result.get_item("value").to_json(config_scope_.get());
}

Json PythonWidget::execute(Environ& environ, const Json& config) {
  const Bridge& b = bridge();
  // The ValueScope sits in an Environ slot, created on first use and shared by every call made
  // with the same Environ.
  auto scope = environ.slot_or_create<ValueScope>(environ_keys::kValueScope,
                                                  [] { return std::make_shared<ValueScope>(); });
  auto link = std::make_shared<EnvironLink>(&environ, scope);
  const std::uint64_t environ_token = tokens().add_environ(link);
  // Declared before hold, so it is destroyed after hold lets go of the lock; on return or
  // exception it removes the token first, then cuts the link.
  struct Detach {
    std::shared_ptr<EnvironLink> link;
    std::uint64_t token;
    ~Detach() {
      tokens().remove(token);
      link->detach();
    }
  } detach{link, environ_token};
  // One hold of the lock for the conversions and the call, let go before the link is cut (a
  // widget's thread may be in the link, waiting for the lock).
  PythonRuntime::Hold hold;

  // raw is true for dynamic-schema widgets, or when no make_config preceded this call; then the
  // config goes as JSON with a token made here. Otherwise the stored record goes with None, since
  // make_config already handed over any token.
  const bool raw = info().dynamic_schema || record_.empty();
  PyObjectHandle py_config = raw ? PyObjectHandle::from_json(config) : record_;
  PyObjectHandle progress = raw ? progress_token() : b.none;
  PyObjectHandle result =
      b.execute.call({instance_, PyObjectHandle::from_json(environ_token), py_config, progress});
  // Cleared before the error check, so a failed call does not leave its record for the next
  // execute.
  record_ = PyObjectHandle();
  if (PyObjectHandle error = result.get_item("error"); !error.empty())
    throw_failure(error.to_json(), class_name());
  return result.get_item("value").to_json(scope.get());
}

// Checks against the class, not the instance; the bridge answers None when the outputs pass.
void PythonWidget::check_outputs(const Json& outputs) const {
  PythonRuntime::Hold hold;
  PyObjectHandle failure =
      bridge().check_outputs.call({cls_->python_class(), PyObjectHandle::from_json(outputs)});
  if (!failure.is_none()) throw_failure(failure.to_json(), class_name());
}

PyObjectHandle register_from_python(const std::vector<PyObjectHandle>& args,
                                    const PyObjectHandle::Kwargs&) {
  // Name and force are checked before the lock, so malformed calls fail without touching the
  // registry.
  if (args.size() != 3) throw std::invalid_argument("register takes (class, name, force)");
  Json name = args[1].to_json();
  Json force = args[2].to_json();
  if (!name.is_string()) throw std::invalid_argument("the widget name must be text");
  if (!force.is_boolean()) throw std::invalid_argument("force must be a boolean");
  std::lock_guard lock(registration_mutex);
  // A registration outside a package load, such as one from a widget's thread later on, raises in
  // Python instead of changing a registry that runs read without locks.
  if (registration_target == nullptr) {
    throw std::runtime_error("widgets register only while their package loads at start-up; " +
                             name.get<std::string>() + " was not registered");
  }
  // The class is described before register_module is entered, so a class that does not describe a
  // widget throws and leaves the registry unchanged.
  registration_target->register_module(make_python_widget_class(args[0]), name.get<std::string>(),
                                       force.get<bool>());
  return {};
}

}  // namespace

// Matters only until bridge() first succeeds; after that the path is never read again.
void set_tavrix_python_path(const fs::path& folder) {
  std::lock_guard lock(tavrix_path_mutex);
  tavrix_path = folder;
}

// name defaults to Record and fields to none; each field needs a name (at() throws otherwise).
// default and the four bounds are copied only when present, so an absent key stays distinct from a
// null value.
RecordSchemaRef record_from_description(const Json& description) {
  RecordSchema record;
  record.name = description.value("name", "Record");
  record.description = optional_text(description.value("description", Json()));
  for (const Json& f : description.value("fields", Json::array())) {
    Field field;
    field.name = f.at("name").get<std::string>();
    field.type = type_from_description(f.value("type", Json::object()));
    if (f.contains("default")) field.default_value = f["default"];
    field.description = optional_text(f.value("description", Json()));
    field.title = optional_text(f.value("title", Json()));
    for (const Json& choice : f.value("choices", Json::array())) field.choices.push_back(choice);
    if (f.contains("ge")) field.ge = f["ge"];
    if (f.contains("gt")) field.gt = f["gt"];
    if (f.contains("le")) field.le = f["le"];
    if (f.contains("lt")) field.lt = f["lt"];
    Json extra = f.value("extra", Json::object());
    // A non-object extra, such as a list, becomes an empty object.
    field.extra = extra.is_object() ? extra : Json::object();
    record.fields.push_back(std::move(field));
  }
  return make_record(std::move(record));
}

// Missing flags default to false and missing texts to nullopt, while InputsSchema, OutputsSchema
// and class_name are required through at().
std::shared_ptr<const WidgetClass> make_python_widget_class(const PyObjectHandle& cls) {
  Json d = bridge().describe_widget.call({cls}).to_json();
  WidgetInfo info;
  info.NAME = optional_text(d.value("NAME", Json()));
  info.CATEGORY = optional_text(d.value("CATEGORY", Json()));
  info.BRANNIC_WIDGET_NAME = optional_text(d.value("BRANNIC_WIDGET_NAME", Json()));
  info.exclusive_mode = d.value("exclusive_mode", false);
  info.dynamic_schema = d.value("dynamic_schema", false);
  info.dynamic_schema_mode = d.value("dynamic_schema_mode", false);
  info.INPUT_IS_LIST = d.value("INPUT_IS_LIST", false);
  info.InputsSchema = record_from_description(d.at("InputsSchema"));
  info.OutputsSchema = record_from_description(d.at("OutputsSchema"));
  for (const Json& entry : d.value("InputsSchemaDict", Json::array())) {
    // The alternate record's convert runs in Python, inside the widget's own make_config.
    info.InputsSchemaDict.emplace_back(entry.at(0).get<std::string>(),
                                       AlternateInputs{record_from_description(entry.at(1)), {}});
  }
  return std::make_shared<PythonWidgetClass>(cls, d.at("class_name").get<std::string>(),
                                             std::move(info));
}

// Close clears registration_target even when the module throws, so registrations are accepted only
// while this module runs.
void load_python_module(const fs::path& path, const std::string& module_name, Registry& registry) {
  bridge();  // tavrix importable and its registration hook installed
  {
    std::lock_guard lock(registration_mutex);
    registration_target = &registry;
  }
  struct Close {
    ~Close() {
      std::lock_guard lock(registration_mutex);
      registration_target = nullptr;
    }
  } close;
  PythonRuntime::instance().run_module_file(path.string(), module_name);
}

// The bridge answers [conflicting, non-conflicting, errors], each error a [line, message] pair
// that is logged here and not returned.
std::pair<std::vector<std::string>, std::vector<std::string>> check_conflicts(
    const std::vector<std::string>& lines) {
  Json result = bridge().check_conflicts.call({PyObjectHandle::from_json(lines)}).to_json();
  for (const Json& error : result.at(2)) {
    log_error("Error checking requirement " + error.at(0).get<std::string>() + ": " +
              error.at(1).get<std::string>());
  }
  return {result.at(0).get<std::vector<std::string>>(),
          result.at(1).get<std::vector<std::string>>()};
}

}  // namespace wendral
