#include "servers/backup_service.h"

#include <memory>
#include <stdexcept>
#include <system_error>

#include "infra/files.h"
#include "infra/log.h"
#include "infra/zip_archive.h"
#include "servers/http/response.h"
#include "servers/project_tree.h"
#include "servers/scratch_folder.h"
#include "utils/hash_value.h"

namespace wendral {

namespace fs = std::filesystem;

namespace {

void handle_backup(const http::Request& req, http::Response& res);

}  // namespace

// ---- Routes ----

void register_backup_service(http::Router& router) {
  // A studio that ended mid-stream (killed, restarted) left its backup behind.
  ScratchFolder::remove_abandoned("backup_");
  // No request record: the backup takes no parameters; the headers choose the user's roots.
  router.get("/api/app/backup", handle_backup);
}

std::string backup_name(std::time_t now) {
  std::tm local{};
  localtime_r(&now, &local);
  char date[16];
  std::strftime(date, sizeof date, "%Y%m%d", &local);
  return std::string(date) + "_" + std::to_string(now) + "_backup";
}

namespace {

// Deep: links are replaced by copies of what they point to.
void copy_folder(const fs::path& from, const fs::path& to) {
  fs::copy(from, to, fs::copy_options::recursive);
}

// The working copy travels as a release named by the backup and its document's hash, so that a
// restore never overwrites the target's own working copy.
void copy_latest(const fs::path& app, const fs::path& latest, const fs::path& into) {
  fs::path automata = latest / "automata.json";
  if (fs::exists(automata)) {
    fs::path release;
    try {
      std::string hash = hash_dict(read_json_file(automata));
      release = into / (backup_name(std::time(nullptr)) + "(" + hash + ")");
      copy_folder(latest, release);
      return;
    } catch (const std::exception& e) {
      log_error("Error processing automata.json for " + app.filename().string() + ": " + e.what());
      // A copy broken off half-way must not travel beside the whole one.
      std::error_code ignored;
      if (!release.empty()) fs::remove_all(release, ignored);
    }
  }
  copy_folder(latest, into / "latest");
}

void pack_apps(const fs::path& root, const fs::path& into) {
  fs::create_directories(into);
  std::size_t done = 0;
  for (const auto& app : fs::directory_iterator(root)) {
    if (!app.is_directory()) continue;
    fs::path app_into = into / app.path().filename();
    fs::create_directories(app_into);
    for (const auto& version : fs::directory_iterator(app.path())) {
      if (!version.is_directory()) continue;
      if (version.path().filename() == "latest") {
        copy_latest(app.path(), version.path(), app_into);
      } else {
        copy_folder(version.path(), app_into / version.path().filename());
      }
    }
    if (++done % 100 == 0) progress("backup: " + std::to_string(done) + " apps copied");
  }
}

}  // namespace

fs::path build_backup_archive(const ItemRoots& roots, const fs::path& work,
                              const std::string& name) {
  fs::path packed = work / name;
  fs::create_directories(packed);
  if (fs::is_directory(roots.app)) pack_apps(roots.app, packed / "app");
  if (fs::is_directory(roots.comfy_workflow))
    copy_folder(roots.comfy_workflow, packed / "comfy_workflow");
  if (fs::is_directory(roots.workflow)) copy_folder(roots.workflow, packed / "workflow");
  fs::path archive = work / (name + ".zip");
  zip_folder(packed, archive);
  // The copies are no longer needed; only the archive waits for the stream.
  std::error_code ignored;
  fs::remove_all(packed, ignored);
  return archive;
}

namespace {

void handle_backup(const http::Request& req, http::Response& res) {
  std::shared_ptr<ScratchFolder> work;
  fs::path archive;
  std::string name;
  try {
    ItemRoots roots{compute_root_path("app", req), compute_root_path("comfy_workflow", req),
                    compute_root_path("workflow", req)};
    name = backup_name(std::time(nullptr));
    work = std::make_shared<ScratchFolder>("backup_" + name + "_");
    archive = build_backup_archive(roots, work->path(), name);
  } catch (const std::exception& e) {
    throw http::HttpError(500, std::string("Backup failed: ") + e.what());
  }
  res.status = 200;
  res.file = archive;
  res.content_type = "application/zip";
  res.set_header("Content-Disposition", "attachment; filename=\"" + name + ".zip\"");
  res.keep_until_sent = std::move(work);
}

}  // namespace

}  // namespace wendral
