/*
 * Serves two endpoints that bring an app's stored versions up to the layout named by
 * kAppLayoutVersion: a check that lists the versions whose metadata.json version is older, and a
 * migrate that rewrites them. find_versions turns the app id and optional version name into
 * version folders. migrate_version then runs migrate_automata over the folder's automata.json
 * document. Each migration step builds a new "blocks" map from the document, and run_step stores
 * it only when the step succeeds. A failing step stops the chain for that version, which is then
 * left unwritten while the other versions go on.
 */
#include "servers/migration_service.h"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/schema.h"
#include "infra/confine.h"
#include "infra/files.h"
#include "infra/log.h"
#include "servers/http/request_record.h"
#include "servers/http/response.h"
#include "servers/project_tree.h"

namespace wendral {

namespace fs = std::filesystem;

namespace {

// ---- Request records ----

using http::member;
using http::member_or;
using T = FieldType;

// The body schema: app_id is a required text, and version_name is a text or null, null when
// absent. Null selects every version of the app.
RecordSchemaRef migrate_request() {
  return http::request_record("MigrateAppRequest",
                              {member("app_id", T::string()),
                               member_or("version_name", T::nullable(T::string()), nullptr)});
}

// Declared here so that register_migration_service can name the handlers, which are defined
// further down.
void handle_check(const http::Request& req, http::Response& res);
void handle_migrate(const http::Request& req, http::Response& res);

}  // namespace

// ---- Routes ----

void register_migration_service(http::Router& router) {
  // The check takes query parameters, read and refused (422) in its handler.
  router.get("/api/app/check_migrate", handle_check)
      .post("/api/app/migrate", handle_migrate,
            {.body = http::record_validator(migrate_request())});
}

namespace {

// ---- Reading a state document ----

// An absent or null member reads as empty.
Json member_or_empty(const Json& object, const char* name, const Json& empty) {
  // Returns a copy, so callers may change it freely; a present member of an unexpected type is
  // returned as it is.
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return empty;
  return *it;
}

// False for any non-object, so callers may ask it of any JSON value.
bool has_member(const Json& object, const char* name) {
  return object.is_object() && object.contains(name);
}

// Only a member equal to true counts; an absent member reads as false.
bool is_true(const Json& object, const char* name) {
  return has_member(object, name) && object.at(name) == true;
}

// "" for a non-object or a missing or non-text type, so such a state counts as neither
// "dispatcher" nor "form".
std::string type_of(const Json& state) {
  if (!state.is_object()) return "";
  auto it = state.find("type");
  return it != state.end() && it->is_string() ? it->get<std::string>() : "";
}

// A missing or null blocks member reads as an empty map. Any other non-object throws, and run_step
// reports that as the step's failure.
Json blocks_of(const Json& automata) {
  Json blocks = member_or_empty(automata, "blocks", Json::object());
  if (!blocks.is_object()) throw std::runtime_error("the document's blocks is not an object");
  return blocks;
}

// "<prefix><n>" with the smallest n >= counter that neither the new map nor the stored states
// hold, so a stored state met later never replaces a generated one.
int free_number(const std::string& prefix, int counter, const Json& placed, const Json& stored) {
  // Example: counter 1, with "condition1" stored and "condition2" already placed, returns 3.
  int k = counter;
  while (placed.contains(prefix + std::to_string(k)) || stored.contains(prefix + std::to_string(k)))
    ++k;
  return k;
}

// braces("condition0") gives "{{condition0}}", the template that reads the input of that name.
std::string braces(const std::string& id) {
  return "{{" + id + "}}";
}

// ---- Step 1: condition nodes ----

bool has_condition_element(const Json& transition) {
  // A single transition object is never converted, but one element with a condition is enough to
  // convert the whole list.
  if (!transition.is_array()) return false;
  for (const auto& element : transition)
    if (has_member(element, "condition")) return true;
  return false;
}

// Step 1 rewrites each conditional transition list as a plain transition into a new dispatcher
// node, and the node holds the branches. Every stored state is copied into the new map under its
// own id.
Json condition_nodes(const Json& automata) {
  Json stored = blocks_of(automata);
  Json placed = Json::object();
  int counter = 1;
  for (auto& [id, state] : stored.items()) {
    Json copy = state;
    // Dispatcher states and non-objects are copied unchanged.
    if (copy.is_object() && type_of(copy) != "dispatcher") {
      Json transitions = member_or_empty(copy, "transitions", Json::object());
      for (auto& [event, transition] : transitions.items()) {
        if (!has_condition_element(transition)) continue;
        int k = free_number("condition", counter, placed, stored);
        std::string node_id = "condition" + std::to_string(k);
        Json inputs = Json::object();
        Json always = Json::array();
        Json target_inputs = Json::object();
        for (std::size_t i = 0; i < transition.size(); ++i) {
          const Json& element = transition[i];
          // Node inputs are named by element index (condition0, condition1, …), not by the node
          // number.
          std::string input = "condition" + std::to_string(i);
          // Each element needs a condition. One without it throws, which fails the whole step, so
          // the version is not written.
          if (!has_member(element, "condition"))
            throw std::runtime_error("transition " + event + " of state " + id + ", element " +
                                     std::to_string(i) + ", has no condition");
          inputs[input] = {{"name", input}, {"type", "text"}};
          always.push_back(
              {{"name", input},
               {"target", member_or_empty(element, "target", nullptr)},
               {"condition", braces(input)},
               {"target_inputs", member_or_empty(element, "target_inputs", Json::object())}});
          target_inputs[input] = element.at("condition");
        }
        placed[node_id] = {
            {"type", "dispatcher"},         {"name", "Condition#" + std::to_string(k)},
            {"properties", Json::object()}, {"blocks", Json::array()},
            {"inputs", std::move(inputs)},  {"transitions", {{"ALWAYS", std::move(always)}}}};
        // Example: NEXT = [{condition:"x>1",target:"a"},{condition:"else",target:"b"}] becomes
        // {target:"condition1", target_inputs:{condition0:"x>1", condition1:"else"}}. Node
        // condition1 then branches ALWAYS to a when "{{condition0}}" holds and to b when
        // "{{condition1}}" holds.
        transition = {{"target", node_id}, {"target_inputs", std::move(target_inputs)}};
        // Later nodes are numbered past this one, so numbers rise in the order the states are met.
        counter = k + 1;
      }
      // A state that had no transitions gains none, while a null member becomes an empty object.
      if (has_member(copy, "transitions") || !transitions.empty())
        copy["transitions"] = transitions;
    }
    placed[id] = std::move(copy);
  }
  return placed;
}

// ---- Step 2: form inputs ----

void drop_input_markers(Json& input) {
  // These are the markers that steps 2 and 3 read.
  input.erase("source");
  input.erase("user_input");
}

// Only a transition object with a text target is redirected; a target not in the map is left as it
// is.
void redirect(Json& transition, const std::map<std::string, std::string>& redirects) {
  if (!transition.is_object() || !transition.contains("target") ||
      !transition["target"].is_string())
    return;
  auto it = redirects.find(transition["target"].get<std::string>());
  if (it != redirects.end()) transition["target"] = it->second;
}

// Step 2 moves each state's form-filled inputs into a new form state placed in front of it. It
// then points every transition that reached the state at the form instead.
Json form_inputs(const Json& automata) {
  Json stored = blocks_of(automata);
  Json placed = Json::object();
  std::map<std::string, std::string> redirects;
  int counter = 1;
  for (auto& [id, state] : stored.items()) {
    Json copy = state;
    // Form states and non-objects are copied unchanged.
    if (!copy.is_object() || type_of(copy) == "form") {
      placed[id] = std::move(copy);
      continue;
    }
    Json inputs = member_or_empty(copy, "inputs", Json::object());
    std::vector<std::string> from_form;
    for (auto& [key, input] : inputs.items()) {
      if (!input.is_object()) continue;
      auto source = input.find("source");
      // An input counts as form-filled when its source is absent or equals "form".
      if (source == input.end() || *source == "form") {
        from_form.push_back(key);
      } else if (!is_true(input, "user_input")) {
        drop_input_markers(input);
      }
    }
    if (!from_form.empty()) {
      int k = free_number("form", counter, placed, stored);
      std::string form_id = "form" + std::to_string(k);
      Json form_state_inputs = Json::object();
      Json target_inputs = Json::object();
      for (const std::string& key : from_form) {
        // The form's copy keeps every member of the input except source.
        Json moved = inputs[key];
        moved.erase("source");
        form_state_inputs[key] = std::move(moved);
        target_inputs[key] = braces(key);
        const Json& old = inputs[key];
        // The state's own input is cut down to name, type and default_value (an empty text when
        // absent), and the form fills it through "{{key}}".
        inputs[key] = {{"name", member_or_empty(old, "name", nullptr)},
                       {"type", member_or_empty(old, "type", nullptr)},
                       {"default_value", member_or_empty(old, "default_value", "")}};
      }
      placed[form_id] = {
          {"type", "form"},
          {"name", "Form#" + std::to_string(k)},
          {"properties", Json::object()},
          {"inputs", std::move(form_state_inputs)},
          {"outputs", Json::object()},
          {"transitions",
           {{"ALWAYS", {{"target", id}, {"target_inputs", std::move(target_inputs)}}}}}};
      // Every transition that pointed at this state will point at its form instead.
      redirects[id] = form_id;
      counter = k + 1;
    }
    if (has_member(copy, "inputs") || !inputs.empty()) copy["inputs"] = std::move(inputs);
    placed[id] = std::move(copy);
  }
  // This pass runs after all forms exist. Form states are skipped, so each form's own ALWAYS
  // transition still reaches its state rather than looping back to itself.
  for (auto& [id, state] : placed.items()) {
    if (!state.is_object() || type_of(state) == "form") continue;
    auto transitions = state.find("transitions");
    if (transitions == state.end() || !transitions->is_object()) continue;
    for (auto& [event, transition] : transitions->items()) {
      // Lists here include the ALWAYS branches of the dispatchers made in step 1.
      if (transition.is_array()) {
        for (auto& element : transition) redirect(element, redirects);
      } else {
        redirect(transition, redirects);
      }
    }
  }
  return placed;
}

// ---- Step 3: chat transitions ----

std::string payload_template(const Json& input) {
  // A missing or non-text type falls through to the text payload.
  std::string type = input.contains("type") && input["type"].is_string() ? input["type"] : "";
  if (type == "file" || type == "text_file" || type == "image" || type == "video")
    return "{{payload.file}}";
  if (type == "audio") return "{{payload.audio}}";
  return "{{payload.text}}";
}

// Gives a state's CHAT transition a target_inputs map that fills the target's chat inputs from the
// incoming payload, and strips those inputs' markers.
void convert_chat_transition(Json& placed, Json& state) {
  auto transitions = state.find("transitions");
  if (transitions == state.end() || !transitions->is_object()) return;
  auto chat = transitions->find("CHAT");
  if (chat == transitions->end() || !chat->is_object() || !chat->contains("target")) return;
  const Json target_id = (*chat)["target"];
  // The target must name a block that exists and is an object; otherwise nothing changes.
  if (!target_id.is_string() || !placed.contains(target_id.get<std::string>())) return;
  Json& target = placed[target_id.get<std::string>()];
  if (!target.is_object()) return;
  Json inputs = member_or_empty(target, "inputs", Json::object());
  Json target_inputs = Json::object();
  for (auto& [key, input] : inputs.items()) {
    if (!input.is_object()) continue;
    if (input.contains("source") && input["source"] == "IM" && is_true(input, "user_input")) {
      target_inputs[key] = payload_template(input);
      // Rebuilds the input from its name and type plus every other member except source and
      // user_input.
      Json plain = {{"name", member_or_empty(input, "name", nullptr)},
                    {"type", member_or_empty(input, "type", nullptr)}};
      for (auto& [member, value] : input.items())
        if (member != "name" && member != "type" && member != "source" && member != "user_input")
          plain[member] = value;
      input = std::move(plain);
    } else if (!is_true(input, "user_input")) {
      drop_input_markers(input);
    }
  }
  // The target is written back even when no chat input is found, so the markers dropped above stay
  // dropped.
  if (has_member(target, "inputs") || !inputs.empty()) target["inputs"] = std::move(inputs);
  if (target_inputs.empty()) return;
  // The new CHAT transition holds only target and target_inputs, so other members of the old one
  // are not kept.
  state["transitions"]["CHAT"] = {{"target", target_id}, {"target_inputs", target_inputs}};
}

Json chat_transitions(const Json& automata) {
  Json placed = blocks_of(automata);
  // The placed map gains no member below, so references into it stay valid.
  for (auto& [id, state] : placed.items()) {
    if (!state.is_object()) continue;
    // A failure is logged and skips only this block, so a bad CHAT transition never fails the
    // step.
    try {
      convert_chat_transition(placed, state);
    } catch (const std::exception& e) {
      log_error("Error processing chat transition for block " + id + ": " + e.what());
    }
  }
  return placed;
}

// ---- Steps 4 and 5: tasks ----

Json with_tasks(const Json& automata, const std::function<void(Json&)>& change) {
  // Applies `change` to each object task in each state's "blocks" list. Absent or null lists are
  // skipped, while any other non-list throws and fails the step.
  Json placed = blocks_of(automata);
  for (auto& [id, state] : placed.items()) {
    if (!state.is_object()) continue;
    auto blocks = state.find("blocks");
    if (blocks == state.end() || blocks->is_null()) continue;
    if (!blocks->is_array())
      throw std::runtime_error("the blocks of state " + id + " are not a list of tasks");
    for (auto& task : *blocks)
      if (task.is_object()) change(task);
  }
  return placed;
}

bool non_empty_text(const Json& task, const char* name) {
  auto it = task.find(name);
  return it != task.end() && it->is_string() && !it->get<std::string>().empty();
}

Json comfy_locations(const Json& automata, const std::string& comfy_root) {
  return with_tasks(automata, [&](Json& task) {
    // A task that already has a location is left whole, including its comfy_workflow_id.
    if (!non_empty_text(task, "comfy_workflow_id") || task.contains("location")) return;
    std::string id = task["comfy_workflow_id"];
    // Example: comfy root "/data/comfy" and id "abc" give "/data/comfy/abc/workflow.wendral.json".
    task["location"] = (fs::path(comfy_root) / id / "workflow.wendral.json").string();
    task.erase("comfy_workflow_id");
  });
}

Json widget_names(const Json& automata) {
  return with_tasks(automata, [](Json& task) {
    if (!non_empty_text(task, "widget_class_name") || task.contains("widget_name")) return;
    // The class name stays; widget_name only gains a copy of it.
    task["widget_name"] = task["widget_class_name"];
  });
}

void run_step(Json& automata, const std::string& name,
              const std::function<Json(const Json&)>& step) {
  log_info("Executing " + name);
  try {
    Json blocks = step(automata);
    // A non-object document becomes an object that holds only the new blocks.
    if (!automata.is_object()) automata = Json::object();
    automata["blocks"] = std::move(blocks);
  } catch (const std::exception& e) {
    log_error("Failed during " + name + ": " + e.what());
    // The document keeps its state from before this step, and the later steps do not run.
    // migrate_version turns this into a failed status for the version.
    throw std::runtime_error(name + " failed: " + e.what());
  }
  log_info("Successfully completed " + name);
}

}  // namespace

void migrate_automata(Json& automata, bool x_bot, const std::string& comfy_root) {
  if (!x_bot) {
    // The order matters: step 1's ALWAYS lists are redirected by step 2, and step 3 reads the IM
    // markers that step 2 leaves on user inputs.
    run_step(automata, "Condition node migration", condition_nodes);
    run_step(automata, "Form input migration", form_inputs);
    run_step(automata, "Chat transition migration", chat_transitions);
    run_step(automata, "Comfy workflow location migration",
             [&](const Json& doc) { return comfy_locations(doc, comfy_root); });
  }
  // This step runs for every app type, x_bot included.
  run_step(automata, "Widget name migration", widget_names);
}

namespace {

// ---- The endpoints ----

struct Target {
  fs::path app;
  std::vector<fs::path> versions;
};

bool names_one_folder(const std::string& name) {
  return is_path_component(name);
}

// Throws HttpError 404 for an unknown app or version. Without a version name it returns every
// non-hidden folder, in the order the file system lists them.
Target find_versions(const http::Request& req, const std::string& app_id,
                     const std::optional<std::string>& version_name) {
  fs::path app = fs::path(compute_root_path("app", req)) / app_id;
  // The component check runs first, so an id such as ".." never reaches the file system.
  if (!names_one_folder(app_id) || !fs::is_directory(app))
    throw http::HttpError(404, "App flow not found: " + app_id);
  Target target{app, {}};
  if (version_name) {
    if (!names_one_folder(*version_name) || !fs::is_directory(app / *version_name))
      throw http::HttpError(404, "Version not found: " + *version_name);
    target.versions.push_back(app / *version_name);
    return target;
  }
  // Hidden folders (a change in progress) are no versions.
  for (const auto& entry : fs::directory_iterator(app))
    if (entry.is_directory() && !entry.path().filename().native().starts_with('.'))
      target.versions.push_back(entry.path());
  return target;
}

Json read_document(const fs::path& path) {
  // An absent file reads as {}, so a missing metadata.json reads as version v0.0.0 and is
  // migrated.
  if (!fs::exists(path)) return Json::object();
  std::string text;
  try {
    text = read_file(path);
  } catch (const std::exception& e) {
    throw http::HttpError(500, "Failed to read file " + path.string() + ": " + e.what());
  }
  try {
    return parse_json(text);
  } catch (const std::exception& e) {
    throw http::HttpError(400, "Invalid JSON format in " + path.string() + ": " + e.what());
  }
}

void write_document(const fs::path& path, const Json& value) {
  try {
    // Indents by 2 and writes non-ASCII text as it is.
    write_json_file(path, value, {.indent = 2, .ensure_ascii = false});
  } catch (const std::exception& e) {
    // A runtime_error rather than an HttpError, so migrate_version marks just this version failed.
    throw std::runtime_error("Failed to save file " + path.string() + ": " + e.what());
  }
}

std::string stored_version(const Json& metadata) {
  if (!metadata.is_object() || !metadata.contains("version") || metadata["version"].is_null())
    return "v0.0.0";
  const Json& version = metadata["version"];
  // A non-text version is compared as its JSON text; for example the number 2 gives "2".
  return version.is_string() ? version.get<std::string>() : dumps(version);
}

// The check reads only versions shaped like "v<digit or dot>..."; anything else is the oldest.
std::string normalised_version(const std::string& version) {
  // Example: "v1.2" and "v.9" are kept, while "1.2", "v" and "vx" all read as "v0.0.0".
  bool shaped = version.size() >= 2 && version[0] == 'v' &&
                ((version[1] >= '0' && version[1] <= '9') || version[1] == '.');
  return shaped ? version : "v0.0.0";
}

Json status_record(const std::string& version, bool migrated, const Json& error) {
  return {{"version", version}, {"is_migrated", migrated}, {"error", error}};
}

Json reply(bool success, const std::string& message, bool need_migrate, Json versions) {
  return {{"success", success},
          {"message", message},
          {"data", {{"need_migrate", need_migrate}, {"versions", std::move(versions)}}}};
}

Json failure_detail(const std::string& message) {
  return {{"success", false}, {"message", message}, {"data", nullptr}};
}

void handle_check(const http::Request& req, http::Response& res) {
  auto app_id = req.query_param("app_id");
  // A missing app_id is refused as a validation error of the query.
  if (!app_id) throw http::RequestValidationError({"query", "app_id"}, "Field required", "missing");
  try {
    Target target = find_versions(req, *app_id, req.query_param("version_name"));
    Json versions = Json::object();
    for (const fs::path& folder : target.versions) {
      Json metadata = read_document(folder / "metadata.json");
      // Versions are compared with kAppLayoutVersion as text, and those at or above it are left
      // out of the reply.
      if (normalised_version(stored_version(metadata)) >= kAppLayoutVersion) continue;
      std::string name = folder.filename().string();
      versions[name] = status_record(name, false, nullptr);
    }
    std::size_t n = versions.size();
    // Example: two old versions give "App data needs migration (2 versions)" with need_migrate
    // true.
    res.json(reply(true,
                   n ? "App data needs migration (" + std::to_string(n) + " versions)"
                     : "App data is up to date",
                   n > 0, std::move(versions)));
  } catch (const http::HttpError&) {
    // HttpErrors from find_versions or read_document (404, 400, 500) pass through unchanged.
    throw;
  } catch (const std::exception& e) {
    log_error(std::string("Migration check failed: ") + e.what());
    throw http::HttpError(500, failure_detail(std::string("Migration check failed: ") + e.what()));
  }
}

// Converts one stored version; returns its status record.
Json migrate_version(const fs::path& folder, Json automata, Json metadata,
                     const std::string& comfy_root) {
  std::string name = folder.filename().string();
  try {
    if (!metadata.is_object()) metadata = Json::object();
    // Any app_type other than "x_bot", including none, is set to "chat_bot".
    bool x_bot = metadata.contains("app_type") && metadata["app_type"] == "x_bot";
    if (!x_bot) metadata["app_type"] = "chat_bot";
    migrate_automata(automata, x_bot, comfy_root);
    metadata["version"] = kAppLayoutVersion;
    // metadata.json, which carries the new version, is written last. If writing automata.json
    // fails, the version still reads as old.
    write_document(folder / "automata.json", automata);
    write_document(folder / "metadata.json", metadata);
    log_info("Successfully migrated version: " + name);
    return status_record(name, true, nullptr);
  } catch (const std::exception& e) {
    log_error("Migration failed for version " + name + ": " + e.what());
    return status_record(name, false, e.what());
  }
}

void handle_migrate(const http::Request& req, http::Response& res) {
  const Json& body = req.json();
  std::string app_id = body["app_id"];
  std::optional<std::string> version_name;
  // A null version_name selects every version.
  if (body["version_name"].is_string()) version_name = body["version_name"].get<std::string>();
  try {
    Target target = find_versions(req, app_id, version_name);
    std::string comfy_root = compute_root_path("comfy_workflow", req);
    Json versions = Json::object();
    std::size_t migrated = 0;
    for (const fs::path& folder : target.versions) {
      Json automata = read_document(folder / "automata.json");
      Json metadata = read_document(folder / "metadata.json");
      // Here the stored text is compared as it is, without the check's normalising.
      if (stored_version(metadata) >= kAppLayoutVersion) continue;
      Json status = migrate_version(folder, std::move(automata), std::move(metadata), comfy_root);
      if (status["is_migrated"] == true) ++migrated;
      versions[folder.filename().string()] = std::move(status);
    }
    std::size_t total = versions.size();
    log_info("Migration completed. Success: " + std::to_string(migrated) + "/" +
             std::to_string(total));
    // Example: three versions with two migrated give success false and "partially completed (2/3
    // versions)". With none to migrate, need_migrate is false.
    if (total == 0) return res.json(reply(true, "App data no need migrate", false, versions));
    if (migrated == total)
      return res.json(reply(true, "App data migration completed successfully", true, versions));
    if (migrated == 0)
      return res.json(reply(false, "App data migration failed for all versions", true, versions));
    res.json(reply(false,
                   "App data migration partially completed (" + std::to_string(migrated) + "/" +
                       std::to_string(total) + " versions)",
                   true, std::move(versions)));
  } catch (const http::HttpError&) {
    throw;
  } catch (const std::exception& e) {
    log_error(std::string("Migration failed: ") + e.what());
    throw http::HttpError(500, failure_detail(std::string("Migration failed: ") + e.what()));
  }
}

}  // namespace

}  // namespace wendral
