/*
 * Tests JsRuntime, which runs JavaScript source under a given node executable and calls one named
 * function in it with a JSON array of arguments, returning the result as Json. The cases cover
 * functions declared with function or const, a missing return coming back as null, syntax,
 * run-time, lookup and time-out failures all raised as JsError with the runtime still usable
 * afterwards, console output kept apart from the answer, concurrent callers beside a stuck call,
 * and an executable that does not exist.
 */
#include "infra/js_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

namespace wendral {
namespace {

class JsRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // std::system runs the command through the shell; a nonzero status means node could not be
    // run, and the test is skipped.
    if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  }
};

TEST_F(JsRuntimeTest, CallsANamedFunctionWithJsonArguments) {
  JsRuntime js("node", 4);
  EXPECT_EQ(js.call("function add(a, b) { return a + b; }", "add", Json::array({1, 2})), 3);
  // Functions declared with const are found too, and objects arrive as objects.
  EXPECT_EQ(js.call("const keys = (o) => Object.keys(o).join(',');", "keys",
                    Json::array({Json{{"x", 1}, {"y", 2}}})),
            "x,y");
  // A function that returns nothing gives JavaScript undefined, which comes back as JSON null.
  EXPECT_EQ(js.call("function u() {}", "u", Json::array()), nullptr);
}

TEST_F(JsRuntimeTest, ErrorsAndTimeoutsBecomeJsErrors) {
  JsRuntime js("node", 2);
  struct Case {
    const char* source;
    const char* fn;
  } cases[] = {
      {"function f( {", "f"},                       // syntax error
      {"function f() { return nope; }", "f"},       // run-time error
      {"var x = 1;", "f"},                          // no such function
      {"function f() { while (true) {} }", "f"},    // time-out
  };
  for (const auto& c : cases) {
    // The 300 ms limit bounds the endless loop; every case must raise JsError.
    EXPECT_THROW(js.call(c.source, c.fn, Json::array(), std::chrono::milliseconds(300)), JsError)
        << c.source;
  }
  // The worker is still usable afterwards.
  EXPECT_EQ(js.call("function f() { return 7; }", "f", Json::array()), 7);
}

TEST_F(JsRuntimeTest, ConsoleOutputDoesNotDisturbTheAnswer) {
  JsRuntime js("node", 1);
  EXPECT_EQ(js.call("function f() { console.log('{\"ok\": false}'); return 'fine'; }", "f",
                    Json::array()),
            "fine");
}

TEST_F(JsRuntimeTest, ConcurrentCallersAndAStuckCallDoNotBlockOthers) {
  JsRuntime js("node", 4);
  std::thread stuck([&] {
    // This call spins until its 1500 ms limit runs out, while the other threads make their calls.
    EXPECT_THROW(js.call("function f() { while (true) {} }", "f", Json::array(),
                         std::chrono::milliseconds(1500)),
                 JsError);
  });
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Each thread sends its own argument, t * 100 + i, so an answer given to the wrong caller
        // would not match its doubled value.
        if (js.call("function f(a) { return a * 2; }", "f", Json::array({t * 100 + i})) ==
            (t * 100 + i) * 2) {
          ++ok;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  stuck.join();
  // Three threads of 20 calls each give 60; all of them must succeed while the stuck call is still
  // running.
  EXPECT_EQ(ok.load(), 60);
}

TEST(JsRuntimeMissing, AMissingRuntimeFailsTheCall) {
  JsRuntime js("/nonexistent/node", 1);
  // The executable's path is not checked when the runtime is built: the failure shows up as a
  // JsError from the first call.
  EXPECT_THROW(js.call("function f() {}", "f", Json::array()), JsError);
}

}  // namespace
}  // namespace wendral
