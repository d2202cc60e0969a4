// The project tree under faults, through the real binary: restores that keep the workflows their
// apps call, replaces, releases and deletes killed at each step, concurrent recoveries, archive
// bombs and archives that lie, backups of a tree that changes or holds links, hostile imports,
// and damaged items in a listing.
#include <gtest/gtest.h>
#include <zip.h>

#include <atomic>
#include <set>
#include <thread>

#include "code_task.h"
#include "event_stream_client.h"
#include "infra/files.h"
#include "infra/json.h"
#include "infra/zip_archive.h"
#include "service_process.h"
#include "utils/hash_value.h"

namespace wendral::testing {
namespace {

using namespace std::chrono_literals;

// A studio in a folder of its own; TMPDIR points inside it, so its temporary folders can be
// watched. A second studio over the same data folder is a restart.
struct Studio {
  // Builds the service but does not start it; each test calls start() itself. The temporary folder
  // is created first, and TMPDIR is set only in this by-value copy of the environment, so the
  // caller's map stays unchanged. Two studios built on the same folder share both data and tmp,
  // which is how the tests restart a studio.
  Studio(const fs::path& dir, std::map<std::string, std::optional<std::string>> env = {})
      : data(dir / "data"), tmp(dir / "tmp") {
    fs::create_directories(tmp);
    env["TMPDIR"] = tmp.string();
    service = std::make_unique<ServiceProcess>(ServiceConfig{.data_dir = data, .env = env});
  }
  // The project tree is the "data" folder inside the service's data directory, so every app and
  // workflow these tests plant lives under dir/data/data.
  fs::path project() const { return data / "data"; }
  fs::path app(const std::string& id) const { return project() / "app" / id; }
  httplib::Client client() const { return service->client(); }

  // The directory handed to the service as its data directory; its "temp" subfolder is checked
  // after refused restores.
  fs::path data;
  // TMPDIR of the service, checked to be empty once refused archives are done with.
  fs::path tmp;
  // Owned here, so a Studio going out of scope ends this handle on the process before a restart
  // over the same folder is built.
  std::unique_ptr<ServiceProcess> service;
};

// Every fixture file these tests plant, and every archive they save, is written through this one
// helper.
void put(const fs::path& path, const std::string& text) {
  write_file_atomic(path, text);
}

// Sends the archive as a multipart "file" part named backup.zip, with the strategy as a plain form
// field. The result is falsy when no response comes back, as happens when a fault point kills the
// studio mid-request.
httplib::Result recover(httplib::Client& client, const std::string& archive,
                        const std::string& strategy) {
  httplib::MultipartFormDataItems form{{"file", archive, "backup.zip", "application/zip"},
                                       {"strategy", strategy, "", ""}};
  return client.Post("/api/app/recovery", form);
}

// Every JSON endpoint here takes the serialized body with an application/json content type.
httplib::Result post(httplib::Client& client, const std::string& path, const Json& body) {
  return client.Post(path, body.dump(), "application/json");
}

// An archive of what `folder` holds.
std::string archive_of(const fs::path& folder) {
  // The zip is placed beside the folder rather than inside it, so it never archives itself:
  // dir/incoming becomes dir/incoming.zip. Any earlier zip of the same name is removed first.
  fs::path archive = folder.parent_path() / (folder.filename().string() + ".zip");
  fs::remove(archive);
  zip_folder(folder, archive);
  return read_text(archive);
}

// Every hidden entry below `root` (the studio's change folders, temporary files).
std::vector<std::string> hidden_entries(const fs::path& root) {
  // A missing root yields an empty list rather than an error. Only names that begin with a dot
  // count, so a hidden staging folder is reported once; its files inside have plain names and add
  // nothing. Tests compare the result with an empty vector, so the order of entries does not
  // matter.
  std::vector<std::string> found;
  if (!fs::exists(root)) return found;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.path().filename().string().starts_with('.'))
      found.push_back(fs::relative(e.path(), root).string());
  return found;
}

std::set<std::string> version_names(httplib::Client& client, const std::string& kind,
                                    const std::string& member, const std::string& id) {
  // The id travels under a member name that depends on the kind: app_id for apps, flow_id for
  // workflows.
  auto res = post(client, "/api/" + kind + "/get_version_list", {{member, id}});
  std::set<std::string> names;
  // A failed or non-200 reply gives an empty set, so a test expecting names fails on the
  // comparison instead of throwing while parsing.
  if (!res || res->status != 200) return names;
  const Json reply = parse_json(res->body);
  for (const auto& v : reply["data"]) names.insert(v["version_name"]);
  return names;
}

// Waits until the studio ended by itself (a fault point kills it).
bool ended(ServiceProcess& service) {
  // 250 polls of 20 ms give the studio about five seconds to die after the request reaches its
  // fault point.
  for (int i = 0; i < 250; ++i) {
    if (!service.running()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Each test gets its own temporary directory and places every studio in a named subfolder of it.
class TreeFaults : public ::testing::Test {
 protected:
  TempDir dir_;
};

// ---- Restore and run ----

TEST_F(TreeFaults, ARestoredAppStillRunsTheWorkflowItCallsByVersionPath) {
  Studio first(dir_.path() / "first");
  // Used both as the workflow's folder name and, with "/latest" added, as the id the app's task
  // calls.
  const std::string flow = "9d3c1f2e-0000-11ee-8000-000000000001";
  // The inner task doubles its text input, so the app's input "ab" must come back as "abab".
  Json called = {{"type", "workflow"},
                 {"name", "echo"},
                 {"inputs", {{"q", {{"type", "text"}, {"user_input", true}}}}},
                 {"blocks", Json::array({code_task(
                                "inner", "python", "def main(params):\n    return params['q'] * 2\n",
                                {{"q", "{{q}}"}})})},
                 {"outputs", {{"key", "{{inner.result}}"}}}};
  put(first.project() / "workflow" / flow / "latest/tavrix.json", called.dump());
  put(first.project() / "workflow" / flow / "latest/reactflow.json", "{}");
  // The app's only state runs the workflow by its version path flow/latest and renders the
  // workflow's "key" output.
  Json app = {{"type", "automata"},
              {"initial", "start"},
              {"blocks",
               {{"start",
                 {{"blocks", Json::array({{{"type", "task"},
                                           {"name", "sub"},
                                           {"mode", "workflow"},
                                           {"workflow_id", flow + "/latest"},
                                           {"inputs", {{"q", "ab"}}}}})},
                  {"render", {{"text", "got {{sub.key}}"}}}}}}}};
  put(first.app("a1") / "latest/automata.json", app.dump());
  put(first.app("a1") / "latest/reactflow.json", "{}");
  ASSERT_TRUE(first.service->start()) << first.service->output();
  // The backup is taken once from the first studio and restored into a fresh studio for every
  // case.
  auto backup = first.client().Get("/api/app/backup");
  ASSERT_TRUE(backup);
  ASSERT_EQ(backup->status, 200) << backup->body;

  // Into an empty studio, and under each strategy into one that already has the workflow.
  struct Case {
    // Strategy sent with the restore.
    std::string strategy;
    // Whether the target studio already holds the workflow before the restore.
    bool has_workflow;
    // Status the restore must report for the single dependency.
    std::string status;
  };
  // Into an empty studio the workflow is simply copied. When it already exists, replace_all
  // replaces it, keep_backup renames it, and skip_existing skips it.
  const std::vector<Case> cases = {{"replace_all", false, "copied"},
                                   {"replace_all", true, "replaced"},
                                   {"keep_backup", true, "renamed"},
                                   {"skip_existing", true, "skipped"}};
  for (const Case& c : cases) {
    const std::string why = c.strategy + " " + c.status;
    // Each case gets a fresh studio whose folder is named after the expected status, so no two
    // cases share a tree.
    Studio second(dir_.path() / ("second_" + c.status));
    if (c.has_workflow)
      put(second.project() / "workflow" / flow / "latest/tavrix.json", called.dump());
    ASSERT_TRUE(second.service->start()) << second.service->output();
    auto client = second.client();
    auto res = recover(client, backup->body, c.strategy);
    ASSERT_TRUE(res) << why;
    ASSERT_EQ(res->status, 200) << res->body;
    // The archive holds one app, so results[0] is a1, and its dependency list must name the one
    // workflow.
    Json dependencies = parse_json(res->body)["data"]["results"][0]["dependencies"];
    ASSERT_EQ(dependencies.size(), 1u) << dependencies;
    EXPECT_EQ(dependencies[0]["status"], c.status) << dependencies;
    std::string id = dependencies[0]["id"];
    EXPECT_TRUE(id.ends_with("/latest")) << id;
    // Only a renamed dependency gets an id other than flow/latest; whatever the id is, it must
    // still end in "/latest".
    EXPECT_EQ(id == flow + "/latest", c.status != "renamed") << id;
    EXPECT_TRUE(fs::exists(second.project() / "workflow" / id / "tavrix.json")) << why;

    // The restored app, as stored, runs its workflow task.
    fs::path version = *fs::directory_iterator(second.app("a1"));
    Json restored = parse_json(read_text(version / "automata.json"));
    // The stored app must call the workflow by the id the restore reported, which in the renamed
    // case is the new one.
    EXPECT_EQ(restored["blocks"]["start"]["blocks"][0]["workflow_id"], id) << why;
    auto session = post(client, "/api/app/init_bot", {{"automata", restored}});
    ASSERT_TRUE(session);
    ASSERT_EQ(session->status, 200) << session->body;
    // The run reads the event stream for up to 60 seconds; the last frame carries the rendered
    // text of the state.
    EventStream run = read_event_stream(
        second.service->port(), "POST", "/api/app/run",
        {{"session_id", parse_json(session->body)["session_id"]}, {"messageType", -1}}, 60s);
    ASSERT_FALSE(run.frames.empty()) << run.raw;
    EXPECT_EQ(run.frames.back().data["server_message"]["text"], "got abab") << why << run.raw;
  }
}

// ---- Replace killed at each step ----

TEST_F(TreeFaults, AReplaceKilledAtAnyStepKeepsTheOldVersionOrTheNewOneWhole) {
  fs::path incoming = dir_.path() / "incoming";
  // The archive carries a version with the same name as the one the studio holds, tagged "new" in
  // both files.
  put(incoming / "app/a1/v1(abc)/automata.json", R"({"blocks": {}, "tag": "new"})");
  put(incoming / "app/a1/v1(abc)/reactflow.json", R"({"tag": "new"})");
  std::string archive = archive_of(incoming);
  struct Step {
    const char* fault;
    const char* survivor;
  };
  // Each fault point kills the studio at one step of the replace. The expected survivor is the old
  // version before the "replace:in" step and the new one at it.
  const std::vector<Step> steps = {
      {"place:filled", "old"}, {"replace:aside", "old"}, {"replace:in", "new"}};
  for (const Step& step : steps) {
    fs::path home = dir_.path() / step.fault;
    // The fault point reaches the service only through its environment; the restart below sets it
    // to nullopt, so the restarted studio runs without it.
    Studio studio(home, {{"WENDRAL_FAULT_AT", step.fault}});
    put(studio.app("a1") / "v1(abc)/automata.json", R"({"blocks": {}, "tag": "old"})");
    put(studio.app("a1") / "v1(abc)/reactflow.json", R"({"tag": "old"})");
    ASSERT_TRUE(studio.service->start()) << studio.service->output();
    auto client = studio.client();
    // The reply is ignored, because the studio is expected to die before it answers.
    recover(client, archive, "replace_all");  // the studio dies on the way
    ASSERT_TRUE(ended(*studio.service)) << step.fault;

    Studio restarted(home, {{"WENDRAL_FAULT_AT", std::nullopt}});
    ASSERT_TRUE(restarted.service->start()) << restarted.service->output();
    // The restarted studio shares the folder, so paths built from the dead studio still point into
    // the same tree.
    fs::path version = studio.app("a1") / "v1(abc)";
    EXPECT_EQ(parse_json(read_text(version / "automata.json"))["tag"], step.survivor)
        << step.fault;
    EXPECT_EQ(parse_json(read_text(version / "reactflow.json"))["tag"], step.survivor)
        << step.fault;
    // After restart, no hidden staging or aside folder may remain under the app, and both files
    // must carry the same tag.
    EXPECT_EQ(hidden_entries(studio.app("a1")), std::vector<std::string>{}) << step.fault;
  }
}

// ---- Concurrent recoveries and stale staging ----

TEST_F(TreeFaults, ConcurrentRecoveriesLeaveNoStagingAndStartRemovesStaleOnes) {
  // A fixed 32-character id used both for the comfy workflow folder and in each version's block
  // location.
  const std::string comfy = "0123456789abcdef0123456789abcdef";
  fs::path incoming = dir_.path() / "incoming";
  // Three versions, each referring to the comfy workflow by location and to workflow w1 by version
  // path, so every restore also carries two dependencies.
  for (const char* v : {"v1(a)", "v2(b)", "v3(c)"})
    put(incoming / "app/a1" / v / "automata.json",
        R"({"blocks": {"s": {"blocks": [{"location": "data/comfy_workflow/)" + comfy +
            R"(/workflow.wendral.json"}, {"workflow_id": "w1/latest"}]}}})");
  put(incoming / "comfy_workflow" / comfy / "workflow.wendral.json", "{}");
  put(incoming / "workflow/w1/latest/tavrix.json", "{}");
  std::string archive = archive_of(incoming);

  // The studio is built inside the block below, so it is gone before the restart over the same
  // home is built.
  fs::path home = dir_.path() / "studio";
  {
    Studio studio(home);
    ASSERT_TRUE(studio.service->start()) << studio.service->output();
    // Counts transport failures, non-200 replies, and every version or dependency result whose
    // status is "error".
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // Four clients each run four rounds, so 16 replace_all restores of the same archive overlap.
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        auto client = studio.client();
        for (int round = 0; round < 4; ++round) {
          auto res = recover(client, archive, "replace_all");
          if (!res || res->status != 200) {
            ++failures;
            continue;
          }
          Json app = parse_json(res->body)["data"]["results"][0];
          for (const Json& part : {app["versions"], app["dependencies"]})
            for (const Json& result : part)
              if (result["status"] == "error") ++failures;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    // Once all of them are done, no staging folder may remain anywhere in the project.
    EXPECT_EQ(hidden_entries(studio.project()), std::vector<std::string>{});
    auto client = studio.client();
    EXPECT_EQ(version_names(client, "app", "app_id", "a1"),
              (std::set<std::string>{"v1(a)", "v2(b)", "v3(c)"}));

    // What a killed studio leaves: an older studio's staging copy of a version that is in place,
    // another of one that is not, and a staging folder of a process that is gone. None is a
    // version, and the next start settles them.
    put(studio.app("a1") / ".v1(a).restoring_0123456789abcdef0123456789abcdef/automata.json",
        "{}");
    // A restoring copy of v9(z), which has no live version; after the restart it must appear as
    // v9(z) with its own contents.
    put(studio.app("a1") / ".v9(z).restoring_0123456789abcdef0123456789abcdef/automata.json",
        R"({"tag": "rescued"})");
    // A staging folder whose owner process no longer exists.
    put(studio.app("a1") / ".v2(b).staging_4999999_0123abcd/automata.json", "{}");
    // Listings must skip all three hidden folders while they are still there.
    EXPECT_EQ(version_names(client, "app", "app_id", "a1"),
              (std::set<std::string>{"v1(a)", "v2(b)", "v3(c)"}));
  }
  Studio restarted(home);
  ASSERT_TRUE(restarted.service->start()) << restarted.service->output();
  EXPECT_EQ(hidden_entries(restarted.project()), std::vector<std::string>{});
  // The restart leaves no hidden entry, and the copy with nothing in place becomes a real version.
  EXPECT_EQ(parse_json(read_text(restarted.app("a1") / "v9(z)/automata.json"))["tag"], "rescued");
}

// ---- Bombs and lying archives ----

// An archive of one entry of `size` zeros, whose headers may be made to declare `declared` bytes.
std::string zeros_archive(const fs::path& dir, std::size_t size,
                          std::optional<std::uint32_t> declared = std::nullopt) {
  // The zip is removed first, because ZIP_EXCL makes zip_open refuse an existing file.
  fs::path path = dir / "zeros.zip";
  fs::remove(path);
  int code = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_EXCL, &code);
  // Kept static because libzip reads a buffer source only when the archive is closed, and freep 0
  // leaves the memory owned here.
  static std::string zeros;
  zeros.assign(size, '\0');
  zip_file_add(zip, "app/bomb/v1(x)/big.bin", zip_source_buffer(zip, zeros.data(), size, 0), 0);
  zip_close(zip);
  std::string bytes = read_text(path);
  // Without a declared size, the archive stays as libzip wrote it.
  if (declared) {
    // The uncompressed size lies 22 bytes into a local header and 24 into a central one.
    auto patch = [&](const std::string& signature, std::size_t offset) {
      // Patches every place the signature occurs, writing the declared size little-endian. For
      // example, a declared 10 becomes the bytes 0a 00 00 00.
      for (std::size_t at = bytes.find(signature); at != std::string::npos;
           at = bytes.find(signature, at + 1))
        for (int i = 0; i < 4; ++i)
          bytes[at + offset + i] = static_cast<char>((*declared >> (8 * i)) & 0xff);
    };
    // Local file header signature, with the size at offset 22.
    patch(std::string("PK\x03\x04", 4), 22);
    // Central directory header signature, with the size at offset 24.
    patch(std::string("PK\x01\x02", 4), 24);
  }
  return bytes;
}

TEST_F(TreeFaults, BombsAndArchivesThatLieAboutSizesAreRefusedWithNothingWritten) {
  // The restore limits are lowered through the environment, so small archives can cross them.
  Studio studio(dir_.path() / "studio",
                {{"WENDRAL_RESTORE_RATIO_FLOOR_MB", "1"}, {"WENDRAL_RESTORE_MAX_MB", "64"}});
  ASSERT_TRUE(studio.service->start()) << studio.service->output();
  auto client = studio.client();
  struct Case {
    const char* why;
    std::string archive;
    const char* says;
  };
  // 8 << 20 is 8,388,608 zero bytes; 2 << 20 zeros are declared as 10; 65 << 20 is 68,157,440
  // bytes, past the 64 MB setting. Each reason must appear in the error detail.
  const std::vector<Case> cases = {
      {"bomb", zeros_archive(dir_.path(), 8 << 20), "an archive bomb"},
      {"lying sizes", zeros_archive(dir_.path(), 2 << 20, 10), "more than the 10 bytes"},
      {"over the total", zeros_archive(dir_.path(), 65 << 20), "more than 64 MB"},
  };
  // Every refused archive must leave the project tree exactly as this snapshot.
  auto before = snapshot_tree(studio.project());
  for (const Case& c : cases) {
    auto res = recover(client, c.archive, "replace_all");
    ASSERT_TRUE(res) << c.why;
    EXPECT_EQ(res->status, 500) << c.why;
    std::string detail = parse_json(res->body)["detail"];
    // rfind at position 0 tests for a prefix: the detail must begin with "Recovery failed: ".
    EXPECT_EQ(detail.rfind("Recovery failed: ", 0), 0u) << detail;
    EXPECT_NE(detail.find(c.says), std::string::npos) << c.why << ": " << detail;
    EXPECT_EQ(snapshot_tree(studio.project()), before) << c.why;
  }
  // No extracted file may be left in TMPDIR, and only folders may remain in the server's upload
  // area.
  EXPECT_TRUE(fs::is_empty(studio.tmp));
  // The server's own upload folder may stay; no file of the archives may.
  for (const auto& entry : fs::recursive_directory_iterator(studio.data / "temp"))
    EXPECT_FALSE(entry.is_regular_file()) << entry.path();
}

// ---- Backups of a live tree ----

TEST_F(TreeFaults, ABackupCarriesWhatItFindsAndOnlyLinksThatStayInTheTree) {
  Studio studio(dir_.path() / "studio");
  fs::path p = studio.project();
  put(p / "workflow/w1/latest/tavrix.json", R"({"tag": "w1"})");
  put(p / "app/a1/latest/automata.json", "{}");
  fs::path outside = dir_.path() / "outside";
  put(outside / "secret.txt", "secret");
  // A key planted in the studio's settings, which sit outside the project tree.
  put(studio.data / "settings.json", R"({"envs": {"OPENAI_API_KEY": "sk-planted"}})");
  fs::path latest = p / "app/a1/latest";
  // From latest, four levels up lead to the data directory, so this relative link reaches the
  // planted settings outside the project.
  fs::create_symlink("../../../../settings.json", latest / "settings.json");
  fs::create_symlink(outside / "secret.txt", latest / "outside_file");
  fs::create_symlink(outside, latest / "outside_folder");
  fs::create_symlink(latest / "gone.json", latest / "dangling");
  // Three levels up from latest reach the project, so this link stays inside the tree and must be
  // carried as w1's file.
  fs::create_symlink("../../../workflow/w1/latest/tavrix.json", latest / "inside");
  // What saves and changes in progress leave: never part of an archive.
  // Owned by a live process (this one), so the studio's start leaves them where they are.
  const std::string me = std::to_string(::getpid());
  put(p / "workflow/w1/latest" / (".tavrix.json.tmp" + me + "_0"), "half");
  put(p / "app/a1" / (".v1(x).staging_" + me + "_00ab") / "automata.json", "{}");
  // Versions restored from a backup made in the same seconds as this one.
  const std::string hash = hash_dict(Json::object());
  std::time_t now = std::time(nullptr);
  constexpr int kRestored = 10;
  for (int k = 0; k < kRestored; ++k) {
    std::tm local{};
    std::time_t at = now + k;
    localtime_r(&at, &local);
    char date[16];
    std::strftime(date, sizeof date, "%Y%m%d", &local);
    put(p / "app/a1" / (std::string(date) + "_" + std::to_string(at) + "_backup(" + hash + ")") /
            "automata.json",
        "{}");
  }
  ASSERT_TRUE(studio.service->start()) << studio.service->output();

  // Saves go on all the while.
  std::atomic<bool> stop{false};
  // Saves cycle through five flow ids, s0 to s4, until stopped, so the tree changes while backups
  // are taken.
  std::thread saver([&] {
    auto client = studio.client();
    for (int i = 0; !stop; ++i)
      post(client, "/api/workflow/save",
           {{"flow_id", "s" + std::to_string(i % 5)},
            {"workflow", {{"type", "workflow"}, {"blocks", Json::array()}, {"context", {{"i", i}}}}},
            {"config", Json::object()},
            {"reactflow", Json::object()}});
  });
  auto client = studio.client();
  std::string archive;
  // Ten backups are taken during the saves; only the last archive is checked.
  for (int i = 0; i < 10; ++i) {
    auto res = client.Get("/api/app/backup");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    archive = res->body;
  }
  stop = true;
  saver.join();

  put(dir_.path() / "b.zip", archive);
  fs::path out = dir_.path() / "out";
  fs::create_directories(out);
  unzip_into(dir_.path() / "b.zip", out);
  std::set<std::string> a1_versions;
  fs::path carried_latest;
  // The working copy is found by its link entries, whatever name the backup gave it.
  for (const auto& e : fs::directory_iterator(out / "app/a1")) {
    a1_versions.insert(e.path().filename().string());
    if (fs::exists(e.path() / "inside") || fs::exists(e.path() / "dangling"))
      carried_latest = e.path();
  }
  // The restored versions and the working copy, each under a name of its own.
  EXPECT_EQ(a1_versions.size(), kRestored + 1u);
  ASSERT_FALSE(carried_latest.empty());
  EXPECT_EQ(parse_json(read_text(carried_latest / "inside"))["tag"], "w1");
  // Links that leave the tree or point at nothing are dropped, while the in-tree link is carried
  // as its target's contents.
  for (const char* left_out : {"settings.json", "outside_file", "outside_folder", "dangling"})
    EXPECT_FALSE(fs::exists(carried_latest / left_out)) << left_out;
  EXPECT_EQ(hidden_entries(out), std::vector<std::string>{});
  // The working copy is not carried under the name "latest".
  EXPECT_FALSE(fs::exists(out / "app/a1/latest"));
}

// ---- Releases and deletes ----

TEST_F(TreeFaults, ReleasesAndDeletesKilledHalfWayLeaveNoHalfItem) {
  // One full release of version v1 for app a1, sent once into the fault and once after the
  // restart.
  const Json release = {{"app_id", "a1"},
                        {"automata", {{"blocks", Json::object()}}},
                        {"metadata", {{"name", "A"}}},
                        {"config", Json::object()},
                        {"reactflow", Json::object()},
                        {"version_name", "v1"}};
  {
    // The studio is killed at the release's "written" step.
    Studio studio(dir_.path() / "release", {{"WENDRAL_FAULT_AT", "release:written"}});
    put(studio.app("a1") / "latest/automata.json", "{}");
    put(studio.app("a1") / "latest/reactflow.json", "{}");
    ASSERT_TRUE(studio.service->start()) << studio.service->output();
    auto client = studio.client();
    post(client, "/api/app/release", release);
    ASSERT_TRUE(ended(*studio.service));
    Studio restarted(dir_.path() / "release", {{"WENDRAL_FAULT_AT", std::nullopt}});
    ASSERT_TRUE(restarted.service->start()) << restarted.service->output();
    auto again = restarted.client();
    // After the restart, only the working copy is listed and no hidden leftover remains.
    EXPECT_EQ(version_names(again, "app", "app_id", "a1"), std::set<std::string>{"latest"});
    EXPECT_EQ(hidden_entries(restarted.app("a1")), std::vector<std::string>{});
    // A release sent in full is listed; a folder without its document never is.
    auto res = post(again, "/api/app/release", release);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    // A folder with no document. Below, w1's cut(1) has a reactflow.json but no tavrix.json, so
    // neither is listed.
    fs::create_directories(restarted.app("a1") / "empty(0)");
    put(restarted.project() / "workflow/w1/latest/tavrix.json", "{}");
    put(restarted.project() / "workflow/w1/cut(1)/reactflow.json", "{}");
    // Two versions: latest and the v1 released in full.
    EXPECT_EQ(version_names(again, "app", "app_id", "a1").size(), 2u);
    EXPECT_EQ(version_names(again, "workflow", "flow_id", "w1"), std::set<std::string>{"latest"});
  }
  {
    // The delete is killed at its "aside" step; after the restart, nothing of the app may be left
    // in the app folder.
    Studio studio(dir_.path() / "delete", {{"WENDRAL_FAULT_AT", "remove:aside"}});
    put(studio.app("a1") / "latest/automata.json", "{}");
    put(studio.app("a1") / "latest/reactflow.json", "{}");
    ASSERT_TRUE(studio.service->start()) << studio.service->output();
    auto client = studio.client();
    post(client, "/api/delete", {{"type", "app"}, {"id", "a1"}});
    ASSERT_TRUE(ended(*studio.service));
    Studio restarted(dir_.path() / "delete", {{"WENDRAL_FAULT_AT", std::nullopt}});
    ASSERT_TRUE(restarted.service->start()) << restarted.service->output();
    EXPECT_TRUE(fs::is_empty(restarted.project() / "app"));
  }
}

TEST_F(TreeFaults, DeletesRacingSavesAndListingsAnswerAndRemoveTheItemWhole) {
  Studio studio(dir_.path() / "studio");
  ASSERT_TRUE(studio.service->start()) << studio.service->output();
  auto client = studio.client();
  std::vector<std::string> ids;
  // Twenty apps are created through the API, and their ids come from the replies.
  for (int i = 0; i < 20; ++i) {
    auto res = post(client, "/api/create", {{"type", "app"}, {"name", "n" + std::to_string(i)}});
    ASSERT_TRUE(res);
    ids.push_back(parse_json(res->body)["data"]["id"]);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> list_failures{0};
  // Lists apps until stopped and counts every failed or non-200 listing.
  std::thread lister([&] {
    auto c = studio.client();
    while (!stop) {
      auto res = post(c, "/api/list", {{"type", "app"}});
      if (!res || res->status != 200) ++list_failures;
    }
  });
  // Keeps saving apps round-robin, including apps that are already deleted; its replies are not
  // checked.
  std::thread saver([&] {
    auto c = studio.client();
    for (int round = 0; !stop; ++round)
      post(c, "/api/app/save",
           {{"app_id", ids[round % ids.size()]},
            {"automata", {{"blocks", {{"s", Json::object()}}}}},
            {"config", Json::object()},
            {"reactflow", Json::object()}});
  });
  std::vector<int> statuses;
  // Deletes run one after another, 5 ms apart, while saves and listings go on.
  for (const std::string& id : ids) {
    auto res = post(client, "/api/delete", {{"type", "app"}, {"id", id}});
    statuses.push_back(res ? res->status : 0);
    std::this_thread::sleep_for(5ms);
  }
  stop = true;
  lister.join();
  saver.join();
  EXPECT_EQ(statuses, std::vector<int>(ids.size(), 200));
  EXPECT_EQ(list_failures.load(), 0);
  // Every delete answered 200, no listing failed, and no hidden aside folder remains.
  EXPECT_EQ(hidden_entries(studio.project() / "app"), std::vector<std::string>{});
  auto list = post(client, "/api/list", {{"type", "app"}});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200) << list->body;
}

// ---- Imports ----

TEST_F(TreeFaults, HostileAndOversizedImportsAreRefusedWithNothingWritten) {
  // Imports are capped at five comfy workflow bundles and 1 MB through the environment.
  Studio studio(dir_.path() / "studio",
                {{"WENDRAL_IMPORT_MAX_BUNDLES", "5"}, {"WENDRAL_IMPORT_MAX_MB", "1"}});
  ASSERT_TRUE(studio.service->start()) << studio.service->output();
  auto client = studio.client();
  const Json app = {{"type", "automata"}, {"blocks", {{"s", {{"blocks", Json::array()}}}}}};
  // Starts from a valid import document and overwrites only the keys given in changes.
  auto document = [&](Json changes) {
    Json doc = {{"automata", app},
                {"comfyui_workflows", Json::object()},
                {"comfyui_dependencies", Json::object()},
                {"metadata", {{"name", "A"}}},
                {"reactflow", Json::object()}};
    for (auto& [key, value] : changes.items()) doc[key] = value;
    return doc;
  };
  Json bundles = Json::object();
  // Six bundles, one more than the five allowed; three copies of b0 stay within the cap.
  for (int i = 0; i < 6; ++i)
    bundles["b" + std::to_string(i)] = {{"workflow", Json::object()},
                                        {"workflow_api", Json::object()},
                                        {"schemas", Json::object()}};
  Json three = Json::object();
  for (int i = 0; i < 3; ++i) three["b" + std::to_string(i)] = bundles["b0"];
  struct Case {
    const char* why;
    Json body;
    int status;
  };
  // Malformed shapes get 422. The last body is about 400,000 bytes of raw text, under the 1 MB
  // setting, yet must be refused with 413.
  const std::vector<Case> cases = {
      {"metadata a text", document({{"metadata", "m"}}), 422},
      {"metadata an array", document({{"metadata", Json::array({1})}}), 422},
      {"metadata null", document({{"metadata", nullptr}}), 422},
      {"reactflow an array", document({{"reactflow", Json::array({1})}}), 422},
      {"automata without blocks", document({{"automata", {{"type", "automata"}}}}), 422},
      {"blocks a text", document({{"automata", {{"blocks", "s"}}}}), 422},
      {"a state, not an app", document({{"automata", {{"type", "state"}, {"blocks", Json::object()}}}}),
       422},
      {"a state that is no object", document({{"automata", {{"blocks", {{"s", 1}}}}}}), 422},
      {"too many bundles", document({{"comfyui_workflows", bundles}}), 422},
      {"a record copied past the cap",
       document({{"comfyui_workflows", three},
                 {"comfyui_dependencies", {{"models", {{"m", std::string(400000, 'x')}}}}}}),
       413},
  };
  // No refused import may change the project tree.
  auto before = snapshot_tree(studio.project());
  for (const Case& c : cases) {
    auto res = post(client, "/api/app/import", c.body);
    ASSERT_TRUE(res) << c.why;
    EXPECT_EQ(res->status, c.status) << c.why << ": " << res->body;
    EXPECT_EQ(snapshot_tree(studio.project()), before) << c.why;
  }
  // The same three bundles without the large record are accepted, so those three alone stay within
  // both limits.
  auto fine = post(client, "/api/app/import", document({{"comfyui_workflows", three}}));
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->status, 200) << fine->body;
}

// ---- Damaged items ----

TEST_F(TreeFaults, ADamagedItemIsListedAsSuchAndTheOthersStillAre) {
  Studio studio(dir_.path() / "studio");
  for (const char* id : {"good", "text_meta", "folder_meta"}) {
    put(studio.app(id) / "latest/reactflow.json", "{}");
    put(studio.app(id) / "latest/automata.json", "{}");
  }
  put(studio.app("good") / "latest/metadata.json", R"({"name": "Good"})");
  // Metadata that is a JSON string; for folder_meta, metadata.json is a directory.
  put(studio.app("text_meta") / "latest/metadata.json", R"("m")");
  fs::create_directories(studio.app("folder_meta") / "latest/metadata.json");
  ASSERT_TRUE(studio.service->start()) << studio.service->output();
  auto client = studio.client();
  auto res = post(client, "/api/list", {{"type", "app"}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  std::map<std::string, Json> listed;
  const Json list = parse_json(res->body);
  // Maps each listed item's id to its metadata.
  for (const auto& item : list["data"]) listed[item["id"]] = item["metadata"];
  ASSERT_EQ(listed.size(), 3u) << res->body;
  EXPECT_EQ(listed["good"]["name"], "Good");
  EXPECT_FALSE(listed["good"].contains("damaged"));
  for (const char* id : {"text_meta", "folder_meta"}) {
    // A damaged item is still listed, named by its id and flagged as damaged; the good item has no
    // flag.
    EXPECT_EQ(listed[id]["name"], id);
    EXPECT_EQ(listed[id]["damaged"], true) << id;
  }

  // A restore does not bring such metadata in.
  fs::path incoming = dir_.path() / "incoming";
  put(incoming / "app/a2/v1(x)/automata.json", "{}");
  put(incoming / "app/a2/v1(x)/reactflow.json", "{}");
  // Array metadata in v1(x); v2(y) carries only automata.json.
  put(incoming / "app/a2/v1(x)/metadata.json", "[1]");
  put(incoming / "app/a2/v2(y)/automata.json", "{}");
  auto restored = recover(client, archive_of(incoming), "replace_all");
  ASSERT_TRUE(restored);
  ASSERT_EQ(restored->status, 200) << restored->body;
  std::map<std::string, Json> versions;
  const Json reply = parse_json(restored->body);
  // Version results are keyed by their "version" name.
  for (const auto& v : reply["data"]["results"][0]["versions"])
    versions[v["version"]] = v;
  EXPECT_EQ(versions["v1(x)"]["status"], "error");
  EXPECT_NE(versions["v1(x)"]["error"].get<std::string>().find("metadata.json"), std::string::npos);
  EXPECT_EQ(versions["v2(y)"]["status"], "copied");
  // The version with bad metadata is reported as an error and not written, while v2(y) is copied.
  EXPECT_FALSE(fs::exists(studio.app("a2") / "v1(x)"));
}

}  // namespace
}  // namespace wendral::testing
