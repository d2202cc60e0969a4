/*
 * Serves the editor's widget catalogue: group lists and input/output schema records for platform
 * widgets, taken from a JSON list file, and for local widgets, taken from the WIDGETS registry.
 * register_widget_catalogue reads the list once and binds it into the handlers that need it. Each
 * route checks its body against a request record before the handler runs. The handlers only call
 * the public builders below: the group functions for the lists, the schema functions for single
 * and batch lookups, and merge_dynamic_schema to lay a class's dynamic schema over its static
 * record.
 */
#include "servers/widget_service.h"

#include <exception>
#include <stdexcept>

#include "core/schema.h"
#include "infra/files.h"
#include "infra/log.h"
#include "servers/http/request_record.h"
#include "servers/http/response.h"
#include "servers/project_tree.h"

namespace wendral {

namespace {

// The one widget name that stands for every platform widget; the actual widget travels in
// brannic_widget_name, or as the "@brannic/<id>" widget_name that brannic_widget_groups puts on
// each item.
constexpr const char* kBrannicCaller = "BrannicAnyWidgetCallerWidget";
// Dropped from the local widget list for a cloud request.
constexpr const char* kComfyUIWidget = "ComfyUIWidget";
// Shown when the registry holds no display name for a class.
constexpr const char* kMissingDisplayName = "Warning: Display Name not Specified";

// ---- Request records ----

using http::member;
using http::member_or;
using http::request_record;
using T = FieldType;

// brannic_widget_name defaults to null; handle_widget_schema demands a string only when
// widget_name is kBrannicCaller.
RecordSchemaRef widget_schema_request() {
  return request_record("WidgetSchemaRequest",
                        {member("widget_name", T::string()),
                         member_or("brannic_widget_name", T::nullable(T::string()), nullptr)});
}

// Every further member is handed to the widget's get_dynamic_schema.
RecordSchemaRef dynamic_schema_request() {
  return request_record("WidgetDynamicSchemaRequest", {member("widget_name", T::string())});
}

// Entries are only checked to be objects here; batch_widget_schemas itself skips those without a
// non-empty string widget_name.
RecordSchemaRef batch_request() {
  return request_record("BatchWidgetSchemaRequest",
                        {member("widget_list", T::array(T::map(T::any())))});
}

// The handlers that read the platform widget list get it as their first argument.
using ListHandler = void (*)(const Json&, const http::Request&, http::Response&);
void handle_brannic_widget_list(const Json& list, const http::Request& req, http::Response& res);
void handle_widget_schema(const Json& list, const http::Request& req, http::Response& res);
void handle_widget_dynamic_schema(const http::Request& req, http::Response& res);
void handle_local_widget_list(const http::Request& req, http::Response& res);
void handle_batch_widget_schema(const Json& list, const http::Request& req, http::Response& res);

}  // namespace

// ---- Routes ----

void register_widget_catalogue(http::Router& router) {
  // Read once: the list ships with the studio and does not change while it runs.
  auto list = std::make_shared<const Json>(load_brannic_widget_list());
  // All closures share the one list through the shared_ptr, so it lives as long as any registered
  // handler does.
  auto with_list = [list](ListHandler handler) -> http::Handler {
    return [list, handler](const http::Request& req, http::Response& res) {
      handler(*list, req, res);
    };
  };
  router.get("/api/widget/get_brannic_widget_list", with_list(handle_brannic_widget_list))
      .post("/api/workflow/get_widget_schema", with_list(handle_widget_schema),
            {.body = http::record_validator(widget_schema_request())})
      .post("/api/workflow/get_widget_dynamic_schema", handle_widget_dynamic_schema,
            {.body = http::record_validator(dynamic_schema_request(), http::UnknownMembers::keep)})
      .get("/api/widget/get_local_widget_list", handle_local_widget_list)
      .post("/api/workflow/get_batch_widget_schema", with_list(handle_batch_widget_schema),
            {.body = http::record_validator(batch_request())});
}

namespace {

// The second "/"-separated component ("@brannic/123" → "123"), or none.
std::optional<std::string> second_component(const std::string& text) {
  // For "@brannic/123/x": slash is 8, end is 12, so the length is 12 - 8 - 1 = 3 and the result is
  // "123". A length of npos takes the rest of the text, and "a/" gives an empty string, not none.
  size_t slash = text.find('/');
  if (slash == std::string::npos) return std::nullopt;
  size_t end = text.find('/', slash + 1);
  return text.substr(slash + 1, end == std::string::npos ? end : end - slash - 1);
}

// Adds and replaces the dynamic "properties" in the default's when both have them; every other
// key of the dynamic schema replaces the default's.
void merge_single_schema(Json& base, const Json& dynamic) {
  if (!base.is_object() || !dynamic.is_object()) return;
  for (auto it = dynamic.begin(); it != dynamic.end(); ++it) {
    // Properties are merged key by key only when both sides hold objects; otherwise the dynamic
    // "properties" value replaces the default's whole, through the line below.
    if (it.key() == "properties" && base.contains("properties") && base["properties"].is_object() &&
        it->is_object()) {
      for (auto p = it->begin(); p != it->end(); ++p) base["properties"][p.key()] = p.value();
      continue;
    }
    base[it.key()] = it.value();
  }
}

// One mode of a multi-input record. Unlike merge_single_schema, when both sides have object
// "properties" only those are merged and every other dynamic key is ignored. Without them, every
// dynamic key replaces the default's.
void merge_mode_schema(Json& base, const Json& dynamic) {
  if (!base.is_object() || !dynamic.is_object()) return;
  if (base.contains("properties") && dynamic.contains("properties") &&
      base["properties"].is_object() && dynamic["properties"].is_object()) {
    for (auto p = dynamic["properties"].begin(); p != dynamic["properties"].end(); ++p)
      base["properties"][p.key()] = p.value();
    return;
  }
  for (auto it = dynamic.begin(); it != dynamic.end(); ++it) base[it.key()] = it.value();
}

// The usage and category name of a category text: "Tools/My Tool/x" gives ("Tools", "My Tool").
// A text without "/" (only custom widgets declare one) is listed as a group of its own, under
// its whole text as both usage and name.
std::pair<std::string, std::string> split_category(const std::string& category) {
  size_t slash = category.find('/');
  if (slash == std::string::npos) return {category, category};
  // For "Tools/My Tool/x": slash is 5, end is 13, giving ("Tools", "My Tool"). "Tools/" gives an
  // empty name, which local_widget_groups skips.
  size_t end = category.find('/', slash + 1);
  return {category.substr(0, slash),
          category.substr(slash + 1, end == std::string::npos ? end : end - slash - 1)};
}

// One {"title", "items"} entry per usage, in the map's iteration order.
Json group_by_title(const OrderedMap<Json>& groups) {
  Json list = Json::array();
  for (const auto& [title, items] : groups)
    list.push_back(Json{{"title", title}, {"items", items}});
  return Json{{"widget_list", std::move(list)}};
}

}  // namespace

Json load_brannic_widget_list(const std::filesystem::path& path) {
  try {
    Json list = read_json_file(path);
    // A file holding an array or a scalar is treated like an unreadable one. Either way the result
    // is an empty object, so every later lookup simply finds nothing.
    if (list.is_object()) return list;
    log_warning("the platform widget list " + path.string() + " is not a JSON object");
  } catch (const std::exception& e) {
    log_warning("cannot read the platform widget list " + path.string() + ": " + e.what());
  }
  return Json::object();
}

Json brannic_widget_groups(const Json& widget_list) {
  OrderedMap<Json> groups;
  for (auto it = widget_list.begin(); it != widget_list.end(); ++it) {
    const Json& widget = it.value();
    // Non-object entries are skipped. A missing or non-string "usage" puts the widget in the group
    // titled "".
    if (!widget.is_object()) continue;
    const Json usage_value = widget.value("usage", Json(""));
    const std::string usage = usage_value.is_string() ? usage_value.get<std::string>() : "";
    // operator[] creates a null entry the first time a usage is seen, hence the array set-up.
    Json& items = groups[usage];
    if (items.is_null()) items = Json::array();
    items.push_back(Json{{"name", kBrannicCaller},
                         {"display_name", widget.value("name", Json(nullptr))},
                         {"type", "widget"},
                         {"widget_name", "@brannic/" + it.key()}});
  }
  return group_by_title(groups);
}

Json brannic_widget_schema(const Json& widget_list, const std::string& brannic_widget_name) {
  // A name without "/" yields no id and ends in the same not-in-list error as an unknown id.
  // Missing "inputs" or "outputs" become null in the record.
  auto id = second_component(brannic_widget_name);
  auto it = id ? widget_list.find(*id) : widget_list.end();
  if (it == widget_list.end() || !it->is_object())
    throw std::runtime_error("platform widget " + brannic_widget_name + " is not in the list");
  return Json{{"input_schema", it->value("inputs", Json(nullptr))},
              {"output_schema", it->value("outputs", Json(nullptr))}};
}

Json local_widget_schema(const Registry& registry, const std::string& widget_name) {
  auto cls = registry.module_dict().find(widget_name);
  if (cls == registry.module_dict().end())
    throw RegistryError(widget_name + " is not in the widgets registry");
  const WidgetInfo& info = cls->second->info();
  Json record = Json::object();
  // A class with alternate inputs records gets one schema per mode, and a mode without a schema
  // maps to {}. Otherwise there is a single input schema.
  if (!info.InputsSchemaDict.empty()) {
    Json modes = Json::object();
    for (const auto& [mode, alternate] : info.InputsSchemaDict)
      modes[mode] = alternate.schema ? alternate.schema->json_schema() : Json::object();
    record["input_schema"] = std::move(modes);
    record["multi_input_schema"] = true;
  } else {
    record["input_schema"] = info.inputs_schema().json_schema();
    record["multi_input_schema"] = false;
  }
  record["output_schema"] = info.outputs_schema().json_schema();
  return record;
}

void merge_dynamic_schema(Json& record, const Json& dynamic) {
  if (record.contains("input_schema") && dynamic.contains("input_schema")) {
    Json& inputs = record["input_schema"];
    const Json& dynamic_inputs = dynamic["input_schema"];
    // The flag set by local_widget_schema chooses how the input schema is merged.
    if (record.value("multi_input_schema", false)) {
      if (inputs.is_object() && dynamic_inputs.is_object()) {
        for (auto mode = dynamic_inputs.begin(); mode != dynamic_inputs.end(); ++mode)
          if (inputs.contains(mode.key())) merge_mode_schema(inputs[mode.key()], mode.value());
      }
    } else {
      merge_single_schema(inputs, dynamic_inputs);
    }
  }
  if (record.contains("output_schema") && dynamic.contains("output_schema"))
    merge_single_schema(record["output_schema"], dynamic["output_schema"]);
}

Json batch_widget_schemas(const Registry& registry, const Json& widget_list,
                          const Json& widget_entries) {
  Json schemas = Json::object();
  // Result keys: a platform entry is keyed by its brannic_widget_name, any other by widget_name. A
  // later entry with the same key overwrites an earlier one.
  for (const Json& entry : widget_entries) {
    if (!entry.is_object()) continue;
    Json name_value = entry.value("widget_name", Json(nullptr));
    if (!name_value.is_string() || name_value.get_ref<const std::string&>().empty()) continue;
    const std::string widget_name = name_value.get<std::string>();
    try {
      Json brannic_name = entry.value("brannic_widget_name", Json(nullptr));
      // A kBrannicCaller entry without a non-empty brannic name falls through to the registry
      // lookup below.
      if (widget_name == kBrannicCaller && brannic_name.is_string() &&
          !brannic_name.get_ref<const std::string&>().empty()) {
        const std::string key = brannic_name.get<std::string>();
        // If this throws, the error record is stored under widget_name (kBrannicCaller), not under
        // the brannic key.
        schemas[key] = brannic_widget_schema(widget_list, key);
        continue;
      }
      Json record = local_widget_schema(registry, widget_name);
      const WidgetClassRef& cls = registry.module_dict().at(widget_name);
      // A failing dynamic schema is only logged and the static record is kept; an empty or
      // non-object result is ignored.
      if (cls->info().dynamic_schema_mode) {
        try {
          Json dynamic = cls->get_dynamic_schema(entry);
          if (dynamic.is_object() && !dynamic.empty()) merge_dynamic_schema(record, dynamic);
        } catch (const std::exception& e) {
          log_error("Error getting dynamic schema for " + widget_name + ": " + e.what());
        }
      }
      schemas[widget_name] = std::move(record);
    } catch (const std::exception& e) {
      // Any other failure, such as a name the registry lacks, becomes an error record under the
      // widget name instead of failing the whole batch.
      schemas[widget_name] = Json{{"error", e.what()}};
    }
  }
  return Json{{"schemas", std::move(schemas)}};
}

Json local_widget_groups(const Registry& registry, bool cloud) {
  OrderedMap<Json> groups;
  for (const auto& [category, names] : registry.categories()) {
    auto [usage, category_name] = split_category(category);
    // Categories like "Tools/" with an empty name are skipped.
    if (category_name.empty()) continue;
    Json children = Json::array();
    for (const std::string& name : names) {
      if (cloud && name == kComfyUIWidget) continue;
      WidgetClassRef cls = registry.module_dict().find(name) != registry.module_dict().end()
                               ? registry.module_dict().at(name)
                               : nullptr;
      // Names that the module map does not hold are skipped rather than raising.
      if (!cls) continue;
      const WidgetInfo& info = cls->info();
      auto display = registry.display_names().find(name);
      children.push_back(
          Json{{"name", name},
               {"dynamic_schema_mode", info.dynamic_schema_mode},
               {"display_name",
                display != registry.display_names().end() ? display->second : kMissingDisplayName},
               {"widget_name", info.BRANNIC_WIDGET_NAME.value_or(name)}});
    }
    // A category left with no listable widgets, for example one holding only ComfyUIWidget on a
    // cloud request, is not shown.
    if (children.empty()) continue;
    Json& items = groups[usage];
    if (items.is_null()) items = Json::array();
    items.push_back(Json{{"name", category_name}, {"children", std::move(children)}});
  }
  return group_by_title(groups);
}

namespace {

void handle_brannic_widget_list(const Json& list, const http::Request&, http::Response& res) {
  res.json(brannic_widget_groups(list));
}

void handle_widget_schema(const Json& list, const http::Request& req, http::Response& res) {
  const Json& body = req.json();
  // The body validator has already made widget_name a string.
  const std::string& name = body["widget_name"].get_ref<const std::string&>();
  if (name == kBrannicCaller) {
    const Json& brannic_name = body["brannic_widget_name"];
    // Covers both the null default and a non-string value.
    if (!brannic_name.is_string())
      throw std::runtime_error("brannic_widget_name is required for " + name);
    res.json(brannic_widget_schema(list, brannic_name.get<std::string>()));
    return;
  }
  res.json(local_widget_schema(WIDGETS, name));
}

void handle_widget_dynamic_schema(const http::Request& req, http::Response& res) {
  const Json& body = req.json();
  const std::string& name = body["widget_name"].get_ref<const std::string&>();
  auto cls = WIDGETS.module_dict().find(name);
  if (cls == WIDGETS.module_dict().end())
    throw RegistryError(name + " is not in the widgets registry");
  // The whole body, widget_name included, is passed to the class.
  res.json(cls->second->get_dynamic_schema(body));
}

void handle_local_widget_list(const http::Request& req, http::Response& res) {
  // The cloud flag comes from is_cloud on the request.
  res.json(local_widget_groups(WIDGETS, is_cloud(req)));
}

void handle_batch_widget_schema(const Json& list, const http::Request& req, http::Response& res) {
  // The batch entries come from the validated widget_list member.
  res.json(batch_widget_schemas(WIDGETS, list, req.json()["widget_list"]));
}

}  // namespace

}  // namespace wendral
