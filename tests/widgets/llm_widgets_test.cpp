// The language-model widgets against loopback fakes: GPT through the chat completions API
// (streamed and not, tool calls, failures, settings) and through the platform, Claude and the
// DeepSeek widgets through the platform; conversation memory, images and function calling on both
// paths, and R1's thinking removal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../servers/temp_cwd.h"
#include "core/validation_error.h"
#include "core/wendral_exception.h"
#include "fakes/fake_openai.h"
#include "fakes/fake_platform.h"
#include "infra/config_env.h"
#include "infra/files.h"
#include "widgets/language_models/claude_widget.h"
#include "widgets/language_models/deepseek_widget.h"
#include "widgets/language_models/gpt_widget.h"
#include "widgets/language_models/llm_chat.h"

namespace wendral {
namespace {

using testing::ChatScript;
using ::testing::ElementsAre;
using testing::FakeOpenAI;
using testing::FakePlatform;
using ::testing::HasSubstr;

// Every platform-path widget in these tests posts to this run path on the fake platform.
constexpr const char* kWidgetRun = "/public/v2/widget/run";

// Records what a widget reports, from whatever thread it reports.
struct ProgressLog {
  // Guards outputs because a streaming widget may call the progress function from a thread other
  // than the test's.
  std::mutex mutex;
  std::vector<Json> outputs;
  // The returned function captures this, so the log must outlive every call that may report into
  // it. It keeps only the stream output and drops the first argument.
  ProgressFn function() {
    return [this](Json, Json stream_output) {
      std::lock_guard lock(mutex);
      outputs.push_back(std::move(stream_output));
    };
  }
  size_t size() {
    std::lock_guard lock(mutex);
    return outputs.size();
  }
};

class LlmWidgetsTest : public testing::TempCwdTest {
 protected:
  void SetUp() override {
    TempCwdTest::SetUp();
    // Clears settings that would change routing, so each test opts into the OpenAI path with
    // use_openai(), and no proxy sits between the client and the loopback fakes.
    for (const char* name :
         {"OPENAI_API_KEY", "OPENAI_BASE_URL", "OPENAI_TIMEOUT", "BRANNIC_DEPLOY",
          "BRANNIC_OPENAPI_TEST_HOST", "BRANNIC_FILE_STORE_URL", "RUN_AS_CLOUD_SERVER",
          "HTTP_PROXY", "http_proxy"})
      config_.set(name, std::nullopt);
    config_.set("BRANNIC_OPENAPI_HOST", platform_.url());
    config_.set("BRANNIC_API_KEY", "api-key");
    // Upload key and API key differ, so a test can tell which one a request used.
    config_.set("BRANNIC_KEY", "upload-key");
  }

  // Setting both the key and the base URL sends GPT requests to the fake OpenAI server instead of
  // the platform.
  void use_openai() {
    config_.set("OPENAI_API_KEY", "sk-test");
    config_.set("OPENAI_BASE_URL", openai_.base_url());
  }

  // A task's inputs as the engine passes them: the run id, the callback stand-in, and `extra`.
  static Json inputs(Json extra, const std::string& run_id = "run1_chat") {
    // The run id and callback are set first, and any member of extra with the same name overwrites
    // them.
    Json out = {{"widget_run_id", run_id}, {"callback", callback_placeholder()}};
    for (auto& [key, value] : extra.items()) out[key] = value;
    return out;
  }

  // A fresh widget each call; conversation memory survives between calls only because it lives in
  // environ_.
  Json gpt(Json extra, ProgressFn progress = {}) {
    GPTWidget widget;
    return widget(environ_, inputs(std::move(extra)), std::move(progress));
  }

  // The last platform call's "input", parsed.
  Json platform_input() {
    // The body's "input" is a JSON string, so it is parsed twice to get the inputs the widget
    // sent.
    return parse_json(parse_json(platform_.calls().back().body)["input"].get<std::string>());
  }

  void answer_platform(const Json& result) {
    // Wraps the result as JSON text inside "result", which is the shape the widgets unwrap.
    platform_.answer(kWidgetRun, 200, dumps(Json{{"result", dumps(result)}}));
  }

  FakeOpenAI openai_;
  FakePlatform platform_;
  ScopedConfigValues config_;
  Environ environ_;
};

// ---- GPT through the chat completions API ----

TEST_F(LlmWidgetsTest, GptSendsTheChatCompletionRequestAndGivesTheMessageContent) {
  use_openai();
  openai_.script({.content = "Paris"});
  Json outputs = gpt({{"model", "gpt-4o-mini"},
                      {"system_prompt", "Be brief."},
                      {"user_prompt", "Capital of France?"},
                      {"temperature", 0.2},
                      {"max_tokens", 50}});
  EXPECT_EQ(outputs, (Json{{"reply", "Paris"}}));

  auto calls = openai_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].headers["authorization"], "Bearer sk-test");
  // Compared as parsed JSON, so member order does not matter, while every default (top_p 1.0, both
  // penalties 0.0, stream false) must be present.
  EXPECT_EQ(calls[0].body, parse_json(R"({"model": "gpt-4o-mini", "temperature": 0.2,
      "top_p": 1.0, "max_tokens": 50, "stream": false, "presence_penalty": 0.0,
      "frequency_penalty": 0.0, "messages": [{"role": "system", "content": "Be brief."},
      {"role": "user", "content": "Capital of France?"}]})"));

  // Without max_tokens the member is left out; the system message is sent even when empty.
  gpt({{"user_prompt", "again"}, {"memory_mode", "manual"}});
  Json second = openai_.calls().back().body;
  EXPECT_FALSE(second.contains("max_tokens"));
  EXPECT_EQ(second["model"], "gpt-4o");
  EXPECT_EQ(second["messages"][0], (Json{{"role", "system"}, {"content", ""}}));
}

TEST_F(LlmWidgetsTest, GptFunctionCallingOffersOneRequiredToolAndGivesItsArguments) {
  use_openai();
  // The fake answers with a tool call whose arguments string becomes the reply.
  openai_.script({.tool_arguments = R"({"city": "Oslo", "days": 3})"});
  Json outputs = gpt({{"user_prompt", "Weather?"},
                      {"function_name", " my func "},
                      {"function_description", "ignored on this path"},
                      {"function_parameters",
                       {{{"name", "city"}, {"type", "string"}, {"description", "where"}},
                        {{"name", "days"}, {"type", "integer"}, {"default", 1}}}}});
  // The reply is the parsed arguments object, not the raw string.
  EXPECT_EQ(outputs["reply"], (Json{{"city", "Oslo"}, {"days", 3}}));

  Json body = openai_.calls().back().body;
  EXPECT_EQ(body["tool_choice"], "required");
  // The given name and description are replaced by fixed ones. Each parameter lists only type and
  // description, with null when none was given and any default dropped. Every parameter is
  // required, and no other property is allowed.
  EXPECT_EQ(body["tools"], parse_json(R"([{"type": "function", "function": {
      "name": "any_function_name", "strict": true, "description": "any_function_description",
      "parameters": {"type": "object", "properties": {
        "city": {"type": "string", "description": "where"},
        "days": {"type": "integer", "description": null}},
      "required": ["city", "days"], "additionalProperties": false}}}])"));
  // The map reply is remembered as its JSON text.
  EXPECT_EQ(environ_.get("GPT_MEMORY_KEY")["run1_chat"][1]["content"],
            R"({"city": "Oslo", "days": 3})");
}

TEST_F(LlmWidgetsTest, GptStreamsDeltasToTheProgressFunctionAsTheyArrive) {
  use_openai();
  // The empty delta counts, the delta without content does not.
  openai_.script({.deltas = {"", "Hel", nullptr, "lo", " world"}, .hold_last = true});
  ProgressLog log;
  // Runs the call on another thread because it blocks until the held delta is released.
  auto run = std::async(std::launch::async, [&] {
    return gpt({{"user_prompt", "hi"}, {"stream", true}}, log.function());
  });
  // The reply so far reaches the progress function while the last delta is still held back.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Polls for up to five seconds so a slow machine does not make the count check fail early.
  while (log.size() < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(log.size(), 3u);
  openai_.release_last();
  EXPECT_EQ(run.get(), (Json{{"reply", "Hello world"}}));
  // Confirms the release, not the fake's own hold timeout, ended the stream.
  EXPECT_FALSE(openai_.hold_timed_out());
  EXPECT_THAT(log.outputs, ElementsAre("", "Hel", "Hello", "Hello world"));
  EXPECT_EQ(openai_.calls().back().body["stream"], true);
}

TEST_F(LlmWidgetsTest, ChunksAndAnswersWithoutChoicesAreSkippedOrNamedInTheModulesOwnWords) {
  use_openai();
  // Azure's first chunk and the usage chunk carry "choices": [] and no text.
  openai_.script({.deltas = {"Hel", "lo"}, .empty_choices = true});
  ProgressLog log;
  EXPECT_EQ(gpt({{"user_prompt", "hi"}, {"stream", true}}, log.function()),
            (Json{{"reply", "Hello"}}));
  EXPECT_THAT(log.outputs, ElementsAre("Hel", "Hello"));

  openai_.script({.content = "unused", .empty_choices = true});
  try {
    gpt({{"user_prompt", "hi"}});
    ADD_FAILURE() << "an answer without choices gave a reply";
  } catch (const std::runtime_error& e) {
    // A non-streamed answer with no choices fails with the module's own message rather than the
    // JSON library's exception text.
    EXPECT_THAT(e.what(), HasSubstr("the answer has no message"));
    EXPECT_THAT(e.what(), ::testing::Not(HasSubstr("json.exception")));
  }
}

TEST_F(LlmWidgetsTest, GptFailuresNameTheServerAndTheReasonAndLeaveTheMemoryAlone) {
  use_openai();
  struct Case {
    const char* what;
    ChatScript script;
    const char* reason;
  };
  // Each case pairs a fake behaviour with the reason text the error must contain.
  const std::vector<Case> cases = {
      {"4xx",
       {.status = 401, .error_body = R"({"error": {"message": "Incorrect API key"}})"},
       "status 401: Incorrect API key"},
      {"5xx", {.status = 503, .error_body = "overloaded"}, "status 503: overloaded"},
      {"stream cut in the middle",
       {.deltas = {"a", "b"}, .cut = true},
       "transfer closed with outstanding read data remaining"},
      {"tool arguments that are not JSON",
       {.tool_arguments = "not json"},
       "arguments are not JSON"},
  };
  for (const Case& c : cases) {
    openai_.script(c.script);
    try {
      // Streaming is requested only for the scripts that have deltas, so the cut-stream case goes
      // through the streamed read.
      gpt({{"user_prompt", "x"}, {"stream", !c.script.deltas.empty()}});
      ADD_FAILURE() << c.what;
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr(openai_.base_url() + "/chat/completions")) << c.what;
      EXPECT_THAT(e.what(), HasSubstr(c.reason)) << c.what;
      // Error text names the endpoint URL and the reason but must not contain the API key.
      EXPECT_THAT(e.what(), ::testing::Not(HasSubstr("sk-test"))) << c.what;
    }
  }
  // After every failed turn the memory key holds an empty object, so nothing was stored for
  // run1_chat.
  EXPECT_EQ(environ_.get("GPT_MEMORY_KEY"), Json::object());
}

TEST_F(LlmWidgetsTest, GptGivesUpOnAServerThatNeverAnswersOrIsNotThere) {
  use_openai();
  // One second of silence is enough to give up, and the three-second bound below checks that the
  // wait is not much longer.
  config_.set("OPENAI_TIMEOUT", "1");
  openai_.script({.silent = true});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(
      [&] {
        gpt({{"user_prompt", "x"}});
      },
      ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("nothing arrived for")));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

  // Port 1 on loopback has nothing listening, so the connection itself fails and the error names
  // the request URL.
  config_.set("OPENAI_BASE_URL", "http://127.0.0.1:1/v1");
  EXPECT_THAT(
      [&] {
        gpt({{"user_prompt", "x"}});
      },
      ::testing::ThrowsMessage<std::runtime_error>(
          HasSubstr("the chat completions request to http://127.0.0.1:1/v1/")));
}

TEST_F(LlmWidgetsTest, BadSettingsAreClientInitialisationErrorsNamingTheSetting) {
  use_openai();
  // An ftp scheme and a key containing CR LF are both refused before any request is sent.
  for (auto [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"OPENAI_BASE_URL", "ftp://127.0.0.1/v1"},
           {"OPENAI_API_KEY", "sk-a\r\nX-Injected: 1"}}) {
    // Scoped to one iteration, so the bad value is undone before the next case.
    ScopedConfigValues bad;
    bad.set(name, value);
    try {
      gpt({{"user_prompt", "x"}});
      ADD_FAILURE() << name << "=" << value.substr(0, 20);
    } catch (const WendralException& e) {
      EXPECT_EQ(e.error_code(), "WENDRAL-1113") << name;
      EXPECT_EQ(e.error_head(), "OpenAI Client Initialization Error") << name;
      EXPECT_THAT(e.msg(), HasSubstr("[Warning] Initiate OpenAI error: ")) << name;
      // The advice names the setting at fault.
      EXPECT_THAT(e.msg(), HasSubstr("Please check your `" + name + "`")) << name;
      EXPECT_THAT(e.msg(), ::testing::Not(HasSubstr("sk-a"))) << name;
      EXPECT_LT(e.msg().size(), 1000u) << name;
    }
  }
  EXPECT_TRUE(openai_.calls().empty());

  // Seconds may have a fraction; a timeout that is not a positive number is a bad setting: the
  // default holds and the call goes ahead.
  for (std::string timeout : {std::string("1.5"), std::string("soon"), std::string("0"),
                              std::string("-1.5"), std::string(100000, '9')}) {
    config_.set("OPENAI_TIMEOUT", timeout);
    openai_.script({.content = "in time"});
    EXPECT_EQ(gpt({{"user_prompt", "x"}})["reply"], "in time") << timeout.substr(0, 20);
  }
}

TEST_F(LlmWidgetsTest, AModelOutsideTheFourIsAcceptedOnlyWithABaseUrl) {
  openai_.script({.content = "local"});
  // No base URL: the record's choices hold.
  EXPECT_THROW(gpt({{"model", "llama-3-8b"}}), ValidationError);

  // A base URL alone (no key) keeps the call on that server and sends no Authorization.
  config_.set("OPENAI_BASE_URL", openai_.base_url());
  EXPECT_EQ(gpt({{"model", "llama-3-8b"}, {"user_prompt", "x"}})["reply"], "local");
  EXPECT_EQ(openai_.calls().back().body["model"], "llama-3-8b");
  // With no API key set, no authorization header is sent, and the request stays on the base URL
  // rather than the platform.
  EXPECT_EQ(openai_.calls().back().headers.count("authorization"), 0u);
  EXPECT_TRUE(platform_.calls().empty());
  // An empty model name is rejected even with a base URL.
  EXPECT_THROW(gpt({{"model", ""}}), ValidationError);
}

// ---- Memory ----

TEST_F(LlmWidgetsTest, AutoMemoryGrowsOverTheTurnsOfOneRunIdAndIgnoresGivenMemory) {
  use_openai();
  const Json given = {{{"role", "user"}, {"content", "ignored"}}};
  openai_.script({.content = "one"});
  // In auto mode the given memory is ignored; the first turn sends only the system and user
  // messages.
  gpt({{"user_prompt", "first"}, {"memory", given}});
  EXPECT_EQ(openai_.calls().back().body["messages"].size(), 2u);  // system and user only

  openai_.script({.content = "two"});
  gpt({{"user_prompt", "second"}, {"memory", given}});
  // The second turn replays the first user and assistant messages, all stored under run1_chat.
  EXPECT_EQ(openai_.calls().back().body["messages"],
            parse_json(R"([{"role": "system", "content": ""},
                           {"role": "user", "content": "first"},
                           {"role": "assistant", "content": "one"},
                           {"role": "user", "content": "second"}])"));
  Json stored = environ_.get("GPT_MEMORY_KEY")["run1_chat"];
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[3], (Json{{"role", "assistant"}, {"content", "two"}}));

  // Another task (another run id) starts its own conversation.
  GPTWidget widget;
  // A new run id starts empty, so the stored run1_chat turns are not sent.
  widget(environ_, inputs({{"user_prompt", "other"}}, "run1_other"));
  EXPECT_EQ(openai_.calls().back().body["messages"].size(), 2u);
}

TEST_F(LlmWidgetsTest, ManualMemoryIsSentAsGivenAndNothingIsStored) {
  answer_platform("ok");
  ClaudeWidget widget;
  // The assistant content is an object, which checks that manual memory is passed through
  // unchanged.
  const Json memory = {{{"role", "user"}, {"content", "earlier"}},
                       {{"role", "assistant"}, {"content", {{"k", 1}}}}};
  widget(environ_, inputs({{"user_prompt", "now"}, {"memory_mode", "manual"}, {"memory", memory}}));
  EXPECT_EQ(platform_input()["memory"], memory);
  // Manual mode never creates the Claude memory key.
  EXPECT_FALSE(environ_.contains("CLAUDE_MEMORY_KEY"));
}

// ---- The platform path ----

TEST_F(LlmWidgetsTest, EachWidgetRunsItsPlatformWidgetWithTheInputTextInOrder) {
  // Each case gives the widget, its model override, the platform widget id it must call, and how
  // the function name and empty description are sent.
  struct Case {
    std::unique_ptr<BaseWidget> widget;
    Json extra;
    const char* widget_id;
    const char* function_name;  // as sent for " my func "
    const char* description;    // as sent for ""
  };
  std::vector<Case> cases;
  cases.push_back({std::make_unique<GPTWidget>(),
                   {{"model", "gpt-4-turbo"}},
                   "1744214047475109888",
                   "myfunc",
                   "any function description"});
  cases.push_back({std::make_unique<GPTWidget>(),
                   {{"model", "gpt-3.5-turbo"}},
                   "1744214024104448000",
                   "myfunc",
                   "any function description"});
  cases.push_back({std::make_unique<ClaudeWidget>(), Json::object(), "1744218088699596812",
                   "myfunc", "any function description"});
  cases.push_back({std::make_unique<DeepSeekV3Widget>(), Json::object(), "1744218088699598750",
                   " my func ", ""});
  cases.push_back({std::make_unique<DeepSeekR1Widget>(), Json::object(), "1744218088699598752",
                   " my func ", ""});
  // The single answer's "_arguments" text is parsed into the reply for every widget.
  answer_platform(Json{{"_arguments", R"({"n": 7})"}});
  for (Case& c : cases) {
    Json in = inputs({{"system_prompt", "sys"},
                      {"user_prompt", "hi"},
                      {"function_name", " my func "},
                      {"function_parameters", {{{"name", "n"}, {"type", "integer"}}}}});
    for (auto& [key, value] : c.extra.items()) in[key] = value;
    // A fresh environ per case keeps memory from earlier cases out, so "memory" is an empty array.
    Environ environ;
    EXPECT_EQ((*c.widget)(environ, in)["reply"], (Json{{"n", 7}})) << c.widget_id;

    Json body = parse_json(platform_.calls().back().body);
    EXPECT_EQ(body["widget_id"], c.widget_id);
    EXPECT_EQ(
        body["input"].get<std::string>(),
        dumps(Json::parse(std::string(R"({"system_prompt": "sys", "user_prompt": "hi",
                  "temperature": 0.7, "top_p": 1.0, "max_tokens": null, "presence_penalty": 0.0,
                  "frequency_penalty": 0.0, "knowledge_base_token": "", "memory": [],
                  "function_name": ")") +
                          c.function_name + R"(", "function_description": ")" + c.description +
                          R"(", "function_parameters": [{"name": "n",
                  "type": "integer", "default": null, "description": null}]})")))
        << c.widget_id;
  }
}

TEST_F(LlmWidgetsTest, PlatformFailuresAreTheWidgetErrorAndStoreNoMemory) {
  ClaudeWidget widget;
  // A non-200 answer becomes WENDRAL-1102, with the reason and message joined into the error text.
  platform_.answer(kWidgetRun, 402, R"({"reason": "quota", "message": "no credit"})");
  try {
    widget(environ_, inputs({{"user_prompt", "x"}}));
    FAIL();
  } catch (const WendralException& e) {
    EXPECT_EQ(e.error_code(), "WENDRAL-1102");
    EXPECT_EQ(e.error_head(), "Widget Execution Error");
    EXPECT_EQ(e.msg(), "widget failed to run reason:quota message:no credit");
  }
  // HTML, a body without "result", and a "result" that is not JSON are each a runtime_error even
  // with status 200.
  for (const char* body : {"<html>busy</html>", R"({"no_result": 1})", R"({"result": "{oops"})"}) {
    platform_.answer(kWidgetRun, 200, body);
    EXPECT_THROW(widget(environ_, inputs({{"user_prompt", "x"}})), std::runtime_error) << body;
  }
  // The memory key exists but stays an empty object after these failures.
  EXPECT_EQ(environ_.get("CLAUDE_MEMORY_KEY"), Json::object());

  // Without the API key, the widget fails naming the setting before any request, as the unchanged
  // call count shows.
  config_.set("BRANNIC_API_KEY", std::nullopt);
  const size_t before = platform_.calls().size();
  EXPECT_THAT(
      [&] {
        widget(environ_, inputs({{"user_prompt", "x"}}));
      },
      ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("BRANNIC_API_KEY")));
  EXPECT_EQ(platform_.calls().size(), before);
}

TEST_F(LlmWidgetsTest, R1HidesItsThinkingButRemembersIt) {
  const std::string thought = "<think>step one\nstep two</think>  Hello";
  answer_platform(thought);
  DeepSeekR1Widget r1;
  // With hide_think the reply loses the think block and the leading spaces after it, while memory
  // keeps the full reply.
  EXPECT_EQ(r1(environ_, inputs({{"user_prompt", "x"}, {"hide_think", true}}))["reply"], "Hello");
  EXPECT_EQ(environ_.get("DEEPSEEK_MEMORY_KEY")["run1_chat"][1]["content"], thought);
  EXPECT_EQ(r1(environ_, inputs({{"user_prompt", "x"}}))["reply"], thought);

  struct Case {
    Json reply;
    Json hidden;
  };
  // Every closed block is removed and the outer whitespace is trimmed: "a", "b" and " c " give "ab
  // c". An unclosed opening tag is left alone, and a non-string reply is returned unchanged.
  for (const Case& c : std::vector<Case>{
           {"a<think>x</think>b<think>y</think> c ", "ab c"},
           {"<think>open</think>kept</think>", "kept</think>"},  // to the nearest close only
           {"<think>never closed", "<think>never closed"},
           {Json{{"k", "<think>v</think>"}}, Json{{"k", "<think>v</think>"}}},
       })
    EXPECT_EQ(hide_think(c.reply), c.hidden) << dumps(c.reply);
}

// ---- Images ----

TEST_F(LlmWidgetsTest, Gpt35RefusesAnImageOnBothPaths) {
  // Runs once on the platform path and once on the OpenAI path, where the same refusal must come
  // first.
  for (bool direct : {false, true}) {
    if (direct) use_openai();
    try {
      gpt({{"model", "gpt-3.5-turbo"}, {"input_image", "https://cdn/x.png"}});
      ADD_FAILURE() << direct;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "the gpt model does not support image input");
    }
  }
  // Neither fake saw a request, so the refusal happens before sending.
  EXPECT_TRUE(openai_.calls().empty());
  EXPECT_TRUE(platform_.calls().empty());
}

TEST_F(LlmWidgetsTest, GptSendsImageUrlsAsTheyAreAndLocalFilesAsDataUrls) {
  use_openai();
  // The three bytes 01 02 FF encode in base64 as "AQL/", which the data URL below must carry.
  write_file_atomic("input/pic.jpg", std::string("\x01\x02\xff", 3));
  openai_.script({.content = "seen"});
  gpt({{"user_prompt", "look"}, {"input_image", "input/pic.jpg"}});
  // Index 1 is the user message after the system message; its content becomes a text part followed
  // by an image part.
  const Json sent = openai_.calls().back().body["messages"][1]["content"];
  EXPECT_EQ(sent, parse_json(R"([{"type": "text", "text": "look"},
      {"type": "image_url", "image_url": {"url": "data:image/png;base64,AQL/"}}])"));
  // The memory keeps the user content as sent.
  EXPECT_EQ(environ_.get("GPT_MEMORY_KEY")["run1_chat"][0]["content"], sent);

  // Manual mode keeps the stored first turn out, so the image part stays at index 1 of the same
  // message.
  gpt({{"user_prompt", "and"}, {"input_image", "https://cdn/y.png"}, {"memory_mode", "manual"}});
  EXPECT_EQ(openai_.calls().back().body["messages"][1]["content"][1]["image_url"]["url"],
            "https://cdn/y.png");

  // A file that may not leave the machine is refused before any request.
  write_file_atomic("settings.json", "{}");
  const size_t before = openai_.calls().size();
  EXPECT_THAT(
      [&] {
        // Only files the widget allows may leave the machine; this one is refused with a message
        // naming it, and the call count does not change.
        gpt({{"input_image", "settings.json"}});
      },
      ::testing::ThrowsMessage<std::runtime_error>(HasSubstr("input_image 'settings.json'")));
  EXPECT_EQ(openai_.calls().size(), before);
}

TEST_F(LlmWidgetsTest, PlatformWidgetsUploadLocalImagesAndSendTheTextImageMap) {
  write_file_atomic("input/pic.png", "PNG");
  answer_platform("a cat");
  DeepSeekV3Widget widget;
  widget(environ_, inputs({{"user_prompt", "what?"}, {"input_image", "input/pic.png"}}));
  auto uploads = platform_.uploads();
  // The platform path uploads the local file and sends the returned URL in place of the path.
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].content, "PNG");
  const Json expected = {{"text", "what?"}, {"image", uploads[0].url}};
  // The user prompt becomes a map of text and image, and memory stores that same map.
  EXPECT_EQ(platform_input()["user_prompt"], expected);
  EXPECT_EQ(environ_.get("DEEPSEEK_MEMORY_KEY")["run1_chat"][0]["content"], expected);

  ClaudeWidget claude;
  claude(environ_, inputs({{"user_prompt", "and?"}, {"input_image", "https://cdn/z.png"}}));
  EXPECT_EQ(platform_input()["user_prompt"],
            (Json{{"text", "and?"}, {"image", "https://cdn/z.png"}}));
  // An http image is passed as it is, so the upload count stays at one.
  EXPECT_EQ(platform_.uploads().size(), 1u);
}

}  // namespace
}  // namespace wendral
