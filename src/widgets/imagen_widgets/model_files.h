// Model files, as image-generation widgets and the dependency checker handle them: the SHA-256
// that identifies a model file, the size of a remote file, a locked download into a cache path
// with progress events and a cancel marker, and the per-run cache of loaded models in Environ.
// Any thread may call these. Downloads of one cache path wait for each other through the lock
// file "<cache path>.lock" (threads and processes alike); the file "<cache path>.cancel" stops a
// running download from anywhere. Bytes go to "<cache path>.part" and take the final name only
// once complete, so a partial file never sits under the final name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "infra/json.h"
#include "utils/environ.h"

namespace wendral {

inline constexpr std::size_t kSha256ChunkSize = 1048576;
inline constexpr std::size_t kDownloadChunkSize = 8192;

// 64 lower-case hexadecimal digits of the file's SHA-256, read in chunks of `chunk_size` bytes
// (memory stays at one chunk whatever the file's size). Logs "start compute sha256 for <path>"
// and "finish compute sha256 for <path>". Throws std::runtime_error naming the path when it
// cannot be read, std::invalid_argument for a chunk size of 0.
std::string compute_sha256(const std::filesystem::path& path,
                           std::size_t chunk_size = kSha256ChunkSize);

// The size in bytes that a HEAD request of `url` announces (status 200 with Content-Length), or
// empty: without the header ("Content-Length header is not present." is logged), for any other
// status ("Failed to retrieve the file. HTTP Status code: <status>") or when no answer arrives.
std::optional<std::int64_t> get_file_size(const std::string& url);

// One report of a download: ("download_start", create_time, task_status "start"),
// ("downloading", outputs {"progress": <whole percent>}), ("download_end", create_time,
// finish_time, task_status "succeeded" or "failed").
struct DownloadEvent {
  std::string event_type;
  std::optional<double> create_time;  // seconds since the epoch
  std::optional<double> finish_time;
  std::optional<std::string> task_status;
  Json outputs;  // null, or {"progress": n}
};
using DownloadCallback = std::function<void(const DownloadEvent& event)>;

// The "Authorization: Bearer <CIVITAI_API_KEY>" header for a URL on Civitai's site (scheme https,
// host civitai.com or one of its subdomains) when that setting is not empty; empty otherwise.
std::optional<std::string> civitai_authorization(const std::string& url);

// GETs `url` into `cache_path` (its folder created) under the lock of that path, and gives the
// cache path, or empty when the answer's status is not 200 or the transfer fails ("fail to
// download" logged; nothing is left behind). With a model size, "downloading" reports the
// progress after chunk n (from 0) as the whole number of (n + 1) * chunk_size / model_size * 100,
// after every chunk whose number is a multiple of max(1, model_size / chunk_size / 100). After
// every chunk an existing "<cache path>.cancel" is deleted, "cancel install" logged and the
// download stopped: the bytes so far stay in "<cache path>.part", the cache path keeps what it
// held before, and the result is still the cache path. No resume, retry, hash check or time limit.
// The lock file is deleted when the download ends.
std::optional<std::filesystem::path> safe_download(const std::string& url,
                                                   const std::filesystem::path& cache_path,
                                                   std::optional<std::int64_t> model_size,
                                                   const DownloadCallback& callback = {},
                                                   std::size_t chunk_size = kDownloadChunkSize);

// A loaded model of any type, owned by whoever holds it (the cache among them).
using LoadedModel = std::shared_ptr<void>;
// Loads a model from its arguments: the model id first when the id is a path, then the load
// arguments.
using ModelLoadFn = std::function<LoadedModel(const Json& arguments)>;

// The model `model_id` from the run's cache "<MODEL TYPE IN UPPER CASE>_CACHE" (an Environ slot,
// never persisted), or loaded with `load` and kept there: "Load <id> from cache" or "Load <id> from
// disk" is logged. Two tasks of one run asking for the same model at once load it once. A load
// that throws caches nothing; the error reaches every caller that waited for it.
LoadedModel load_ckpt_from_environ_or_disk(const std::string& model_id, Environ& environ,
                                           const ModelLoadFn& load,
                                           const Json& load_arguments = Json::array(),
                                           const std::string& model_type = "ckpt",
                                           bool id_is_path = true);

}  // namespace wendral
