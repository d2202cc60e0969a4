/*
 * Checks how version tags are read and ordered. parse_version turns a tag into a four-part key,
 * and a tag it cannot read gives all zeros. stable_version_key turns a tag into a list of numbers
 * and throws on names it rejects. version_folders picks version folders out of a file listing, and
 * newest_version chooses one of them by channel.
 */
#include "servers/version_service.h"

#include <gtest/gtest.h>

namespace wendral {
namespace {

TEST(VersionKeys, ParseVersion) {
  // Each case is a tag and the key it should give. A leading "v" may be doubled or left out. Only
  // "-beta.N" sets the fourth part ("1.10.0-beta.12.3" gives 12). "-rc.1" and a bare "-beta" leave
  // it at 0. A fourth number or a non-numeric part zeroes the whole key.
  const std::vector<std::pair<std::string, VersionKey>> cases = {
      {"v1.2.3", {1, 2, 3, 0}},
      {"v1.2.3-beta.4", {1, 2, 3, 4}},
      {"v1.2", {1, 2, 0, 0}},
      {"vv2", {2, 0, 0, 0}},
      {"1.10.0-beta.12.3", {1, 10, 0, 12}},
      {"v1.2.3-rc.1", {1, 2, 3, 0}},
      {"v1.2.3-beta", {1, 2, 3, 0}},  // "beta" without a dot is no preview number
      {"v1.x", {0, 0, 0, 0}},
      {"v1.2.3.4", {0, 0, 0, 0}},
      {"v1.2.3-beta.x", {0, 0, 0, 0}},
      {"", {0, 0, 0, 0}},
  };
  for (const auto& [text, key] : cases) EXPECT_EQ(parse_version(text), key) << text;
}

TEST(VersionKeys, StableOrderingIsNumeric) {
  // Parts compare as numbers, so 10 beats 9 in the second place even though "1" sorts before "9"
  // as text.
  EXPECT_GT(stable_version_key("v1.10.0"), stable_version_key("v1.9.9"));
  // A key is a plain vector, so the shorter {1, 2} orders below {1, 2, 0}.
  EXPECT_LT(stable_version_key("v1.2"), stable_version_key("v1.2.0"));
  // Any single letter prefix is accepted, and only the numbers are kept.
  EXPECT_EQ(stable_version_key("r3.0"), (std::vector<long long>{3, 0}));
  // Rejected: no numbers, an empty part, trailing letters, no letter prefix, and a number too
  // large for long long.
  for (const char* bad : {"docs", "v1..2", "v1.2a", "", "1.2.3", "v99999999999999999999"})
    EXPECT_THROW(stable_version_key(bad), std::invalid_argument) << bad;
}

TEST(VersionKeys, VersionFoldersOfAListing) {
  // Only paths with a folder count, and only when that folder is a version name. The file
  // README.md, the hidden .git folders and "/abs" (empty first part) are dropped. Two files under
  // v1.0.0 yield one entry, in listing order.
  EXPECT_EQ(version_folders({"README.md", "v1.0.0/a", "v1.0.0/b/changelog.md", ".git/HEAD",
                             ".gitattributes/x", "v2.0.0-beta.1/a", "/abs"}),
            (std::vector<std::string>{"v1.0.0", "v2.0.0-beta.1"}));
}

TEST(VersionKeys, NewestVersionByChannel) {
  const std::vector<std::string> both = {"v1.2.0", "v1.10.0", "v1.10.0-beta.2", "v1.9.0-beta.9"};
  EXPECT_EQ(newest_version(both, "stable"), "v1.10.0");
  EXPECT_EQ(newest_version(both, "beta"), "v1.10.0-beta.2");
  // The preview "v1.10.0-beta.0" keys as {1, 10, 0, 0}, which equals the stable key, so the stable
  // tag is kept.
  EXPECT_EQ(newest_version({"v1.10.0", "v1.10.0-beta.0"}, "beta"), "v1.10.0");  // not greater
  EXPECT_EQ(newest_version({"v1.2.0", "v1.10.0"}, "beta"), "v1.10.0");
  EXPECT_EQ(newest_version({"v2.0.0-beta.1"}, "beta"), "v2.0.0-beta.1");
  EXPECT_EQ(newest_version({"v2.0.0-beta.1"}, "stable"), std::nullopt);
  EXPECT_EQ(newest_version({}, "beta"), std::nullopt);
  // A channel value that is not "stable", even a non-string, selects as the beta channel does.
  EXPECT_EQ(newest_version({"v1.0.0", "v2.0.0-beta.1"}, 7), "v2.0.0-beta.1");  // any other value
  // An entry that is not a version makes the whole call throw rather than being skipped.
  EXPECT_THROW(newest_version({"v1.0.0", "latest"}, "stable"), std::invalid_argument);
}

}  // namespace
}  // namespace wendral
