// The version folders of a stored item (an app or a workflow) and what the editor saves into
// them: "latest" holds the working copy, and each release a folder named by its version name
// followed by the request's hash in parentheses. Plain functions over request members and the
// file system; any thread may call them.
#pragma once

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "infra/confine.h"
#include "infra/json.h"

namespace wendral {

// The version folder of the working copy.
inline constexpr const char* kLatestVersion = "latest";

// Throws http::HttpError 400 "Invalid <what>" unless `name` is a path component
// (is_path_component: one folder name, never "." or "..", no separator or NUL, not over-long).
void require_component(std::string_view name, const char* what);

// The real <root>/<id>. Throws http::HttpError 400 "Invalid <what>" unless `id` is a path
// component and the folder, links followed, stays inside `root`: a link planted in the tree must
// not carry a save or a read out of it.
std::filesystem::path item_folder(const std::filesystem::path& root, const std::string& id,
                                  const char* what);

// What reactflow.json of a version holds: the "config" and "reactflow" members of a validated
// save or release request.
Json reactflow_record(const Json& request);

// True when a document sent to be saved holds nothing worth keeping: it is not an object and is
// false (null, false, zero, or an empty text or array), or none of its `parts` is true.
bool is_empty_document(const Json& document, std::initializer_list<const char*> parts);

// The item id member `member` of a validated version list request (a text or null). Throws
// http::HttpError 400 "flow_id is required" when it is null or empty, and HttpError 400
// "Invalid <member>" when it is not a path component.
const std::string& listed_item_id(const Json& request, const char* member);

// The folder name of a release: `version_name` (empty by default) followed by
// "(<hash_dict of the whole request as sent>)", so the same release sent again names the same
// folder. Throws http::HttpError 400 "Invalid version_name" for a non-empty name that is not a
// path component.
std::string release_folder_name(const std::string& version_name, const Json& sent_request);

// The versions of `item_folder` in the order the file system lists them: its folders that hold
// the item's `document` (automata.json, tavrix.json). A hidden entry (a change in progress) and a
// folder without its document (a release cut short) are no versions. An entry that goes while
// it is listed is not listed.
std::vector<std::filesystem::path> version_folders(const std::filesystem::path& item_folder,
                                                   const char* document);

// The editor's version list of `item_folder`: [{"version_name", "create_time"}] per version,
// with the inode change time in seconds. The editor shows the first listed entry first and the
// others newest-looking first, so all entries after the first come in reverse listing order.
Json version_list(const std::filesystem::path& item_folder, const char* document);

// Writes a version folder whole: `fill` writes its files into a hidden staging folder, which is
// then renamed into place (replacing a folder of that name, as a release sent again does). A
// crash or a full disk leaves the old folder or none, never one with files missing.
void write_version_folder(const std::filesystem::path& folder,
                          const std::function<void(const std::filesystem::path&)>& fill);

}  // namespace wendral
