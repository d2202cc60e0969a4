/*
 * Prepares and finishes the chat turns that the language-model widgets share. prepare_chat_turn
 * turns a validated config into a ChatTurn, run_chat_on_platform runs it on the platform, and
 * remember_chat_turn writes the conversation back under the run id. Both memory accesses go
 * through Environ::update on the widget kind's memory key, each inside a single update call.
 */
#include "widgets/language_models/llm_chat.h"

#include <algorithm>
#include <stdexcept>

#include "core/wendral_exception.h"
#include "infra/log.h"
#include "infra/text.h"
#include "utils/local_files.h"
#include "utils/platform_client.h"

namespace wendral {

namespace {

constexpr const char* kBlanks = " \t\n\r\v\f";

// Strips the characters in kBlanks from both ends, and gives "" for empty or all-blank text; for
// example, "  a b \n" gives "a b".
std::string trim(const std::string& text) {
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

std::string text_or_empty(const Json& value) {
  return value.is_string() ? value.get<std::string>() : "";
}

// A value as the platform's failure text shows it: text as it is, a missing value as None.
std::string answer_text(const Json& body, const char* key) {
  // A non-object body, a missing key or a null value shows as "None"; a value that is not text is
  // dumped to JSON text before excerpt is applied.
  if (!body.is_object() || !body.contains(key) || body.at(key).is_null()) return "None";
  const Json& value = body.at(key);
  return excerpt(value.is_string() ? value.get<std::string>() : dumps(value));
}

Json stored_conversation(Environ& environ, const ChatTurn& turn) {
  // The read goes through update so a missing or non-object map is replaced by an empty object in
  // the same step. A run id with no stored array gives an empty conversation.
  return environ.update(turn.kind.memory_key, [&](Json& memories) {
    if (!memories.is_object()) memories = Json::object();
    auto it = memories.find(turn.widget_run_id);
    return it != memories.end() && it->is_array() ? *it : Json::array();
  });
}

Json platform_input(const ChatTurn& turn) {
  const Json& config = *turn.config;
  Json input = Json::object();
  input["system_prompt"] = turn.system_prompt;
  input["user_prompt"] = turn.user_content;
  for (const char* key : {"temperature", "top_p", "max_tokens", "presence_penalty",
                          "frequency_penalty", "knowledge_base_token"})
    input[key] = config.value(key, Json(nullptr));
  input["memory"] = turn.memory;
  if (!turn.calls_function()) return input;
  const bool defaults = turn.kind.cleans_function_name;
  // GPT and Claude replace an empty name or description with a placeholder, while DeepSeek sends
  // them empty.
  input["function_name"] =
      defaults && turn.function_name.empty() ? "any_function_name" : turn.function_name;
  input["function_description"] = defaults && turn.function_description.empty()
                                      ? "any function description"
                                      : turn.function_description;
  input["function_parameters"] = turn.function_parameters;
  return input;
}

}  // namespace

ChatTurn prepare_chat_turn(Environ& environ, const Json& config, const ChatWidgetKind& kind) {
  ChatTurn turn{.kind = kind, .config = &config};
  // A missing widget_run_id becomes the text "null", so all such calls share one conversation; a
  // non-text id becomes its JSON text.
  const Json& run_id = config.value("widget_run_id", Json(nullptr));
  turn.widget_run_id = run_id.is_string() ? run_id.get<std::string>() : dumps(run_id);
  log_info("widget_run_id: " + turn.widget_run_id);

  // Any memory_mode other than "auto" takes the config's own memory list, and at() throws when an
  // item lacks role or content.
  turn.auto_memory = config.value("memory_mode", std::string("auto")) == "auto";
  if (turn.auto_memory) {
    turn.memory = stored_conversation(environ, turn);
  } else {
    for (const Json& item : config.value("memory", Json::array()))
      turn.memory.push_back(Json{{"role", item.at("role")}, {"content", item.at("content")}});
  }

  turn.system_prompt = text_or_empty(config.value("system_prompt", Json(nullptr)));
  turn.user_content = text_or_empty(config.value("user_prompt", Json(nullptr)));
  turn.function_name = text_or_empty(config.value("function_name", Json(nullptr)));
  turn.function_description = text_or_empty(config.value("function_description", Json(nullptr)));
  if (kind.cleans_function_name && !turn.function_name.empty()) {
    // After trimming, every inner space is removed as well; " get weather " becomes "getweather".
    // Only ' ' is erased from the inside.
    turn.function_name = trim(turn.function_name);
    std::erase(turn.function_name, ' ');
  }
  for (const Json& parameter : config.value("function_parameters", Json::array())) {
    turn.function_parameters.push_back(
        Json{{"name", parameter.at("name")},
             {"type", parameter.at("type")},
             {"default", parameter.value("default", Json(nullptr))},
             {"description", parameter.value("description", Json(nullptr))}});
  }
  return turn;
}

void remember_chat_turn(Environ& environ, const ChatTurn& turn, const Json& reply) {
  if (!turn.auto_memory) return;
  // The conversation is built from the memory taken at preparation, then written whole under the
  // run id, replacing what is stored there.
  Json conversation = turn.memory;
  conversation.push_back(Json{{"role", "user"}, {"content", turn.user_content}});
  conversation.push_back(
      Json{{"role", "assistant"}, {"content", reply.is_string() ? reply : Json(dumps(reply))}});
  environ.update(turn.kind.memory_key, [&](Json& memories) {
    if (!memories.is_object()) memories = Json::object();
    memories[turn.widget_run_id] = std::move(conversation);
  });
}

Json run_chat_on_platform(Environ& environ, ChatTurn& turn, const std::string& widget_id,
                          const std::string& image_url) {
  // This changes the turn itself, so remember_chat_turn later stores this {"text","image"} object
  // as the user content.
  if (!image_url.empty())
    turn.user_content = Json{{"text", turn.user_content}, {"image", image_url}};
  PlatformAnswer answer =
      platform_widget_run(widget_id, platform_input(turn), brannic_headers_of(environ));
  if (answer.status != 200)
    throw WendralException(error_codes::kWidgetExecution, error_heads::kWidgetExecution,
                           "widget failed to run reason:" + answer_text(answer.body, "reason") +
                               " message:" + answer_text(answer.body, "message"));
  Json result = parse_platform_result(answer.body);
  // A function-calling result must be an object holding "_arguments", which is parsed again by
  // wrapping it as a "result".
  if (!turn.calls_function()) return result;
  if (!result.is_object() || !result.contains("_arguments"))
    throw std::runtime_error("the platform's function-calling result has no _arguments: " +
                             excerpt(dumps(result)));
  return parse_platform_result(Json{{"result", result.at("_arguments")}});
}

std::string chat_input_image(const Json& config) {
  return text_or_empty(config.value("input_image", Json(nullptr)));
}

std::string platform_image_url(const std::string& input_image) {
  // A valid URL passes through unchanged; anything else is taken as a local file and uploaded.
  if (is_valid_url(input_image)) return input_image;
  return upload_file_to_brannic(input_image);
}

Json hide_think(const Json& reply) {
  if (!reply.is_string()) return reply;
  const std::string& text = reply.get_ref<const std::string&>();
  static constexpr std::string_view kOpen = "<think>";
  static constexpr std::string_view kClose = "</think>";
  std::string kept;
  size_t at = 0;
  for (;;) {
    // Each pass finds the next "<think>" and the nearest "</think>" after it, and an unclosed
    // "<think>" ends the loop and stays as text. For example, "a<think>x</think>b" keeps "a" and
    // "b", giving "ab".
    const size_t open = text.find(kOpen, at);
    const size_t close = open == std::string::npos ? open : text.find(kClose, open + kOpen.size());
    if (close == std::string::npos) break;
    kept.append(text, at, open - at);
    at = close + kClose.size();
  }
  kept.append(text, at);
  return trim(kept);
}

}  // namespace wendral
