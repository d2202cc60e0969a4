/*
 * Checks hash_dict, a sha256 hex digest of the value's sorted-key JSON text, compared with
 * reference digests. It also checks convert_unserializable and its display variant, which replace
 * opaque handles held in a ValueScope with identity or display text and leave plain values alone.
 * Last come the helpers that build those texts.
 */
#include "utils/hash_value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "infra/json_values.h"

namespace wendral {
namespace {

// Digests were taken from hashlib.sha256 over CPython's json.dumps(value, sort_keys=True).
TEST(HashDict, HashesTheSortedPythonText) {
  struct Case {
    const char* value;
    const char* digest;
  } cases[] = {
      // {"a": [1.5, "\u00e9"], "b": 1}
      {R"({"b": 1, "a": [1.5, "é"]})",
       "b3f3fbd62be15d7ab7680b9cbca206406235a8489dc3c53ecf92e2eebaee3166"},
      // {"a": "\ud83d\ude00", "z": {"y": [1e+16, 1e-05, 3.0, null, true]}}
      {R"({"z": {"y": [1e16, 0.00001, 3.0, null, true]}, "a": "😀"})",
       "34f2961409b71105c39f99d1aa144fd3c5ef6286ec5ad5d2520a91a72be4a76f"},
  };
  for (const auto& c : cases) EXPECT_EQ(hash_dict(parse_json(c.value)), c.digest) << c.value;
}

TEST(HashDict, KeyOrderDoesNotMatterButTypesDo) {
  EXPECT_EQ(hash_dict(parse_json(R"({"x": {"b": 1, "a": 2}, "y": 0})")),
            hash_dict(parse_json(R"({"y": 0, "x": {"a": 2, "b": 1}})")));
  // An integer and a float are written as "1" and "1.0", and true as "true", so the texts differ
  // and so do the digests.
  EXPECT_NE(hash_dict(parse_json("[1]")), hash_dict(parse_json("[1.0]")));
  EXPECT_NE(hash_dict(parse_json("[1]")), hash_dict(parse_json("[true]")));
}

TEST(ConvertUnserializable, JsonValuesComeBackAsTheyAre) {
  Json value = parse_json(R"({"a": [null, 1, 2.5, "t", true, {}]})");
  EXPECT_EQ(convert_unserializable(value), value);
  EXPECT_EQ(convert_unserializable_display(value), value);
  EXPECT_TRUE(convert_unserializable(Json(nullptr)).is_null());
}

// A fixed-text foreign object, so the expected identity and display forms are known in advance.
struct ArrayObject : ForeignObject {
  std::string identity_text() const override { return "140234"; }
  std::string type_name() const override { return "ndarray"; }
  std::string display_text() const override { return "Array: (1024, 1024, 3)"; }
};

TEST(ConvertUnserializable, OpaqueHandlesTakeTheirIdentityOrDisplayForm) {
  ValueScope scope;
  int object = 0;
  // The handle stays valid while scope is alive. It is placed both directly and inside an array
  // below.
  Json handle = scope.hold(&object, std::make_shared<ArrayObject>());
  Json value = {
      {"arr", handle}, {"list", {1, handle}}, {"big", make_integer("-100000000000000000000")}};
  // Each handle copy, even nested, becomes the identity text. An integer beyond 64 bits comes
  // through exactly.
  EXPECT_EQ(
      convert_unserializable(value),
      parse_json(R"({"arr": "140234", "list": [1, "140234"], "big": -100000000000000000000})"));
  EXPECT_EQ(convert_unserializable_display(value), parse_json(R"j({"arr": "Array: (1024, 1024, 3)",
                            "list": [1, "Array: (1024, 1024, 3)"],
                            "big": -100000000000000000000})j"));
  // The hash is that of the identity text: a handle of the same object hashes the same.
  EXPECT_EQ(hash_dict(value), hash_dict(convert_unserializable(value)));
  // The display text differs from the identity text, so its digest differs.
  EXPECT_NE(hash_dict(value), hash_dict(convert_unserializable_display(value)));
}

TEST(HashDict, BigIntegersAndNonFiniteFloatsHashAsPythonWritesThem) {
  // sha256 of json.dumps([2 ** 100, float('nan'), float('-inf')], sort_keys=True).encode()
  EXPECT_EQ(hash_dict(parse_json("[1267650600228229401496703205376, NaN, -Infinity]")),
            "41197af7a2c3b938ee9dac587591d552d097482608fde12ab25b818a7faf4de7");
}

TEST(ConvertUnserializable, FormsForValuesOfOtherKinds) {
  EXPECT_EQ(array_display_text(std::vector<std::int64_t>{2, 3}), "Array: (2, 3)");
  // A one-element shape keeps a trailing comma, written "(5,)".
  EXPECT_EQ(array_display_text(std::vector<std::int64_t>{5}), "Array: (5,)");
  EXPECT_EQ(unserializable_display_text("function"), "function");
  int object = 0;
  std::string identity = unserializable_identity_text(&object);
  // The identity is the object's address in decimal, so two distinct objects give different texts.
  EXPECT_EQ(identity, std::to_string(reinterpret_cast<std::uintptr_t>(&object)));
  EXPECT_NE(identity, unserializable_identity_text(&identity));
}

}  // namespace
}  // namespace wendral
