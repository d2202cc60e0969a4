/*
 * Sends a GPT widget's chat turn to a chat-completions HTTP API. make_openai_client reads and
 * checks the base URL, key and timeout settings and builds an OpenAIClient. openai_chat_request
 * turns a ChatTurn into the request JSON. run_chat_on_openai then sends it either as one POST,
 * whose answer reply_of_completion unpacks, or as a server-sent event stream that streamed_reply
 * accumulates. Answers are read through member and first_choice, which return a shared null
 * instead of throwing when something is missing. Every request-side failure goes through
 * fail_request, whose message is built from the completions URL and a reason only.
 */
#include "widgets/language_models/openai_chat.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "core/wendral_exception.h"
#include "infra/confine.h"
#include "infra/files.h"
#include "infra/http_client.h"
#include "infra/settings_registry.h"
#include "infra/text.h"
#include "utils/local_files.h"

namespace wendral {

namespace {

// A single static null lets member and first_choice return a reference without ever referring to a
// temporary.
const Json& none() {
  static const Json null_value;
  return null_value;
}

// `object[key]` when `object` is an object that has it; null otherwise. Answers come from servers
// of every make, so no member is taken for granted.
const Json& member(const Json& object, const char* key) {
  if (!object.is_object()) return none();
  auto it = object.find(key);
  return it == object.end() ? none() : *it;
}

// How long a connection may take to open; reading waits OPENAI_TIMEOUT.
constexpr std::chrono::seconds kConnectTimeout{10};

// The advice names the setting at fault: a bad timeout is no reason to doubt the key.
[[noreturn]] void fail_client(const std::string& error, const char* setting) {
  // This error code and head mark a setup failure, not a failed request.
  throw WendralException(
      error_codes::k1113, error_heads::kOpenAIClientInit,
      "[Warning] Initiate OpenAI error: " + error + ". Please check your `" + setting + "`");
}

// OPENAI_TIMEOUT in seconds, a fraction allowed.
std::chrono::milliseconds openai_timeout() {
  // The setting arrives as seconds in a double. For example, 1.5 becomes llround(1500.0) = 1500
  // ms.
  const double seconds = setting_value(settings::kOpenaiTimeout);
  // The 1 ms floor stops a zero, negative or tiny setting from giving a zero timeout. For example,
  // 0.0004 s rounds to 0 ms and is raised to 1.
  return std::chrono::milliseconds(std::max<long long>(1, std::llround(seconds * 1000)));
}

std::string base64(std::string_view bytes) {
  // Base64 makes 4 characters from every 3 bytes, rounding up; for example, 5 bytes give
  // 4*((5+2)/3) = 8 characters.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  // EVP_EncodeBlock returns how many characters it wrote, and the string is trimmed to that count.
  // A negative return is clamped to 0, so resize never gets a huge size_t.
  out.resize(static_cast<size_t>(std::max(written, 0)));
  return out;
}

// Every declared parameter becomes a property and is also listed in required. Together with strict
// and additionalProperties false, the model must fill in exactly these parameters.
Json openai_tool(const ChatTurn& turn) {
  Json properties = Json::object();
  Json required = Json::array();
  for (const Json& parameter : turn.function_parameters) {
    const std::string name = parameter.at("name").get<std::string>();
    properties[name] = {{"type", parameter.at("type")},
                        {"description", parameter.at("description")}};
    required.push_back(name);
  }
  // The single tool is always sent under the fixed name any_function_name, with a fixed
  // description.
  return Json{{"type", "function"},
              {"function",
               {{"name", "any_function_name"},
                {"strict", true},
                {"description", "any_function_description"},
                {"parameters",
                 {{"type", "object"},
                  {"properties", std::move(properties)},
                  {"required", std::move(required)},
                  {"additionalProperties", false}}}}}};
}

HttpOptions request_options(const OpenAIClient& client) {
  HttpOptions options;
  // An empty key sends no Authorization header at all.
  if (!client.key.empty()) options.headers.emplace_back("Authorization", "Bearer " + client.key);
  options.connect_timeout = kConnectTimeout;
  // idle_timeout limits the wait between bytes, not the whole call. A long stream therefore keeps
  // going as long as data keeps arriving.
  options.idle_timeout = client.timeout;
  return options;
}

// What a failed answer says: OpenAI's {"error": {"message"}} when it has one, else the text.
std::string answer_error(long status, const std::string& body) {
  // The raw body is kept when it is not JSON or has no usable error. For example, status 401 with
  // {"error":{"message":"bad key"}} gives "status 401: " followed by an excerpt of "bad key".
  std::string reason = body;
  if (auto parsed = try_parse_json(body); parsed && parsed->is_object()) {
    const Json& error = member(*parsed, "error");
    // An error member that is a plain string is accepted as the reason too.
    if (member(error, "message").is_string())
      reason = member(error, "message").get<std::string>();
    else if (error.is_string())
      reason = error.get<std::string>();
  }
  return "status " + std::to_string(status) + ": " + excerpt(reason);
}

// The transport error's reason without its "POST <url> failed: " (the URL is named once).
std::string transport_reason(const HttpTransportError& error) {
  const std::string text = error.what();
  const size_t at = text.find(" failed: ");
  // 9 is the length of " failed: ", so only the text after it is kept. For example, "POST u
  // failed: timed out" becomes "timed out". Without the marker, the whole message is kept.
  return at == std::string::npos ? text : text.substr(at + 9);
}

[[noreturn]] void fail_request(const OpenAIClient& client, const std::string& reason) {
  // Each failure reads "the chat completions request to <url> failed: <reason>", as a plain
  // runtime_error rather than a WendralException.
  throw std::runtime_error("the chat completions request to " + client.completions_url +
                           " failed: " + reason);
}

// The first choice of an answer or a stream chunk; null when "choices" is missing or empty (Azure's
// first chunk and the usage chunk of OpenAI and vLLM carry "choices": []).
const Json& first_choice(const Json& answer) {
  const Json& choices = member(answer, "choices");
  if (!choices.is_array() || choices.empty()) return none();
  return choices.front();
}

Json reply_of_completion(const OpenAIClient& client, const std::string& text) {
  auto answer = try_parse_json(text);
  // Checks run in order: the answer must be JSON, then the first choice must have a message
  // object, then tool calls are tried before content. A tool-calling answer whose content is null
  // still succeeds.
  if (!answer) fail_request(client, "the answer is not JSON: " + excerpt(text));
  const Json& message = member(first_choice(*answer), "message");
  if (!message.is_object()) fail_request(client, "the answer has no message: " + excerpt(text));
  const Json& tool_calls = member(message, "tool_calls");
  if (tool_calls.is_array() && !tool_calls.empty()) {
    const Json& arguments = member(member(tool_calls.front(), "function"), "arguments");
    // Only the first tool call is used. Its arguments arrive as a JSON string, and a non-string
    // value fails the same way unparsable text does.
    auto parsed = arguments.is_string() ? try_parse_json(arguments.get<std::string>())
                                        : std::optional<Json>();
    if (!parsed)
      fail_request(client, "the tool call's arguments are not JSON: " + excerpt(text));
    return *parsed;
  }
  const Json& content = member(message, "content");
  if (!content.is_string())
    fail_request(client, "the answer's message has no content: " + excerpt(text));
  // The content is returned as a JSON string and is not parsed any further.
  return content;
}

Json streamed_reply(const OpenAIClient& client, const std::string& body,
                    const ProgressFn& progress) {
  std::string reply;
  std::string stream_error;
  // The callback runs for each event as it arrives, and returning false ends the reading. Errors
  // found here are not thrown; they are stored in stream_error and raised only after the HTTP
  // status check, so a non-2xx status takes precedence over them.
  auto on_event = [&](const ServerSentEvent& event) {
    if (event.data == "[DONE]") return false;
    auto chunk = try_parse_json(event.data);
    if (!chunk) {
      stream_error = "the stream sent an event that is not JSON: " + excerpt(event.data);
      return false;
    }
    // This check comes before the choices, so an error object is reported with its message instead
    // of being skipped as a chunk with no text. The 200 only labels the message.
    if (chunk->is_object() && chunk->contains("error")) {
      stream_error = "the stream reported an error: " + answer_error(200, event.data);
      return false;
    }
    // A chunk without choices (a usage report, a content-filter note) carries no text.
    const Json& content = member(member(first_choice(*chunk), "delta"), "content");
    if (content.is_null()) return true;
    // Non-string content is serialized rather than dropped. progress always gets the whole text so
    // far; for example, deltas "Hel" then "lo" give "Hel" then "Hello".
    reply += content.is_string() ? content.get<std::string>() : dumps(content);
    if (progress) progress(0, reply);
    return true;
  };
  HttpResponse response;
  try {
    response = http_stream_events("POST", client.completions_url, body, "application/json",
                                  on_event, request_options(client));
  } catch (const HttpTransportError& e) {
    fail_request(client, transport_reason(e));
  }
  if (!response.ok()) fail_request(client, answer_error(response.status, response.body));
  if (!stream_error.empty()) fail_request(client, stream_error);
  // The accumulated text becomes a JSON string. A stream that sent no text gives an empty reply,
  // not an error.
  return reply;
}

}  // namespace

std::optional<std::string> configured_openai_base_url() {
  return setting_if_set(settings::kOpenaiBaseUrl);
}

bool uses_openai_directly() {
  // Either setting alone is enough to bypass the platform.
  return setting_if_set(settings::kOpenaiApiKey).has_value() ||
         configured_openai_base_url().has_value();
}

OpenAIClient make_openai_client() {
  OpenAIClient client;
  std::string base = configured_openai_base_url().value_or(kDefaultOpenAIBaseUrl);
  while (!base.empty() && base.back() == '/') base.pop_back();
  // An empty or slash-only base fails here, because after stripping it no longer starts with a
  // scheme.
  if (!(base.starts_with("http://") || base.starts_with("https://")) || !is_valid_url(base))
    fail_client("OPENAI_BASE_URL '" + excerpt(base) + "' is not an http or https URL",
                "OPENAI_BASE_URL");
  client.completions_url = base + "/chat/completions";

  client.key = setting_value(settings::kOpenaiApiKey);
  // Bytes below 0x20 and DEL would split or end the Authorization header line, so such a key is
  // refused. Casting to unsigned char keeps bytes of 0x80 and above from reading as negative and
  // being refused.
  if (std::any_of(client.key.begin(), client.key.end(),
                  [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
    fail_client("the key holds a line break or another control character", "OPENAI_API_KEY");

  // The timeout is read last, so a bad URL or key is reported first.
  client.timeout = openai_timeout();
  return client;
}

Json openai_chat_request(const ChatTurn& turn, const std::string& model, bool stream) {
  // turn.config must point to a JSON object. Any missing member falls back to the same default
  // that chat_fields declares.
  const Json& config = *turn.config;
  Json messages = Json::array();
  // The messages go in this order: the system prompt, each memory item as stored, then the user
  // turn.
  messages.push_back(Json{{"role", "system"}, {"content", turn.system_prompt}});
  for (const Json& item : turn.memory) messages.push_back(item);
  messages.push_back(Json{{"role", "user"}, {"content", turn.user_content}});

  Json request = Json::object();
  request["model"] = model;
  request["temperature"] = config.value("temperature", Json(0.7));
  request["top_p"] = config.value("top_p", Json(1.0));
  // max_tokens is sent only when it is set; otherwise the server applies its own limit.
  if (const Json max_tokens = config.value("max_tokens", Json(nullptr)); !max_tokens.is_null())
    request["max_tokens"] = max_tokens;
  request["stream"] = stream;
  request["presence_penalty"] = config.value("presence_penalty", Json(0.0));
  request["frequency_penalty"] = config.value("frequency_penalty", Json(0.0));
  request["messages"] = std::move(messages);
  if (turn.calls_function()) {
    request["tools"] = Json::array({openai_tool(turn)});
    // The value "required" makes the model call the tool, so the answer comes back as tool
    // arguments.
    request["tool_choice"] = "required";
  }
  return request;
}

Json run_chat_on_openai(const OpenAIClient& client, ChatTurn& turn, const std::string& model,
                        bool stream, const std::string& image_url, const ProgressFn& progress) {
  // The turn is changed in place. After this call its user_content is the two-part array, not the
  // original text.
  if (!image_url.empty()) {
    turn.user_content =
        Json::array({Json{{"type", "text"}, {"text", turn.user_content}},
                     Json{{"type", "image_url"}, {"image_url", {{"url", image_url}}}}});
  }
  const std::string body = dumps(openai_chat_request(turn, model, stream));
  // The streaming path returns only the accumulated text; tool-call arguments are not unpacked on
  // this path.
  if (stream) return streamed_reply(client, body, progress);

  HttpResponse response;
  try {
    response = http_request("POST", client.completions_url, body, "application/json",
                            request_options(client));
  } catch (const HttpTransportError& e) {
    fail_request(client, transport_reason(e));
  }
  if (!response.ok()) fail_request(client, answer_error(response.status, response.body));
  return reply_of_completion(client, response.body);
}

std::string openai_image_url(const std::string& input_image) {
  // The URL check comes first, so a value that is a valid URL is sent as it is, even if it also
  // names a file.
  if (is_valid_url(input_image)) return input_image;
  auto file = usable_local_file(input_image);
  if (!file)
    throw std::runtime_error("input_image '" + excerpt(input_image) +
                             "' is neither a URL nor a readable local file: there is no such "
                             "file, or " + kLocalFileRule);
  // The data URL always says image/png, whatever the file's actual format.
  return "data:image/png;base64," + base64(read_file(*file));
}

}  // namespace wendral
