// Settings save/load and the folder-linking operations, on a temporary working directory.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "infra/config_env.h"
#include "infra/files.h"
#include "infra/js_runtime.h"
#include "infra/python_runtime.h"
#include "servers/settings_service.h"
#include "temp_cwd.h"

// Checks the settings service in a temporary working directory. A save turns the request's envs
// list into an object in settings.json and exposes its keys through the configuration, and a load
// turns that object back into a list. The probes below ask the embedded Python interpreter, a
// child it starts and the node runtime what they see, while environ, the process's own environment
// array, is compared before and after to show a save leaves it alone. Concurrency, refused
// requests and broken files follow, then the JSON merge helpers and folder linking, which only
// adds links for what the first folder lacks.
extern char** environ;

namespace wendral {
namespace {

namespace fs = std::filesystem;
using testing::TempCwdTest;

class SettingsTest : public TempCwdTest {};

TEST_F(SettingsTest, SaveWritesOneLineExportsAndLoadGivesItBack) {
  // Clears both names first, so configuration left by another test cannot satisfy the expectations
  // below.
  set_config_values({{"WENDRAL_SETTINGS_A", std::nullopt}, {"", std::nullopt}});
  Json request = parse_json(R"({
    "model_location": "D:/models",
    "envs": [{"key": "WENDRAL_SETTINGS_A", "value": "first"},
             {"key": "", "value": "kept, not exported"},
             {"key": "WENDRAL_SETTINGS_A", "value": "clé"},
             {"key": "WENDRAL_SETTINGS_N", "value": 8099}],
    "theme": {"dark": true}
  })");
  save_settings(request);
  // The repeated key keeps its first place but takes the last value, the empty key is stored
  // though never exported, non-ASCII is escaped, and 8099 stays a number in the file.
  EXPECT_EQ(read_file("settings.json"),
            R"({"model_location": "D:/models", "envs": {"WENDRAL_SETTINGS_A": "cl\u00e9", )"
            R"("": "kept, not exported", "WENDRAL_SETTINGS_N": 8099}, "theme": {"dark": true}})");
  EXPECT_EQ(config_env("WENDRAL_SETTINGS_A"), "clé");
  // The configuration hands the number back as the text "8099".
  EXPECT_EQ(config_env("WENDRAL_SETTINGS_N"), "8099");
  EXPECT_EQ(config_env(""), std::nullopt);

  // Load rebuilds the list in file order with one entry per key, so the two entries for
  // WENDRAL_SETTINGS_A come back as one.
  Json loaded = load_settings();
  EXPECT_EQ(dumps(loaded, {.ensure_ascii = false}),
            R"({"model_location": "D:/models", "envs": [{"key": "WENDRAL_SETTINGS_A", )"
            R"("value": "clé"}, {"key": "", "value": "kept, not exported"}, )"
            R"({"key": "WENDRAL_SETTINGS_N", "value": 8099}], "theme": {"dark": true}})");
}

// The map sorts its keys, so the envs entries follow key order rather than the order the caller
// wrote them in.
Json settings_with(const std::map<std::string, std::string>& envs) {
  Json request = {{"model_location", "models"}, {"envs", Json::array()}};
  for (const auto& [key, value] : envs) request["envs"].push_back({{"key", key}, {"value", value}});
  return request;
}

// What a Python snippet finds in os.environ under `name` (None as null).
Json python_environ(const std::string& name) {
  auto& python = PythonRuntime::instance();
  // A fresh namespace on each call keeps a `found` left by an earlier probe from answering this
  // one.
  PyObjectHandle globals = python.new_namespace();
  python.run_code("import os\nfound = os.environ.get('" + name + "')\n", "<test>", globals);
  return globals.get_item("found").to_json();
}

// What a child that a Python snippet starts finds in its environment (None as null).
Json python_child_environ(const std::string& name) {
  auto& python = PythonRuntime::instance();
  PyObjectHandle globals = python.new_namespace();
  // The value is whatever follows the first '=' of the first line starting with the name, so
  // values that themselves contain '=' come through whole.
  python.run_code(
      "import subprocess\n"
      "lines = subprocess.run(['env'], capture_output=True, text=True).stdout\n"
      "found = next((l.split('=', 1)[1] for l in lines.splitlines()\n"
      "              if l.startswith('" +
          name + "=')), None)\n",
      "<test>", globals);
  return globals.get_item("found").to_json();
}

// What a new node child finds in its process environment (the sandbox's console belongs to the
// worker's own realm, which reaches `process`).
Json node_environ(const std::string& name) {
  // Gives null for an absent name, matching the Python probes' None.
  return JsRuntime::instance().call(
      "function probe(name) { const env = console.log.constructor('return process')().env;"
      " return name in env ? env[name] : null; }",
      "probe", Json::array({name}));
}

// Copies the pointers up to the null terminator, so comparing two snapshots shows any entry added,
// removed or replaced.
std::vector<const char*> environ_entries() {
  std::vector<const char*> out;
  for (char** entry = environ; *entry; ++entry) out.push_back(*entry);
  return out;
}

TEST_F(SettingsTest, ASaveReachesSnippetsAndChildrenWithoutWritingTheEnvironment) {
  // The interpreter and a node worker already run with the old value when the save arrives.
  save_settings(settings_with({{"WENDRAL_SETTINGS_SEEN", "first"}}));
  EXPECT_EQ(python_environ("WENDRAL_SETTINGS_SEEN"), "first");
  EXPECT_EQ(node_environ("WENDRAL_SETTINGS_SEEN"), "first");

  // Both the array and each entry pointer must survive the save unchanged.
  char** const array_before = environ;
  const auto entries_before = environ_entries();
  save_settings(
      settings_with({{"WENDRAL_SETTINGS_SEEN", "second"}, {"WENDRAL_SETTINGS_NEW", "n"}}));
  EXPECT_EQ(environ, array_before);
  EXPECT_EQ(environ_entries(), entries_before);
  EXPECT_EQ(std::getenv("WENDRAL_SETTINGS_SEEN"), nullptr);

  // The interpreter and worker that were already running still see the changed value and the new
  // name.
  EXPECT_EQ(python_environ("WENDRAL_SETTINGS_SEEN"), "second");
  EXPECT_EQ(python_environ("WENDRAL_SETTINGS_NEW"), "n");
  EXPECT_EQ(python_child_environ("WENDRAL_SETTINGS_SEEN"), "second");
  EXPECT_EQ(node_environ("WENDRAL_SETTINGS_SEEN"), "second");
  EXPECT_EQ(node_environ("WENDRAL_SETTINGS_NEW"), "n");
}

TEST_F(SettingsTest, SavesRaceWithNothingThatReadsConfigurationOrStartsChildren) {
  // Run under the thread sanitizer too: saves on two threads while others read the configuration,
  // start children from it and run snippets. Each save sets both names to one number.
  save_settings(settings_with({{"WENDRAL_SETTINGS_P", "0"}, {"WENDRAL_SETTINGS_Q", "0"}}));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::atomic<int> failed_children{0};
  std::atomic<int> unseen{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    // Each thread writes t*1000+i to both names, so thread 1 at iteration 5 writes 1005 and the
    // two savers never write the same number.
    threads.emplace_back([t] {
      for (int i = 0; i < 40; ++i) {
        std::string n = std::to_string(t * 1000 + i);
        save_settings(settings_with({{"WENDRAL_SETTINGS_P", n}, {"WENDRAL_SETTINGS_Q", n}}));
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop) {
      auto config = config_snapshot();
      // One snapshot must come from a single save; a mismatch means a reader saw half of one.
      if (config->get("WENDRAL_SETTINGS_P") != config->get("WENDRAL_SETTINGS_Q")) ++torn;
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      // The child starts from a copied environment rather than environ; a failed spawn or a
      // nonzero exit both count as a failure.
      std::vector<std::string> environment = child_environment();
      char* argv[] = {const_cast<char*>("true"), nullptr};
      pid_t pid = 0;
      if (::posix_spawnp(&pid, "true", nullptr, nullptr, argv,
                         environment_pointers(environment).data()) != 0) {
        ++failed_children;
        continue;
      }
      int status = 0;
      ::waitpid(pid, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed_children;
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      Json p = python_environ("WENDRAL_SETTINGS_P");
      Json q = node_environ("WENDRAL_SETTINGS_Q");
      if (!p.is_string() || !q.is_string()) ++unseen;
    }
  });
  // Only the two savers end on their own; the readers loop until stop, which is set once both
  // savers have joined.
  threads[0].join();
  threads[1].join();
  stop = true;
  for (size_t i = 2; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(failed_children, 0);
  EXPECT_EQ(unseen, 0);
}

TEST_F(SettingsTest, RefusedSavesLeaveTheOldFile) {
  const std::string old = R"({"model_location": "models", "envs": {"A": "1"}})";
  write_file_atomic("settings.json", old);
  // Refused shapes: a missing member, envs as an object, entries lacking a key or value, a string
  // entry, a numeric key, a key containing '=', a value holding NUL, and a top level that is not
  // an object.
  const char* refused[] = {
      R"({"model_location": "models"})",
      R"({"envs": {"A": "2"}})",
      R"({"envs": [{"key": "A"}]})",
      R"({"envs": [{"value": "2"}]})",
      R"({"envs": ["A=2"]})",
      R"({"envs": [{"key": 5, "value": "2"}]})",
      R"({"envs": [{"key": "A=B", "value": "2"}]})",
      R"({"envs": [{"key": "A", "value": "x\u0000y"}]})",
      R"(["envs"])",
  };
  for (const char* body : refused) {
    EXPECT_ANY_THROW(save_settings(parse_json(body))) << body;
    // Each refusal must leave the file byte for byte as it was.
    EXPECT_EQ(read_file("settings.json"), old) << body;
  }
}

TEST_F(SettingsTest, LoadOfABrokenFileFails) {
  // A file without envs counts as broken, and so does no file at all.
  write_file_atomic("settings.json", R"({"model_location": "models"})");
  EXPECT_THROW(load_settings(), std::runtime_error);
  fs::remove("settings.json");
  EXPECT_THROW(load_settings(), std::runtime_error);
}

TEST(MergeDicts, ExistingMembersWinAndNestedObjectsAreNotMerged) {
  Json first = parse_json(R"({"a": 1, "n": {"x": 1}})");
  Json second = parse_json(R"({"a": 2, "b": 3, "n": {"y": 2}})");
  // The existing a and n win, n is not merged with the other n, and b is appended after the
  // existing members.
  merge_dicts(first, second);
  EXPECT_EQ(dumps(first), R"({"a": 1, "n": {"x": 1}, "b": 3})");
}

TEST_F(SettingsTest, MergeJsonFilesWritesWithIndentFour) {
  write_file_atomic("a.json", R"({"x": 1})");
  write_file_atomic("b.json", R"({"x": 2, "y": 3})");
  // Earlier files win on shared keys, so x stays 1 and only y comes from b.json.
  merge_json_files({"a.json", "b.json"}, "out.json");
  EXPECT_EQ(read_file("out.json"), "{\n    \"x\": 1,\n    \"y\": 3\n}");
}

TEST_F(SettingsTest, SyncFoldersLinksWhatIsMissingAndReplacesNothing) {
  fs::create_directories("second/sub");
  write_file_atomic("second/new.txt", "new");
  write_file_atomic("second/same.txt", "theirs");
  write_file_atomic("second/sub/deep.txt", "deep");
  fs::create_directories("first/sub");
  write_file_atomic("first/same.txt", "mine");
  // The link points at a file that does not exist, so it is broken from the start.
  fs::create_symlink(dir() / "gone.txt", "first/broken.txt");
  write_file_atomic("second/broken.txt", "fixed");

  sync_folders("first", "second");
  EXPECT_TRUE(fs::is_symlink("first/new.txt"));
  EXPECT_EQ(read_file("first/new.txt"), "new");
  EXPECT_EQ(read_file("first/same.txt"), "mine");
  EXPECT_FALSE(fs::is_symlink("first/sub"));  // an existing folder gains links inside it
  EXPECT_TRUE(fs::is_symlink("first/sub/deep.txt"));
  EXPECT_EQ(read_file("first/broken.txt"), "fixed");  // a broken link is replaced

  fs::create_directories("solo");
  write_file_atomic("solo/a.txt", "a");
  // Syncing a folder with itself under another spelling adds nothing, so solo still holds only
  // a.txt.
  sync_folders("solo", "./solo/");
  EXPECT_EQ(std::distance(fs::directory_iterator("solo"), {}), 1);
}

}  // namespace
}  // namespace wendral
