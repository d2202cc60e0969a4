// The widget registry: widget class names to widget classes, filed by package, with the display
// names and categories the catalogue lists. `WIDGETS` is the one process-wide registry; the
// built-in widgets register into it at start-up, then the custom widget packages.
// Threads: the registry is written only during start-up, by the start-up thread; afterwards any
// thread reads it without locks. Registering while other threads read is not allowed.
//
// A "class" here is a WidgetClass: a factory for instances plus the class-level operations. C++
// widgets register through make_widget_class<T>(name); widgets written in another language join
// by implementing WidgetClass themselves (an adapter that builds instances backed by their own
// objects).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/ordered_map.h"
#include "infra/json.h"
#include "utils/base_widget.h"

namespace wendral {

class WidgetClass {
 public:
  virtual ~WidgetClass() = default;
  // The name the class was defined with (registration uses it when given no other).
  virtual const std::string& class_name() const = 0;
  // The class attributes, readable without an instance (the catalogue reads them).
  virtual const WidgetInfo& info() const = 0;
  // A new instance ("the class called without arguments"); may throw.
  virtual std::unique_ptr<BaseWidget> create() const = 0;
  // Class-level: the schema a dynamic_schema_mode widget offers for a request; null by default.
  virtual Json get_dynamic_schema(const Json& request) const;
};

using WidgetClassRef = std::shared_ptr<const WidgetClass>;

// The class of a C++ widget T (default-constructible, derived from BaseWidget, with a static
// `const WidgetInfo& static_info()`). When T declares `static Json get_dynamic_schema(const
// Json&)`, the class answers with it.
template <class T>
class NativeWidgetClass final : public WidgetClass {
 public:
  explicit NativeWidgetClass(std::string name) : name_(std::move(name)) {}
  const std::string& class_name() const override { return name_; }
  const WidgetInfo& info() const override { return T::static_info(); }
  std::unique_ptr<BaseWidget> create() const override { return std::make_unique<T>(); }
  Json get_dynamic_schema(const Json& request) const override {
    if constexpr (requires { T::get_dynamic_schema(request); }) {
      return T::get_dynamic_schema(request);
    } else {
      return nullptr;
    }
  }

 private:
  std::string name_;
};

template <class T>
WidgetClassRef make_widget_class(std::string class_name) {
  static_assert(std::is_base_of_v<BaseWidget, T>);
  return std::make_shared<NativeWidgetClass<T>>(std::move(class_name));
}

// Registration and look-up failures ("<name> is already registered in widgets", "<name> is not in
// the widgets registry", a class that cannot be instantiated). what() is the message alone.
class RegistryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Registry {
 public:
  // `scope`: the look-up scope ("tavrix" for WIDGETS).
  Registry(std::string name, std::string scope);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  const std::string& name() const { return name_; }
  const std::string& scope() const { return scope_; }

  // Registers `module` under `name` (its class name when none) and gives it back. It is filed
  // under the current package (current_package()). With `force` false, a name already present
  // throws RegistryError "<name> is already registered in <registry name>"; with `force` true it
  // replaces the earlier class (keeping the name's place in the module map). The class is
  // instantiated once to read NAME and CATEGORY: a NAME goes into the display-name map, a
  // CATEGORY gets the name appended (twice for a name registered twice). A null module throws
  // std::invalid_argument.
  WidgetClassRef register_module(WidgetClassRef module,
                                 std::optional<std::string> name = std::nullopt, bool force = true);

  // The class for a key, or null. "name" and "<scope>.name" look in the module map; a key with
  // any other scope finds nothing.
  WidgetClassRef get(std::string_view key) const;
  bool contains(std::string_view key) const { return get(key) != nullptr; }
  std::size_t size() const { return modules_.size(); }

  // The maps, in registration order (a replaced name keeps its first place).
  const OrderedMap<WidgetClassRef>& module_dict() const { return modules_; }
  const OrderedMap<OrderedMap<WidgetClassRef>>& package_dict() const { return packages_; }
  const OrderedMap<std::string>& display_names() const { return display_names_; }
  const OrderedMap<std::vector<std::string>>& categories() const { return categories_; }

  // Empties every map. For tests and benchmarks that build their own registries.
  void clear();

 private:
  std::string name_;
  std::string scope_;
  OrderedMap<WidgetClassRef> modules_;
  OrderedMap<OrderedMap<WidgetClassRef>> packages_;
  OrderedMap<std::string> display_names_;
  OrderedMap<std::vector<std::string>> categories_;
};

// The process-wide widget registry: name "widgets", scope "tavrix".
extern Registry WIDGETS;

// The package that built-in widgets are filed under.
inline constexpr const char* kBuiltinPackage = "brannic";

// The name of the package whose widgets are registering: "brannic" while the built-in widgets
// register, a custom package's folder name while that package loads. Any thread may call these.
void set_current_package(const std::string& package);
// "" until set (a class registered then is filed under the package "", which no package name
// given to build_from_cfg ever names).
std::string current_package();

// A new instance of the named class. With a package name ("<prefix>/<package>"), the class is
// taken from that package's map only (logging "load <name> from <package>"); without one,
// registry.get(name) decides. Throws RegistryError "<name> is not in the widgets registry" when
// no class is found (a package name without "/" included). A failure of the instantiation is
// thrown again as the same kind of error with the message "<class name>: <original message>"
// (a WendralException keeps its code and head).
std::unique_ptr<BaseWidget> build_from_cfg(std::string_view widget_name, const Registry& registry,
                                           const std::optional<std::string>& package_name);
// build_from_cfg on WIDGETS.
std::unique_ptr<BaseWidget> build_widgets(std::string_view widget_class_name,
                                          const std::optional<std::string>& package_name);

}  // namespace wendral
