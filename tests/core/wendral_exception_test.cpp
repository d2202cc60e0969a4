/*
 * Tests that WendralException serialises to five keys in a fixed order, with a null traceback and
 * an empty link by default, and that what() returns only the message. It also tests that
 * check_reserved_name throws WENDRAL-1100 naming the first reserved key in the given order.
 */
#include "core/wendral_exception.h"

#include <gtest/gtest.h>

#include "core/reserved_names.h"

namespace wendral {
namespace {

TEST(WendralException, FormatDictHasTheFiveKeysInOrder) {
  WendralException plain("WENDRAL-1104", "Wendral Execution Error: missing input", "p missing");
  EXPECT_EQ(dumps(plain.format_dict()),
            R"({"error_code": "WENDRAL-1104", "error_head": "Wendral Execution Error: missing )"
            R"(input", "msg": "p missing", "traceback": null, "link": ""})");
  EXPECT_STREQ(plain.what(), "p missing");
  WendralException full("COMFY-1000", "h", "m", "trace", "https://help");
  EXPECT_EQ(full.format_dict()["traceback"], "trace");
  EXPECT_EQ(full.format_dict()["link"], "https://help");
}

TEST(ReservedNames, FirstReservedKeyInKeyOrderIsReported) {
  // context comes before inputs here, so the message names context.
  std::vector<std::string> keys = {"text", "context", "inputs"};
  try {
    check_reserved_name(keys);
    FAIL();
  } catch (const WendralException& e) {
    EXPECT_EQ(e.error_code(), "WENDRAL-1100");
    EXPECT_EQ(e.error_head(), "Automata Initialization Error");
    EXPECT_EQ(e.msg(), "context is a reserved name.");
  }
  EXPECT_NO_THROW(check_reserved_name(std::vector<std::string>{"text", "Type", "ids"}));
  // The second argument supplies the list of reserved names that the keys are checked against.
  constexpr std::string_view custom[] = {"text"};
  EXPECT_THROW(check_reserved_name(keys, custom), WendralException);
}

}  // namespace
}  // namespace wendral
