/*
 * Walks an automata or workflow document to collect what it depends on: called workflows, ComfyUI
 * bundle ids, undefined widgets and custom widget packages. check_dependency copies the document
 * and runs one Check over it; Check::visit recurses through nested blocks, called workflow files
 * and embedded blocks, rewriting ComfyUI tasks in the copy as it goes. Each custom widget package
 * is vetted once per check by check_missing_widgets, against the git state of its folder and the
 * registry loaded by custom_widget_registry. If the RunningHub package was collected, each
 * RunningHub task in the copy then gets a freshly duplicated remote workflow id. Separately, a
 * hand-written scanner reads the model catalogue, and handle_model_info looks up a model file's id
 * in it.
 */
#include "servers/dependency_checker.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "core/automata.h"
#include "core/wendral_exception.h"
#include "core/workflow.h"
#include "infra/confine.h"
#include "infra/files.h"
#include "infra/git_command.h"
#include "infra/http_client.h"
#include "infra/log.h"
#include "infra/settings_registry.h"
#include "infra/text.h"
#include "infra/uuid.h"
#include "utils/widget_registry.h"
#include "widgets/imagen_widgets/model_files.h"

namespace wendral {

namespace fs = std::filesystem;

namespace {

// Package whose presence triggers duplicating RunningHub workflows; transform_widgets_format also
// leaves it out of the result.
constexpr const char* kRunningHubPackage = "rh_wendral_widget";
constexpr const char* kComfyUIWidget = "ComfyUIWidget";
// Cap on URLs kept per catalogue id; once reached, further "url" strings are skipped without
// decoding.
constexpr size_t kMaxModelUrls = 10;

// Null, missing (read through value(..., Json())) and non-string values all become "", so callers
// test for emptiness rather than type.
std::string text_of(const Json& value) {
  return value.is_string() ? value.get<std::string>() : "";
}

// Linear search, so the list keeps the order of first appearance and holds each value once.
void add_once(Json& list, const Json& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

// The package a widget class was loaded from; "brannic" for the studio's own and unknown ones.
std::string package_of(const std::string& widget_name) {
  // Any exception while reading the loaded widgets is swallowed; the widget then counts as builtin
  // and check_missing_widgets skips it.
  try {
    for (const auto& [package, classes] : WIDGETS.package_dict())
      for (const auto& [name, cls] : classes)
        if (name == widget_name) return package;
  } catch (const std::exception&) {
  }
  return kBuiltinPackage;
}

// ---- The walk ----

struct Check {
  // Only "WORKFLOW_ROOT" is read from it.
  Json environ;
  // Widget class names of "undefined" tasks; a task without widget_class_name contributes a single
  // null.
  Json undefined_widgets = Json::array();
  // Every called workflow id, each once, including one reached again through a cycle.
  Json workflow_ids = Json::array();
  Json comfyui_workflow_ids = Json::array();
  // Bundle location to generated id, so tasks naming the same location within one check share an
  // id.
  Json path_ids = Json::object();
  // Package name to {"commit", "repo", "used_func"}, filled by check_missing_widgets.
  Json packages = Json::object();
  std::vector<std::string> workflow_path;  // called workflows being walked, against cycles

  // An empty or non-string WORKFLOW_ROOT falls back to <project root>/workflow.
  fs::path workflow_root() const {
    std::string root = text_of(environ.value("WORKFLOW_ROOT", Json()));
    if (!root.empty()) return root;
    return fs::path(setting_value(settings::kProjectRoot)) / "workflow";
  }

  // Only the five container types recurse; other types and non-object records are ignored.
  // "blocks" may be an object (states by name) or an array, and iterating either yields the child
  // values.
  void visit(Json& record, bool in_workflow) {
    if (!record.is_object()) return;
    std::string type = text_of(record.value("type", Json()));
    if (type == "task") return visit_task(record, in_workflow);
    if (type != "automata" && type != "workflow" && type != "state" && type != "dispatcher" &&
        type != "form")
      return;
    // Only a workflow's direct children are flagged: a state inside a workflow passes false to its
    // own children, so a ComfyUI task there is converted, not rejected.
    bool children_in_workflow = type == "workflow";
    if (!record.contains("blocks")) return;
    Json& blocks = record["blocks"];
    if (blocks.is_object() || blocks.is_array())
      for (Json& child : blocks) visit(child, children_in_workflow);
  }

  void visit_task(Json& task, bool in_workflow) {
    // A task without a mode gets an explicit null mode and nothing else; modes not handled below
    // are left unchanged.
    if (!task.contains("mode")) {
      task["mode"] = nullptr;
      return;
    }
    std::string mode = text_of(task["mode"]);
    std::string class_name = text_of(task.value("widget_class_name", Json()));
    if (mode == "undefined")
      return add_once(undefined_widgets, task.value("widget_class_name", Json()));
    if (mode == "widget" && class_name == kComfyUIWidget)
      return visit_comfy_task(task, in_workflow);
    // The package map is updated in place; the returned reference is discarded.
    if (mode == "widget") return void(check_missing_widgets(task, packages));
    if (mode == "workflow") return visit_called_workflow(task);
    if (mode == "block") return visit_block(task);
  }

  void visit_comfy_task(Json& task, bool in_workflow) {
    // A workflow's children are read without the ComfyUI fields: no bundle to report.
    if (in_workflow)
      throw std::runtime_error("the ComfyUI task " + text_of(task.value("name", Json())) +
                               " inside a workflow has no comfy_workflow_id");
    // The mode is rewritten before the location test, so a task with neither location nor id still
    // leaves as comfy_workflow and adds nothing to comfyui_workflow_ids.
    task["mode"] = "comfy_workflow";
    std::string location = text_of(task.value("location", Json()));
    if (!location.empty()) {
      // Example: two tasks with location "a.wendral.json" both get the one hex id generated for
      // it; the location is then nulled so the converted copy carries only the id.
      if (!path_ids.contains(location)) path_ids[location] = uuid4_hex();
      task["comfy_workflow_id"] = path_ids[location];
      task["location"] = nullptr;
    }
    // Covers both an id just assigned and one the task already carried.
    if (task.value("comfy_workflow_id", Json()).is_string())
      add_once(comfyui_workflow_ids, task["comfy_workflow_id"]);
  }

  void visit_called_workflow(const Json& task) {
    std::string id = text_of(task.value("workflow_id", Json()));
    // The runner's rule: any relative path below the workflow root ("<id>/latest" names a
    // version folder), never one that leaves it.
    std::optional<fs::path> path =
        id.empty() ? std::nullopt : confine_path(workflow_root(), id + "/tavrix.json");
    if (!path)
      throw std::runtime_error("workflow_id " + dumps(task.value("workflow_id", Json())) +
                               " is not a relative path below the workflow root");
    // Recorded before the cycle test, so a workflow met again still appears in workflow_ids
    // exactly once.
    add_once(workflow_ids, id);
    // workflow_path holds only the current call chain (pushed and popped around the walk): A
    // calling B calling A stops at the second A, while a workflow called from two siblings is read
    // and walked twice.
    if (std::find(workflow_path.begin(), workflow_path.end(), id) != workflow_path.end()) return;
    Json document = read_json_file(*path);
    // Run before the walk so a called workflow that fails to load stops the whole check.
    Workflow::load(document);
    workflow_path.push_back(id);
    visit(document, true);
    workflow_path.pop_back();
  }

  // Any block type other than automata or workflow throws; a valid block is validated and then
  // walked like a top-level document, with in_workflow false.
  void visit_block(Json& task) {
    Json& block = task["block"];
    std::string type = text_of(block.value("type", Json()));
    if (type == "automata")
      Automata::load_checked(block);
    else if (type == "workflow")
      Workflow::load(block);
    else
      throw std::runtime_error("the block of task " + text_of(task.value("name", Json())) +
                               " is neither an automata nor a workflow");
    visit(block, false);
  }
};

// Looks exactly two levels down: states in an object-valued "blocks", then task objects in each
// state's "blocks" array. Matching goes by widget_name alone, and each match costs one remote
// duplication, its inputs.workflow_id being replaced in place.
void duplicate_running_hub_workflows(Json& document) {
  if (!document.contains("blocks") || !document["blocks"].is_object()) return;
  for (auto& [state_name, state] : document["blocks"].items()) {
    if (!state.is_object() || !state.contains("blocks") || !state["blocks"].is_array()) continue;
    for (Json& task : state["blocks"]) {
      if (!task.is_object() || task.value("type", Json()) != Json("task") ||
          task.value("widget_name", Json()) != Json("RunningHubWidget"))
        continue;
      Json& inputs = task["inputs"];
      std::string old_id = text_of(inputs.value("workflow_id", Json()));
      std::string new_id = duplicate_rh_workflow(old_id);
      inputs["workflow_id"] = new_id;
      log_info("RunningHub workflow " + old_id + " copied as " + new_id + " for state " +
               state_name);
    }
  }
}

}  // namespace

namespace {

// Reads the catalogue without building a document, keeping only the "url" texts of each
// model's "links": a JSON library's parser (even its event interface) spends most of its time
// on values we throw away. Values it skips are only delimited, not checked (a bad escape inside
// a skipped string passes); malformed structure and bad kept texts fail with their offset.
class CatalogueScanner {
 public:
  // Holds raw pointers into the text, so the viewed buffer must outlive read().
  explicit CatalogueScanner(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // Every top-level key gets an entry, even when its value is not an object, so such an id maps to
  // an empty list; a repeated key appends to the same list, still capped at 10.
  ModelCatalogue read() {
    ModelCatalogue catalogue;
    skip_space();
    if (peek() != '{') fail("model_info.json is not a JSON object");
    read_members([&](std::string key) {
      std::vector<std::string>& urls = catalogue[std::move(key)];
      if (peek() == '{')
        read_record(urls);
      else
        skip_value();
    });
    skip_space();
    // Anything after the closing brace except whitespace fails.
    if (p_ != end_) fail("text after the catalogue");
    return catalogue;
  }

 private:
  // The offset is p_'s byte distance from the start of the text at the moment of failure.
  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error("model_info.json: " + what + " at offset " +
                             std::to_string(p_ - begin_));
  }
  // Returns '\0' at the end, so a character test there fails without a separate bounds check.
  char peek() const { return p_ < end_ ? *p_ : '\0'; }
  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  void expect(char c) {
    skip_space();
    if (peek() != c) fail(std::string("expected '") + c + "'");
    ++p_;
  }

  // {"key": value, ...}: `on_member` is called with each key, positioned at its value, and must
  // consume the value.
  template <typename Fn>
  void read_members(Fn&& on_member) {
    expect('{');
    skip_space();
    if (peek() == '}') return void(++p_);
    for (;;) {
      skip_space();
      std::string key = read_string();
      expect(':');
      skip_space();
      on_member(std::move(key));
      skip_space();
      if (peek() == ',') {
        ++p_;
        continue;
      }
      expect('}');
      return;
    }
  }

  template <typename Fn>
  void read_elements(Fn&& on_element) {
    expect('[');
    skip_space();
    if (peek() == ']') return void(++p_);
    for (;;) {
      skip_space();
      on_element();
      skip_space();
      if (peek() == ',') {
        ++p_;
        continue;
      }
      expect(']');
      return;
    }
  }

  // Only record.links[i].url strings are kept; everything else is skipped. Example:
  // {"links":[{"url":"a"},{"name":"x"},5]} yields ["a"].
  void read_record(std::vector<std::string>& urls) {
    read_members([&](std::string key) {
      if (key != "links" || peek() != '[') return skip_value();
      read_elements([&] {
        if (peek() != '{') return skip_value();
        read_members([&](std::string member) {
          if (member == "url" && peek() == '"' && urls.size() < kMaxModelUrls)
            urls.push_back(read_string());
          else
            skip_value();
        });
      });
    });
  }

  // Example: code 0xE9 takes the two-byte branch: 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F) =
  // 0xA9.
  void append_utf8(std::string& out, unsigned code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | code >> 6);
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | code >> 12);
      out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | code >> 18);
      out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  unsigned read_hex4() {
    // The length check comes first, so the four reads below never pass end_.
    if (end_ - p_ < 4) fail("short \\u escape");
    unsigned code = 0;
    for (int i = 0; i < 4; ++i) {
      char c = *p_++;
      code <<= 4;
      if (c >= '0' && c <= '9')
        code |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        code |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        code |= static_cast<unsigned>(c - 'A' + 10);
      else
        fail("bad \\u escape");
    }
    return code;
  }

  std::string read_string() {
    if (peek() != '"') fail("expected a string");
    ++p_;
    std::string out;
    for (;;) {
      const char* start = p_;
      while (p_ < end_ && *p_ != '"' && *p_ != '\\') ++p_;
      out.append(start, p_);
      if (p_ >= end_) fail("unterminated string");
      if (*p_++ == '"') return out;
      if (p_ >= end_) fail("unterminated escape");
      switch (char c = *p_++) {
        case '"':
        case '\\':
        case '/':
          out += c;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          unsigned code = read_hex4();
          if (code >= 0xD800 && code < 0xDC00 && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
            p_ += 2;
            unsigned low = read_hex4();
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, code);
          break;
        }
        default:
          fail("bad escape");
      }
    }
  }

  // Entered at the opening quote; memchr jumps to each next quote. Example: in "a\\" two
  // backslashes precede the quote (even), so it closes; in "a\"b" one does (odd), so the scan
  // continues after it.
  void skip_string() {
    ++p_;
    for (;;) {
      const void* hit = std::memchr(p_, '"', static_cast<size_t>(end_ - p_));
      if (!hit) fail("unterminated string");
      const char* quote = static_cast<const char*>(hit);
      // The quote is escaped when an odd number of backslashes precede it.
      const char* back = quote;
      while (back > p_ && back[-1] == '\\') --back;
      p_ = quote + 1;
      if ((quote - back) % 2 == 0) return;
    }
  }

  // Numbers are taken as the longest run of digits, signs, dots and exponent letters; literals are
  // matched by prefix only.
  void skip_value() {
    skip_space();
    char c = peek();
    if (c == '"') return skip_string();
    if (c == '{') return read_members([&](std::string) { skip_value(); });
    if (c == '[') return read_elements([&] { skip_value(); });
    for (std::string_view literal : {"true", "false", "null"})
      if (static_cast<size_t>(end_ - p_) >= literal.size() &&
          std::string_view(p_, literal.size()) == literal) {
        p_ += literal.size();
        return;
      }
    const char* start = p_;
    while (p_ < end_ && (std::isdigit(static_cast<unsigned char>(*p_)) || *p_ == '-' ||
                         *p_ == '+' || *p_ == '.' || *p_ == 'e' || *p_ == 'E'))
      ++p_;
    if (p_ == start) fail("expected a value");
  }

  // Used only to compute error offsets.
  const char* begin_;
  const char* p_;
  const char* end_;
};

}  // namespace

ModelCatalogue parse_model_catalogue(std::string_view text) {
  return CatalogueScanner(text).read();
}

// A function-local static, initialised once and thread-safely; if parsing throws, the next call
// tries again.
const ModelCatalogue& model_catalogue() {
  static const ModelCatalogue catalogue = parse_model_catalogue(read_file("model_info.json"));
  return catalogue;
}

const Json& custom_widget_registry() {
  static const Json registry = read_json_file("custom_widget_info.json");
  return registry;
}

std::pair<Json, Json> check_dependency(const Json& document, const Json& environ) {
  std::string type = document.is_object() ? text_of(document.value("type", Json())) : "";
  if (type != "automata" && type != "workflow")
    throw std::invalid_argument("the dependency check takes an automata or a workflow, not " +
                                (type.empty() ? std::string("a document without a type") : type));
  Check check;
  check.environ = environ.is_object() ? environ : Json::object();
  // The walk mutates this copy only; the caller's document stays unchanged.
  Json converted = document;
  check.visit(converted, false);
  // Runs after the whole walk, and only when check_missing_widgets collected the RunningHub
  // package.
  if (check.packages.contains(kRunningHubPackage)) duplicate_running_hub_workflows(converted);
  // "non_existed_models" and "models" are always empty in this result.
  Json result = {{"non_existed_models", Json::array()},
                 {"models", Json::object()},
                 {"undefined_widgets", check.undefined_widgets},
                 {"widgets", transform_widgets_format(check.packages)},
                 {"workflow_ids", check.workflow_ids},
                 {"comfyui_workflow_ids", check.comfyui_workflow_ids},
                 {"comfy_workflow_path_id_map", check.path_ids}};
  return {std::move(result), std::move(converted)};
}

// The first widget of a package runs every check in order: folder present, clean git status,
// registry entry, HEAD equal to the registered commit. Later widgets of the same package only
// extend used_func.
Json& check_missing_widgets(const Json& task, Json& packages) {
  std::string widget_name = text_of(task.value("widget_name", Json()));
  std::string package = package_of(widget_name);
  if (package == kBuiltinPackage) return packages;
  if (packages.contains(package)) {
    add_once(packages[package]["used_func"], widget_name);
    return packages;
  }
  fs::path folder = fs::path("custom_widgets") / package;
  if (!fs::is_directory(folder))
    throw WendralException(error_codes::k1113, error_heads::kWidgetNotFound,
                           "Widget " + package + " directory not found");
  GitResult status = run_git_command({"status", "--porcelain"}, folder);
  if (status.status != 0)
    throw WendralException(error_codes::k1115, error_heads::kGitError,
                           "Failed to check git status for widget " + package);
  // Any porcelain output, untracked files included, counts as local changes.
  if (!trim(status.output).empty())
    throw WendralException(error_codes::kLocalChanges, error_heads::kLocalChanges,
                           "Widget " + package + " has uncommitted local changes");
  const Json& registry = custom_widget_registry();
  if (!registry.is_object() || !registry.contains(package) || !registry[package].is_object())
    throw WendralException(error_codes::kPackageNotRegistered, error_heads::kPackageNotRegistered,
                           package + " should be registered to custom_widget_info.json");
  const Json& entry = registry[package];
  GitResult head = run_git_command({"rev-parse", "HEAD"}, folder);
  if (head.status != 0)
    throw WendralException(error_codes::kGitError1117, error_heads::kGitError,
                           "Failed to get current commit for widget " + package);
  std::string current(trim(head.output));
  std::string expected = text_of(entry.value("commit", Json()));
  // Compared as exact text, so the registry must hold the full hash that rev-parse prints.
  if (current != expected)
    throw WendralException(
        error_codes::kCommitMismatch, error_heads::kCommitMismatch,
        "Widget " + package + " commit mismatch: expected " + expected + ", got " + current);
  // A registry entry without "git" gives an empty repo.
  packages[package] = {{"commit", expected},
                       {"repo", entry.value("git", Json(""))},
                       {"used_func", Json::array({widget_name})}};
  return packages;
}

Json transform_widgets_format(const Json& packages) {
  Json custom_widgets = Json::array();
  Json used_func = Json::array();
  for (const auto& [name, package] : packages.items()) {
    // Widget names of the RunningHub package are left out of used_func too.
    if (name == kRunningHubPackage) continue;
    custom_widgets.push_back({{"name", name},
                              {"repo", package.value("repo", Json(""))},
                              {"commit", package.value("commit", Json(""))}});
    // used_func merges the widget names of all packages, each once.
    for (const Json& func : package.value("used_func", Json::array())) add_once(used_func, func);
  }
  return {{"custom_widgets", custom_widgets}, {"used_func", used_func}};
}

// Network errors, a non-OK status, a missing data.newWorkflowId, or an id that is neither string
// nor number all end in the same exception; only thrown errors are logged.
std::string duplicate_rh_workflow(const std::string& workflow_id) {
  std::string host = setting_value(settings::kRunninghubApiHost);
  Json body = {{"apiKey", setting_value(settings::kRunninghubApiKey)}, {"workflowId", workflow_id}};
  try {
    HttpResponse response = http_post_json(host + "/api/openapi/workflow/duplicate", body);
    if (response.ok()) {
      Json answer = response.json();
      const Json& id = answer.at("data").at("newWorkflowId");
      if (id.is_string()) return id.get<std::string>();
      // A numeric id is serialised as text, for example 123 becomes "123".
      if (id.is_number()) return dumps(id);
    }
  } catch (const std::exception& error) {
    log_warning(std::string("RunningHub duplication failed: ") + error.what());
  }
  throw WendralException(error_codes::k1113, error_heads::kWidgetExport,
                         "RunningHub workflow id not found");
}

// Example: "models\checkpoints\sd\x.safetensors" becomes "models/checkpoints/sd/x.safetensors",
// giving folders [models, checkpoints, sd], save_path "checkpoints/sd", filename "x.safetensors"
// and metadata file "models/checkpoints/sd/x.safetensors.json".
std::pair<std::string, Json> handle_model_info(const std::string& model_path) {
  std::string path = model_path;
  std::replace(path.begin(), path.end(), '\\', '/');
  fs::path as_path(path);
  std::vector<std::string> folders;
  for (const auto& part : as_path.parent_path()) folders.push_back(part.string());
  if (folders.size() < 2)
    throw std::invalid_argument("the model path " + model_path +
                                " needs a models folder and a sub-folder");
  std::string save_path;
  // The first folder (the models root) is dropped from save_path.
  for (size_t i = 1; i < folders.size(); ++i) save_path += (i > 1 ? "/" : "") + folders[i];
  std::string filename = as_path.filename().string();
  fs::path metadata = path + ".json";
  std::string id;
  // An existing metadata file's id is used without rehashing; a non-string id becomes "" and finds
  // no URLs.
  if (fs::exists(metadata)) {
    id = text_of(read_json_file(metadata).value("id", Json()));
  } else {
    log_info("computing sha256 of " + path);
    // Hashing happens only when no metadata file exists; writing one lets later calls skip it.
    id = compute_sha256(path);
    write_json_file(metadata, {{"id", id}, {"save_path", save_path}, {"filename", filename}});
  }
  Json urls = Json::array();
  const ModelCatalogue& catalogue = model_catalogue();
  // An id absent from the catalogue yields an empty urls list.
  if (auto it = catalogue.find(id); it != catalogue.end())
    for (const std::string& url : it->second) urls.push_back(url);
  return {id, {{"filename", filename}, {"save_path", save_path}, {"urls", urls}}};
}

}  // namespace wendral
