// PythonRuntime: the one CPython interpreter embedded in the process (Debian's libpython 3.11),
// for code-runner snippets and custom widget packages. It starts on first use and holds
// the interpreter lock only while Python code runs, so every function here may be called from
// any thread at once. One lock serves every thread, so Python code never runs on two cores at
// once: pure-Python code hands the lock over every 5 ms (the interpreter's switch interval) and
// blocking I/O or sleep releases it, so a snippet looping for ever slows the others but does not
// stop them. A single long call into C code that keeps the lock (a huge regular expression match,
// for one) does stop every other Python caller until it returns.
// os.environ mirrors the studio's configuration (infra/config_env.h): a settings save shows in
// it for the next snippet, and children started through subprocess get it as their environment;
// the process environment itself is never written.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "infra/json.h"

namespace wendral {

class ValueScope;  // infra/json_values.h

// A Python exception carried into C++. what() is Python's own one-line text of the error
// ("ZeroDivisionError: division by zero").
class PythonError : public std::runtime_error {
 public:
  PythonError(std::string type_name, std::string message, std::string traceback);

  // The exception class's name, e.g. "ZeroDivisionError".
  const std::string& type_name() const { return type_name_; }
  // str() of the exception, e.g. "division by zero".
  const std::string& message() const { return message_; }
  // The whole "Traceback (most recent call last):" text, ending with the error line.
  const std::string& traceback() const { return traceback_; }

 private:
  std::string type_name_;
  std::string message_;
  std::string traceback_;
};

// A reference to a Python object that C++ code can keep, copy and pass between threads. Every
// operation takes the interpreter lock for its own duration only; operations that run Python
// code throw PythonError when that code raises. An empty handle (default-constructed) is only
// good for assignment and empty().
class PyObjectHandle {
 public:
  using Kwargs = std::vector<std::pair<std::string, PyObjectHandle>>;

  PyObjectHandle() = default;

  // The Python value of a JSON value: dict, list, str, int, float, bool or None; a big integer
  // is an int and an opaque handle its very object. Throws std::runtime_error when a handle's
  // object was released with its scope.
  static PyObjectHandle from_json(const Json& value);
  static PyObjectHandle none();

  bool empty() const { return ref_ == nullptr; }
  bool is_none() const;
  bool is_callable() const;
  // The class name of the object ("dict", "ZeroDivisionError", "MyWidget").
  std::string type_name() const;
  std::string str() const;

  bool has_attr(const std::string& name) const;
  PyObjectHandle attr(const std::string& name) const;
  void set_attr(const std::string& name, const PyObjectHandle& value) const;
  // The object's item `key` (a mapping look-up); an empty handle when the key is missing.
  PyObjectHandle get_item(const std::string& key) const;
  void set_item(const std::string& key, const PyObjectHandle& value) const;

  PyObjectHandle call(const std::vector<PyObjectHandle>& args = {},
                      const Kwargs& kwargs = {}) const;

  // The JSON form of the object. Dicts, lists, tuples (as arrays), text, numbers, booleans and
  // None convert as JSON would have them, ints of any size exactly (beyond 64 bits as big
  // integers, infra/json_values.h); numpy scalars go through tolist(); dict keys follow
  // json.dumps (None → "null", True → "true", numbers as text). Anything else (a set, bytes, a
  // numpy array, any object) becomes an opaque handle held by `scope`, which from_json turns
  // back into the same object; without a scope, numpy arrays go through tolist() and the rest
  // become their str(), with a warning in the log naming the type.
  Json to_json(ValueScope* scope = nullptr) const;

 private:
  struct Ref;
  explicit PyObjectHandle(std::shared_ptr<Ref> ref) : ref_(std::move(ref)) {}
  std::shared_ptr<Ref> ref_;
  friend class PythonRuntime;
  friend struct PythonAccess;
};

class PythonRuntime {
 public:
  // A C++ function callable from Python: positional and keyword arguments in, a value out. It
  // runs without the interpreter lock; a C++ exception it throws reaches Python as RuntimeError.
  using NativeFunction = std::function<PyObjectHandle(const std::vector<PyObjectHandle>& args,
                                                      const PyObjectHandle::Kwargs& kwargs)>;

  // The process-wide runtime; the first call starts the interpreter (about 20 ms). Throws
  // std::runtime_error when the interpreter cannot start.
  static PythonRuntime& instance();

  PythonRuntime(const PythonRuntime&) = delete;
  PythonRuntime& operator=(const PythonRuntime&) = delete;

  // Holds the interpreter lock from construction to destruction on the constructing thread, so
  // that a stretch of calls (through the runtime and through handles) does not take it, and set
  // up the thread's interpreter state, once per call. Calls inside take it again at no cost.
  // Nothing inside may wait for another thread that needs the lock. Not movable.
  class Hold {
   public:
    Hold();
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    struct State;
    std::unique_ptr<State> state_;
  };

  // A new, empty dict whose __builtins__ are the interpreter's: a namespace for run_code.
  PyObjectHandle new_namespace();

  // Compiles `source` under `filename` and runs it as top-level code with `globals` (a dict) as
  // its namespace. The compiled code of recent sources is kept and run again for the same
  // source and name (a code object is immutable; each run still gets its own namespace).
  // Tracebacks of errors raised from this code, now or in functions it defines, show its source
  // lines. Throws PythonError on a syntax error or an error of the code.
  void run_code(const std::string& source, const std::string& filename,
                const PyObjectHandle& globals);

  // `import name`, the module object.
  PyObjectHandle import_module(const std::string& name);

  // Loads the Python file at `path` (or the package folder at `path`, through its __init__.py)
  // as the module `module_name`, makes it known in sys.modules under that name and runs it.
  // Gives the module; what it defines is reached through attr(). Throws PythonError.
  PyObjectHandle run_module_file(const std::string& path, const std::string& module_name);

  // A Python callable that runs `fn`: how C++ hands a progress callback or a registration hook
  // to Python code.
  PyObjectHandle native_function(const std::string& name, NativeFunction fn);

 private:
  PythonRuntime();
  ~PythonRuntime() = default;
};

}  // namespace wendral
