#include "core/chat_records.h"

#include "core/record_fields.h"

namespace wendral {

// ---- Enumeration texts ----

#define WENDRAL_ENUM_TEXTS(E, ...)                         \
  template <>                                              \
  std::span<const EnumText<E>> enum_texts<E>() {           \
    static constexpr EnumText<E> kTexts[] = {__VA_ARGS__}; \
    return kTexts;                                         \
  }

using SMS = ServerMessageStatus;
WENDRAL_ENUM_TEXTS(ServerMessageStatus, {SMS::kPending, "PENDING"},
                   {SMS::kProcessing, "PROCESSING"}, {SMS::kDone, "DONE"}, {SMS::kError, "ERROR"},
                   {SMS::kDeleted, "DELETED"}, {SMS::kCanceled, "CANCELED"})

using USMT = UserSendMessageType;
WENDRAL_ENUM_TEXTS(UserSendMessageType, {USMT::kText, "TEXT"}, {USMT::kVoice, "VOICE"},
                   {USMT::kButtonInteraction, "BUTTON_INTERACTION"})

using MT = MessageType;
WENDRAL_ENUM_TEXTS(MessageType, {MT::kText, "TEXT"}, {MT::kVoice, "VOICE"},
                   {MT::kButtonInteraction, "BUTTON_INTERACTION"}, {MT::kReply, "REPLY"},
                   {MT::kReset, "RESET"}, {MT::kPromptUpdated, "PROMPT_UPDATED"},
                   {MT::kGreeting, "GREETING"}, {MT::kMoreBotToExplorer, "MORE_BOT_TO_EXPLORER"},
                   {MT::kNeedToRegister, "NEED_TO_REGISTER"}, {MT::kVoiceCallEnd, "VOICE_CALL_END"},
                   {MT::kRecommendBot, "RECOMMEND_BOT"}, {MT::kVoiceCallText, "VOICE_CALL_TEXT"},
                   {MT::kVoiceCallVoice, "VOICE_CALL_VOICE"},
                   {MT::kVoiceCallReply, "VOICE_CALL_REPLY"},
                   {MT::kLlmModerationRequest, "LLM_MODERATION_REQUEST"},
                   {MT::kWidgetPromptUpdated, "WIDGET_PROMPT_UPDATED"})

using EOT = EmbedObjType;
WENDRAL_ENUM_TEXTS(EmbedObjType, {EOT::kUnknown, "MESSAGE_METADATA_TYPE_UNSPECIFIED"},
                   {EOT::kImage, "MESSAGE_METADATA_TYPE_IMAGE_FILE"},
                   {EOT::kDoc, "MESSAGE_METADATA_TYPE_TEXT_FILE"},
                   {EOT::kAudio, "MESSAGE_METADATA_TYPE_AUDIO_FILE"},
                   {EOT::kVideo, "MESSAGE_METADATA_TYPE_VIDEO_FILE"},
                   {EOT::kTextContent, "MESSAGE_METADATA_TYPE_TEXT_CONTENT"},
                   {EOT::kAudioContent, "MESSAGE_METADATA_TYPE_USER_AUDIO"},
                   {EOT::kAll, "MESSAGE_METADATA_TYPE_ALL_FILE"})

using EOS = EmbedObjStatus;
WENDRAL_ENUM_TEXTS(EmbedObjStatus, {EOS::kUnknown, "EMBED_OBJ_STATUS_UNSPECIFIED"},
                   {EOS::kPending, "EMBED_OBJ_STATUS_PENDING"},
                   {EOS::kProcessing, "EMBED_OBJ_STATUS_PROCESSING"},
                   {EOS::kDone, "EMBED_OBJ_STATUS_DONE"}, {EOS::kError, "EMBED_OBJ_STATUS_ERROR"},
                   {EOS::kDeleted, "EMBED_OBJ_STATUS_DELETED"},
                   {EOS::kQueueing, "EMBED_OBJ_STATUS_QUEUEING"})

using MCT = MessageComponentsTypeEnum;
WENDRAL_ENUM_TEXTS(MessageComponentsTypeEnum, {MCT::kRow, "BOT_MESSAGE_COMPONENTS_TYPE_ROW"},
                   {MCT::kButton, "BOT_MESSAGE_COMPONENTS_TYPE_BUTTON"},
                   {MCT::kContainer, "BOT_MESSAGE_COMPONENTS_TYPE_CONTAINER"})

using MCD = MessageComponentsButtonContentDirectionEnum;
WENDRAL_ENUM_TEXTS(MessageComponentsButtonContentDirectionEnum,
                   {MCD::kLeft, "BOT_MESSAGE_COMPONENTS_BUTTON_CONTENT_DIRECTION_LEFT"},
                   {MCD::kRight, "BOT_MESSAGE_COMPONENTS_BUTTON_CONTENT_DIRECTION_RIGHT"})

using MCA = MessageComponentsButtonActionTypeEnum;
WENDRAL_ENUM_TEXTS(MessageComponentsButtonActionTypeEnum,
                   {MCA::kJumpLink, "MESSAGE_COMPONENTS_BUTTON_ACTION_TYPE_JUMP_LINK"},
                   {MCA::kPopUpForm, "MESSAGE_COMPONENTS_BUTTON_ACTION_TYPE_POP_UP_FORM"},
                   {MCA::kInteraction, "MESSAGE_COMPONENTS_BUTTON_ACTION_TYPE_INTERACTION"},
                   {MCA::kExecuteTransaction,
                    "MESSAGE_COMPONENTS_BUTTON_ACTION_TYPE_EXECUTE_TRANSACTION"})

using MCI = MessageComponentsButtonActionInteractionInputDisplayTypeEnum;
WENDRAL_ENUM_TEXTS(
    MessageComponentsButtonActionInteractionInputDisplayTypeEnum,
    {MCI::kText, "BOT_MESSAGE_COMPONENTS_BUTTON_ACTION_INTERACTION_INPUT_DISPLAY_TYPE_TEXT"},
    {MCI::kSlashCommand,
     "BOT_MESSAGE_COMPONENTS_BUTTON_ACTION_INTERACTION_INPUT_DISPLAY_TYPE_SLASH_COMMAND"},
    {MCI::kNothing, "BOT_MESSAGE_COMPONENTS_BUTTON_ACTION_INTERACTION_INPUT_DISPLAY_TYPE_NOTHING"})

using SET = SupportedEmbedTypesEnum;
WENDRAL_ENUM_TEXTS(SupportedEmbedTypesEnum,
                   {SET::kUnspecified, "MESSAGE_METADATA_TYPE_UNSPECIFIED"},
                   {SET::kImageFile, "MESSAGE_METADATA_TYPE_IMAGE_FILE"},
                   {SET::kTextFile, "MESSAGE_METADATA_TYPE_TEXT_FILE"},
                   {SET::kAllFile, "MESSAGE_METADATA_TYPE_ALL_FILE"},
                   {SET::kAudioFile, "MESSAGE_METADATA_TYPE_AUDIO_FILE"},
                   {SET::kVideoFile, "MESSAGE_METADATA_TYPE_VIDEO_FILE"},
                   {SET::kTextContent, "MESSAGE_METADATA_TYPE_TEXT_CONTENT"},
                   {SET::kUserAudio, "MESSAGE_METADATA_TYPE_USER_AUDIO"},
                   {SET::kComponentInput, "MESSAGE_METADATA_TYPE_COMPONENT_INPUT"},
                   {SET::kAsyncJobInfo, "MESSAGE_METADATA_TYPE_ASYNC_JOB_INFO"})

using ICI = ImComponentsInputTypeEnum;
WENDRAL_ENUM_TEXTS(ImComponentsInputTypeEnum,
                   {ICI::kUnspecified, "BOT_IM_COMPONENT_INPUT_TYPE_UNSPECIFIED"},
                   {ICI::kFileUpload, "BOT_IM_COMPONENT_INPUT_TYPE_FILE_UPLOAD"},
                   {ICI::kVideoUpload, "BOT_IM_COMPONENT_INPUT_TYPE_VIDEO_UPLOAD"},
                   {ICI::kImageUpload, "BOT_IM_COMPONENT_INPUT_TYPE_IMAGE_UPLOAD"},
                   {ICI::kTextUpload, "BOT_IM_COMPONENT_INPUT_TYPE_TEXT_UPLOAD"},
                   {ICI::kTextInput, "BOT_IM_COMPONENT_INPUT_TYPE_TEXT_INPUT"},
                   {ICI::kTextSelector, "BOT_IM_COMPONENT_INPUT_TYPE_TEXT_SELECTOR"},
                   {ICI::kNumberInput, "BOT_IM_COMPONENT_INPUT_TYPE_NUMBER_INPUT"},
                   {ICI::kIntegerInput, "BOT_IM_COMPONENT_INPUT_TYPE_INTEGER_INPUT"},
                   {ICI::kCheckbox, "BOT_IM_COMPONENT_INPUT_TYPE_CHECKBOX"},
                   {ICI::kNumberSelector, "BOT_IM_COMPONENT_INPUT_TYPE_NUMBER_SELECTOR"})

#undef WENDRAL_ENUM_TEXTS

namespace {

using T = FieldType;
using namespace record_fields;

template <class E>
std::vector<Json> choices_of() {
  std::vector<Json> out;
  for (const auto& entry : enum_texts<E>()) out.emplace_back(entry.text);
  return out;
}

template <class E>
Field enum_field(const char* name, std::optional<E> default_value = std::nullopt) {
  return Field{
      .name = name,
      .type = T::string(),
      .default_value = default_value ? std::optional<Json>(to_text(*default_value)) : std::nullopt,
      .choices = choices_of<E>()};
}

template <class E>
Field nullable_enum_field(const char* name) {
  return Field{.name = name,
               .type = T::nullable(T::string()),
               .default_value = nullptr,
               .choices = choices_of<E>()};
}

Field required_text(const char* name) {
  return Field{.name = name, .type = T::string()};
}

Field nullable_text(const char* name, Json default_value = nullptr) {
  return Field{.name = name, .type = T::nullable(T::string()), .default_value = default_value};
}

// A member that must be present but may be null.
Field required_nullable(const char* name, FieldTypeRef type) {
  return Field{.name = name, .type = T::nullable(std::move(type))};
}

Field integer(const char* name, std::int64_t default_value) {
  return Field{.name = name, .type = T::integer(), .default_value = default_value};
}

Field boolean(const char* name) {
  return Field{.name = name, .type = T::boolean(), .default_value = false};
}

RecordSchemaRef record(const char* name, std::vector<Field> fields) {
  return make_record({.name = name, .fields = std::move(fields)});
}

// REQUIRES: the member was validated against the enumeration's texts.
template <class E>
E take_enum(const Json& record, std::string_view key) {
  return *enum_from_text<E>(record.find(key)->get_ref<const std::string&>());
}

template <class E>
std::optional<E> take_optional_enum(const Json& record, std::string_view key) {
  const Json& value = *record.find(key);
  if (value.is_null()) return std::nullopt;
  return enum_from_text<E>(value.get_ref<const std::string&>());
}

template <class E>
Json enum_json(const std::optional<E>& value) {
  return value ? Json(to_text(*value)) : Json(nullptr);
}

std::optional<std::int64_t> optional_integer(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return value.get<std::int64_t>();
}

template <class R>
Json optional_record_json(const std::optional<R>& value) {
  return value ? value->to_json() : Json(nullptr);
}

// Builders from a validated record; `record` is consumed.
MediaFileMetadata build_metadata(Json& record) {
  return MediaFileMetadata{.width = optional_integer(record["width"]),
                           .height = optional_integer(record["height"]),
                           .thumbnail = take_optional_string(record, "thumbnail"),
                           .generateModel = take_optional_string(record, "generateModel")};
}

void build_user_send_embed_obj(UserSendEmbedObj& out, Json& record) {
  out.title = take_optional_string(record, "title");
  out.type = take_enum<EmbedObjType>(record, "type");
  out.url = take_string(record, "url");
  if (Json& metadata = record["mediaFileMetadata"]; !metadata.is_null()) {
    out.mediaFileMetadata = build_metadata(metadata);
  }
}

EmbedObj build_embed_obj(Json& record) {
  EmbedObj out;
  build_user_send_embed_obj(out, record);
  out.id = take_optional_string(record, "id");
  out.status = take_enum<EmbedObjStatus>(record, "status");
  out.extensionName = take_string(record, "extensionName");
  out.iconUrl = take_optional_string(record, "iconUrl");
  return out;
}

MessageComponentsButtonContent build_content(Json& record) {
  return MessageComponentsButtonContent{
      .text = take_string(record, "text"),
      .iconUrl = take_optional_string(record, "iconUrl"),
      .iconLabel = take_optional_string(record, "iconLabel"),
      .description = take_optional_string(record, "description"),
      .direction =
          take_optional_enum<MessageComponentsButtonContentDirectionEnum>(record, "direction")};
}

const char* const kStyleMembers[] = {"fontColorHex",         "backgroundColorHex",
                                     "borderColorHex",       "darkModeBackgroundColorHex",
                                     "darkModeFontColorHex", "darkModeBorderColorHex",
                                     "iconLineColorHex",     "darkModeIconLineColorHex"};

MessageComponentsButtonStyle build_style(Json& record) {
  return MessageComponentsButtonStyle{
      .fontColorHex = take_string(record, "fontColorHex"),
      .backgroundColorHex = take_string(record, "backgroundColorHex"),
      .borderColorHex = take_string(record, "borderColorHex"),
      .darkModeBackgroundColorHex = take_string(record, "darkModeBackgroundColorHex"),
      .darkModeFontColorHex = take_string(record, "darkModeFontColorHex"),
      .darkModeBorderColorHex = take_string(record, "darkModeBorderColorHex"),
      .iconLineColorHex = take_string(record, "iconLineColorHex"),
      .darkModeIconLineColorHex = take_string(record, "darkModeIconLineColorHex")};
}

ImSlashCommandInput build_slash_command(Json& record) {
  ImSlashCommandInput out;
  out.name = take_string(record, "name");
  for (auto& [key, value] : record["paramMap"].get_ref<Json::object_t&>()) {
    out.paramMap.append_new(key, std::move(value.get_ref<std::string&>()));
  }
  return out;
}

MessageComponentsButtonActionInteraction build_interaction(Json& record) {
  MessageComponentsButtonActionInteraction out;
  out.displayType = take_enum<MessageComponentsButtonActionInteractionInputDisplayTypeEnum>(
      record, "displayType");
  if (Json& slash = record["slashCommandInput"]; !slash.is_null()) {
    out.slashCommandInput = build_slash_command(slash);
  }
  out.content = take_optional_string(record, "content");
  return out;
}

MessageComponentsButtonAction build_action(Json& record) {
  MessageComponentsButtonAction out;
  out.action = take_enum<MessageComponentsButtonActionTypeEnum>(record, "action");
  out.actionLink = take_optional_string(record, "actionLink");
  out.formSchema = take(record, "formSchema");
  if (Json& interaction = record["interactionInput"]; !interaction.is_null()) {
    out.interactionInput = build_interaction(interaction);
  }
  out.payload = take(record, "payload");
  return out;
}

MessageComponentsButton build_button(Json& record) {
  MessageComponentsButton out;
  out.content = build_content(record["content"]);
  if (Json& style = record["style"]; !style.is_null()) out.style = build_style(style);
  out.buttonId = take_string(record, "buttonId");
  for (Json& action : record["actions"]) out.actions.push_back(build_action(action));
  out.disabled = get_bool(record, "disabled");
  out.doubleCheck = take(record, "doubleCheck");
  out.payload = take(record, "payload");
  return out;
}

MessageComponentsContainer build_container(Json& record) {
  MessageComponentsContainer out;
  out.type = take_enum<MessageComponentsTypeEnum>(record, "type");
  out.components = take(record, "components");
  if (Json& button = record["button"]; !button.is_null()) out.button = build_button(button);
  return out;
}

FileInfo build_file_info(Json& record) {
  FileInfo out;
  out.type = take_string(record, "type");
  out.fileExtensions.clear();
  for (Json& extension : record["fileExtensions"]) {
    out.fileExtensions.push_back(std::move(extension.get_ref<std::string&>()));
  }
  out.minUploadNum = record["minUploadNum"].get<std::int64_t>();
  out.maxUploadNum = record["maxUploadNum"].get<std::int64_t>();
  out.maxSingleBytes = record["maxSingleBytes"].get<std::int64_t>();
  out.maxTotalBytes = record["maxTotalBytes"].get<std::int64_t>();
  return out;
}

MessageInputSetting build_input_setting(Json& record) {
  MessageInputSetting out;
  out.canInputText = get_bool(record, "canInputText");
  out.canInputAudio = get_bool(record, "canInputAudio");
  out.canUploadFile = get_bool(record, "canUploadFile");
  for (Json& info : record["supportedFileInfos"]) {
    out.supportedFileInfos.push_back(build_file_info(info));
  }
  return out;
}

ServerMessage build_server_message(Json& record) {
  ServerMessage out;
  out.session_id = take_string(record, "session_id");
  out.id = take_string(record, "id");
  out.status = take_enum<ServerMessageStatus>(record, "status");
  out.type = take_enum<MessageType>(record, "type");
  out.createdDateUnix = take_string(record, "createdDateUnix");
  out.updatedDateUnix = take_string(record, "updatedDateUnix");
  out.text = take_string(record, "text");
  if (Json& objects = record["embedObjs"]; objects.is_null()) {
    out.embedObjs.reset();
  } else {
    for (Json& object : objects) out.embedObjs->push_back(build_embed_obj(object));
  }
  out.replyId = take_optional_string(record, "replyId");
  if (Json& container = record["componentContainer"]; !container.is_null()) {
    out.componentContainer = build_container(container);
  }
  if (Json& setting = record["inputSetting"]; !setting.is_null()) {
    out.inputSetting = build_input_setting(setting);
  }
  return out;
}

template <class R, class Build>
R read(const RecordSchemaRef& schema, const Json& value, Build build) {
  Json validated = schema->validate(value);
  return build(validated);
}

std::vector<Field> user_send_embed_obj_fields() {
  return {nullable_text("title", ""), enum_field<EmbedObjType>("type"), required_text("url"),
          Field{.name = "mediaFileMetadata",
                .type = T::nullable(T::nested(MediaFileMetadata::schema())),
                .default_value = nullptr}};
}

}  // namespace

// ---- MediaFileMetadata ----

const RecordSchemaRef& MediaFileMetadata::schema() {
  static const RecordSchemaRef schema =
      record("MediaFileMetadata",
             {required_nullable("width", T::integer()), required_nullable("height", T::integer()),
              required_nullable("thumbnail", T::string()),
              required_nullable("generateModel", T::string())});
  return schema;
}

MediaFileMetadata MediaFileMetadata::from_json(const Json& value) {
  return read<MediaFileMetadata>(schema(), value, build_metadata);
}

Json MediaFileMetadata::to_json() const {
  Json out = Json::object();
  out["width"] = width ? Json(*width) : Json(nullptr);
  out["height"] = height ? Json(*height) : Json(nullptr);
  out["thumbnail"] = optional_to_json(thumbnail);
  out["generateModel"] = optional_to_json(generateModel);
  return out;
}

// ---- UserSendEmbedObj and EmbedObj ----

const RecordSchemaRef& UserSendEmbedObj::schema() {
  static const RecordSchemaRef schema = record("UserSendEmbedObj", user_send_embed_obj_fields());
  return schema;
}

UserSendEmbedObj UserSendEmbedObj::from_json(const Json& value) {
  return read<UserSendEmbedObj>(schema(), value, [](Json& record) {
    UserSendEmbedObj out;
    build_user_send_embed_obj(out, record);
    return out;
  });
}

Json UserSendEmbedObj::to_json() const {
  Json out = Json::object();
  out["title"] = optional_to_json(title);
  out["type"] = to_text(type);
  out["url"] = url;
  out["mediaFileMetadata"] = optional_record_json(mediaFileMetadata);
  return out;
}

const RecordSchemaRef& EmbedObj::schema() {
  static const RecordSchemaRef schema = [] {
    std::vector<Field> fields = user_send_embed_obj_fields();
    fields.push_back(required_nullable("id", T::string()));
    fields.push_back(enum_field<EmbedObjStatus>("status"));
    fields.push_back(required_text("extensionName"));
    fields.push_back(nullable_text("iconUrl"));
    return record("EmbedObj", std::move(fields));
  }();
  return schema;
}

EmbedObj EmbedObj::from_json(const Json& value) {
  return read<EmbedObj>(schema(), value, build_embed_obj);
}

Json EmbedObj::to_json() const {
  Json out = UserSendEmbedObj::to_json();
  out["id"] = optional_to_json(id);
  out["status"] = to_text(status);
  out["extensionName"] = extensionName;
  out["iconUrl"] = optional_to_json(iconUrl);
  return out;
}

// ---- Button components ----

const RecordSchemaRef& MessageComponentsButtonContent::schema() {
  static const RecordSchemaRef schema =
      record("MessageComponentsButtonContent",
             {required_text("text"), nullable_text("iconUrl"), nullable_text("iconLabel"),
              nullable_text("description"),
              nullable_enum_field<MessageComponentsButtonContentDirectionEnum>("direction")});
  return schema;
}

MessageComponentsButtonContent MessageComponentsButtonContent::from_json(const Json& value) {
  return read<MessageComponentsButtonContent>(schema(), value, build_content);
}

Json MessageComponentsButtonContent::to_json() const {
  Json out = Json::object();
  out["text"] = text;
  out["iconUrl"] = optional_to_json(iconUrl);
  out["iconLabel"] = optional_to_json(iconLabel);
  out["description"] = optional_to_json(description);
  out["direction"] = enum_json(direction);
  return out;
}

const RecordSchemaRef& MessageComponentsButtonStyle::schema() {
  static const RecordSchemaRef schema = [] {
    std::vector<Field> fields;
    for (const char* member : kStyleMembers) fields.push_back(required_text(member));
    return record("MessageComponentsButtonStyle", std::move(fields));
  }();
  return schema;
}

MessageComponentsButtonStyle MessageComponentsButtonStyle::from_json(const Json& value) {
  return read<MessageComponentsButtonStyle>(schema(), value, build_style);
}

Json MessageComponentsButtonStyle::to_json() const {
  Json out = Json::object();
  out["fontColorHex"] = fontColorHex;
  out["backgroundColorHex"] = backgroundColorHex;
  out["borderColorHex"] = borderColorHex;
  out["darkModeBackgroundColorHex"] = darkModeBackgroundColorHex;
  out["darkModeFontColorHex"] = darkModeFontColorHex;
  out["darkModeBorderColorHex"] = darkModeBorderColorHex;
  out["iconLineColorHex"] = iconLineColorHex;
  out["darkModeIconLineColorHex"] = darkModeIconLineColorHex;
  return out;
}

const RecordSchemaRef& ImSlashCommandInput::schema() {
  static const RecordSchemaRef schema =
      record("ImSlashCommandInput",
             {required_text("name"), Field{.name = "paramMap", .type = T::map(T::string())}});
  return schema;
}

ImSlashCommandInput ImSlashCommandInput::from_json(const Json& value) {
  return read<ImSlashCommandInput>(schema(), value, build_slash_command);
}

Json ImSlashCommandInput::to_json() const {
  Json params = Json::object();
  for (const auto& [key, value] : paramMap) params[key] = value;
  return {{"name", name}, {"paramMap", std::move(params)}};
}

const RecordSchemaRef& MessageComponentsButtonActionInteraction::schema() {
  static const RecordSchemaRef schema = record(
      "MessageComponentsButtonActionInteraction",
      {enum_field<MessageComponentsButtonActionInteractionInputDisplayTypeEnum>("displayType"),
       required_nullable("slashCommandInput", T::nested(ImSlashCommandInput::schema())),
       required_nullable("content", T::string())});
  return schema;
}

MessageComponentsButtonActionInteraction MessageComponentsButtonActionInteraction::from_json(
    const Json& value) {
  return read<MessageComponentsButtonActionInteraction>(schema(), value, build_interaction);
}

Json MessageComponentsButtonActionInteraction::to_json() const {
  Json out = Json::object();
  out["displayType"] = to_text(displayType);
  out["slashCommandInput"] = optional_record_json(slashCommandInput);
  out["content"] = optional_to_json(content);
  return out;
}

const RecordSchemaRef& MessageComponentsButtonAction::schema() {
  static const RecordSchemaRef schema = record(
      "MessageComponentsButtonAction",
      {enum_field<MessageComponentsButtonActionTypeEnum>(
           "action", MessageComponentsButtonActionTypeEnum::kPopUpForm),
       nullable_text("actionLink"),
       Field{.name = "formSchema", .type = T::nullable(T::map(T::any())), .default_value = nullptr},
       Field{.name = "interactionInput",
             .type = T::nullable(T::nested(MessageComponentsButtonActionInteraction::schema())),
             .default_value = nullptr},
       Field{.name = "payload",
             .type = T::nullable(T::map(T::any())),
             .default_value = Json::object()}});
  return schema;
}

MessageComponentsButtonAction MessageComponentsButtonAction::from_json(const Json& value) {
  return read<MessageComponentsButtonAction>(schema(), value, build_action);
}

Json MessageComponentsButtonAction::to_json() const {
  Json out = Json::object();
  out["action"] = to_text(action);
  out["actionLink"] = optional_to_json(actionLink);
  out["formSchema"] = formSchema;
  out["interactionInput"] = optional_record_json(interactionInput);
  out["payload"] = payload;
  return out;
}

const RecordSchemaRef& MessageComponentsButton::schema() {
  static const RecordSchemaRef schema =
      record("MessageComponentsButton",
             {Field{.name = "content", .type = T::nested(MessageComponentsButtonContent::schema())},
              Field{.name = "style",
                    .type = T::nullable(T::nested(MessageComponentsButtonStyle::schema())),
                    .default_value = nullptr},
              required_text("buttonId"),
              Field{.name = "actions",
                    .type = T::array(T::nested(MessageComponentsButtonAction::schema()))},
              boolean("disabled"),
              Field{.name = "doubleCheck",
                    .type = T::nullable(T::map(T::any_of({T::boolean(), T::string()}))),
                    .default_value = nullptr},
              Field{.name = "payload", .type = T::map(T::any()), .default_value = Json::object()}});
  return schema;
}

MessageComponentsButton MessageComponentsButton::from_json(const Json& value) {
  return read<MessageComponentsButton>(schema(), value, build_button);
}

Json MessageComponentsButton::to_json() const {
  Json out = Json::object();
  out["content"] = content.to_json();
  out["style"] = optional_record_json(style);
  out["buttonId"] = buttonId;
  Json array = Json::array();
  for (const auto& action : actions) array.push_back(action.to_json());
  out["actions"] = std::move(array);
  out["disabled"] = disabled;
  out["doubleCheck"] = doubleCheck;
  out["payload"] = payload;
  return out;
}

const RecordSchemaRef& MessageComponentsContainer::schema() {
  static const RecordSchemaRef schema =
      record("MessageComponentsContainer",
             {enum_field<MessageComponentsTypeEnum>("type"),
              Field{.name = "components",
                    .type = T::nullable(T::array(T::any())),
                    .default_value = Json::array()},
              Field{.name = "button",
                    .type = T::nullable(T::nested(MessageComponentsButton::schema())),
                    .default_value = nullptr}});
  return schema;
}

MessageComponentsContainer MessageComponentsContainer::from_json(const Json& value) {
  return read<MessageComponentsContainer>(schema(), value, build_container);
}

Json MessageComponentsContainer::to_json() const {
  Json out = Json::object();
  out["type"] = to_text(type);
  out["components"] = components;
  out["button"] = optional_record_json(button);
  return out;
}

// ---- Chat box settings ----

const RecordSchemaRef& FileInfo::schema() {
  static const RecordSchemaRef schema = record(
      "FileInfo",
      {Field{.name = "type",
             .type = T::string(),
             .default_value = "MESSAGE_METADATA_TYPE_IMAGE_FILE"},
       Field{
           .name = "fileExtensions", .type = T::array(T::string()), .default_value = Json::array()},
       integer("minUploadNum", 1), integer("maxUploadNum", 1), integer("maxSingleBytes", 5242880),
       integer("maxTotalBytes", 5242880)});
  return schema;
}

FileInfo FileInfo::from_json(const Json& value) {
  return read<FileInfo>(schema(), value, build_file_info);
}

Json FileInfo::to_json() const {
  Json out = Json::object();
  out["type"] = type;
  out["fileExtensions"] = fileExtensions;
  out["minUploadNum"] = minUploadNum;
  out["maxUploadNum"] = maxUploadNum;
  out["maxSingleBytes"] = maxSingleBytes;
  out["maxTotalBytes"] = maxTotalBytes;
  return out;
}

const RecordSchemaRef& MessageInputSetting::schema() {
  static const RecordSchemaRef schema =
      record("MessageInputSetting",
             {boolean("canInputText"), boolean("canInputAudio"), boolean("canUploadFile"),
              Field{.name = "supportedFileInfos",
                    .type = T::array(T::nested(FileInfo::schema())),
                    .default_value = Json::array()}});
  return schema;
}

MessageInputSetting MessageInputSetting::from_json(const Json& value) {
  return read<MessageInputSetting>(schema(), value, build_input_setting);
}

Json MessageInputSetting::to_json() const {
  Json out = Json::object();
  out["canInputText"] = canInputText;
  out["canInputAudio"] = canInputAudio;
  out["canUploadFile"] = canUploadFile;
  Json infos = Json::array();
  for (const auto& info : supportedFileInfos) infos.push_back(info.to_json());
  out["supportedFileInfos"] = std::move(infos);
  return out;
}

// ---- ServerMessage ----

const RecordSchemaRef& ServerMessage::schema() {
  static const RecordSchemaRef schema = record(
      "ServerMessage", {required_text("session_id"), required_text("id"),
                        enum_field<ServerMessageStatus>("status"), enum_field<MessageType>("type"),
                        required_text("createdDateUnix"), required_text("updatedDateUnix"),
                        Field{.name = "text", .type = T::string(), .default_value = ""},
                        Field{.name = "embedObjs",
                              .type = T::nullable(T::array(T::nested(EmbedObj::schema()))),
                              .default_value = Json::array()},
                        nullable_text("replyId", ""),
                        Field{.name = "componentContainer",
                              .type = T::nullable(T::nested(MessageComponentsContainer::schema())),
                              .default_value = nullptr},
                        Field{.name = "inputSetting",
                              .type = T::nullable(T::nested(MessageInputSetting::schema())),
                              .default_value = nullptr}});
  return schema;
}

ServerMessage ServerMessage::from_json(const Json& value) {
  return read<ServerMessage>(schema(), value, build_server_message);
}

Json ServerMessage::to_json() const {
  Json out = Json::object();
  out["session_id"] = session_id;
  out["id"] = id;
  out["status"] = to_text(status);
  out["type"] = to_text(type);
  out["createdDateUnix"] = createdDateUnix;
  out["updatedDateUnix"] = updatedDateUnix;
  out["text"] = text;
  if (embedObjs) {
    Json objects = Json::array();
    for (const auto& object : *embedObjs) objects.push_back(object.to_json());
    out["embedObjs"] = std::move(objects);
  } else {
    out["embedObjs"] = nullptr;
  }
  out["replyId"] = optional_to_json(replyId);
  out["componentContainer"] = optional_record_json(componentContainer);
  out["inputSetting"] = optional_record_json(inputSetting);
  return out;
}

}  // namespace wendral
