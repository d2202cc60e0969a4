/*
 * Turns a client's chat request into the payload an app's automata runs on, and turns an
 * automata's render output into the platform's reply message. Requests are checked against record
 * schemas and mapped to a BrannicUserInput. prepare_payload picks an event key by message type,
 * looks it up in the session's event_mapping, moves the session to the event's target state, and
 * merges the event's transition inputs with the form. parse_server_message builds one button per
 * rendered button, the chat box settings, media and text. A transaction button writes key renames
 * into the session environ under kPayloadMapping; prepare_payload reads them back when the result
 * arrives as type "15".
 */
#include "servers/app_messages.h"

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/wendral_exception.h"
#include "infra/confine.h"
#include "infra/local_time.h"
#include "infra/log.h"
#include "servers/project_tree.h"
#include "utils/template.h"
#include "utils/truth.h"

namespace wendral {

namespace fs = std::filesystem;

namespace {

using T = FieldType;

}  // namespace

// ---- Request records ----

const RecordSchemaRef& run_app_request_schema() {
  // Built once on first call. messageType is the only field given no default value, and
  // convert_to_brannic_user_input reads it as an integer.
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
  // "type" may arrive as text or as a number; from_json turns either into text, so prepare_payload
  // can compare plain strings.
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
  // Every field below is read from the validated record, so each get<> relies on the schema's
  // types and defaults holding.
  Json record = schema()->validate(value);
  BrannicUserInput out;
  const Json& type = record["type"];
  // An integer type becomes its decimal text, e.g. 15 becomes "15".
  out.type = type.is_string() ? type.get<std::string>() : std::to_string(type.get<std::int64_t>());
  out.form = std::move(record["form"]);
  out.button_id = record["button_id"].get<std::string>();
  out.text = record["text"].get<std::string>();
  out.embeded_objects = std::move(record["embeded_objects"]);
  out.payload = std::move(record["payload"]);
  out.event_name = record["event_name"].get<std::string>();
  return out;
}

// Expects a validated RunAppRequest record. The text comes from "message", not "text", and the
// type from messageType (1 becomes "1"); payload and event_name keep their defaults.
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
  // Entries that are not objects, or whose type differs, are skipped; a matching url is copied as
  // any JSON value.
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

// CHAT_MESSAGE is written even when the text is empty; without attachments no CHAT_* list key is
// written at all.
void write_chat_keys(Json& form, const BrannicUserInput& input) {
  form["CHAT_MESSAGE"] = input.text;
  if (input.embeded_objects.empty()) return;
  const std::pair<const char*, const char*> kinds[] = {
      {"CHAT_IMAGES", "MESSAGE_METADATA_TYPE_IMAGE_FILE"},
      {"CHAT_VIDEOS", "MESSAGE_METADATA_TYPE_VIDEO_FILE"},
      {"CHAT_AUDIOS", "MESSAGE_METADATA_TYPE_AUDIO_FILE"},
      {"CHAT_TEXT_FILES", "MESSAGE_METADATA_TYPE_TEXT_FILE"},
      // Files of any other kind. (A type "MESSAGE_METADATA_FILE" was once meant here; the chat's
      // records refuse it, so such files were taken and then never reached the app.)
      {"CHAT_FILES", "MESSAGE_METADATA_TYPE_ALL_FILE"},
  };
  // lists keeps every kind, empty ones too, so the merge below can index it without checks, while
  // form only gets the non-empty lists.
  Json lists = Json::object();
  for (const auto& [key, type] : kinds) {
    Json urls = urls_of_type(input.embeded_objects, type);
    if (!urls.empty()) form[key] = urls;
    lists[key] = std::move(urls);
  }
  // Every file the chat box took, audio aside.
  Json files = Json::array();
  // CHAT_FILES is overwritten with the merged list in this order: other files, text files, images,
  // videos. One image plus one ALL_FILE attachment gives CHAT_IMAGES [img] and CHAT_FILES [file,
  // img].
  for (const char* key : {"CHAT_FILES", "CHAT_TEXT_FILES", "CHAT_IMAGES", "CHAT_VIDEOS"}) {
    for (const Json& url : lists[key]) files.push_back(url);
  }
  form["CHAT_FILES"] = std::move(files);
}

// Always yields at least one part and keeps empty parts: "a__b" gives ["a", "", "b"]. When no
// separator is left, substr clamps the npos-based length to the rest of the text.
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
  // Returns the mapped event; every miss throws, so callers never see a missing event.
  auto it = sess_state.event_mapping.find(key);
  if (it != sess_state.event_mapping.end()) return it->second;
  const std::string message = "Get event_name from event_mapping failed, KeyError: " + key;
  std::vector<std::string> parts = split(key, '_');
  // "MESSAGE_3_BUTTON_0" splits into four parts on '_' and one on ':', so a miss on it reports a
  // historical event; a miss on any other key, e.g. "chat", reports an invalid event.
  bool earlier_button = parts.size() == 4 && parts[0] == "MESSAGE" && parts[2] == "BUTTON" &&
                        split(key, ':').size() != 4;
  throw WendralException(
      error_codes::kUnknown,
      earlier_button ? error_heads::kHistoricalEvent : error_heads::kInvalidEvent, message);
}

// Every value of `values` evaluated over {"payload": payload}.
Json evaluate_over_payload(const Json& values, const Json& payload) {
  // Expressions see the payload only under the name "payload"; each value is evaluated on its own
  // and keeps its key.
  Json context = Json{{"payload", payload}};
  Json out = Json::object();
  for (auto it = values.begin(); it != values.end(); ++it) {
    out[it.key()] = calc_expression(*it, context);
  }
  return out;
}

// The tweet of an X event as the app's expressions read it.
Json x_payload_of(const BrannicUserInput& input) {
  // images is media_url when present, else an empty array.
  Json payload = input.payload;
  auto media = payload.find("media_url");
  payload["images"] = media != payload.end() ? *media : Json::array();
  if (auto user = payload.find("user"); user != payload.end()) {
    // A user given as JSON text is parsed; is_bot then mirrors bot, or null when bot is absent.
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

// Types handled: "15" button or transaction result, "1" chat, "20"/"21" X events, "22" button,
// "23" named event. Any other type leaves no event key and restarts at the automata's initial
// state.
Json prepare_payload(const Automata& automata, const BrannicUserInput& user_input,
                     SessionState& sess_state) {
  Json form = user_input.form.is_object() ? user_input.form : Json::object();
  std::optional<std::string> event_key;
  const std::string& type = user_input.type;

  // A "15" with an empty payload is a plain button press: only the key is set and the form stays
  // as sent.
  if (type == "15") {
    event_key = user_input.button_id;
    if (!user_input.payload.empty()) {
      const EventItem& event = offered_event(sess_state, *event_key);
      // A transaction's result comes back under the platform's key names; the app's expressions
      // read the names its own payload used.
      Json payload = user_input.payload;
      // The renames come from transaction_action, e.g. {"from": "from_addr"}: a result {"from": A}
      // becomes {"from_addr": A}. Non-string renames and keys absent from the payload are skipped.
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
      // Evaluated values override form keys of the same name.
      for (auto& [key, value] : evaluated.items()) form[key] = std::move(value);
    }
  } else if (type == "1") {
    event_key = event_keys::kChat;
    write_chat_keys(form, user_input);
  } else if (type == "20" || type == "21") {
    event_key = type == "20" ? event_names::kXMentioned : event_names::kXPinnedReplied;
    const EventItem& event = offered_event(sess_state, *event_key);
    // The client's form is dropped; the X event's inputs come only from the evaluated tweet.
    form = evaluate_over_payload(event.target_inputs_transition, x_payload_of(user_input));
  } else if (type == "22") {
    event_key = user_input.button_id;
  } else if (type == "23") {
    event_key = user_input.event_name;
  }
  // Logs "None" when no event was chosen.
  log_info("event_name: " + (event_key ? *event_key : std::string("None")));

  Json payload = Json::object();
  std::string next_state;
  if (!event_key) {
    next_state = automata.initial;
  } else {
    // For types "1", "22" and "23" this is the first lookup, so an unknown key throws here.
    // current_state changes only after every lookup has succeeded, so a refused event leaves the
    // session where it was.
    const EventItem& event = offered_event(sess_state, *event_key);
    next_state = event.target_state;
    // The payload starts from the raw transition values, and form keys override them: transition
    // {"a": "x", "b": "y"} with form {"b": 1} gives {"a": "x", "b": 1}.
    if (event.target_inputs_transition.is_object()) payload = event.target_inputs_transition;
  }
  for (auto& [key, value] : form.items()) payload[key] = value;
  sess_state.current_state = next_state;
  return payload;
}

// ---- The reply ----

const std::vector<std::string>& image_extensions() {
  // Lower case, each with its leading dot.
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
  // Built once: image, then video, then text file extensions; no audio ones.
  static const std::vector<std::string> list = [] {
    std::vector<std::string> all = image_extensions();
    all.insert(all.end(), video_extensions().begin(), video_extensions().end());
    all.insert(all.end(), text_file_extensions().begin(), text_file_extensions().end());
    return all;
  }();
  return list;
}

namespace {

// One when the validation attribute is absent or not an integer.
std::int64_t upload_count(const Input& input, std::string_view attr) {
  Json value = input.get_validation_attr(attr);
  return value.is_number_integer() ? value.get<std::int64_t>() : 1;
}

// Only image, video, text_file and file map to upload settings; every other type, audio included,
// yields nullopt.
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

// An empty map returns the FormSchema as default-constructed. Each Input becomes a property; those
// marked user_input are also listed as required.
FormSchema build_form_schema(const InputMap& target_inputs) {
  FormSchema out;
  if (target_inputs.empty()) return out;
  Json properties = Json::object();
  Json required = Json::array();
  for (const auto& [key, entry] : target_inputs) {
    // Entries that hold something other than an Input are left out of both properties and
    // required.
    const Input* input = std::get_if<Input>(&entry);
    if (!input) continue;
    if (input->user_input) required.push_back(key);
    Json validations = Json::array();
    for (const Validation& validation : input->validations)
      validations.push_back(validation.to_json());
    Json property = Json::object();
    property["name"] = input->name;
    // The input type "text" is reported as "string"; every other type passes through.
    property["type"] = input->type == "text" ? std::string("string") : input->type;
    property["description"] = input->description ? Json(*input->description) : Json(nullptr);
    property["default"] = input->default_value;
    property["required"] = input->user_input;
    property["validations"] = std::move(validations);
    // "enum" appears only when is_true holds for choices.
    if (is_true(input->choices)) property["enum"] = input->choices;
    properties[key] = std::move(property);

    // Only inputs whose source is "IM" shape the chat box. Audio is checked first, then file
    // kinds, then text; any other type changes nothing.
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

// The six ASCII white space characters, independent of locale.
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
  // Matches "src=" directly followed by a quote. Unquoted or empty values are skipped and the
  // search goes on: for class="a" src='' src="b.png" the range of b.png is returned. Either quote
  // ends the value.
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
  // False when the working directory can't be read, the path leaves it, or the file is not one the
  // files endpoint may serve.
  std::error_code ec;
  auto confined = confine_path(fs::current_path(ec), path);
  return !ec && confined && usable_local_file(confined->native());
}

// Each search resumes after the inserted text, so a replacement containing `from` is not replaced
// again. An empty `from` leaves the text unchanged.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

// Null gives ""; other non-strings are rendered to text first. Each img, video, audio or source
// tag with a quoted src is rebuilt as "<tag attrs>"; a src that names a servable local file is
// pointed at the files endpoint. <img  src=" a.png "> becomes <img src="/api/files/a.png"> when
// a.png qualifies.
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
      // A prefix match: "<imgx" takes tag img and then fails the white-space check below.
      if (rest.substr(0, name.size()) == name) {
        tag = name;
        break;
      }
    }
    if (tag.empty()) continue;
    std::size_t cursor = at + 1 + tag.size();
    std::size_t attrs_begin = cursor;
    while (attrs_begin < input.size() && is_space(input[attrs_begin])) ++attrs_begin;
    // "<img>" and "<image ...>" are copied unchanged because no white space follows the name.
    if (attrs_begin == cursor) continue;  // the name must be followed by white space
    std::size_t close = input.find('>', attrs_begin);
    if (close == std::string::npos) continue;
    std::string attrs = input.substr(attrs_begin, close - attrs_begin);
    auto src = find_src(attrs);
    if (!src) continue;
    const std::string original = attrs.substr(src->first, src->second - src->first);
    const std::string path = strip(original);
    // Every occurrence of the untrimmed value in the attributes is replaced. A tag whose path is
    // not local is still rebuilt, so its white space after the name shrinks to one space.
    if (is_local_file(path)) attrs = replace_all(attrs, original, "/api/files/" + path);
    out.append(input, copied, at - copied);
    out += "<";
    out += tag;
    out += " ";
    out += attrs;
    out += ">";
    copied = close + 1;
    // The next search starts after this tag's '>'.
    at = close;
  }
  out.append(input, copied, std::string::npos);
  return out;
}

namespace {

// The platform action of a button's "on_click": only transactions are known. The addresses are
// renamed to the platform's keys, and the renames remembered so the result can be read back.
MessageComponentsButtonAction transaction_action(const Json& action, Json& environ) {
  // Throws std::runtime_error for any type but "EXECUTE_TRANSACTION", and when the payload lacks
  // from_addr or to_addr. {"from_addr": A, "to_addr": B, "value": 1} becomes data {"value": 1,
  // "from": A, "to": B} under type "send_transaction", and the environ mapping gains {"from":
  // "from_addr", "to": "to_addr"}.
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
  // A mapping that is not an object is replaced; existing entries are kept and same-named ones
  // overwritten.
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

// Without an event the button has no pop-up form and an empty payload. Missing content gives "",
// non-string content its text form. Actions keep this order: the transaction first, then the
// pop-up form.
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
  // A pop-up appears only when the event's target inputs produced a schema.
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

// The text after the last dot, without the dot: "x.png" gives "png". A url with no dot is returned
// whole.
std::string extension_of(const std::string& url) {
  auto dot = url.rfind('.');
  return dot == std::string::npos ? url : url.substr(dot + 1);
}

// A single value is handled as a one-item list; a missing or null key adds nothing. Any non-string
// item throws a value error naming the key.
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

// Button i of message n gets the id "MESSAGE_n_BUTTON_i", which offered_event later classifies as
// an earlier message's button. Buttons with no matching event are still shown. The message id is
// the count, and both date fields hold a local time formatted as "%Y-%m-%d %H:%M:%S", not a
// number.
ServerMessage parse_server_message(const std::string& session_id, const Json& render,
                                   const OrderedMap<EventItem>& event_mapping,
                                   std::int64_t message_count, Json& environ) {
  // transaction_action indexes into environ, so it must be an object first.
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
  // The chat box settings come only from the chat event; without it they stay default.
  if (auto chat = event_mapping.find(event_keys::kChat); chat != event_mapping.end()) {
    input_setting = build_form_schema(chat->second.target_inputs).input_setting;
  }

  std::vector<EmbedObj> media;
  // Images are listed before audio.
  add_media(media, render, "image", EmbedObjType::kImage);
  add_media(media, render, "audio", EmbedObjType::kAudio);

  ServerMessage message;
  message.session_id = session_id;
  message.id = std::to_string(message_count);
  auto text = render.find("text");
  // A render without text gives an empty message text.
  message.text = process_text_embeded_uri(text == render.end() ? Json("") : *text);
  message.status = ServerMessageStatus::kDone;
  message.type = MessageType::kReply;
  message.createdDateUnix = local_time_text(std::time(nullptr), "%Y-%m-%d %H:%M:%S");
  message.updatedDateUnix = message.createdDateUnix;
  message.embedObjs = std::move(media);
  message.componentContainer = std::move(components);
  message.inputSetting = std::move(input_setting);
  return message;
}

}  // namespace wendral
