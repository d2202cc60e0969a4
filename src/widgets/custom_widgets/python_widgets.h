// Widgets written in Python: the classes that custom widget packages define on top of the
// `tavrix` package (python/tavrix) join the widget registry through PythonWidgetClass and run
// through the same widget call as the built-ins. Their inputs and outputs records are pydantic
// models: validation is pydantic's, and the catalogue sees the same records translated into
// RecordSchema, so their JSON Schema has the shape of the built-ins'.
// Threads: loading a package (load_python_module) registers classes and happens at start-up on
// the start thread; building and calling Python widgets may happen on any thread (each call takes
// the interpreter lock only while Python code runs).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "infra/json.h"
#include "infra/python_runtime.h"
#include "utils/widget_registry.h"

namespace wendral {

// The folder that holds the `tavrix` package (the resource folder's "python"); the service start
// sets it before any package loads. Until then "python" under the working directory is used.
void set_tavrix_python_path(const std::filesystem::path& folder);

// Runs `path` (a package folder with an __init__.py, or a single .py file) as the module
// `module_name`; every class it registers through tavrix.WIDGETS goes into `registry`, filed
// under the current package (set_current_package). Throws PythonError when the module fails
// (its traceback included) and std::runtime_error when the tavrix package cannot be imported.
// REQUIRES: the start-up thread, with no run reading `registry`.
void load_python_module(const std::filesystem::path& path, const std::string& module_name,
                        Registry& registry = WIDGETS);

// The class of a Python widget class object (a tavrix.BaseWidget subclass): its attributes are
// read once, here. Throws PythonError or std::invalid_argument when they do not describe a
// widget (a reserved inputs field, records that are not pydantic models).
std::shared_ptr<const WidgetClass> make_python_widget_class(const PyObjectHandle& cls);

// The record a JSON description from the tavrix bridge declares ({"name", "fields": [...]}).
// Exposed for tests of the translation.
RecordSchemaRef record_from_description(const Json& description);

// (conflicting lines, non-conflicting lines) of requirement lines against the distributions
// installed for the embedded interpreter; lines that cannot be parsed are conflicting and logged
// as "Error checking requirement <line>: <error>".
std::pair<std::vector<std::string>, std::vector<std::string>> check_conflicts(
    const std::vector<std::string>& lines);

}  // namespace wendral
