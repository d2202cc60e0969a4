#include "servers/app_run_service.h"

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/validation_error.h"
#include "infra/confine.h"
#include "infra/exception_text.h"
#include "infra/files.h"
#include "infra/log.h"
#include "infra/uuid.h"
#include "runners/app_runner.h"
#include "runners/runner.h"
#include "servers/http/event_stream.h"
#include "servers/project_tree.h"
#include "utils/automata_load.h"
#include "utils/environ.h"
#include "utils/hash_value.h"
#include "utils/template.h"
#include "utils/truth.h"

namespace wendral {

namespace fs = std::filesystem;

namespace {

using T = FieldType;

constexpr const char* kRunRecordFile = "runtime_data.json";
constexpr const char* kStateExit = "state_exit";
constexpr auto kQueuingInterval = std::chrono::seconds(2);

std::string local_time_text() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buffer[32];
  std::strftime(buffer, sizeof(buffer), "%Y-%m-%d %H:%M:%S", &local);
  return buffer;
}

}  // namespace

// ---- Request records ----

const RecordSchemaRef& run_app_request_schema() {
  static const RecordSchemaRef schema = make_record({
      .name = "RunAppRequest",
      .fields =
          {Field{.name = "form_data", .type = T::map(T::any()), .default_value = Json::object()},
           Field{.name = "session_id", .type = T::string(), .default_value = ""},
           Field{.name = "embedObjs",
                 .type = T::array(T::nested(UserSendEmbedObj::schema())),
                 .default_value = Json::array()},
           Field{.name = "buttonId", .type = T::string(), .default_value = ""},
           Field{.name = "messageType", .type = T::integer()},
           Field{.name = "text", .type = T::string(), .default_value = ""},
           Field{.name = "message", .type = T::string(), .default_value = ""},
           Field{.name = "payload", .type = T::map(T::any()), .default_value = Json::object()}},
  });
  return schema;
}

const RecordSchemaRef& BrannicUserInput::schema() {
  static const RecordSchemaRef schema = make_record({
      .name = "BrannicUserInput",
      .fields = {Field{.name = "type", .type = T::any_of({T::string(), T::integer()})},
                 Field{.name = "form", .type = T::map(T::any()), .default_value = Json::object()},
                 Field{.name = "button_id", .type = T::string(), .default_value = ""},
                 Field{.name = "text", .type = T::string(), .default_value = ""},
                 Field{.name = "embeded_objects",
                       .type = T::array(T::map(T::any())),
                       .default_value = Json::array()},
                 Field{
                     .name = "payload", .type = T::map(T::any()), .default_value = Json::object()},
                 Field{.name = "event_name", .type = T::string(), .default_value = ""}},
  });
  return schema;
}

BrannicUserInput BrannicUserInput::from_json(const Json& value) {
  Json record = schema()->validate(value);
  BrannicUserInput out;
  const Json& type = record["type"];
  out.type = type.is_string() ? type.get<std::string>() : std::to_string(type.get<std::int64_t>());
  out.form = std::move(record["form"]);
  out.button_id = record["button_id"].get<std::string>();
  out.text = record["text"].get<std::string>();
  out.embeded_objects = std::move(record["embeded_objects"]);
  out.payload = std::move(record["payload"]);
  out.event_name = record["event_name"].get<std::string>();
  return out;
}

BrannicUserInput convert_to_brannic_user_input(const Json& request) {
  BrannicUserInput out;
  out.type = std::to_string(request["messageType"].get<std::int64_t>());
  out.form = request["form_data"];
  out.button_id = request["buttonId"].get<std::string>();
  out.text = request["message"].get<std::string>();
  out.embeded_objects = request["embedObjs"];
  return out;
}

// ---- prepare_payload ----

namespace {

// The urls of the attachments of one type.
Json urls_of_type(const Json& embeded_objects, std::string_view type) {
  Json urls = Json::array();
  for (const Json& object : embeded_objects) {
    if (!object.is_object()) continue;
    auto t = object.find("type");
    auto url = object.find("url");
    if (t != object.end() && t->is_string() && t->get_ref<const std::string&>() == type &&
        url != object.end()) {
      urls.push_back(*url);
    }
  }
  return urls;
}

void write_chat_keys(Json& form, const BrannicUserInput& input) {
  form["CHAT_MESSAGE"] = input.text;
  if (input.embeded_objects.empty()) return;
  const std::pair<const char*, const char*> kinds[] = {
      {"CHAT_IMAGES", "MESSAGE_METADATA_TYPE_IMAGE_FILE"},
      {"CHAT_VIDEOS", "MESSAGE_METADATA_TYPE_VIDEO_FILE"},
      {"CHAT_AUDIOS", "MESSAGE_METADATA_TYPE_AUDIO_FILE"},
      {"CHAT_TEXT_FILES", "MESSAGE_METADATA_TYPE_TEXT_FILE"},
      {"CHAT_FILES", "MESSAGE_METADATA_FILE"},
  };
  Json lists = Json::object();
  for (const auto& [key, type] : kinds) {
    Json urls = urls_of_type(input.embeded_objects, type);
    if (!urls.empty()) form[key] = urls;
    lists[key] = std::move(urls);
  }
  // Every file the chat box took, audio aside.
  Json files = Json::array();
  for (const char* key : {"CHAT_FILES", "CHAT_TEXT_FILES", "CHAT_IMAGES", "CHAT_VIDEOS"}) {
    for (const Json& url : lists[key]) files.push_back(url);
  }
  form["CHAT_FILES"] = std::move(files);
}

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(separator, start);
    parts.emplace_back(text.substr(start, at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

// The event the session offers under `key`; an event it does not offer is refused, a button of an
// earlier message as such.
const EventItem& offered_event(const SessionState& sess_state, const std::string& key) {
  auto it = sess_state.event_mapping.find(key);
  if (it != sess_state.event_mapping.end()) return it->second;
  const std::string message = "Get event_name from event_mapping failed, KeyError: " + key;
  std::vector<std::string> parts = split(key, '_');
  bool earlier_button = parts.size() == 4 && parts[0] == "MESSAGE" && parts[2] == "BUTTON" &&
                        split(key, ':').size() != 4;
  throw WendralException(
      error_codes::kUnknown,
      earlier_button ? error_heads::kHistoricalEvent : error_heads::kInvalidEvent, message);
}

// Every value of `values` evaluated over {"payload": payload}.
Json evaluate_over_payload(const Json& values, const Json& payload) {
  Json context = Json{{"payload", payload}};
  Json out = Json::object();
  for (auto it = values.begin(); it != values.end(); ++it) {
    out[it.key()] = calc_expression(*it, context);
  }
  return out;
}

// The tweet of an X event as the app's expressions read it.
Json x_payload_of(const BrannicUserInput& input) {
  Json payload = input.payload;
  auto media = payload.find("media_url");
  payload["images"] = media != payload.end() ? *media : Json::array();
  if (auto user = payload.find("user"); user != payload.end()) {
    Json parsed = user->is_string() ? parse_json(user->get<std::string>()) : *user;
    if (parsed.is_object()) {
      auto bot = parsed.find("bot");
      parsed["is_bot"] = bot != parsed.end() ? *bot : Json(nullptr);
    }
    payload["user"] = std::move(parsed);
  }
  return payload;
}

}  // namespace

Json prepare_payload(const Automata& automata, const BrannicUserInput& user_input,
                     SessionState& sess_state) {
  Json form = user_input.form.is_object() ? user_input.form : Json::object();
  std::optional<std::string> event_key;
  const std::string& type = user_input.type;

  if (type == "15") {
    event_key = user_input.button_id;
    if (!user_input.payload.empty()) {
      const EventItem& event = offered_event(sess_state, *event_key);
      // A transaction's result comes back under the platform's key names; the app's expressions
      // read the names its own payload used.
      Json payload = user_input.payload;
      auto mapping = sess_state.environ.find(kPayloadMapping);
      if (mapping != sess_state.environ.end() && mapping->is_object()) {
        for (auto it = mapping->begin(); it != mapping->end(); ++it) {
          if (!it->is_string() || !payload.contains(it.key())) continue;
          Json value = std::move(payload[it.key()]);
          payload.erase(it.key());
          payload[it->get<std::string>()] = std::move(value);
        }
      }
      Json evaluated = evaluate_over_payload(event.target_inputs_transition, payload);
      for (auto& [key, value] : evaluated.items()) form[key] = std::move(value);
    }
  } else if (type == "1") {
    event_key = event_keys::kChat;
    write_chat_keys(form, user_input);
  } else if (type == "20" || type == "21") {
    event_key = type == "20" ? event_names::kXMentioned : event_names::kXPinnedReplied;
    const EventItem& event = offered_event(sess_state, *event_key);
    form = evaluate_over_payload(event.target_inputs_transition, x_payload_of(user_input));
  } else if (type == "22") {
    event_key = user_input.button_id;
  } else if (type == "23") {
    event_key = user_input.event_name;
  }
  log_info("event_name: " + (event_key ? *event_key : std::string("None")));

  Json payload = Json::object();
  std::string next_state;
  if (!event_key) {
    next_state = automata.initial;
  } else {
    const EventItem& event = offered_event(sess_state, *event_key);
    next_state = event.target_state;
    if (event.target_inputs_transition.is_object()) payload = event.target_inputs_transition;
  }
  for (auto& [key, value] : form.items()) payload[key] = value;
  sess_state.current_state = next_state;
  return payload;
}

// ---- The reply ----

const std::vector<std::string>& image_extensions() {
  static const std::vector<std::string> list = {".jpg", ".jpeg", ".png", ".gif",
                                                ".bmp", ".webp", ".svg", ".tiff"};
  return list;
}

const std::vector<std::string>& video_extensions() {
  static const std::vector<std::string> list = {".mp4", ".avi",  ".mov", ".wmv", ".flv",
                                                ".mkv", ".webm", ".m4v", ".3gp"};
  return list;
}

const std::vector<std::string>& text_file_extensions() {
  static const std::vector<std::string> list = {".txt",  ".md",  ".json", ".csv",  ".pdf",  ".doc",
                                                ".docx", ".xls", ".xlsx", ".ppt",  ".pptx", ".xml",
                                                ".yaml", ".yml", ".ini",  ".conf", ".log"};
  return list;
}

const std::vector<std::string>& file_extensions() {
  static const std::vector<std::string> list = [] {
    std::vector<std::string> all = image_extensions();
    all.insert(all.end(), video_extensions().begin(), video_extensions().end());
    all.insert(all.end(), text_file_extensions().begin(), text_file_extensions().end());
    return all;
  }();
  return list;
}

namespace {

std::int64_t upload_count(const Input& input, std::string_view attr) {
  Json value = input.get_validation_attr(attr);
  return value.is_number_integer() ? value.get<std::int64_t>() : 1;
}

std::optional<FileInfo> file_info_for(const Input& input) {
  FileInfo info;
  if (input.type == "image") {
    info.type = to_text(EmbedObjType::kImage);
    info.fileExtensions = image_extensions();
  } else if (input.type == "video") {
    info.type = to_text(EmbedObjType::kVideo);
    info.fileExtensions = video_extensions();
  } else if (input.type == "text_file") {
    info.type = to_text(EmbedObjType::kDoc);
    info.fileExtensions = text_file_extensions();
  } else if (input.type == "file") {
    info.type = to_text(EmbedObjType::kUnknown);
    info.fileExtensions = file_extensions();
  } else {
    return std::nullopt;
  }
  info.minUploadNum = upload_count(input, "min_items");
  info.maxUploadNum = upload_count(input, "max_items");
  return info;
}

}  // namespace

FormSchema build_form_schema(const InputMap& target_inputs) {
  FormSchema out;
  if (target_inputs.empty()) return out;
  Json properties = Json::object();
  Json required = Json::array();
  for (const auto& [key, entry] : target_inputs) {
    const Input* input = std::get_if<Input>(&entry);
    if (!input) continue;
    if (input->user_input) required.push_back(key);
    Json validations = Json::array();
    for (const Validation& validation : input->validations)
      validations.push_back(validation.to_json());
    Json property = Json::object();
    property["name"] = input->name;
    property["type"] = input->type == "text" ? std::string("string") : input->type;
    property["description"] = input->description ? Json(*input->description) : Json(nullptr);
    property["default"] = input->default_value;
    property["required"] = input->user_input;
    property["validations"] = std::move(validations);
    if (is_true(input->choices)) property["enum"] = input->choices;
    properties[key] = std::move(property);

    if (input->source != "IM") continue;
    MessageInputSetting& setting = out.input_setting;
    if (input->type == "audio") {
      setting.canInputAudio = true;
    } else if (auto info = file_info_for(*input)) {
      setting.canUploadFile = true;
      setting.supportedFileInfos.push_back(std::move(*info));
    } else if (input->type == "text" || input->type == "string") {
      setting.canInputText = true;
    }
  }
  out.schema = Json{{"properties", std::move(properties)}, {"required", std::move(required)}};
  return out;
}

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string strip(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && is_space(text[begin])) ++begin;
  while (end > begin && is_space(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

// The first quoted value of `src=` in a tag's attributes: [begin, end) of the value, without its
// quotes. A value runs to the next quote of either kind and must not be empty.
std::optional<std::pair<std::size_t, std::size_t>> find_src(std::string_view attrs) {
  for (std::size_t at = attrs.find("src="); at != std::string_view::npos;
       at = attrs.find("src=", at + 1)) {
    std::size_t open = at + 4;
    if (open >= attrs.size() || (attrs[open] != '"' && attrs[open] != '\'')) continue;
    std::size_t close = attrs.find_first_of("\"'", open + 1);
    if (close == std::string_view::npos || close == open + 1) continue;
    return std::make_pair(open + 1, close);
  }
  return std::nullopt;
}

// A local file the files endpoint will serve, by the endpoint's own rule: a path relative to the
// working directory that stays inside it and names a file that may leave the machine.
bool is_local_file(const std::string& path) {
  std::error_code ec;
  auto confined = confine_path(fs::current_path(ec), path);
  return !ec && confined && usable_local_file(confined->native());
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

std::string process_text_embeded_uri(const Json& text) {
  if (text.is_null()) return "";
  const std::string input = text.is_string() ? text.get<std::string>() : text_form(text);
  static const std::string_view kTags[] = {"img", "video", "audio", "source"};
  std::string out;
  out.reserve(input.size());
  std::size_t copied = 0;
  for (std::size_t at = input.find('<'); at != std::string::npos; at = input.find('<', at + 1)) {
    std::string_view rest = std::string_view(input).substr(at + 1);
    std::string_view tag;
    for (std::string_view name : kTags) {
      if (rest.substr(0, name.size()) == name) {
        tag = name;
        break;
      }
    }
    if (tag.empty()) continue;
    std::size_t cursor = at + 1 + tag.size();
    std::size_t attrs_begin = cursor;
    while (attrs_begin < input.size() && is_space(input[attrs_begin])) ++attrs_begin;
    if (attrs_begin == cursor) continue;  // the name must be followed by white space
    std::size_t close = input.find('>', attrs_begin);
    if (close == std::string::npos) continue;
    std::string attrs = input.substr(attrs_begin, close - attrs_begin);
    auto src = find_src(attrs);
    if (!src) continue;
    const std::string original = attrs.substr(src->first, src->second - src->first);
    const std::string path = strip(original);
    if (is_local_file(path)) attrs = replace_all(attrs, original, "/api/files/" + path);
    out.append(input, copied, at - copied);
    out += "<";
    out += tag;
    out += " ";
    out += attrs;
    out += ">";
    copied = close + 1;
    at = close;
  }
  out.append(input, copied, std::string::npos);
  return out;
}

namespace {

// The platform action of a button's "on_click": only transactions are known. The addresses are
// renamed to the platform's keys, and the renames remembered so the result can be read back.
MessageComponentsButtonAction transaction_action(const Json& action, Json& environ) {
  std::string type = action.contains("type") && action["type"].is_string()
                         ? action["type"].get<std::string>()
                         : std::string();
  if (type != "EXECUTE_TRANSACTION") {
    throw std::runtime_error("unsupported button action type: " + type);
  }
  Json data = action.contains("payload") && action["payload"].is_object() ? action["payload"]
                                                                          : Json::object();
  if (!data.contains("from_addr") || !data.contains("to_addr")) {
    throw std::runtime_error("a transaction payload needs from_addr and to_addr");
  }
  Json& mapping = environ[kPayloadMapping];
  if (!mapping.is_object()) mapping = Json::object();
  for (const auto& [old_key, new_key] : {std::pair{"from_addr", "from"}, {"to_addr", "to"}}) {
    Json value = std::move(data[old_key]);
    data.erase(old_key);
    data[new_key] = std::move(value);
    mapping[new_key] = old_key;
  }
  MessageComponentsButtonAction out;
  out.action = MessageComponentsButtonActionTypeEnum::kExecuteTransaction;
  out.payload = Json{{"type", "send_transaction"}, {"data", std::move(data)}};
  return out;
}

MessageComponentsContainer button_container(const Json& button, const std::string& button_id,
                                            const EventItem* event, Json& environ) {
  FormSchema form = event ? build_form_schema(event->target_inputs) : FormSchema{};
  MessageComponentsButton out;
  const Json content =
      button.is_object() && button.contains("content") ? button["content"] : Json("");
  out.content.text = content.is_string() ? content.get<std::string>() : text_form(content);
  out.buttonId = button_id;
  if (button.is_object()) {
    auto on_click = button.find("on_click");
    if (on_click != button.end() && on_click->is_object()) {
      auto action = on_click->find("action");
      if (action != on_click->end() && !action->is_null()) {
        out.actions.push_back(transaction_action(*action, environ));
      }
    }
  }
  if (!form.schema.is_null()) {
    MessageComponentsButtonAction pop_up;
    pop_up.action = MessageComponentsButtonActionTypeEnum::kPopUpForm;
    pop_up.formSchema = std::move(form.schema);
    out.actions.push_back(std::move(pop_up));
  }
  out.payload = event && event->target_inputs_transition.is_object()
                    ? event->target_inputs_transition
                    : Json::object();
  MessageComponentsContainer container;
  container.type = MessageComponentsTypeEnum::kButton;
  container.button = std::move(out);
  return container;
}

std::string extension_of(const std::string& url) {
  auto dot = url.rfind('.');
  return dot == std::string::npos ? url : url.substr(dot + 1);
}

void add_media(std::vector<EmbedObj>& out, const Json& render, const char* key, EmbedObjType type) {
  auto it = render.find(key);
  if (it == render.end() || it->is_null()) return;
  Json items = it->is_array() ? *it : Json::array({*it});
  for (const Json& item : items) {
    if (!item.is_string()) {
      throw WendralException(
          error_codes::kValueError1111, error_heads::kValueError,
          text_form(item) + " is not a valid " + key + ". Please check the automata defination.");
    }
    EmbedObj object;
    object.type = type;
    object.url = item.get<std::string>();
    object.status = EmbedObjStatus::kDone;
    object.extensionName = extension_of(object.url);
    out.push_back(std::move(object));
  }
}

}  // namespace

ServerMessage parse_server_message(const std::string& session_id, const Json& render,
                                   const OrderedMap<EventItem>& event_mapping,
                                   std::int64_t message_count, Json& environ) {
  if (!environ.is_object()) environ = Json::object();
  MessageComponentsContainer components;
  components.type = MessageComponentsTypeEnum::kContainer;
  components.components = Json::array();
  if (auto buttons = render.find("buttons"); buttons != render.end() && buttons->is_array()) {
    for (std::size_t i = 0; i < buttons->size(); ++i) {
      const std::string id =
          "MESSAGE_" + std::to_string(message_count) + "_BUTTON_" + std::to_string(i);
      auto event = event_mapping.find(id);
      const EventItem* item = event == event_mapping.end() ? nullptr : &event->second;
      components.components.push_back(button_container((*buttons)[i], id, item, environ).to_json());
    }
  }

  MessageInputSetting input_setting;
  if (auto chat = event_mapping.find(event_keys::kChat); chat != event_mapping.end()) {
    input_setting = build_form_schema(chat->second.target_inputs).input_setting;
  }

  std::vector<EmbedObj> media;
  add_media(media, render, "image", EmbedObjType::kImage);
  add_media(media, render, "audio", EmbedObjType::kAudio);

  ServerMessage message;
  message.session_id = session_id;
  message.id = std::to_string(message_count);
  auto text = render.find("text");
  message.text = process_text_embeded_uri(text == render.end() ? Json("") : *text);
  message.status = ServerMessageStatus::kDone;
  message.type = MessageType::kReply;
  message.createdDateUnix = local_time_text();
  message.updatedDateUnix = message.createdDateUnix;
  message.embedObjs = std::move(media);
  message.componentContainer = std::move(components);
  message.inputSetting = std::move(input_setting);
  return message;
}

WendralException as_app_error(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const WendralException& e) {
    if (e.traceback()) return e;
    return WendralException(
        e.error_code(), e.error_head(), e.msg(),
        "WendralException: " + e.error_code() + " " + e.error_head() + ": " + e.msg(), e.link());
  } catch (const std::exception& e) {
    return WendralException(error_codes::kUnknown, error_heads::kUnknownError, e.what(),
                            describe_exception(e));
  } catch (...) {
    return WendralException(error_codes::kUnknown, error_heads::kUnknownError, "unknown error",
                            "unknown error");
  }
}

// ---- Sessions and runs ----

namespace {

// The sessions of the chat view, and what the feedback form reads of each run. One mutex guards
// both maps; a run copies what it needs out and stores its result back, never holding the lock
// while a turn runs.
class AppSessions {
 public:
  struct Snapshot {
    std::shared_ptr<const Automata> automata;
    std::optional<SessionState> state;  // none: the session has not stored a state yet
    std::uint64_t generation = 0;       // advances with every store
  };

  void add(const std::string& session_id, Automata automata) {
    auto shared = std::make_shared<const Automata>(std::move(automata));
    std::lock_guard lock(mutex_);
    sessions_[session_id] = Session{std::move(shared), std::nullopt, 0};
  }

  std::optional<Snapshot> snapshot(const std::string& session_id) const {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return std::nullopt;
    return Snapshot{it->second.automata, it->second.state, it->second.generation};
  }

  std::uint64_t generation(const std::string& session_id) const {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session_id);
    return it == sessions_.end() ? 0 : it->second.generation;
  }

  void store(const std::string& session_id, SessionState state) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return;
    it->second.state = std::move(state);
    ++it->second.generation;
  }

  void record_run(const std::string& run_id, const std::string& session_id, Json event_data) {
    std::lock_guard lock(mutex_);
    runs_[run_id] = RunRecord{session_id, std::move(event_data), Json::object()};
  }

  void set_runtime_error(const std::string& run_id, Json error) {
    std::lock_guard lock(mutex_);
    if (auto it = runs_.find(run_id); it != runs_.end())
      it->second.runtime_error = std::move(error);
  }

  std::optional<Json> runtime_data(const std::string& run_id) const {
    std::lock_guard lock(mutex_);
    auto run = runs_.find(run_id);
    if (run == runs_.end()) return std::nullopt;
    Json out = Json::object();
    auto session = sessions_.find(run->second.session_id);
    out["automata"] =
        session != sessions_.end() ? session->second.automata->to_json() : Json(nullptr);
    out["sess_state"] = session != sessions_.end() && session->second.state
                            ? session->second.state->to_json()
                            : Json(nullptr);
    out["event_data"] = run->second.event_data;
    out["runtime_error"] = run->second.runtime_error;
    return out;
  }

 private:
  struct Session {
    std::shared_ptr<const Automata> automata;
    std::optional<SessionState> state;
    std::uint64_t generation = 0;
  };
  struct RunRecord {
    std::string session_id;
    Json event_data;
    Json runtime_error;
  };

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Session> sessions_;
  std::unordered_map<std::string, RunRecord> runs_;
};

AppSessions& app_sessions() {
  // Never destroyed: sessions hold Python objects (their value scopes), and releasing those
  // during the process's exit would wait for the interpreter lock that a still-running snippet
  // may hold.
  static AppSessions* sessions = new AppSessions();
  return *sessions;
}

// The one first-in first-out list of app runs; only its head executes.
class AppRunList {
 public:
  // A run's place in the list: leaves the list when destroyed, whatever path the run took.
  class Ticket {
   public:
    Ticket(AppRunList* list, std::string run_id) : list_(list), run_id_(std::move(run_id)) {}
    Ticket(Ticket&& other) noexcept : list_(other.list_), run_id_(std::move(other.run_id_)) {
      other.list_ = nullptr;
    }
    Ticket& operator=(Ticket&&) = delete;
    Ticket(const Ticket&) = delete;
    ~Ticket() {
      if (list_) list_->remove(run_id_);
    }

   private:
    AppRunList* list_;
    std::string run_id_;
  };

  Ticket append(const std::string& run_id) {
    std::lock_guard lock(mutex_);
    runs_.push_back(run_id);
    return Ticket(this, run_id);
  }

  // Returns once `run_id` heads the list; after every `interval` spent waiting, calls
  // on_wait(number of runs ahead) without holding the lock.
  void wait_for_turn(const std::string& run_id, std::chrono::milliseconds interval,
                     const std::function<void(std::size_t)>& on_wait) {
    std::unique_lock lock(mutex_);
    while (true) {
      if (changed_.wait_for(lock, interval, [&] { return is_head(run_id); })) return;
      std::size_t ahead = position(run_id);
      lock.unlock();
      on_wait(ahead);
      lock.lock();
    }
  }

 private:
  void remove(const std::string& run_id) {
    std::lock_guard lock(mutex_);
    for (auto it = runs_.begin(); it != runs_.end(); ++it) {
      if (*it == run_id) {
        runs_.erase(it);
        break;
      }
    }
    changed_.notify_all();
  }
  bool is_head(const std::string& run_id) const {
    return !runs_.empty() && runs_.front() == run_id;
  }
  std::size_t position(const std::string& run_id) const {
    for (std::size_t i = 0; i < runs_.size(); ++i) {
      if (runs_[i] == run_id) return i;
    }
    return runs_.size();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> runs_;
};

AppRunList& app_run_list() {
  static AppRunList list;
  return list;
}

Json optional_number(const std::optional<double>& value) {
  return value ? Json(*value) : Json(nullptr);
}

DumpOptions record_dump_options() {
  DumpOptions options;
  options.indent = 2;
  return options;
}

// The session's run record: every run's latest event by run id, rewritten under its file lock.
void update_run_record(const std::string& session_id, const std::string& run_id, const Json& data) {
  try {
    const fs::path path = fs::path(APP_RUNS_SAVE_ROOT) / session_id / kRunRecordFile;
    fs::create_directories(path.parent_path());
    FileLock lock(path);
    Json record = Json::object();
    if (auto text = try_read_file(path)) {
      if (auto parsed = try_parse_json(*text); parsed && parsed->is_object())
        record = std::move(*parsed);
    }
    record[run_id] = data;
    write_json_file(path, record, record_dump_options());
  } catch (const std::exception& error) {
    log_error(std::string("Error saving runtime data: ") + error.what());
  }
}

// The environment entries a run sets from its request.
Json run_environ(const http::Request& request, const std::string& session_id,
                 const std::string& run_id) {
  Json headers = Json::object();
  for (const auto& [name, value] : request.headers) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.rfind("x-brannic", 0) == 0) headers[lower] = value;
  }
  Json environ = Json::object();
  environ[environ_keys::kCurrentTaskId] = session_id;
  environ[environ_keys::kWorkflowRoot] = compute_root_path("workflow", request);
  environ[environ_keys::kComfyWorkflowRoot] = compute_root_path("comfy_workflow", request);
  environ["trace_id"] = run_id;
  environ[environ_keys::kBrannicHeaders] = std::move(headers);
  environ[environ_keys::kIsCloud] = is_cloud(request);
  environ[environ_keys::kSaveRoot] = compute_root_path("", request);
  return environ;
}

void apply_environ(SessionState& state, const Json& entries) {
  if (!state.environ.is_object()) state.environ = Json::object();
  for (auto it = entries.begin(); it != entries.end(); ++it) state.environ[it.key()] = *it;
}

// One accepted app run: the session's copies it works on, and the stream its progress leaves by.
class AppRun {
 public:
  AppRun(std::string run_id, std::string session_id, AppSessions::Snapshot snapshot,
         BrannicUserInput user_input, Json environ_entries, AppRunList::Ticket ticket)
      : run_id_(std::move(run_id)),
        session_id_(std::move(session_id)),
        automata_(*snapshot.automata),
        had_state_(snapshot.state.has_value()),
        state_(snapshot.state.value_or(SessionState{})),
        generation_(snapshot.generation),
        user_input_(std::move(user_input)),
        environ_entries_(std::move(environ_entries)),
        queue_(std::make_shared<http::EventQueue>()),
        ticket_(std::move(ticket)) {}

  const std::string& run_id() const { return run_id_; }
  const std::shared_ptr<http::EventQueue>& queue() const { return queue_; }

  // Computes the payload against the run's copy of the session; refusals propagate.
  void prepare() {
    payload_ = prepare_payload(automata_, user_input_, state_);
    apply_environ(state_, environ_entries_);
  }

  // The run thread (`execute_automata`): waits its turn, runs one turn, and always ends the
  // stream with "state_exit" and leaves the run list.
  void execute() {
    AppRunList::Ticket ticket = std::move(ticket_);
    app_run_list().wait_for_turn(run_id_, kQueuingInterval, [this](std::size_t ahead) {
      queue_->push({"queuing", Json{{"previous_tasks", ahead}}});
    });
    const double start = epoch_seconds();
    bool stored = false;
    try {
      refresh_if_stale();
      Runner runner([this](const RunnerEvent& event) { publish(event); });
      Json render = run_automata(runner, automata_, state_, payload_);
      app_sessions().store(session_id_, state_);
      stored = true;
      ServerMessage message = parse_server_message(session_id_, render, state_.event_mapping,
                                                   state_.message_count, state_.environ);
      state_.message_count += 1;
      app_sessions().store(session_id_, state_);
      Json extra = {{"server_message", message.to_json()}};
      publish({.event_type = kStateExit,
               .task_status = task_status::kSucceeded,
               .create_time = start,
               .finish_time = epoch_seconds()},
              &extra);
    } catch (...) {
      bool wendral = is_wendral(std::current_exception());
      WendralException error = as_app_error(std::current_exception());
      // A failed turn of a session that has a state keeps what it had changed (its next state),
      // as a turn that changes the stored state in place would; the reply counter stays.
      if (!stored && had_state_) app_sessions().store(session_id_, state_);
      Json error_object = error.format_dict();
      error_object["trace_id"] = run_id_;
      app_sessions().set_runtime_error(run_id_, error_object);
      log_error("app run " + run_id_ + " failed: " + error.msg());
      Json outputs = {{"runningError", error_object},
                      {"error_message", wendral ? error.error_head() : error.msg()},
                      {"error_message_detail", error.traceback().value_or("")}};
      publish({.event_type = kStateExit,
               .task_status = task_status::kFailed,
               .outputs = &outputs,
               .create_time = start,
               .finish_time = epoch_seconds()});
    }
    {
      std::lock_guard lock(publish_mutex_);
      closed_ = true;
    }
    queue_->close();
  }

 private:
  static bool is_wendral(std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const WendralException&) {
      return true;
    } catch (...) {
      return false;
    }
  }

  // A run of the same session that finished while this one waited has moved the session on:
  // this run's event is then taken against the session as it is now.
  void refresh_if_stale() {
    if (app_sessions().generation(session_id_) == generation_) return;
    auto snapshot = app_sessions().snapshot(session_id_);
    if (!snapshot) return;
    had_state_ = snapshot->state.has_value();
    state_ = snapshot->state.value_or(SessionState{});
    generation_ = snapshot->generation;
    prepare();
  }

  // The callback of the run's runner (widgets' progress threads call it too): one frame on the
  // stream, then the session's run record.
  void publish(const RunnerEvent& event, const Json* extra = nullptr) {
    Json data = Json::object();
    data["input"] = event.inputs ? convert_unserializable_display(*event.inputs) : Json(nullptr);
    data["output"] = event.outputs ? convert_unserializable_display(*event.outputs) : Json(nullptr);
    data["node_id"] = event.task_name ? Json(std::string(*event.task_name)) : Json(nullptr);
    data["create_time"] = optional_number(event.create_time);
    data["finish_time"] = optional_number(event.finish_time);
    data["node_status"] = event.task_status ? Json(std::string(*event.task_status)) : Json(nullptr);
    data["task_id"] = run_id_;
    data["session_id"] = session_id_;
    if (extra) {
      for (auto it = extra->begin(); it != extra->end(); ++it) data[it.key()] = *it;
    }
    std::lock_guard lock(publish_mutex_);
    // A progress report that a widget sends after the run ended has no stream to go to.
    if (closed_) return;
    queue_->push({std::string(event.event_type), data});
    update_run_record(session_id_, run_id_, data);
  }

  const std::string run_id_;
  const std::string session_id_;
  Automata automata_;
  bool had_state_;
  SessionState state_;
  std::uint64_t generation_;
  const BrannicUserInput user_input_;
  const Json environ_entries_;
  Json payload_;
  const std::shared_ptr<http::EventQueue> queue_;
  std::mutex publish_mutex_;
  bool closed_ = false;
  AppRunList::Ticket ticket_;
};

// Accepts an app run for a session: copies the session, computes the payload (refusals fail the
// request), joins the run list, records the run and starts its thread.
std::shared_ptr<AppRun> start_app_run(const http::Request& request, const std::string& session_id,
                                      BrannicUserInput user_input, Json event_data) {
  auto snapshot = app_sessions().snapshot(session_id);
  if (!snapshot) throw std::runtime_error("session not found: " + session_id);
  const std::string run_id = uuid4_hex();
  Json environ_entries = run_environ(request, session_id, run_id);
  auto run =
      std::make_shared<AppRun>(run_id, session_id, std::move(*snapshot), std::move(user_input),
                               std::move(environ_entries), app_run_list().append(run_id));
  run->prepare();
  app_sessions().record_run(run_id, session_id, std::move(event_data));
  log_info(run_id + " is registered!");
  std::thread([run] { run->execute(); }).detach();
  return run;
}

// ---- Handlers ----

Json init_failure(std::exception_ptr error) {
  std::string text, traceback;
  try {
    std::rethrow_exception(error);
  } catch (const WendralException& e) {
    text = e.msg();
    traceback = e.traceback().value_or("WendralException: " + e.error_code() + " " +
                                       e.error_head() + ": " + e.msg());
  } catch (const std::exception& e) {
    text = e.what();
    traceback = describe_exception(e);
  }
  return Json{{"session_id", nullptr}, {"message", traceback}, {"message_detail", text}};
}

// A new session for the body's automata, or the failure object.
std::variant<std::string, Json> init_session(const http::Request& request) {
  const Json& body = request.json();
  try {
    if (!body.is_object() || !body.contains("automata")) {
      throw ValidationError({"automata"}, "field required");
    }
    Automata automata = load_automata(body["automata"]);
    std::string session_id = uuid1_text();
    app_sessions().add(session_id, std::move(automata));
    return session_id;
  } catch (...) {
    return init_failure(std::current_exception());
  }
}

void init_bot(const http::Request& request, http::Response& response) {
  auto session = init_session(request);
  if (auto* failure = std::get_if<Json>(&session)) {
    response.json(*failure);
    return;
  }
  response.json({{"session_id", std::get<std::string>(session)}});
}

void run(const http::Request& request, http::Response& response) {
  const Json& body = *request.validated;
  auto run = start_app_run(request, body["session_id"].get<std::string>(),
                           convert_to_brannic_user_input(body), body);
  response.event_stream(run->queue());
}

void get_intro_display(const http::Request& request, http::Response& response) {
  auto session = init_session(request);
  if (auto* failure = std::get_if<Json>(&session)) {
    response.json(*failure);
    return;
  }
  BrannicUserInput intro;
  intro.type = "-1";
  auto run = start_app_run(request, std::get<std::string>(session), std::move(intro), nullptr);
  http::SseFrame frame;
  while (true) {
    auto status = run->queue()->pop(frame, std::chrono::seconds(1));
    if (status == http::EventQueue::PopStatus::closed) {
      throw std::runtime_error("the intro run ended without a reply");
    }
    if (status == http::EventQueue::PopStatus::frame && frame.event == kStateExit) break;
  }
  const Json& message =
      frame.data.contains("server_message") ? frame.data["server_message"] : Json(nullptr);
  if (!message.is_object()) {
    const Json& outputs = frame.data["output"];
    std::string error = outputs.is_object() && outputs.contains("error_message")
                            ? text_form(outputs["error_message"])
                            : std::string("the intro run failed");
    throw http::HttpError(500, error);
  }
  Json images = Json::array();
  for (const Json& object : message["embedObjs"]) {
    if (object["type"] == to_text(EmbedObjType::kImage)) images.push_back(object["url"]);
  }
  response.json({{"text", message["text"]}, {"images", std::move(images)}});
}

}  // namespace

std::optional<Json> get_runtime_data(const std::string& run_id) {
  return app_sessions().runtime_data(run_id);
}

void register_app_run_service(http::Router& router) {
  router.post("/api/app/init_bot", init_bot)
      .route({"POST", "GET"}, "/api/app/run", run,
             {.body = http::record_validator(run_app_request_schema())})
      .post("/api/app/get_intro_display", get_intro_display);
}

}  // namespace wendral
