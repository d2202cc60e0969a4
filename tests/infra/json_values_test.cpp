/*
 * Tests make_integer, which turns decimal text into a plain JSON number when one fits and into a
 * binary big integer when none does, and ValueScope, which holds ForeignObjects and gives out
 * opaque Json handles for them. FakeObject keeps a shared count of live instances, so the tests
 * can see when a scope releases what it holds. A handle is still a Json value after its scope
 * ends, but it then finds no object and reads as "<released value>". retain_only keeps just the
 * objects reachable from the roots it is given, and scopes built on different threads do not mix
 * up handles.
 */
#include "infra/json_values.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace wendral {
namespace {

// A foreign object that counts how many of its kind are alive.
class FakeObject : public ForeignObject {
 public:
  // The counter is a function-local static shared by every FakeObject. It is atomic because the
  // parallel test creates and destroys these objects on eight threads at once.
  static std::atomic<int>& alive() {
    static std::atomic<int> n{0};
    return n;
  }
  FakeObject(std::string id, std::string display)
      : id_(std::move(id)), display_(std::move(display)) {
    ++alive();
  }
  ~FakeObject() override { --alive(); }
  std::string identity_text() const override { return id_; }
  std::string type_name() const override { return "Fake"; }
  std::string display_text() const override { return display_; }

 private:
  std::string id_, display_;
};

// The identity text is the held address as a decimal integer, so tests can compare
// opaque_identity_text with the address they passed in.
Json hold_fake(ValueScope& scope, const void* identity, const std::string& display = "Fake") {
  return scope.hold(identity,
                    std::make_shared<FakeObject>(
                        std::to_string(reinterpret_cast<std::uintptr_t>(identity)), display));
}

TEST(MakeInteger, GivesThePlainNumberWheneverOneFits) {
  struct Case {
    const char* text;
    const char* written;
    Json::value_t type;
  } cases[] = {
      {"42", "42", Json::value_t::number_integer},
      {"-0", "0", Json::value_t::number_integer},
      {"000123", "123", Json::value_t::number_integer},
      {"-000", "0", Json::value_t::number_integer},
      {"18446744073709551615", "18446744073709551615", Json::value_t::number_unsigned},
      {"0018446744073709551616", "18446744073709551616", Json::value_t::binary},
      {"-9223372036854775809", "-9223372036854775809", Json::value_t::binary},
  };
  for (const auto& c : cases) {
    Json v = make_integer(c.text);
    EXPECT_EQ(v.type(), c.type) << c.text;
    // Leading zeros and the sign of zero are dropped: "-0" and "-000" give 0, and
    // "0018446744073709551616" gives 2**64, which is past the unsigned range and so becomes
    // binary.
    EXPECT_EQ(dumps(v), c.written) << c.text;
    // is_bigint is true for exactly the binary cases.
    EXPECT_EQ(is_bigint(v), c.type == Json::value_t::binary) << c.text;
  }
  // Equal integers are equal values, however they were written.
  EXPECT_EQ(make_integer("-0100000000000000000000"), make_integer("-100000000000000000000"));
  EXPECT_NE(make_integer("100000000000000000000"), make_integer("-100000000000000000000"));
  for (const char* bad : {"", "-", "1.5", "12a", " 1", "+1"}) {
    // Empty text, a bare sign, a fraction, trailing letters, a leading space and a plus sign are
    // all rejected with std::invalid_argument.
    EXPECT_THROW(make_integer(bad), std::invalid_argument) << bad;
  }
}

TEST(ValueScope, AHandleNamesItsObjectUntilTheScopeEnds) {
  const int before = FakeObject::alive();
  int a = 0, b = 0;
  Json handle_a;
  {
    ValueScope scope;
    handle_a = hold_fake(scope, &a, "Array: (2, 3)");
    Json handle_b = hold_fake(scope, &b);
    EXPECT_TRUE(is_opaque(handle_a));
    EXPECT_FALSE(is_bigint(handle_a));
    EXPECT_NE(handle_a, handle_b);
    // The same object held again keeps its handle; its description is refreshed.
    EXPECT_EQ(hold_fake(scope, &a, "Array: (4,)"), handle_a);
    EXPECT_EQ(scope.size(), 2u);
    EXPECT_EQ(FakeObject::alive(), before + 2);
    EXPECT_EQ(opaque_display_text(handle_a), "Array: (4,)");
    EXPECT_EQ(opaque_identity_text(handle_a), std::to_string(reinterpret_cast<std::uintptr_t>(&a)));
    // dumps writes a handle as its display text, in quotes.
    EXPECT_EQ(dumps(Json{{"x", handle_a}}), "{\"x\": \"Array: (4,)\"}");
    EXPECT_TRUE(contains_opaque(Json{{"x", Json::array({1, handle_b})}}));
    // A big integer is binary but not opaque, so contains_opaque finds nothing.
    EXPECT_FALSE(contains_opaque(parse_json(R"({"x": [1, 100000000000000000000]})")));
  }
  // Ending the scope destroyed both FakeObjects; the handle now finds no object and reads as the
  // released text.
  EXPECT_EQ(FakeObject::alive(), before);
  EXPECT_EQ(find_foreign_object(handle_a), nullptr);
  EXPECT_EQ(opaque_display_text(handle_a), "<released value>");
  EXPECT_EQ(dumps(handle_a), "\"<released value>\"");
}

TEST(ValueScope, RetainOnlyReleasesWhatNoRootNames) {
  const int before = FakeObject::alive();
  int objects[3] = {};
  ValueScope scope;
  Json kept = hold_fake(scope, &objects[0]);
  Json nested = hold_fake(scope, &objects[1]);
  Json dropped = hold_fake(scope, &objects[2]);
  Json state = {{"outputs", {{"a", kept}}}};
  Json render = Json::array({Json{{"deep", Json::array({nested})}}});
  // Roots are searched at any depth: kept sits under outputs.a, and nested sits in an array inside
  // an object inside an array. dropped is named by neither root, so it is released.
  scope.retain_only({&state, &render});
  EXPECT_EQ(scope.size(), 2u);
  EXPECT_NE(find_foreign_object(kept), nullptr);
  EXPECT_NE(find_foreign_object(nested), nullptr);
  EXPECT_EQ(find_foreign_object(dropped), nullptr);
  EXPECT_EQ(FakeObject::alive(), before + 2);
  // An empty root list releases everything.
  scope.retain_only({});
  EXPECT_EQ(scope.size(), 0u);
  EXPECT_EQ(FakeObject::alive(), before);
}

TEST(ValueScope, ScopesOfParallelRunsDoNotShareHandles) {
  const int before = FakeObject::alive();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Eight threads each hold 200 objects in their own scope; every handle must still name the
  // address it was made for.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      ValueScope scope;
      std::vector<int> objects(200);
      std::vector<Json> handles;
      for (int& o : objects) handles.push_back(hold_fake(scope, &o));
      for (std::size_t i = 0; i < objects.size(); ++i) {
        if (opaque_identity_text(handles[i]) !=
            std::to_string(reinterpret_cast<std::uintptr_t>(&objects[i]))) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // Every thread's scope ended with its lambda, so all 1600 FakeObjects are gone.
  EXPECT_EQ(FakeObject::alive(), before);
}

}  // namespace
}  // namespace wendral
