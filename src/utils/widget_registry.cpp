/*
 * Holds the widget registry's maps, the process-wide current package name, and the look-up that
 * turns a widget name into a new instance. register_module files a class under its key in the
 * module map and under current_package() in the package map, then creates one instance to record
 * its display name and category. build_from_cfg finds a class either in one package's map or
 * through Registry::get's scope rule, creates the instance, and throws a creation failure again
 * with the class name in front. set_current_package must be called before a package's classes
 * register, or they are filed under the previous package.
 */
#include "utils/widget_registry.h"

#include <mutex>

#include "core/wendral_exception.h"
#include "infra/log.h"

namespace wendral {

Registry WIDGETS("widgets", "tavrix");

Json WidgetClass::get_dynamic_schema(const Json&) const {
  return nullptr;
}

Registry::Registry(std::string name, std::string scope)
    : name_(std::move(name)), scope_(std::move(scope)) {}

WidgetClassRef Registry::register_module(WidgetClassRef module, std::optional<std::string> name,
                                         bool force) {
  if (!module) throw std::invalid_argument("module must be a class, but got null");
  // An explicit name wins even when it is empty; the class name is only the fallback.
  const std::string key = name ? *name : module->class_name();
  const std::string package = current_package();
  auto& package_modules = packages_[package];
  if (!force && modules_.contains(key))
    throw RegistryError(key + " is already registered in " + name_);
  modules_.insert_or_assign(key, module);
  package_modules.insert_or_assign(key, module);

  // Registration reads the class attributes from an instance, as the catalogue will see them.
  std::unique_ptr<BaseWidget> instance = module->create();
  const WidgetInfo& info = instance->info();
  if (info.NAME) display_names_.insert_or_assign(key, *info.NAME);
  if (info.CATEGORY) categories_[*info.CATEGORY].push_back(key);
  return module;
}

WidgetClassRef Registry::get(std::string_view key) const {
  std::string_view name = key;
  // Only the text before the first dot counts as a scope: "tavrix.Foo" looks up "Foo", "x.Foo"
  // finds nothing, and "tavrix.a.b" looks up "a.b".
  if (size_t dot = key.find('.'); dot != std::string_view::npos) {
    if (key.substr(0, dot) != scope_) return nullptr;
    name = key.substr(dot + 1);
  }
  auto it = modules_.find(name);
  return it == modules_.end() ? nullptr : it->second;
}

void Registry::clear() {
  modules_.clear();
  packages_.clear();
  display_names_.clear();
  categories_.clear();
}

namespace {

// Registration reads the name in C++ only, so it need not live in the process environment
// (where writing it would race with every thread that reads the environment).
std::mutex current_package_mutex;
std::string current_package_name;

}  // namespace

void set_current_package(const std::string& package) {
  std::lock_guard lock(current_package_mutex);
  current_package_name = package;
}

std::string current_package() {
  std::lock_guard lock(current_package_mutex);
  return current_package_name;
}

namespace {

RegistryError not_registered(std::string_view name) {
  return RegistryError(std::string(name) + " is not in the widgets registry");
}

// The second "/"-separated component of "<prefix>/<package>[/...]", or none without a "/".
std::optional<std::string> package_of(const std::string& package_name) {
  size_t slash = package_name.find('/');
  if (slash == std::string::npos) return std::nullopt;
  size_t end = package_name.find('/', slash + 1);
  // With no second slash the length is npos and the rest is taken: "@p/pkg" gives "pkg"; for
  // "@p/pkg/x", slash is 2 and end is 6, so the length is 6 - 2 - 1 = 3, which again gives "pkg".
  return package_name.substr(slash + 1, end == std::string::npos ? end : end - slash - 1);
}

}  // namespace

std::unique_ptr<BaseWidget> build_from_cfg(std::string_view widget_name, const Registry& registry,
                                           const std::optional<std::string>& package_name) {
  WidgetClassRef cls;
  // A package name never falls back to the module map, so a class registered under another package
  // is not found here.
  if (package_name) {
    auto package = package_of(*package_name);
    if (!package) throw not_registered(widget_name);
    auto modules = registry.package_dict().find(*package);
    if (modules != registry.package_dict().end()) {
      auto it = modules->second.find(widget_name);
      if (it != modules->second.end()) cls = it->second;
    }
    if (cls) log_info("load " + std::string(widget_name) + " from " + *package);
  } else {
    cls = registry.get(widget_name);
  }
  if (!cls) throw not_registered(widget_name);
  // RegistryError derives from std::runtime_error, so it has to be caught before the
  // std::exception clause, or it would come out as a plain runtime_error.
  try {
    return cls->create();
  } catch (const WendralException& e) {
    throw WendralException(e.error_code(), e.error_head(), cls->class_name() + ": " + e.msg(),
                           e.traceback(), e.link());
  } catch (const RegistryError& e) {
    throw RegistryError(cls->class_name() + ": " + e.what());
  } catch (const std::exception& e) {
    throw std::runtime_error(cls->class_name() + ": " + e.what());
  }
}

std::unique_ptr<BaseWidget> build_widgets(std::string_view widget_class_name,
                                          const std::optional<std::string>& package_name) {
  return build_from_cfg(widget_class_name, WIDGETS, package_name);
}

}  // namespace wendral
