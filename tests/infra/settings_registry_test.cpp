// The list of settings: the README documents exactly the settings of the list, values are read
// by type, and a bad value gives the default and one warning that never shows a secret.
#include "infra/settings_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "infra/config_env.h"
#include "infra/log.h"
#include "support/test_paths.h"

namespace wendral {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

struct ReadmeRow {
  int line = 0;
  std::vector<std::string> names;  // the `quoted` names of the row's first cell
};

// The rows of every README table whose first column is headed "setting".
std::vector<ReadmeRow> readme_setting_rows(const std::string& text) {
  std::vector<ReadmeRow> rows;
  std::istringstream in(text);
  bool in_table = false;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    if (!line.starts_with("|")) {
      in_table = false;
      continue;
    }
    const std::string first = line.substr(1, line.find('|', 1) - 1);
    if (first.find_first_not_of(" -") == std::string::npos) continue;  // the rule under a head
    if (first == " setting ") {
      in_table = true;
      continue;
    }
    if (!in_table) continue;
    ReadmeRow row{.line = number};
    for (std::size_t at = first.find('`'); at != std::string::npos;) {
      const std::size_t end = first.find('`', at + 1);
      if (end == std::string::npos) break;
      row.names.push_back(first.substr(at + 1, end - at - 1));
      at = first.find('`', end + 1);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Both ways: every setting of the list has a row, and every row names settings of the list only.
std::vector<std::string> readme_mismatches(const std::string& readme) {
  std::set<std::string> listed;
  for (const SettingSpec& spec : all_settings()) listed.insert(spec.name);
  std::vector<std::string> problems;
  std::set<std::string> documented;
  for (const ReadmeRow& row : readme_setting_rows(readme)) {
    if (row.names.empty())
      problems.push_back("README line " + std::to_string(row.line) + " names no setting");
    for (const std::string& name : row.names) {
      if (!listed.contains(name))
        problems.push_back("README line " + std::to_string(row.line) + " names `" + name +
                           "`, which is not in the list of settings");
      documented.insert(name);
    }
  }
  for (const std::string& name : listed)
    if (!documented.contains(name)) problems.push_back(name + " is missing from the README");
  return problems;
}

TEST(SettingsRegistry, TheReadmeTablesDocumentExactlyTheListedSettings) {
  std::ifstream file(test::source_dir() / "README.md");
  ASSERT_TRUE(file) << "README.md";
  std::stringstream readme;
  readme << file.rdbuf();
  EXPECT_THAT(readme_mismatches(readme.str()), ElementsAre());

  // The check itself: a row for a setting the list lacks, a row naming none, and a setting
  // left out are each found.
  const std::string planted =
      "| setting | meaning |\n|---|---|\n| `WENDRAL_NOT_A_SETTING` | x |\n"
      "| no name here | y |\n| `OPENAI_TIMEOUT` | z |\n";
  auto problems = readme_mismatches(planted);
  EXPECT_THAT(problems, Contains(HasSubstr("`WENDRAL_NOT_A_SETTING`, which is not in the list")));
  EXPECT_THAT(problems, Contains(HasSubstr("README line 4 names no setting")));
  EXPECT_THAT(problems, Contains("WENDRAL_MAX_TURN_ROUNDS is missing from the README"));
  EXPECT_THAT(problems, Not(Contains(HasSubstr("OPENAI_TIMEOUT"))));
}

TEST(SettingsRegistry, EveryNameIsListedOnceAndEveryDefaultIsAGoodValue) {
  std::set<std::string> names;
  for (const SettingSpec& spec : all_settings()) {
    EXPECT_TRUE(names.insert(spec.name).second) << spec.name;
    EXPECT_STRNE(spec.help, "") << spec.name;
    const bool numeric = spec.kind == SettingKind::kNumber || spec.kind == SettingKind::kCount ||
                         spec.kind == SettingKind::kSwitch;
    if (numeric) {
      EXPECT_TRUE(parse_setting(spec, spec.fallback)) << spec.name;
    }
  }
}

// What the warnings of `read` say.
template <class Read>
std::string warnings_of(Read read) {
  flush_log();
  ::testing::internal::CaptureStderr();
  read();
  flush_log();
  return ::testing::internal::GetCapturedStderr();
}

TEST(SettingsRegistry, ValuesAreReadByTypeAndABadOneGivesTheDefault) {
  struct Case {
    const char* value;
    double number;        // WENDRAL_MAX_JSON_BODY_MB (default 64)
    std::uint64_t count;  // WENDRAL_MAX_TURN_ROUNDS (default 1000)
  } cases[] = {
      {"12", 12, 12},    {"1.5", 1.5, 1000},  {"0.25", 0.25, 1000}, {"abc", 64, 1000},
      {"0", 64, 1000},   {"-1", 64, 1000},    {"+1", 64, 1000},     {" 1", 64, 1000},
      {"1 ", 64, 1000},  {"12abc", 64, 1000}, {"0x10", 64, 1000},   {"inf", 64, 1000},
      {"nan", 64, 1000}, {"1e9", 64, 1000},   {"", 64, 1000},
  };
  for (const Case& c : cases) {
    ScopedConfigValues config(
        {{settings::kMaxJsonBodyMb.name(), c.value}, {settings::kMaxTurnRounds.name(), c.value}});
    EXPECT_EQ(setting_value(settings::kMaxJsonBodyMb), c.number) << c.value;
    EXPECT_EQ(setting_value(settings::kMaxTurnRounds), c.count) << c.value;
  }
  struct SwitchCase {
    std::optional<std::string> value;
    bool on;
  } switches[] = {{std::nullopt, true}, {"0", false},  {" Off ", false}, {"no", false},
                  {"FALSE", false},     {"yes", true}, {"maybe", true}};
  for (const SwitchCase& c : switches) {
    ScopedConfigValues config;
    config.set(settings::kTraceExport.name(), c.value);
    EXPECT_EQ(setting_value(settings::kTraceExport), c.on) << c.value.value_or("unset");
  }

  ScopedConfigValues config({{settings::kAllowedHosts.name(), " a.example, ,b.example ,"},
                             {"HTTPS_PROXY", std::nullopt},
                             {"https_proxy", "http://proxy:3128"},
                             {settings::kComfyuiApi.name(), ""}});
  EXPECT_THAT(setting_value(settings::kAllowedHosts), ElementsAre("a.example", "b.example"));
  EXPECT_EQ(setting_value(settings::kHttpsProxy), "http://proxy:3128");
  EXPECT_EQ(setting_value(settings::kComfyuiApi), "");
  EXPECT_EQ(setting_if_set(settings::kComfyuiApi), std::nullopt);
  EXPECT_EQ(setting_raw(settings::kComfyuiApi), "");
}

TEST(SettingsRegistry, ABadValueIsLoggedOnceWithNameValueAndTheValueUsed) {
  ScopedConfigValues config;
  config.set(settings::kAssistantMaxWait.name(), "abc");
  std::string first = warnings_of([] {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(setting_value(settings::kAssistantMaxWait), 1800u);
  });
  EXPECT_THAT(first, HasSubstr("WENDRAL_ASSISTANT_MAX_WAIT"));
  EXPECT_THAT(first, HasSubstr("'abc'"));
  EXPECT_THAT(first, HasSubstr("using 1800"));
  EXPECT_EQ(first.find("WENDRAL_ASSISTANT_MAX_WAIT"),
            first.rfind("WENDRAL_ASSISTANT_MAX_WAIT"));  // once for three reads

  // Another bad value is news; a good one reads quietly.
  config.set(settings::kAssistantMaxWait.name(), "-5");
  EXPECT_THAT(warnings_of([] { setting_value(settings::kAssistantMaxWait); }), HasSubstr("'-5'"));
  config.set(settings::kAssistantMaxWait.name(), "30");
  EXPECT_EQ(warnings_of([] { EXPECT_EQ(setting_value(settings::kAssistantMaxWait), 30u); }), "");
}

TEST(SettingsRegistry, ABadSecretIsReportedWithoutItsValue) {
  static constexpr SettingSpec kSecretNumber{.name = "WENDRAL_TEST_SECRET_NUMBER",
                                             .kind = SettingKind::kNumber,
                                             .fallback = "7",
                                             .secret = true,
                                             .help = "a secret of this test"};
  ScopedConfigValues config;
  config.set(kSecretNumber.name, "sk-do-not-show");
  std::string said =
      warnings_of([] { EXPECT_EQ(setting_value(NumberSetting{&kSecretNumber}), 7); });
  EXPECT_THAT(said, HasSubstr("WENDRAL_TEST_SECRET_NUMBER"));
  EXPECT_THAT(said, HasSubstr("using 7"));
  EXPECT_THAT(said, Not(HasSubstr("sk-do-not-show")));
}

}  // namespace
}  // namespace wendral
