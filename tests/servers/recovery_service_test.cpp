/*
 * Checks the restore of an app backup archive into a studio's app, ComfyUI workflow and workflow
 * folders, under each of the four strategies for versions that already exist. The fixture writes a
 * source tree under src, packs it with zip_folder, and recovers into the dst roots through
 * recover_archive, reading back its JSON reply of messages, per-app results, per-version statuses
 * and per-dependency reports. The dependencies of a version come from version_dependencies, which
 * scans a task document's block locations and workflow ids. Later checks cover conflict detection,
 * renaming shared dependencies under keep_backup, and refusing an archive whose entries step
 * outside the work folder.
 */
#include "servers/recovery_service.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <string>

#include "infra/files.h"
#include "servers/temp_cwd.h"

namespace wendral {
namespace {

namespace fs = std::filesystem;

// Thirty-two lowercase hex digits, the id form that version_dependencies picks out of a task's
// location when it follows a slash.
const std::string kComfy = "0123456789abcdef0123456789abcdef";
const std::string kAbsent = "ffffffffffffffffffffffffffffffff";  // not in the archive

// Joins the given JSON texts with ", " into the block list of a single step "s1", the nesting
// version_dependencies walks: two tasks t1 and t2 give {"blocks": {"s1": {"blocks": [t1, t2]}}}.
std::string task_doc(const std::vector<std::string>& tasks) {
  std::string list;
  for (const auto& t : tasks) list += (list.empty() ? "" : ", ") + t;
  return R"({"blocks": {"s1": {"blocks": [)" + list + "]}}}";
}

// A task naming a ComfyUI workflow by the path that keep_backup rewrites when it renames the
// dependency, as checked through copy_doc below.
std::string location_of(const std::string& id) {
  return R"({"location": "data/comfy_workflow/)" + id + R"(/workflow.wendral.json"})";
}

class RecoveryTest : public testing::TempCwdTest {
 protected:
  // Fields in order app, comfy_workflow, workflow; nothing exists under dst until a recovery
  // writes there, which the hostile-archive test relies on.
  ItemRoots target{"dst/app", "dst/comfy_workflow", "dst/workflow"};

  void put(const fs::path& path, const std::string& text) { write_file_atomic(path, text); }

  // A backup-shaped archive: app a1 with a working copy and a release, both using the ComfyUI
  // workflow kComfy and the workflow w1; the release also uses a ComfyUI workflow it lacks.
  fs::path studio_archive() {
    put("src/app/a1/latest/automata.json",
        task_doc({location_of(kComfy), R"({"workflow_id": "w1"})"}));
    put("src/app/a1/latest/metadata.json", R"({"name": "Story"})");
    put("src/app/a1/v1(h)/automata.json", task_doc({location_of(kComfy), location_of(kAbsent)}));
    put("src/comfy_workflow/" + kComfy + "/workflow.wendral.json", R"({"graph": 1})");
    put("src/workflow/w1/latest/tavrix.json", "{}");
    return pack("src");
  }

  // Numbered names let one test pack several archives without overwriting an earlier one.
  fs::path pack(const fs::path& folder) {
    fs::path archive = "archive" + std::to_string(archives_++) + ".zip";
    zip_folder(folder, archive);
    return archive;
  }

  // Each recovery unpacks into a new, already created work folder, so repeated recoveries in one
  // test share no unpacked files.
  Json recover(const fs::path& archive, RecoveryStrategy strategy) {
    fs::path work = "work" + std::to_string(works_++);
    fs::create_directories(work);
    return recover_archive(archive, work, target, strategy);
  }

  // Throws rather than returning a dangling reference, so a version absent from the reply fails
  // the test instead of reading garbage.
  static const Json& version_result(const Json& app, const std::string& version) {
    for (const auto& v : app["versions"])
      if (v["version"] == version) return v;
    throw std::runtime_error("no result for " + version);
  }

  // A null status becomes the text "null" so status lists compare as plain strings; null is what
  // an untouched dependency reports under cancel.
  static std::vector<std::string> statuses(const Json& list) {
    std::vector<std::string> out;
    for (const auto& item : list)
      out.push_back(item["status"].is_null() ? "null" : item["status"].get<std::string>());
    return out;
  }

  int archives_ = 0;
  int works_ = 0;
};

// Ids are kept once, in order of first appearance, across steps; upper-case digits, an id with no
// slash before it and a 33-digit run are not taken, a step whose blocks is not a list is passed
// over, and a document that is not an object yields nothing.
TEST_F(RecoveryTest, DependenciesOfAVersion) {
  Json doc = parse_json(task_doc(
      {location_of(kComfy),
       location_of(kComfy),                                                 // once only
       R"({"location": "comfy/0123456789ABCDEF0123456789ABCDEF/x.json"})",  // upper case
       R"({"location": ")" + kComfy + R"(/x.json"})",                       // no slash before
       R"({"location": "a/)" + kComfy + R"(0/x.json"})",                    // 33 digits
       R"({"workflow_id": "w2"})", R"({"workflow_id": "w1"})", R"({"workflow_id": "w2"})"}));
  doc["blocks"]["s2"] = {{"blocks", Json::array({{{"location", "b/" + kAbsent + "/c"}}})}};
  doc["blocks"]["s3"] = {{"blocks", "not a list"}};
  VersionDependencies found = version_dependencies(doc);
  EXPECT_EQ(found.comfy_workflows, (std::vector<std::string>{kComfy, kAbsent}));
  EXPECT_EQ(found.workflows, (std::vector<std::string>{"w2", "w1"}));
  EXPECT_TRUE(version_dependencies(Json::array()).workflows.empty());
}

TEST_F(RecoveryTest, IntoAnEmptyStudioEverythingIsCopied) {
  // Nothing exists under dst, so every version and dependency is new.
  Json reply = recover(studio_archive(), RecoveryStrategy::replace_all);
  EXPECT_EQ(reply["message"], "Recovery completed successfully");
  EXPECT_TRUE(reply["data"]["conflicts"].empty());
  const Json& app = reply["data"]["results"].at(0);
  EXPECT_EQ(app["type"], "copied");
  EXPECT_EQ(app["app_info"], (Json{{"type", "app"}, {"app_id", "a1"}}));
  EXPECT_EQ(statuses(app["versions"]), (std::vector<std::string>{"copied", "copied"}));
  // Per version, ComfyUI workflows first; a dependency the archive lacks is reported, and its
  // version is restored anyway. Dependencies are restored once per version that uses them, so
  // the second version to meet the shared one replaces the copy the first one made.
  std::vector<std::string> shared, others;
  // Splits the report into uses of the shared ComfyUI workflow and everything else, since only the
  // shared one's order is fixed by the test.
  for (const auto& d : app["dependencies"]) {
    std::string status = d["status"];
    (d["id"] == kComfy ? shared : others).push_back(d["type"].get<std::string>() + " " + status);
  }
  EXPECT_EQ(shared, (std::vector<std::string>{"comfy_workflow copied", "comfy_workflow replaced"}));
  std::sort(others.begin(), others.end());
  EXPECT_EQ(others, (std::vector<std::string>{"comfy_workflow missing", "workflow copied"}));
  EXPECT_EQ(read_file("dst/comfy_workflow/" + kComfy + "/workflow.wendral.json"),
            R"({"graph": 1})");
  EXPECT_TRUE(fs::exists("dst/workflow/w1/latest/tavrix.json"));
  EXPECT_TRUE(fs::exists("dst/app/a1/v1(h)/automata.json"));
}

// The steps run in this order on purpose: each strategy meets the state the previous one left,
// cancel and skip_existing must leave it unchanged, the second keep_backup must find the first
// one's copies, and replace_all must finally overwrite the edits.
TEST_F(RecoveryTest, EachStrategyAgainstTheSameStudio) {
  fs::path archive = studio_archive();
  recover(archive, RecoveryStrategy::replace_all);
  // The studio's own copy differs from the archive's, so replacing shows.
  put("dst/app/a1/v1(h)/automata.json", "{}");
  put("dst/comfy_workflow/" + kComfy + "/workflow.wendral.json", R"({"graph": "edited"})");

  // Both versions already exist, so cancel reports one conflict for the app naming them and writes
  // nothing.
  Json cancelled = recover(archive, RecoveryStrategy::cancel);
  EXPECT_EQ(cancelled["message"], "Recovery cancelled due to conflicts");
  EXPECT_TRUE(cancelled["data"]["results"].empty());
  ASSERT_EQ(cancelled["data"]["conflicts"].size(), 1u);
  const Json& conflict = cancelled["data"]["conflicts"].at(0);
  EXPECT_EQ(conflict["app_id"], "a1");
  std::vector<std::string> conflicting = conflict["conflicting_versions"];
  std::sort(conflicting.begin(), conflicting.end());
  EXPECT_EQ(conflicting, (std::vector<std::string>{"latest", "v1(h)"}));
  EXPECT_EQ(read_file("dst/app/a1/v1(h)/automata.json"), "{}");

  // skip_existing leaves every existing version alone and, with no version restored, processes no
  // dependency.
  Json skipped = recover(archive, RecoveryStrategy::skip_existing)["data"]["results"].at(0);
  EXPECT_EQ(skipped["type"], "skipped");
  EXPECT_EQ(statuses(skipped["versions"]), (std::vector<std::string>{"skipped", "skipped"}));
  EXPECT_TRUE(skipped["dependencies"].empty());
  EXPECT_EQ(read_file("dst/app/a1/v1(h)/automata.json"), "{}");

  // keep_backup restores each version beside the existing one as "<version>_copy" and adds the
  // same suffix to the copy's metadata name, leaving the original's name as it was.
  Json kept = recover(archive, RecoveryStrategy::keep_backup)["data"]["results"].at(0);
  EXPECT_EQ(kept["type"], "backup_created");
  EXPECT_EQ(version_result(kept, "latest")["backup"],
            (fs::path("dst/app/a1") / "latest_copy").string());
  EXPECT_EQ(version_result(kept, "v1(h)")["backup"],
            (fs::path("dst/app/a1") / "v1(h)_copy").string());
  EXPECT_EQ(read_json_file("dst/app/a1/latest_copy/metadata.json")["name"], "Story_copy");
  EXPECT_EQ(read_json_file("dst/app/a1/latest/metadata.json")["name"], "Story");
  // Every existing dependency is stored again under a new id, and the copies point at it.
  Json copy_doc = read_json_file("dst/app/a1/v1(h)_copy/automata.json");
  std::string new_comfy;
  // Each renamed dependency gets an id other than its original and a folder of its own under
  // dst/<type>; the id recorded for v1(h) is the one its copied task document must point at.
  for (const auto& d : kept["dependencies"]) {
    if (d["status"] != "renamed") continue;
    EXPECT_NE(d["id"], d["type"] == "workflow" ? "w1" : kComfy);
    EXPECT_TRUE(fs::is_directory(fs::path("dst") / d["type"].get<std::string>() /
                                 d["id"].get<std::string>()));
    if (d["version"] == "v1(h)") new_comfy = d["id"];
  }
  // The fresh ComfyUI id keeps the 32-character length of the originals.
  ASSERT_EQ(new_comfy.size(), 32u);
  EXPECT_EQ(copy_doc["blocks"]["s1"]["blocks"][0]["location"],
            "data/comfy_workflow/" + new_comfy + "/workflow.wendral.json");
  // The three uses that already exist in the studio are renamed; the id the archive lacks is
  // reported missing, as with every strategy that restores.
  EXPECT_EQ(statuses(kept["dependencies"]),
            (std::vector<std::string>{"renamed", "renamed", "renamed", "missing"}));
  EXPECT_EQ(read_file("dst/app/a1/v1(h)/automata.json"), "{}");  // the existing one untouched
  // "_copy" names are now taken, so the next backup of each version takes the numbered name
  // "_copy1".
  Json again = recover(archive, RecoveryStrategy::keep_backup)["data"]["results"].at(0);
  EXPECT_EQ(version_result(again, "v1(h)")["backup"],
            (fs::path("dst/app/a1") / "v1(h)_copy1").string());
  EXPECT_TRUE(fs::exists("dst/app/a1/latest_copy1"));

  // replace_all overwrites both the edited version and the edited ComfyUI workflow with the
  // archive's text.
  Json replaced = recover(archive, RecoveryStrategy::replace_all)["data"]["results"].at(0);
  EXPECT_EQ(replaced["type"], "replaced");
  EXPECT_EQ(statuses(replaced["versions"]), (std::vector<std::string>{"replaced", "replaced"}));
  EXPECT_NE(read_file("dst/app/a1/v1(h)/automata.json"), "{}");
  EXPECT_EQ(read_file("dst/comfy_workflow/" + kComfy + "/workflow.wendral.json"),
            R"({"graph": 1})");
}

// Neither version exists yet, so there is no conflict, yet the shared dependency is still renamed
// once: the second version finds the copy the first made and stores its own under a new id,
// rewriting only its own task document.
TEST_F(RecoveryTest, KeepBackupRenamesADependencySharedByTwoNewVersions) {
  put("src/app/a1/v1(h)/automata.json", task_doc({location_of(kComfy)}));
  put("src/app/a1/v2(h)/automata.json", task_doc({location_of(kComfy)}));
  put("src/comfy_workflow/" + kComfy + "/workflow.wendral.json", "{}");
  Json app = recover(pack("src"), RecoveryStrategy::keep_backup)["data"]["results"].at(0);
  // Directory order decides which version comes first: it copies, the other renames.
  ASSERT_EQ(statuses(app["dependencies"]), (std::vector<std::string>{"copied", "renamed"}));
  const Json& copied = app["dependencies"][0];
  const Json& renamed = app["dependencies"][1];
  EXPECT_EQ(copied["id"], kComfy);
  std::string new_id = renamed["id"];
  EXPECT_NE(new_id, kComfy);
  EXPECT_TRUE(fs::exists("dst/comfy_workflow/" + new_id + "/workflow.wendral.json"));
  std::string first = copied["version"], second = renamed["version"];
  EXPECT_NE(read_file("dst/app/a1/" + second + "/automata.json").find(new_id), std::string::npos);
  EXPECT_NE(read_file("dst/app/a1/" + first + "/automata.json").find(kComfy), std::string::npos);
}

// An app present in the studio is a conflict even when none of its versions overlap, and cancel
// then restores nothing of it.
TEST_F(RecoveryTest, AnAppWithNoVersionInCommonStillConflicts) {
  put("src/app/a1/v9(h)/automata.json", "{}");
  fs::create_directories("dst/app/a1/v1(h)");
  Json reply = recover(pack("src"), RecoveryStrategy::cancel);
  EXPECT_EQ(reply["data"]["conflicts"],
            parse_json(R"([{"type": "app", "app_id": "a1", "conflicting_versions": []}])"));
  EXPECT_FALSE(fs::exists("dst/app/a1/v9(h)"));
}

// With no conflict, cancel restores the app but keeps a dependency already in the studio,
// reporting it with null status and error and leaving the studio's text in place.
TEST_F(RecoveryTest, CancelWithoutConflictsRestoresAndKeepsExistingDependencies) {
  put("src/app/a1/v1(h)/automata.json", task_doc({location_of(kComfy)}));
  put("src/comfy_workflow/" + kComfy + "/workflow.wendral.json", R"({"from": "archive"})");
  put("dst/comfy_workflow/" + kComfy + "/workflow.wendral.json", R"({"from": "studio"})");
  Json reply = recover(pack("src"), RecoveryStrategy::cancel);
  EXPECT_EQ(reply["message"], "Recovery completed successfully");
  const Json& app = reply["data"]["results"].at(0);
  EXPECT_EQ(app["type"], "copied");
  EXPECT_EQ(app["dependencies"],
            parse_json(R"([{"type": "comfy_workflow", "id": ")" + kComfy +
                       R"x(", "version": "v1(h)", "status": null, "error": null}])x"));
  EXPECT_EQ(read_file("dst/comfy_workflow/" + kComfy + "/workflow.wendral.json"),
            R"({"from": "studio"})");
}

// Workflows come back only as dependencies of an app, so an archive with no app leaves the studio
// as it was while still reporting success.
TEST_F(RecoveryTest, ArchiveWithoutAppsRestoresNothing) {
  put("src/workflow/w1/latest/tavrix.json", "{}");
  Json reply = recover(pack("src"), RecoveryStrategy::replace_all);
  EXPECT_EQ(reply["success"], true);
  EXPECT_TRUE(reply["data"]["results"].empty());
  EXPECT_FALSE(fs::exists("dst/workflow/w1"));
}

// The archive is written with libzip directly so it can hold an entry whose name climbs out of its
// folder; the test requires that the good entry before it is not restored either.
TEST_F(RecoveryTest, HostileArchiveRestoresNothingAnywhere) {
  // A good app first, then an entry that steps out: the archive is refused whole.
  fs::path archive = "hostile.zip";
  int code = 0;
  // zip_source_buffer is given 0 for freeing, so libzip does not own doc's bytes; they are read at
  // zip_close, so doc has to live until then.
  zip_t* zip = zip_open(archive.c_str(), ZIP_CREATE, &code);
  ASSERT_NE(zip, nullptr);
  const std::string doc = "{}";
  zip_file_add(zip, "app/a1/v1(h)/automata.json", zip_source_buffer(zip, doc.data(), doc.size(), 0),
               0);
  zip_file_add(zip, "app/a1/../../../../escaped.json",
               zip_source_buffer(zip, doc.data(), doc.size(), 0), 0);
  ASSERT_EQ(zip_close(zip), 0);
  // A work folder two levels deep lets the check look for the escaped file both in the work tree
  // and in the temporary current folder.
  fs::create_directories("w/x");
  EXPECT_THROW(recover_archive(archive, "w/x", target, RecoveryStrategy::replace_all), ZipError);
  EXPECT_FALSE(fs::exists("dst"));
  EXPECT_FALSE(fs::exists("escaped.json"));
  EXPECT_FALSE(fs::exists("w/escaped.json"));
}

}  // namespace
}  // namespace wendral
