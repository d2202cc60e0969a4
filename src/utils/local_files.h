// Local files and uploads: recognising URLs and local media files, uploading local files to the
// platform's file store and putting the returned URLs in their place inside nested values,
// downloading a URL to a temporary file, and the studio's version and id helpers.
// Every function may be called from any thread; uploads read BRANNIC_KEY and the platform host
// from the environment at each call, so a settings save takes effect at once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "infra/json.h"

namespace wendral {

// True for a text with a non-empty scheme and a non-empty host part ("https://a/b"); false for
// anything else, "data:" URLs and Windows paths ("C:\x") included.
bool is_valid_url(std::string_view text);
bool is_valid_url(const Json& value);
inline bool is_valid_url(const std::string& text) {
  return is_valid_url(std::string_view(text));
}
inline bool is_valid_url(const char* text) {
  return is_valid_url(std::string_view(text));
}

// Backslashes become forward slashes ("a\b\c.png" gives "a/b/c.png"; "C:\x" gives "C:/x").
std::string windows_to_linux_path(std::string_view path);

// The media type of an uploadable file by its lower-cased extension, or empty when the
// extension is not one the platform stores.
std::optional<std::string> media_type_for(const std::filesystem::path& path);

// The studio's version: the trimmed text of "VERSION" in the working directory; "dev" when the
// file does not exist; "unknown" (after logging "Error reading VERSION file: <error>") when it
// cannot be read.
std::string get_current_version();

// A random version 4 UUID as 32 lower-case hexadecimal digits.
std::string generate_comfyui_workflow_id();

// The address of the platform's file store: BRANNIC_FILE_STORE_URL when set, otherwise
// BRANNIC_OPENAPI_HOST followed by "/public/v1/store". Empty when neither is set.
std::string file_store_url();

// The studio's one rule for local files that may leave the machine (uploads, exports, templates,
// images sent to a model, bundles, remote ComfyUI inputs), as every refusal says it.
inline constexpr const char* kLocalFileRule =
    "local files are used only from inside the data directory, never settings.json, .env, "
    "hidden files or files with a second hard link; put the file under the data directory";

// "<field> '<value>' cannot be used: <kLocalFileRule>", the value cut to an excerpt.
std::string local_file_refusal(std::string_view field, std::string_view value);

// Uploads one local file to the platform's file store and gives the stored file's URL.
// Throws WendralException "WENDRAL-1108" without BRANNIC_KEY, "WENDRAL-1109" for an extension the
// store does not take, a failed request or an answer other than 200; std::runtime_error when the
// file does not exist or is not usable_local_file (keys and files outside the data directory).
std::string upload_file_to_brannic(const std::filesystem::path& path);

// The real file a text leaf names when it is a local media file: an existing regular file with
// an uploadable extension, as given or below "input" of the working directory, that the studio
// may send away (usable_local_file: inside the data directory, never settings.json, .env or a
// hidden file, never through a link out). With `confine_to`, only files inside that folder count.
std::optional<std::filesystem::path> find_local_media_file(
    std::string_view text, const std::optional<std::filesystem::path>& confine_to = std::nullopt);

// One value: a text naming a local media file becomes its uploaded URL; anything else is given
// back unchanged.
Json process_local_file_path(const Json& value);

// A copy of `value` in which every text leaf naming a local media file is replaced by its URL.
// Each distinct text is uploaded once, on a pool of `workers` threads. When any upload fails,
// the first failure is thrown after every upload has finished, and nothing is replaced.
Json process_local_file_path_async(
    const Json& value, int workers = 10,
    const std::optional<std::filesystem::path>& confine_to = std::nullopt);

// Downloads `url` into a new temporary file, kept after this returns (the caller removes it),
// whose name ends with the URL's extension. Throws std::runtime_error
// "Failed to download content from url: <url>" on any failure, leaving no file behind.
std::filesystem::path make_temp_file(const std::string& url);

}  // namespace wendral
