#include "servers/backup_service.h"

#include <memory>
#include <set>
#include <vector>
#include <stdexcept>
#include <system_error>

#include "infra/confine.h"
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

// Links followed into one another at most this deep (a link to its own folder would never end).
constexpr int kMaxLinkDepth = 16;

bool vanished(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

// Copies what `from` holds now into `to`, for an archive: the tree is live, so a file or folder
// that vanishes on the way (a save renaming its temporary file, a delete) is skipped, and the
// studio's own temporary files and hidden change folders are left out. Links are replaced by
// copies of what they point to when that lies inside `tree` (the user's project root); a link
// that leads out of it is left out with a log line. Other failures throw.
void copy_live(const fs::path& from, const fs::path& to, const fs::path& tree, int link_depth) {
  std::error_code ec;
  fs::directory_iterator it(from, ec);
  if (ec) {
    if (vanished(ec)) return;
    throw fs::filesystem_error("cannot read folder", from, ec);
  }
  fs::create_directories(to);
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& source = it->path();
    const std::string name = source.filename().string();
    if (is_write_temp_name(name) || is_change_sibling(name)) continue;
    std::error_code status_ec;
    fs::file_status own = fs::symlink_status(source, status_ec);
    if (status_ec || !fs::exists(own)) continue;  // gone since it was listed
    int depth = link_depth;
    if (fs::is_symlink(own)) {
      if (!lies_inside(tree, source)) {
        log_warning("backup leaves out " + source.string() +
                    ": a link that leads out of the project tree");
        continue;
      }
      if (++depth > kMaxLinkDepth) {
        log_warning("backup leaves out " + source.string() + ": links nested too deep");
        continue;
      }
    }
    fs::file_status real = fs::status(source, status_ec);
    if (status_ec) continue;  // a dangling link, or gone
    if (fs::is_directory(real)) {
      copy_live(source, to / name, tree, depth);
    } else if (fs::is_regular_file(real)) {
      std::error_code copy_ec;
      fs::copy_file(source, to / name, copy_ec);
      if (copy_ec && !vanished(copy_ec))
        throw fs::filesystem_error("cannot copy", source, copy_ec);
    }
  }
  if (ec && !vanished(ec)) throw fs::filesystem_error("cannot read folder", from, ec);
}

// The working copy travels as a release named by the backup and its document's hash, so that a
// restore never overwrites the target's own working copy. `taken` holds the app's other version
// names: a backup restored in the same second must not collide with this one's name.
void copy_latest(const fs::path& app, const fs::path& latest, const fs::path& into,
                 const std::set<std::string>& taken, const fs::path& tree) {
  fs::path automata = latest / kAutomataFile;
  if (fs::exists(automata)) {
    fs::path release;
    try {
      std::string hash = hash_dict(read_json_file(automata));
      std::time_t when = std::time(nullptr);
      std::string name;
      do {
        name = backup_name(when++) + "(" + hash + ")";
      } while (taken.contains(name) || fs::exists(into / name));
      release = into / name;
      copy_live(latest, release, tree, 0);
      return;
    } catch (const std::exception& e) {
      log_error("Error processing automata.json for " + app.filename().string() + ": " + e.what());
      // A copy broken off half-way must not travel beside the whole one.
      std::error_code ignored;
      if (!release.empty()) fs::remove_all(release, ignored);
    }
  }
  copy_live(latest, into / "latest", tree, 0);
}

void pack_apps(const fs::path& root, const fs::path& into, const fs::path& tree) {
  fs::create_directories(into);
  std::size_t done = 0;
  std::error_code ec;
  for (fs::directory_iterator app(root, ec), end; !ec && app != end; app.increment(ec)) {
    std::error_code status_ec;
    std::string app_id = app->path().filename().string();
    if (app_id.starts_with('.') || !app->is_directory(status_ec) || app->is_symlink(status_ec))
      continue;
    fs::path app_into = into / app->path().filename();
    fs::create_directories(app_into);
    // The versions as they are now; one that goes while it is copied is skipped.
    std::vector<fs::path> versions;
    std::set<std::string> names;
    std::error_code list_ec;
    for (fs::directory_iterator v(app->path(), list_ec), v_end; !list_ec && v != v_end;
         v.increment(list_ec)) {
      std::string name = v->path().filename().string();
      if (name.starts_with('.') || !v->is_directory(status_ec) || v->is_symlink(status_ec))
        continue;
      versions.push_back(v->path());
      names.insert(name);
    }
    for (const fs::path& version : versions) {
      if (version.filename() == "latest") {
        copy_latest(app->path(), version, app_into, names, tree);
      } else {
        copy_live(version, app_into / version.filename(), tree, 0);
      }
    }
    if (++done % 100 == 0) progress("backup: " + std::to_string(done) + " apps copied");
  }
  if (ec && !vanished(ec)) throw fs::filesystem_error("cannot read folder", root, ec);
}

}  // namespace

fs::path build_backup_archive(const ItemRoots& roots, const fs::path& work,
                              const std::string& name) {
  fs::path packed = work / name;
  fs::create_directories(packed);
  // The user's project root: what links may point at and still be carried.
  const fs::path tree = roots.app.parent_path();
  if (fs::is_directory(roots.app)) pack_apps(roots.app, packed / "app", tree);
  if (fs::is_directory(roots.comfy_workflow))
    copy_live(roots.comfy_workflow, packed / "comfy_workflow", tree, 0);
  if (fs::is_directory(roots.workflow)) copy_live(roots.workflow, packed / "workflow", tree, 0);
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
    log_error(std::string("Backup failed: ") + e.what());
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
