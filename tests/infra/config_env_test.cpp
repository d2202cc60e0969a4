// The configuration snapshot: last write wins, a change is one atomic snapshot, listeners follow
// in order, child environments come from it, and the process environment is never written.
#include "infra/config_env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace wendral {
namespace {

// The environ array as pointers: setenv either replaces an entry's pointer or grows the array.
std::vector<const char*> environ_entries() {
  std::vector<const char*> out;
  for (char** entry = environ; *entry; ++entry) out.push_back(*entry);
  return out;
}

TEST(ConfigEnv, ChangesLayerOverTheEnvironmentWithoutWritingIt) {
  ScopedConfigValues restore(
      {{"HOME", std::nullopt}, {"WENDRAL_CFG_A", std::nullopt}, {"WENDRAL_CFG_B", std::nullopt}});
  init_config_from_environment();  // HOME comes back from the process environment
  ASSERT_TRUE(std::getenv("HOME"));
  EXPECT_EQ(config_env("HOME"), std::string(std::getenv("HOME")));

  char** const array_before = environ;
  const auto entries_before = environ_entries();

  set_config_values({{"WENDRAL_CFG_A", "start"}, {"HOME", "/elsewhere"}});
  publish_settings_entries({{"WENDRAL_CFG_A", "saved"}, {"WENDRAL_CFG_B", ""}});
  EXPECT_EQ(config_env("WENDRAL_CFG_A"), "saved");  // the later write wins
  EXPECT_EQ(config_env("HOME"), "/elsewhere");
  EXPECT_EQ(config_env("WENDRAL_CFG_B"), "");
  EXPECT_EQ(config_env_or("WENDRAL_CFG_B", "fallback"), "fallback");  // empty counts as unset

  // A later save without A leaves A as it was until a restart.
  publish_settings_entries({{"WENDRAL_CFG_B", "b"}});
  EXPECT_EQ(config_env("WENDRAL_CFG_A"), "saved");
  set_config_values({{"WENDRAL_CFG_A", std::nullopt}});
  EXPECT_EQ(config_env("WENDRAL_CFG_A"), std::nullopt);

  auto child = child_environment();
  EXPECT_NE(std::find(child.begin(), child.end(), "WENDRAL_CFG_B=b"), child.end());
  EXPECT_NE(std::find(child.begin(), child.end(), "HOME=/elsewhere"), child.end());
  auto pointers = environment_pointers(child);
  ASSERT_EQ(pointers.size(), child.size() + 1);
  EXPECT_EQ(pointers.back(), nullptr);

  // Nothing above touched the process environment.
  EXPECT_EQ(environ, array_before);
  EXPECT_EQ(environ_entries(), entries_before);
  EXPECT_EQ(std::getenv("WENDRAL_CFG_B"), nullptr);
}

TEST(ConfigEnv, ScopedValuesPutTheFirstValueBack) {
  set_config_values({{"WENDRAL_CFG_S", "before"}, {"WENDRAL_CFG_T", std::nullopt}});
  {
    ScopedConfigValues scoped;
    scoped.set("WENDRAL_CFG_S", "one");
    scoped.set("WENDRAL_CFG_S", "two");
    scoped.set("WENDRAL_CFG_T", "new");
    EXPECT_EQ(config_env("WENDRAL_CFG_S"), "two");
  }
  EXPECT_EQ(config_env("WENDRAL_CFG_S"), "before");
  EXPECT_EQ(config_env("WENDRAL_CFG_T"), std::nullopt);
  set_config_values({{"WENDRAL_CFG_S", std::nullopt}});
}

// The listener test's record of what it was shown.
std::atomic<std::uint64_t> seen_generation{0};
std::atomic<int> out_of_order{0};
std::atomic<int> listener_calls{0};

void record_snapshot(const ConfigSnapshot& snapshot) {
  ++listener_calls;
  if (snapshot.generation <= seen_generation) ++out_of_order;
  seen_generation = snapshot.generation;
}

TEST(ConfigEnv, ListenersStartInStepAndSeeEveryChangeInOrder) {
  add_config_listener(record_snapshot);
  EXPECT_EQ(listener_calls, 1);  // at once, with the current snapshot
  EXPECT_EQ(seen_generation, config_snapshot()->generation);

  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        publish_settings_entries({{"WENDRAL_CFG_L" + std::to_string(t), std::to_string(i)}});
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(listener_calls, 1 + 4 * 50);
  EXPECT_EQ(out_of_order, 0);
  EXPECT_EQ(seen_generation, config_snapshot()->generation);
}

TEST(ConfigEnv, ReadersSeeWholeChangesOnly) {
  // Each change sets both names to one number: a reader holding one snapshot never sees them
  // differ, however the writes interleave with the reads.
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        auto snapshot = config_snapshot();
        if (snapshot->get("WENDRAL_CFG_X") != snapshot->get("WENDRAL_CFG_Y")) ++torn;
      }
    });
  }
  for (int i = 0; i < 500; ++i) {
    std::string n = std::to_string(i);
    publish_settings_entries({{"WENDRAL_CFG_X", n}, {"WENDRAL_CFG_Y", n}});
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(config_env("WENDRAL_CFG_X"), "499");
}

}  // namespace
}  // namespace wendral
