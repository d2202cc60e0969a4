/*
 * Serves the examples bundled under examples_path: the listing reads every usable example folder,
 * and using one copies its documents into the project tree as a new item. read_example decides
 * what counts as an example for both paths. It accepts only a folder whose name does not start
 * with a dot and whose example.json names a type that document_file maps to a file. use_example
 * first fixes a name that the type's existing items do not already have and reads both documents.
 * It then writes the item's latest folder through place_folder in one step.
 */
#include "servers/examples_service.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "infra/confine.h"
#include "infra/exception_text.h"
#include "infra/files.h"
#include "infra/log.h"
#include "servers/http/request_record.h"
#include "servers/project_items_service.h"
#include "servers/project_tree.h"
#include "utils/local_files.h"

namespace wendral {

namespace fs = std::filesystem;

// Read by both handlers on every request; when empty, the listing is empty and every use answers
// 404.
fs::path examples_path;

namespace {

constexpr const char* kExampleFile = "example.json";
// Items whose names are compared when a copy is named; a larger tree only risks a repeated name.
constexpr std::size_t kMaxNamesScanned = 20'000;

// One usable example: id is the folder's name, info the parsed example.json, and folder the place
// its documents are read from.
struct Example {
  std::string id;
  Json info;  // example.json
  fs::path folder;
};

// Maps an example type to the document file an item of that type keeps; nullptr marks a type that
// read_example rejects.
const char* document_file(const std::string& type) {
  if (type == "workflow") return kWorkflowFile;
  if (type == "app") return kAutomataFile;
  return nullptr;
}

std::optional<Example> read_example(const fs::path& folder) {
  std::error_code ec;
  // The error_code overload makes a missing or unreadable folder count as no example instead of
  // throwing; names starting with a dot are skipped.
  if (!fs::is_directory(folder, ec) || folder.filename().string().starts_with(".")) return {};
  try {
    Json info = read_json_file(folder / kExampleFile);
    if (!info.is_object() || !info.contains("type") || !info["type"].is_string() ||
        document_file(info["type"]) == nullptr) {
      log_warning("example " + folder.filename().string() + " has no usable example.json");
      return {};
    }
    return Example{folder.filename().string(), std::move(info), folder};
  } catch (const std::exception& e) {
    log_warning("example " + folder.filename().string() +
                " cannot be read: " + describe_exception(e));
    return {};
  }
}

std::vector<Example> all_examples() {
  std::vector<Example> examples;
  std::error_code ec;
  if (examples_path.empty() || !fs::is_directory(examples_path, ec)) return examples;
  // Iteration stops at the first error, keeping the examples read so far.
  for (fs::directory_iterator it(examples_path, ec), end; !ec && it != end; it.increment(ec)) {
    if (auto example = read_example(it->path())) examples.push_back(std::move(*example));
  }
  // Sorted by id so the listing's order does not depend on the order in which the directory is
  // read.
  std::sort(examples.begin(), examples.end(),
            [](const Example& a, const Example& b) { return a.id < b.id; });
  return examples;
}

// The names the items of a type's root already have.
std::set<std::string> item_names(const fs::path& root) {
  std::set<std::string> names;
  std::error_code ec;
  std::size_t seen = 0;
  // seen counts every entry, including ones skipped for lacking metadata, so at most
  // kMaxNamesScanned entries are looked at.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end && seen < kMaxNamesScanned;
       it.increment(ec), ++seen) {
    // Only the name in each item's latest metadata counts; entries that lies_inside rejects for
    // root, or that have no regular metadata file, are passed over.
    fs::path metadata = it->path() / "latest" / kMetadataFile;
    if (!lies_inside(root, metadata) || !fs::is_regular_file(metadata, ec)) continue;
    try {
      Json value = read_json_file(metadata);
      if (value.is_object() && value.contains("name") && value["name"].is_string()) {
        names.insert(value["name"].get<std::string>());
      }
    } catch (const std::exception&) {
      // A damaged item has no name to avoid.
    }
  }
  return names;
}

// Tries the name itself, then numbered copies from 2 upward: with "Flow" and "Flow (2)" taken, the
// result is "Flow (3)". The loop ends because taken is finite.
std::string unique_name(const std::string& name, const std::set<std::string>& taken) {
  if (!taken.contains(name)) return name;
  for (int n = 2;; ++n) {
    std::string candidate = name + " (" + std::to_string(n) + ")";
    if (!taken.contains(candidate)) return candidate;
  }
}

void list_examples(const http::Request&, http::Response& response) {
  Json data = Json::array();
  for (const Example& example : all_examples()) {
    // Missing members get defaults: the folder id for name, an empty description and needs_server
    // false; type was already checked to be a string by read_example.
    data.push_back({{"id", example.id},
                    {"type", example.info["type"]},
                    {"name", example.info.value("name", example.id)},
                    {"description", example.info.value("description", "")},
                    {"needs_server", example.info.value("needs_server", false)}});
  }
  response.json({{"data", std::move(data)}});
}

void use_example(const http::Request& request, http::Response& response) {
  // register_examples declares id as a string member of the body, which get_ref relies on.
  const std::string& id = request.json()["id"].get_ref<const std::string&>();
  // Rejects an id that is not a single path component or that starts with a dot, matching
  // read_example's rule for hidden folders.
  if (!is_path_component(id) || id.starts_with(".")) throw http::HttpError(400, "Invalid id");
  std::optional<Example> example;
  if (!examples_path.empty()) {
    if (auto folder = confine_component(examples_path, id)) example = read_example(*folder);
  }
  // An unset examples_path and an unusable folder both answer 404.
  if (!example) throw http::HttpError(404, "Example not found: " + id);

  const std::string type = example->info["type"];
  fs::path root = compute_root_path(type, request);
  // The name is fixed before anything is written, from the names the type's items already have.
  std::string name = unique_name(example->info.value("name", id), item_names(root));
  Json metadata = {{"name", name},
                   {"description", example->info.value("description", "")},
                   {"type", type},
                   {"example_id", id},
                   {"version", get_current_version()}};
  // Both documents are read before the item id is taken or anything is written, so a missing or
  // broken file fails the request without leaving a partial item.
  Json document = read_json_file(example->folder / document_file(type));
  Json reactflow = read_json_file(example->folder / kReactflowFile);

  DumpOptions options;
  options.indent = 2;
  // The new item's folder name under root comes from get_unique_workflow_id for apps as well as
  // workflows.
  std::string item_id = get_unique_workflow_id(root);
  // The item appears whole or not at all.
  place_folder(root / item_id, [&](const fs::path& staging) {
    // The three files go into the latest folder of staging, which place_folder is given as root /
    // item_id.
    fs::path latest = staging / "latest";
    fs::create_directories(latest);
    write_file_atomic(latest / document_file(type), dumps(document, options));
    write_file_atomic(latest / kReactflowFile, dumps(reactflow, options));
    write_file_atomic(latest / kMetadataFile, dumps(metadata, options));
  }, false);
  response.json({{"data", {{"id", item_id}, {"name", name}, {"type", type}}},
                 {"success", true},
                 {"message", ""}});
}

}  // namespace

void register_examples(http::Router& router) {
  http::RouteOptions use_options;
  use_options.body = http::record_validator(
      http::request_record("UseExampleRequest", {http::member("id", FieldType::string())}));
  router.get("/api/examples", list_examples).post("/api/examples/use", use_example, use_options);
}

}  // namespace wendral
