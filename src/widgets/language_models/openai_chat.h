// The GPT widget's own way to a model: OpenAI's chat completions API, or any server that speaks
// it (a local llama.cpp server, vLLM, Ollama) when the setting OPENAI_BASE_URL names one.
// Settings are read from the configuration at each call, so a settings save takes effect at once:
//   OPENAI_API_KEY   the bearer key (a server of the user's own may need none)
//   OPENAI_BASE_URL  the API's base URL (default https://api.openai.com/v1); requests go to
//                    "<base>/chat/completions"
//   OPENAI_TIMEOUT   seconds without a byte from the server before a call gives up (default 600;
//                    a fraction such as 1.5 is allowed)
// Stateless; any thread may call these. The key is never logged or put in an error.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "infra/json.h"
#include "utils/base_widget.h"
#include "widgets/language_models/llm_chat.h"

namespace wendral {

inline constexpr const char* kDefaultOpenAIBaseUrl = "https://api.openai.com/v1";

// OPENAI_BASE_URL when set to a non-empty text.
std::optional<std::string> configured_openai_base_url();

// True when GPT talks to the chat completions API itself rather than through the platform: an
// OpenAI key is set, or a base URL names a server of the user's choosing (whose bytes must not
// take a detour through the platform).
bool uses_openai_directly();

// Where and how the calls go, checked once per run ("the client").
struct OpenAIClient {
  std::string completions_url;
  std::string key;  // may be empty for a server of the user's own
  std::chrono::milliseconds timeout{600'000};
};

// The client of the current settings. Throws WendralException "WENDRAL-1113" "OpenAI Client
// Initialization Error" "[Warning] Initiate OpenAI error: <error>. Please check your `<setting>`"
// naming the setting at fault: OPENAI_BASE_URL when it is not an http(s) URL, OPENAI_API_KEY when
// the key would break the request's header, OPENAI_TIMEOUT when it is not a positive number of
// seconds.
OpenAIClient make_openai_client();

// The chat completion request of the turn: model, temperature, top_p, max_tokens (left out when
// null), stream, presence_penalty, frequency_penalty, the messages (system, memory, user) and,
// with function parameters, the one required tool "any_function_name" whose parameters are the
// declared ones (all required, no others).
Json openai_chat_request(const ChatTurn& turn, const std::string& model, bool stream);

// Runs the turn. An image URL, when given, makes the user prompt the two-part content array first.
// Not streaming: the reply is the first choice's content, or the parsed arguments of its first
// tool call. Streaming: the events are read as they arrive and after each delta whose content is
// not null `progress` gets the whole reply so far as `stream_output`; the reply is the full text.
// Throws std::runtime_error naming the URL and the reason for a status other than 2xx, a
// transport failure or time-out, a stream that breaks off or reports an error, and an answer
// without a reply.
Json run_chat_on_openai(const OpenAIClient& client, ChatTurn& turn, const std::string& model,
                        bool stream, const std::string& image_url, const ProgressFn& progress);

// The image for OpenAI: a URL as it is; a local file inside the data directory as the data URL
// "data:image/png;base64,<its bytes>" whatever its format. Throws std::runtime_error naming the
// value when it is neither.
std::string openai_image_url(const std::string& input_image);

}  // namespace wendral
