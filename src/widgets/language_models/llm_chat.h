// One chat turn of a language-model widget: what the four widgets (GPT, Claude, DeepSeek V3 and
// R1) share between reading their validated config and giving their reply. The conversation
// memory per `widget_run_id` in the run's Environ, the platform run with its "input" text, the
// image forms, and the removal of R1's thinking.
// Plain functions over values the caller owns; any thread may call them. The memory maps are read
// and written through Environ::update, so tasks of one run that run side by side stay apart.
#pragma once

#include <string>

#include "infra/json.h"
#include "utils/environ.h"

namespace wendral {

// How the widgets differ in the shared steps.
struct ChatWidgetKind {
  const char* memory_key;  // the Environ map of run id to conversation
  // GPT and Claude send the function name without blanks, and "any_function_name" / "any
  // function description" for an empty name / description; DeepSeek sends both as given.
  bool cleans_function_name;
};

inline constexpr ChatWidgetKind kGptChat{environ_keys::kGptMemory, true};
inline constexpr ChatWidgetKind kClaudeChat{environ_keys::kClaudeMemory, true};
inline constexpr ChatWidgetKind kDeepSeekChat{environ_keys::kDeepSeekMemory, false};

// A turn after the common preparation.
struct ChatTurn {
  ChatWidgetKind kind;
  std::string widget_run_id;  // the memory's key ("null" when the call has none)
  bool auto_memory = true;    // memory_mode "auto": read before and stored after the run
  std::string system_prompt;
  // The user prompt: text, or after the image step the platform's {"text", "image"} map or
  // OpenAI's two-part content array. Stored as sent.
  Json user_content;
  Json memory = Json::array();  // [{"role", "content"}, ...] in conversation order
  std::string function_name;    // trimmed and without blanks for GPT and Claude
  std::string function_description;
  Json function_parameters = Json::array();  // [{"name", "type", "default", "description"}]
  const Json* config = nullptr;              // the validated inputs record (sampling settings)

  bool calls_function() const { return !function_parameters.empty(); }
};

// The common preparation: logs the run id; with memory_mode "auto" creates the widget's memory
// map in `environ` when absent and takes the stored conversation of the run id (the config's own
// `memory` is ignored); with "manual" takes the config's `memory`; prompts default to ""; the
// function name of GPT and Claude is trimmed and loses every blank. `config` must outlive the
// turn.
ChatTurn prepare_chat_turn(Environ& environ, const Json& config, const ChatWidgetKind& kind);

// After a successful run with memory_mode "auto": appends {"role": "user", "content": <the user
// content as sent>} and {"role": "assistant", "content": <the reply as text; a map as its JSON
// text>} to the conversation and stores it under the run id. Does nothing for "manual".
void remember_chat_turn(Environ& environ, const ChatTurn& turn, const Json& reply);

// The platform's widget run of the turn ("widget_id" `widget_id`, with the run's
// BRANNIC_HEADERS). An image URL, when given, makes the user prompt {"text", "image"} first.
// Gives the parsed "result", or with function parameters the parsed "_arguments" of it.
// Throws WendralException "WENDRAL-1102" "widget failed to run reason:<reason> message:<message>"
// for a status other than 200, std::runtime_error for a missing BRANNIC_API_KEY (before any
// request), an answer that is not JSON or a result that is not; HttpTransportError when no
// answer arrives.
Json run_chat_on_platform(Environ& environ, ChatTurn& turn, const std::string& widget_id,
                          const std::string& image_url);

// The config's `input_image`, or "" when it has none (null or empty).
std::string chat_input_image(const Json& config);

// The image of a platform widget: a URL as it is; a local file uploaded to the platform's file
// store and replaced by its URL (utils/local_files.h, upload_file_to_brannic).
std::string platform_image_url(const std::string& input_image);

// The reply without its thinking: every span from "<think>" to the nearest following "</think>"
// (line breaks included) removed, then trimmed. A reply that is not text is given back as it is.
Json hide_think(const Json& reply);

}  // namespace wendral
