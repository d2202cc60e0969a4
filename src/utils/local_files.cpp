/*
 * Turns strings inside JSON values that name local media files into URLs on the file store, and
 * supplies helpers for URL checks, media types, the VERSION file and downloads.
 * find_local_media_file decides which strings name usable media files. upload_file_to_brannic
 * posts one file and returns the store's URL. process_local_file_path_async walks a value, uploads
 * each distinct file once on a small thread pool and rewrites the matching strings. Settings
 * supply the key and the store address.
 */
#include "utils/local_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <map>
#include <thread>
#include <vector>

#include "core/wendral_exception.h"
#include "infra/confine.h"
#include "infra/files.h"
#include "infra/http_client.h"
#include "infra/log.h"
#include "infra/settings_registry.h"
#include "infra/text.h"
#include "infra/trace.h"
#include "infra/url.h"
#include "infra/uuid.h"

namespace wendral {

namespace fs = std::filesystem;

namespace {

// Where local users' uploads land, relative to the working directory.
constexpr const char* kUploadFolder = "input";

// The characters a URL scheme may use. The first must also be a letter.
constexpr std::string_view kScheme =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.";

// Seconds with six decimals: 1.5 s gives "1.500000".
std::string seconds_text(std::chrono::steady_clock::duration elapsed) {
  return std::to_string(std::chrono::duration<double>(elapsed).count());
}

WendralException http_request_error(const std::string& message) {
  return WendralException(error_codes::kHttpRequest, error_heads::kHttpRequest, message);
}

// Records each distinct string that names a usable media file once, in the order first met. found
// removes duplicates and order fixes each file's upload index. Object keys are never examined,
// only values.
void collect_media_texts(const Json& value, const std::optional<fs::path>& confine_to,
                         std::map<std::string, fs::path>& found, std::vector<std::string>& order) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (found.contains(text)) return;
    if (auto path = find_local_media_file(text, confine_to)) {
      found.emplace(text, *path);
      order.push_back(text);
    }
  } else if (value.is_structured()) {
    for (const auto& child : value) collect_media_texts(child, confine_to, found, order);
  }
}

// Rebuilds the value and replaces only strings that exactly match an uploaded text. Keys and all
// other leaves stay as they were.
Json replace_texts(const Json& value, const std::map<std::string, std::string>& urls) {
  if (value.is_string()) {
    auto it = urls.find(value.get_ref<const std::string&>());
    return it == urls.end() ? value : Json(it->second);
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = replace_texts(*it, urls);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& child : value) out.push_back(replace_texts(child, urls));
    return out;
  }
  return value;
}

}  // namespace

bool is_valid_url(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  std::string_view scheme = text.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0])) ||
      scheme.find_first_not_of(kScheme) != std::string_view::npos)
    return false;
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  // With no '/', '?' or '#' after the host, the length wraps to a huge count and substr takes the
  // whole rest.
  std::string_view netloc = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
  // An unbalanced IPv6 bracket makes the address unparsable.
  if ((netloc.find('[') == std::string_view::npos) != (netloc.find(']') == std::string_view::npos))
    return false;
  return !netloc.empty();
}

bool is_valid_url(const Json& value) {
  return value.is_string() && is_valid_url(value.get_ref<const std::string&>());
}

// Only the separators change. A drive letter such as "C:" is kept.
std::string windows_to_linux_path(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::optional<std::string> media_type_for(const fs::path& path) {
  static const std::map<std::string, std::string> kTypes = {
      {".png", "image/png"},       {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},       {".bmp", "image/bmp"},        {".webp", "image/webp"},
      {".mp4", "video/mp4"},       {".mkv", "video/x-matroska"}, {".webm", "video/webm"},
      {".avi", "video/x-msvideo"}, {".mov", "video/quicktime"},  {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},       {".m4a", "audio/mp4"},        {".json", "application/json"},
      {".zip", "application/zip"},
  };
  // The extension is lower-cased so ".PNG" matches. A missing or unlisted extension gives none.
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  auto it = kTypes.find(ext);
  if (it == kTypes.end()) return std::nullopt;
  return it->second;
}

// A VERSION file that does not exist gives "dev", but only when the existence check itself reports
// no error. A directory, a read error or text that is not UTF-8 is logged and gives "unknown".
// Whitespace-only content gives "".
std::string get_current_version() {
  std::error_code ec;
  if (!fs::exists("VERSION", ec) && !ec) return "dev";
  try {
    if (fs::is_directory("VERSION")) throw std::runtime_error("Is a directory: 'VERSION'");
    std::string text = read_file("VERSION");
    (void)Json(text).dump();  // refuses text that is not UTF-8
    size_t b = text.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string::npos) return "";
    size_t e = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(b, e - b + 1);
  } catch (const std::exception& e) {
    log_error(std::string("Error reading VERSION file: ") + e.what());
    return "unknown";
  }
}

std::string generate_comfyui_workflow_id() {
  return uuid4_hex();
}

std::string file_store_url() {
  std::string url = setting_value(settings::kBrannicFileStoreUrl);
  if (!url.empty()) return url;
  std::string host = setting_value(settings::kBrannicOpenapiHost);
  if (host.empty()) return "";
  while (host.ends_with('/')) host.pop_back();
  return host + "/public/v1/store";
}

std::string local_file_refusal(std::string_view field, std::string_view value) {
  return std::string(field) + " '" + excerpt(value) + "' cannot be used: " + kLocalFileRule;
}

// The key, the file, the local-file rule, the media type and the store address are all checked
// before any network traffic. A transport error, a status other than 200 or an answer without a
// string "url" raises an HTTP-request exception that carries the response body.
std::string upload_file_to_brannic(const fs::path& path) {
  std::string key = setting_value(settings::kBrannicKey);
  if (key.empty())
    throw WendralException(
        error_codes::kMissingBrannicKey, error_heads::kMissingBrannicKey,
        "BRANNIC_KEY not found in ENV. Please set BRANNIC_KEY in settings for CDN uploading.");
  std::error_code ec;
  if (!fs::is_regular_file(path, ec))
    throw std::runtime_error("File not found: " + excerpt(path.native()));
  if (!usable_local_file(path.native()))
    throw std::runtime_error(local_file_refusal("the upload", path.native()));
  auto media_type = media_type_for(path);
  if (!media_type) {
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    throw http_request_error("Unsupported file type: " + ext);
  }
  std::string url = file_store_url();
  if (url.empty())
    throw http_request_error(
        "The platform's file store is not configured: set BRANNIC_OPENAPI_HOST or "
        "BRANNIC_FILE_STORE_URL.");

  auto start = std::chrono::steady_clock::now();
  HttpOptions options;
  options.headers = {{"x-brannic-openapi-key", key}};
  HttpResponse response;
  try {
    response = http_post_multipart(url,
                                   {{.name = "file",
                                     .filename = path.filename().string(),
                                     .content_type = *media_type,
                                     .file = path}},
                                   options);
  } catch (const HttpTransportError& e) {
    throw http_request_error(std::string("[HTTP ERROR] ") + e.what() + " \n");
  }
  if (response.status != 200)
    throw http_request_error("[HTTP ERROR] " + std::to_string(response.status) + " - " +
                             response.body + " \n");
  auto answer = try_parse_json(response.body);
  if (!answer || !answer->is_object() || !answer->contains("url") || !(*answer)["url"].is_string())
    throw http_request_error("[HTTP ERROR] 200 - answer without \"url\": " + response.body + " \n");
  log_info(path.string() +
           " uploaded, time elapsed: " + seconds_text(std::chrono::steady_clock::now() - start));
  return (*answer)["url"].get<std::string>();
}

std::optional<fs::path> find_local_media_file(std::string_view text,
                                              const std::optional<fs::path>& confine_to) {
  // A NUL would cut the path short when it reaches the system.
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  // For "cat.png", this tries "cat.png" first and then "input/cat.png".
  const std::string below_input = (fs::path(kUploadFolder) / fs::path(text)).string();
  for (std::string_view candidate : {text, std::string_view(below_input)}) {
    // What is sent is the real file, so its name decides the media type.
    auto file = usable_local_file(candidate);
    if (!file || !media_type_for(*file)) continue;
    // Confinement is checked on the resolved file, not on the text given.
    if (confine_to && !lies_inside(*confine_to, *file)) continue;
    return file;
  }
  return std::nullopt;
}

// A non-string or a string naming no usable media file comes back unchanged. Otherwise the upload
// runs on the calling thread.
Json process_local_file_path(const Json& value) {
  if (!value.is_string()) return value;
  auto path = find_local_media_file(value.get_ref<const std::string&>());
  if (!path) return value;
  return upload_file_to_brannic(*path);
}

// Each distinct file is uploaded once, however often its text appears. If any upload fails, the
// value is not rewritten.
Json process_local_file_path_async(const Json& value, int workers,
                                   const std::optional<fs::path>& confine_to) {
  std::map<std::string, fs::path> found;
  std::vector<std::string> order;
  collect_media_texts(value, confine_to, found, order);
  log_info("upload start, " + std::to_string(order.size()) + " to upload");
  auto start = std::chrono::steady_clock::now();

  std::vector<std::string> urls(order.size());
  std::vector<std::exception_ptr> errors(order.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    // A shared atomic counter hands out the indexes, so each file goes to exactly one thread. Each
    // index has its own slot in urls and errors, so no lock is needed.
    for (size_t i = next++; i < order.size(); i = next++) {
      try {
        urls[i] = upload_file_to_brannic(found.at(order[i]));
      } catch (...) {
        errors[i] = std::current_exception();
      }
    }
  };
  std::vector<std::thread> pool;
  // Workers below 1 count as 1, and no more threads start than there are files. For example, 8
  // workers and 3 files give 3 threads, and no files give none.
  size_t threads = std::min<size_t>(std::max(1, workers), order.size());
  // The uploads are part of the caller's request: each thread carries its trace.
  for (size_t t = 0; t < threads; ++t)
    pool.emplace_back(propagate_trace(work), current_trace_context());
  log_info("submit done");
  for (auto& t : pool) t.join();
  // This runs only after every thread has joined, so no thread outlives the vectors it writes. The
  // error of the lowest failing index is rethrown.
  for (const auto& error : errors)
    if (error) std::rethrow_exception(error);

  std::map<std::string, std::string> replacements;
  for (size_t i = 0; i < order.size(); ++i) replacements.emplace(order[i], urls[i]);
  log_info("upload end, elapsed time: " + seconds_text(std::chrono::steady_clock::now() - start));
  return replace_texts(value, replacements);
}

fs::path make_temp_file(const std::string& url) {
  std::optional<Url> parsed = parse_url(url);
  std::string_view path = parsed ? std::string_view(parsed->path) : std::string_view();
  // When the path has no '/', rfind gives npos, and npos + 1 wraps to 0, so the whole path is
  // used.
  std::string_view last = path.substr(path.rfind('/') + 1);
  size_t dot = last.rfind('.');
  std::string suffix = dot == std::string_view::npos ? "" : std::string(last.substr(dot));
  std::string pattern =
      (fs::temp_directory_path() / ("wendral_" + uuid4_hex().substr(0, 8) + "_XXXXXX" + suffix))
          .string();
  // mkstemps creates the file with a unique name, filling only the XXXXXX and keeping the suffix.
  // The descriptor is closed because the download opens the file again by its path.
  int fd = ::mkstemps(pattern.data(), static_cast<int>(suffix.size()));
  if (fd < 0) throw std::runtime_error("Failed to download content from url: " + url);
  ::close(fd);
  fs::path file(pattern);
  try {
    HttpResponse response = http_download(url, file);
    if (!response.ok()) throw std::runtime_error("status " + std::to_string(response.status));
  } catch (const std::exception& e) {
    // A failed download removes the partial file, and the raised message gives only the URL, not
    // the cause.
    std::error_code ec;
    fs::remove(file, ec);
    throw std::runtime_error("Failed to download content from url: " + url);
  }
  log_info("download url resources success to " + file.string());
  return file;
}

}  // namespace wendral
