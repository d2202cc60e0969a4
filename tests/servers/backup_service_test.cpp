/*
 * Checks how build_backup_archive packs the app, ComfyUI and workflow roots of a temporary working
 * directory, and what backup_name returns. Each case writes files under data/, builds the zip in
 * "work", unpacks it and compares entry names. An app's "latest" working copy is expected to
 * travel as a release folder "<backup name>(<hash of its automata.json>)", with metadata alongside
 * it. Existing version folders travel as they are, and loose files are dropped. An unparsable
 * working copy stays as "latest". Missing roots are left out, while empty app folders stay.
 */
#include "servers/backup_service.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "infra/files.h"
#include "infra/zip_archive.h"
#include "servers/temp_cwd.h"
#include "utils/hash_value.h"

namespace wendral {
namespace {

namespace fs = std::filesystem;

class BackupTest : public testing::TempCwdTest {
 protected:
  // Fields in order: app, comfy_workflow, workflow; the missing-roots case uses roots.app and
  // roots.workflow.
  ItemRoots roots{"data/app", "data/comfy_workflow", "data/workflow"};

  void put(const fs::path& path, const std::string& text) { write_file_atomic(path, text); }

  // The archive's entries, unpacked into "unpacked/" and listed relative to it.
  std::set<std::string> backup_listing() {
    fs::create_directories("work");
    // The archive takes the given name plus ".zip" inside the work folder. The folder it was built
    // from must already be gone, so only the zip remains.
    fs::path archive = build_backup_archive(roots, "work", "20260101_1767225600_backup");
    EXPECT_EQ(archive, fs::path("work/20260101_1767225600_backup.zip"));
    // Only the archive is left for the stream to send.
    EXPECT_FALSE(fs::exists("work/20260101_1767225600_backup"));
    fs::create_directories("unpacked");
    unzip_into(archive, "unpacked");
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator("unpacked"))
      names.insert(fs::relative(e.path(), "unpacked").string());
    return names;
  }
};

TEST_F(BackupTest, NameIsLocalDateSecondsAndSuffix) {
  // Only the shape of the date part is checked, since it depends on the local time zone; the
  // seconds are echoed as given.
  std::string name = backup_name(1767225600);
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(\d{8}_1767225600_backup)"))) << name;
}

TEST_F(BackupTest, WorkingCopyTravelsAsAReleaseNamedByItsHash) {
  const std::string doc = R"({"blocks": {"s1": {"blocks": []}}})";
  put("data/app/a1/latest/automata.json", doc);
  put("data/app/a1/latest/metadata.json", R"({"name": "one"})");
  put("data/app/a1/v1(abc)/automata.json", "{}");
  put("data/app/a1/v2(def)/automata.json", "{}");
  put("data/app/a1/stray.txt", "plain files of an app folder are not carried");
  put("data/app/a2/latest/automata.json", doc);  // same document, same hash
  put("data/app/broken/latest/automata.json", "{not json");
  fs::create_directories("data/app/empty");
  put("data/comfy_workflow/0123456789abcdef0123456789abcdef/workflow.wendral.json", "{}");
  put("data/workflow/w1/latest/tavrix.json", "{}");

  std::set<std::string> names = backup_listing();
  // The hash comes from the parsed document, so a1 and a2, which hold the same text, must get the
  // same release name suffix.
  std::string hash = hash_dict(parse_json(doc));
  std::set<std::string> a1_versions, a2_versions;
  // Group 1 is the app, group 2 the whole release folder name, and group 3 the hash inside its
  // parentheses.
  std::regex release(R"(app/(a1|a2)/(\d{8}_\d+_backup\((\w+)\)))");
  for (const auto& name : names) {
    std::smatch m;
    if (!std::regex_match(name, m, release)) continue;
    EXPECT_EQ(m[3], hash) << name;
    (m[1] == "a1" ? a1_versions : a2_versions).insert(m[2]);
  }
  EXPECT_EQ(a1_versions.size(), 1u);
  EXPECT_EQ(a2_versions.size(), 1u);
  EXPECT_TRUE(names.count("app/a1/v1(abc)/automata.json"));
  EXPECT_TRUE(names.count("app/a1/v2(def)/automata.json"));
  // metadata.json from "latest" ends up in the release folder, and "latest" itself is gone.
  EXPECT_TRUE(names.count("app/a1/" + *a1_versions.begin() + "/metadata.json"));
  EXPECT_FALSE(names.count("app/a1/latest"));
  EXPECT_FALSE(names.count("app/a1/stray.txt"));
  // A broken working copy does not fail the backup: it travels as "latest".
  EXPECT_TRUE(names.count("app/broken/latest/automata.json"));
  // An app folder with nothing in it still appears as a directory entry.
  EXPECT_TRUE(names.count("app/empty"));
  EXPECT_TRUE(names.count("comfy_workflow/0123456789abcdef0123456789abcdef/workflow.wendral.json"));
  EXPECT_TRUE(names.count("workflow/w1/latest/tavrix.json"));
}

TEST_F(BackupTest, EmptyOrMissingRoots) {
  fs::create_directories(roots.app);
  fs::create_directories(roots.workflow);
  // comfy_workflow is missing: its folder is left out.
  EXPECT_EQ(backup_listing(), (std::set<std::string>{"app", "workflow"}));
}

}  // namespace
}  // namespace wendral
