#include "infra/python_runtime.h"

// pybind11 first: it includes Python.h, which must come before any standard header.
#include <pybind11/embed.h>

#include <cmath>
#include <limits>
#include <unordered_map>

#include "infra/config_env.h"
#include "infra/json_values.h"
#include "infra/log.h"

namespace py = pybind11;

namespace wendral {

namespace {

// Debian's interpreter: its libpython is the one we link, and only it can import Debian's
// packages (numpy). A python3 earlier on PATH may be another build.
constexpr const wchar_t* kPythonExecutable = L"/usr/bin/python3";

// Values nested deeper than this are taken for self-containing structures.
constexpr int kMaxDepth = 1000;

// Helpers the C++ side calls with the lock held. Kept in Python because they lean on the
// traceback and import machinery.
constexpr const char* kHelperSource = R"PY(
import importlib.util
import os
import sys
import traceback


def _fill_source_lines(te, exc, seen):
    # Code run through run_code keeps (filename, source) in its globals; frames of that code get
    # their source lines back, which linecache cannot find for text that never was a file.
    if te is None or exc is None or id(te) in seen:
        return
    seen.add(id(te))
    tb = exc.__traceback__
    for frame_summary in te.stack:
        if tb is None:
            break
        source = tb.tb_frame.f_globals.get("__wendral_source__")
        if (isinstance(source, tuple) and len(source) == 2
                and frame_summary.filename == source[0] and frame_summary.lineno):
            lines = source[1].splitlines()
            if 0 < frame_summary.lineno <= len(lines):
                frame_summary._line = lines[frame_summary.lineno - 1]
        tb = tb.tb_next
    _fill_source_lines(te.__cause__, exc.__cause__, seen)
    _fill_source_lines(te.__context__, exc.__context__, seen)


def describe_exception(exc):
    type_name = type(exc).__name__
    try:
        message = str(exc)
    except BaseException:
        message = "<exception str() failed>"
    try:
        te = traceback.TracebackException.from_exception(exc)
        try:
            _fill_source_lines(te, exc, set())
        except BaseException:
            pass
        text = "".join(te.format())
    except BaseException:
        text = (type_name + ": " + message if message else type_name) + "\n"
    return type_name, message, text


def run_module_file(path, name):
    if os.path.isdir(path):
        spec = importlib.util.spec_from_file_location(
            name, os.path.join(path, "__init__.py"), submodule_search_locations=[path])
    else:
        spec = importlib.util.spec_from_file_location(name, path)
    if spec is None or spec.loader is None:
        raise ImportError("cannot load a module from " + path, name=name, path=path)
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    try:
        spec.loader.exec_module(module)
    except BaseException:
        sys.modules.pop(name, None)
        raise
    return module


_mirrored_environ = {}


def mirror_environ(values):
    # os.environ follows the studio's configuration through its mapping only: os.putenv would
    # write the C environment while other threads read it. Names the studio never set (those a
    # package put there itself) are left alone.
    env = os.environ
    for name in _mirrored_environ.keys() - values.keys():
        env._data.pop(env.encodekey(name), None)
    for name, value in values.items():
        if _mirrored_environ.get(name) != value:
            env._data[env.encodekey(name)] = env.encodevalue(value)
    _mirrored_environ.clear()
    _mirrored_environ.update(values)


def _start_children_with_os_environ():
    # A child started through subprocess would inherit the C environment, which the studio never
    # writes: it gets os.environ (the studio's configuration) unless the caller names one.
    import subprocess
    start = subprocess.Popen.__init__

    def __init__(self, args, *positional, **named):
        if len(positional) <= 9 and named.get("env") is None:  # env is the tenth after args
            named["env"] = os.environ
        start(self, args, *positional, **named)

    subprocess.Popen.__init__ = __init__


_start_children_with_os_environ()


# str() and int() refuse more than 4300 decimal digits; exact integers of any size go through
# chunks below that limit.
_DIGITS_CHUNK = 4000


def int_text(n):
    try:
        return str(n)
    except ValueError:
        pass
    sign = "-" if n < 0 else ""
    n = abs(n)
    base = 10 ** _DIGITS_CHUNK
    parts = []
    while n:
        n, rest = divmod(n, base)
        parts.append(rest)
    head = str(parts.pop())
    return sign + head + "".join(str(p).zfill(_DIGITS_CHUNK) for p in reversed(parts))


def int_from_text(text):
    negative = text.startswith("-")
    digits = text[1:] if negative else text
    n = 0
    for start in range(0, len(digits), _DIGITS_CHUNK):
        chunk = digits[start:start + _DIGITS_CHUNK]
        n = n * 10 ** len(chunk) + int(chunk)
    return -n if negative else n


def describe_foreign(obj):
    # (type name, display form): an n-dimensional array shows its shape, anything else its type.
    name = type(obj).__name__
    try:
        if hasattr(obj, "shape") and hasattr(obj, "dtype"):
            return name, "Array: " + repr(tuple(int(d) for d in obj.shape))
    except Exception:
        pass
    return name, name
)PY";

// Set once while the interpreter starts; never released (the interpreter is never finalized).
py::dict* helpers = nullptr;

// REQUIRES: the lock is held. Environment text is not always UTF-8: undecodable bytes survive
// as surrogates, as in os.environ itself.
py::str environment_text(const std::string& text) {
  PyObject* decoded =
      PyUnicode_DecodeFSDefaultAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (decoded == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(decoded);
}

// The configuration listener: os.environ mirrors every new snapshot. Runs on the thread that
// changed the configuration; it must never throw into it.
void mirror_configuration(const ConfigSnapshot& snapshot) {
  py::gil_scoped_acquire lock;
  try {
    py::dict values;
    for (const auto& [name, value] : snapshot.values) {
      values[environment_text(name)] = environment_text(value);
    }
    (*helpers)["mirror_environ"](values);
  } catch (const py::error_already_set& e) {
    // The type only: the message could quote a value, and values include keys.
    log_warning(std::string("os.environ could not follow the configuration: ") +
                e.type().attr("__name__").cast<std::string>());
  }
}

[[noreturn]] void throw_startup_failure(const std::string& what) {
  throw std::runtime_error("cannot start the Python interpreter: " + what);
}

// REQUIRES: the lock is held.
std::string text_of(py::handle text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (data != nullptr) return std::string(data, static_cast<size_t>(size));
  // Lone surrogates have no UTF-8 form: replace them rather than fail.
  PyErr_Clear();
  PyObject* bytes = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "replace");
  if (bytes == nullptr) {
    PyErr_Clear();
    return "";
  }
  std::string out(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
  Py_DECREF(bytes);
  return out;
}

// REQUIRES: the lock is held.
std::string str_of(py::handle object) {
  PyObject* text = PyObject_Str(object.ptr());
  if (text == nullptr) {
    PyErr_Clear();
    return "<" + std::string(Py_TYPE(object.ptr())->tp_name) + " object>";
  }
  std::string out = text_of(text);
  Py_DECREF(text);
  return out;
}

// REQUIRES: the lock is held, and `e` is the error just caught.
PythonError to_python_error(const py::error_already_set& e) {
  try {
    // The fetched error keeps its traceback apart from the exception object.
    if (e.trace() && e.value()) PyException_SetTraceback(e.value().ptr(), e.trace().ptr());
    py::tuple parts = (*helpers)["describe_exception"](e.value());
    return PythonError(text_of(parts[0]), text_of(parts[1]), text_of(parts[2]));
  } catch (const py::error_already_set&) {
    return PythonError(Py_TYPE(e.value().ptr())->tp_name, str_of(e.value()), e.what());
  }
}

// Runs `f` with the interpreter lock held, turning Python errors into PythonError.
template <class F>
auto with_lock(F&& f) {
  py::gil_scoped_acquire lock;
  try {
    return f();
  } catch (py::error_already_set& e) {
    throw to_python_error(e);
  }
}

// A Python object behind an opaque handle. Its texts are taken once, when it is handed out; the
// reference is dropped under the lock.
class PyForeignObject : public ForeignObject {
 public:
  // REQUIRES: the lock is held.
  explicit PyForeignObject(py::object object) : object_(std::move(object)) {
    identity_ = std::to_string(reinterpret_cast<std::uintptr_t>(object_.ptr()));
    py::tuple names = (*helpers)["describe_foreign"](object_);
    type_name_ = text_of(names[0]);
    display_ = text_of(names[1]);
  }
  ~PyForeignObject() override {
    py::gil_scoped_acquire lock;
    object_ = py::object();
  }

  std::string identity_text() const override { return identity_; }
  std::string type_name() const override { return type_name_; }
  std::string display_text() const override { return display_; }
  const py::object& object() const { return object_; }

 private:
  py::object object_;
  std::string identity_;
  std::string type_name_;
  std::string display_;
};

py::object to_python(const Json& value);

// REQUIRES: the lock is held.
py::object binary_to_python(const Json& value) {
  if (is_bigint(value)) return (*helpers)["int_from_text"](bigint_text(value));
  if (is_opaque(value)) {
    auto object = std::dynamic_pointer_cast<PyForeignObject>(find_foreign_object(value));
    if (!object) {
      throw std::runtime_error("the value " + opaque_display_text(value) +
                               " is no longer available: the run that made it has ended");
    }
    return object->object();
  }
  const auto& bytes = value.get_binary();
  return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// REQUIRES: the lock is held.
py::object to_python(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return py::none();
    case Json::value_t::boolean:
      return py::bool_(value.get<bool>());
    case Json::value_t::number_integer:
      return py::reinterpret_steal<py::object>(PyLong_FromLongLong(value.get<int64_t>()));
    case Json::value_t::number_unsigned:
      return py::reinterpret_steal<py::object>(PyLong_FromUnsignedLongLong(value.get<uint64_t>()));
    case Json::value_t::number_float:
      return py::float_(value.get<double>());
    case Json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      PyObject* text = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
      if (text == nullptr) throw py::error_already_set();
      return py::reinterpret_steal<py::object>(text);
    }
    case Json::value_t::array: {
      py::list list(value.size());
      size_t i = 0;
      for (const auto& item : value) list[i++] = to_python(item);
      return list;
    }
    case Json::value_t::object: {
      py::dict dict;
      for (const auto& [key, item] : value.items()) dict[py::str(key)] = to_python(item);
      return dict;
    }
    case Json::value_t::binary:
      return binary_to_python(value);
  }
  return py::none();
}

// json.dumps's text for a float in key position.
std::string float_key_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  return float_repr(d);
}

// The decimal digits of a Python int of any size. REQUIRES: the lock is held.
std::string int_text(py::handle object) {
  return text_of((*helpers)["int_text"](object));
}

// REQUIRES: the lock is held.
Json int_value(py::handle object) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(object.ptr(), &overflow);
  if (overflow == 0) {
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return static_cast<int64_t>(v);
  }
  if (overflow > 0) {
    unsigned long long u = PyLong_AsUnsignedLongLong(object.ptr());
    if (!PyErr_Occurred()) return static_cast<uint64_t>(u);
    PyErr_Clear();
  }
  return make_integer(int_text(object));
}

// REQUIRES: the lock is held.
std::string key_text(py::handle key) {
  PyObject* k = key.ptr();
  if (PyUnicode_Check(k)) return text_of(key);
  if (k == Py_None) return "null";
  if (PyBool_Check(k)) return k == Py_True ? "true" : "false";
  if (PyLong_Check(k)) return int_text(key);
  if (PyFloat_Check(k)) return float_key_text(PyFloat_AS_DOUBLE(k));
  log_warning("a Python dict key of type " + std::string(Py_TYPE(k)->tp_name) +
              " has no JSON form; its str() is used");
  return str_of(key);
}

bool is_numpy_value(py::handle object) {
  py::object module = py::type::handle_of(object).attr("__module__");
  if (!PyUnicode_Check(module.ptr())) return false;
  std::string name = text_of(module);
  return (name == "numpy" || name.rfind("numpy.", 0) == 0) && py::hasattr(object, "tolist");
}

bool is_numpy_array(py::handle object) {
  return is_numpy_value(object) &&
         py::type::handle_of(object).attr("__name__").cast<std::string>() == "ndarray";
}

// REQUIRES: the lock is held.
Json opaque_handle(py::handle object, ValueScope& scope) {
  // Described before the scope is locked: describing runs Python code, during which the
  // interpreter may hand its lock to another thread that then wants the same scope.
  auto foreign = std::make_shared<PyForeignObject>(py::reinterpret_borrow<py::object>(object));
  return scope.hold(object.ptr(), std::move(foreign));
}

// REQUIRES: the lock is held.
Json to_json_value(py::handle object, int depth, ValueScope* scope) {
  if (depth > kMaxDepth) {
    throw std::runtime_error(
        "a Python value is nested too deeply to convert to JSON (does it contain itself?)");
  }
  PyObject* o = object.ptr();
  if (o == Py_None) return nullptr;
  if (PyBool_Check(o)) return o == Py_True;
  if (PyLong_Check(o)) return int_value(object);
  if (PyFloat_Check(o)) return PyFloat_AS_DOUBLE(o);
  if (PyUnicode_Check(o)) return text_of(object);
  if (PyDict_Check(o)) {
    // A snapshot of the items: converting a value may run Python code (str(), tolist()).
    py::list items = py::reinterpret_steal<py::list>(PyDict_Items(o));
    if (!items) throw py::error_already_set();
    Json out = Json::object();
    for (py::handle pair : items) {
      PyObject* key = PyTuple_GET_ITEM(pair.ptr(), 0);
      PyObject* item = PyTuple_GET_ITEM(pair.ptr(), 1);
      out[key_text(key)] = to_json_value(item, depth + 1, scope);
    }
    return out;
  }
  if (PyList_Check(o) || PyTuple_Check(o)) {
    Json out = Json::array();
    py::sequence items = py::reinterpret_borrow<py::sequence>(object);
    for (py::handle item : items) out.push_back(to_json_value(item, depth + 1, scope));
    return out;
  }
  if (scope && !(is_numpy_value(object) && !is_numpy_array(object))) {
    return opaque_handle(object, *scope);
  }
  if (is_numpy_value(object)) return to_json_value(object.attr("tolist")(), depth + 1, scope);
  log_warning("a Python value of type " + std::string(Py_TYPE(o)->tp_name) +
              " has no JSON form; its str() is used");
  return str_of(object);
}

}  // namespace

// Reaches the object behind a handle; only this file knows Ref's layout.
struct PyObjectHandle::Ref {
  py::object object;

  explicit Ref(py::object o) : object(std::move(o)) {}
  ~Ref() {
    py::gil_scoped_acquire lock;
    object = py::object();
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
};

struct PythonAccess {
  // REQUIRES: the lock is held (for the reference count).
  static PyObjectHandle wrap(py::object object) {
    return PyObjectHandle(std::make_shared<PyObjectHandle::Ref>(std::move(object)));
  }
  static const py::object& object(const PyObjectHandle& handle) {
    if (!handle.ref_) throw std::logic_error("use of an empty Python object handle");
    return handle.ref_->object;
  }
};

PythonError::PythonError(std::string type_name, std::string message, std::string traceback)
    : std::runtime_error(message.empty() ? type_name : type_name + ": " + message),
      type_name_(std::move(type_name)),
      message_(std::move(message)),
      traceback_(std::move(traceback)) {}

// --- PyObjectHandle ---

PyObjectHandle PyObjectHandle::from_json(const Json& value) {
  PythonRuntime::instance();
  return with_lock([&] { return PythonAccess::wrap(to_python(value)); });
}

PyObjectHandle PyObjectHandle::none() {
  PythonRuntime::instance();
  return with_lock([] { return PythonAccess::wrap(py::none()); });
}

bool PyObjectHandle::is_none() const {
  const auto& o = PythonAccess::object(*this);
  return o.is_none();  // an identity test: no lock needed
}

bool PyObjectHandle::is_callable() const {
  return with_lock([&] { return PyCallable_Check(PythonAccess::object(*this).ptr()) != 0; });
}

std::string PyObjectHandle::type_name() const {
  return with_lock([&] {
    return py::type::handle_of(PythonAccess::object(*this)).attr("__name__").cast<std::string>();
  });
}

std::string PyObjectHandle::str() const {
  return with_lock([&] { return str_of(PythonAccess::object(*this)); });
}

bool PyObjectHandle::has_attr(const std::string& name) const {
  return with_lock([&] { return py::hasattr(PythonAccess::object(*this), name.c_str()); });
}

PyObjectHandle PyObjectHandle::attr(const std::string& name) const {
  return with_lock(
      [&] { return PythonAccess::wrap(PythonAccess::object(*this).attr(name.c_str())); });
}

void PyObjectHandle::set_attr(const std::string& name, const PyObjectHandle& value) const {
  with_lock(
      [&] { py::setattr(PythonAccess::object(*this), name.c_str(), PythonAccess::object(value)); });
}

PyObjectHandle PyObjectHandle::get_item(const std::string& key) const {
  return with_lock([&]() -> PyObjectHandle {
    const py::object& o = PythonAccess::object(*this);
    if (PyDict_Check(o.ptr())) {
      PyObject* item = PyDict_GetItemWithError(o.ptr(), py::str(key).ptr());
      if (item == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return {};
      }
      return PythonAccess::wrap(py::reinterpret_borrow<py::object>(item));
    }
    try {
      return PythonAccess::wrap(o[py::str(key)]);
    } catch (py::error_already_set& e) {
      if (e.matches(PyExc_KeyError)) return {};
      throw;
    }
  });
}

void PyObjectHandle::set_item(const std::string& key, const PyObjectHandle& value) const {
  with_lock([&] { PythonAccess::object(*this)[py::str(key)] = PythonAccess::object(value); });
}

PyObjectHandle PyObjectHandle::call(const std::vector<PyObjectHandle>& args,
                                    const Kwargs& kwargs) const {
  return with_lock([&] {
    py::tuple positional(args.size());
    for (size_t i = 0; i < args.size(); ++i) positional[i] = PythonAccess::object(args[i]);
    py::dict named;
    for (const auto& [name, value] : kwargs) named[py::str(name)] = PythonAccess::object(value);
    PyObject* result =
        PyObject_Call(PythonAccess::object(*this).ptr(), positional.ptr(), named.ptr());
    if (result == nullptr) throw py::error_already_set();
    return PythonAccess::wrap(py::reinterpret_steal<py::object>(result));
  });
}

Json PyObjectHandle::to_json(ValueScope* scope) const {
  return with_lock([&] { return to_json_value(PythonAccess::object(*this), 0, scope); });
}

// --- PythonRuntime ---

PythonRuntime& PythonRuntime::instance() {
  // Never destroyed: finalizing an interpreter that other threads may still be inside is unsafe,
  // and the process's exit releases everything anyway.
  // A failed start is final: the interpreter cannot be started twice in one process.
  struct Start {
    PythonRuntime* runtime = nullptr;
    std::string error;
  };
  static const Start start = [] {
    Start s;
    try {
      s.runtime = new PythonRuntime();
    } catch (const std::exception& e) {
      s.error = e.what();
    }
    return s;
  }();
  if (start.runtime == nullptr) throw std::runtime_error(start.error);
  return *start.runtime;
}

PythonRuntime::PythonRuntime() {
  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  // The studio owns the process: no signal handlers, no command line, no PYTHON* variables
  // (a PYTHONPATH meant for another interpreter would break imports), and unbuffered output so
  // that what snippets print appears in order with the studio's own lines.
  config.install_signal_handlers = 0;
  config.parse_argv = 0;
  config.use_environment = 0;
  config.buffered_stdio = 0;
  // No bytecode files beside the sources: a custom widget package is a git checkout that must
  // stay exactly as committed (a __pycache__ folder would make it a checkout with local changes).
  config.write_bytecode = 0;
  PyStatus status = PyConfig_SetString(&config, &config.executable, kPythonExecutable);
  if (!PyStatus_Exception(status)) {
    status = PyConfig_SetString(&config, &config.program_name, kPythonExecutable);
  }
  if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) {
    throw_startup_failure(status.err_msg != nullptr ? status.err_msg : "unknown error");
  }
  try {
    // pybind11 records this thread state as the interpreter's; the helpers live for good.
    py::detail::get_internals();
    helpers = new py::dict();
    (*helpers)["__builtins__"] = py::module_::import("builtins");
    py::exec(kHelperSource, *helpers);
  } catch (const py::error_already_set& e) {
    std::string what = e.what();
    PyEval_SaveThread();
    throw_startup_failure(what);
  }
  // From here on the lock is taken only around Python work, by whichever thread needs it.
  PyEval_SaveThread();
  // os.environ was copied from the process environment, which the configuration has outgrown
  // (settings entries, start-up values); registering brings it up to date at once.
  add_config_listener(mirror_configuration);
}

PyObjectHandle PythonRuntime::new_namespace() {
  return with_lock([] {
    py::dict globals;
    globals["__builtins__"] = py::module_::import("builtins");
    return PythonAccess::wrap(std::move(globals));
  });
}

struct PythonRuntime::Hold::State {
  py::gil_scoped_acquire lock;
};

PythonRuntime::Hold::Hold() : state_(std::make_unique<State>()) {}
PythonRuntime::Hold::~Hold() = default;

namespace {

// Compiled code of recent run_code sources, keyed by name and source. Bounded by entries and by
// the text it keeps; when full it starts over. REQUIRES: the lock is held for every use (no
// Python code runs while the map is touched, so the lock alone keeps it consistent).
class CompiledCode {
 public:
  static constexpr std::size_t kMaxEntries = 256;
  static constexpr std::size_t kMaxTextBytes = 8 * 1024 * 1024;

  py::object get(const std::string& source, const std::string& filename) {
    std::string key = filename;
    key.push_back('\0');
    key += source;
    if (auto it = entries_.find(key); it != entries_.end()) return it->second;
    py::object code = py::module_::import("builtins")
                          .attr("compile")(py::str(source), py::str(filename), "exec",
                                           py::arg("dont_inherit") = true);
    if (key.size() > kMaxTextBytes / 16) return code;
    if (entries_.size() >= kMaxEntries || text_bytes_ + key.size() > kMaxTextBytes) {
      entries_.clear();
      text_bytes_ = 0;
    }
    text_bytes_ += key.size();
    entries_.emplace(std::move(key), code);
    return code;
  }

 private:
  std::unordered_map<std::string, py::object> entries_;
  std::size_t text_bytes_ = 0;
};

// Never destroyed: its objects would have to be released under the lock during the exit.
CompiledCode& compiled_code() {
  static CompiledCode* cache = new CompiledCode();
  return *cache;
}

}  // namespace

void PythonRuntime::run_code(const std::string& source, const std::string& filename,
                             const PyObjectHandle& globals) {
  with_lock([&] {
    const py::object& ns = PythonAccess::object(globals);
    if (!PyDict_Check(ns.ptr())) throw std::invalid_argument("run_code needs a dict namespace");
    ns["__wendral_source__"] = py::make_tuple(py::str(filename), py::str(source));
    py::object code = compiled_code().get(source, filename);
    PyObject* result = PyEval_EvalCode(code.ptr(), ns.ptr(), ns.ptr());
    if (result == nullptr) throw py::error_already_set();
    Py_DECREF(result);
  });
}

PyObjectHandle PythonRuntime::import_module(const std::string& name) {
  return with_lock([&] { return PythonAccess::wrap(py::module_::import(name.c_str())); });
}

PyObjectHandle PythonRuntime::run_module_file(const std::string& path,
                                              const std::string& module_name) {
  return with_lock(
      [&] { return PythonAccess::wrap((*helpers)["run_module_file"](path, module_name)); });
}

PyObjectHandle PythonRuntime::native_function(const std::string& name, NativeFunction fn) {
  return with_lock([&] {
    auto body = [fn = std::move(fn)](py::args args, py::kwargs kwargs) -> py::object {
      std::vector<PyObjectHandle> positional;
      positional.reserve(args.size());
      for (py::handle a : args) {
        positional.push_back(PythonAccess::wrap(py::reinterpret_borrow<py::object>(a)));
      }
      PyObjectHandle::Kwargs named;
      for (auto [k, v] : kwargs) {
        named.emplace_back(text_of(k), PythonAccess::wrap(py::reinterpret_borrow<py::object>(v)));
      }
      PyObjectHandle result;
      {
        // The C++ side may wait on I/O or on other threads: let Python run meanwhile.
        py::gil_scoped_release unlock;
        result = fn(positional, named);
      }
      return result.empty() ? py::none() : PythonAccess::object(result);
    };
    return PythonAccess::wrap(py::cpp_function(std::move(body), py::name(name.c_str())));
  });
}

}  // namespace wendral
