/*
 * Gives each chat enumeration its text form and each chat record its schema, reader and writer,
 * all driven by one member table per record. A table lists, in order, a schema Field and the
 * struct member it fills. schema_of collects the Fields into a record schema. read_record
 * validates, then build moves each validated value into its member through read_value.
 * write_record writes each member with write_value under its field's name. Nested records recurse
 * through build when read and through their own to_json when written, while enumerations convert
 * through their text tables.
 */
#include "core/chat_records.h"

#include <functional>
#include <type_traits>
#include <utility>
#include <vector>

namespace wendral {

// ---- Enumeration texts ----

#define WENDRAL_ENUM_TEXTS(E, ...)                         \
  template <>                                              \
  std::span<const EnumText<E>> enum_texts<E>() {           \
    static constexpr EnumText<E> kTexts[] = {__VA_ARGS__}; \
    return kTexts;                                         \
  }

using SMS = ServerMessageStatus;
// Each use specialises enum_texts with a static table of value and text pairs. choices_of turns
// the same table into the allowed choices of an enumeration field, so a text missing from a table
// is refused by validation.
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
// This table has two texts, COMPONENT_INPUT and ASYNC_JOB_INFO, that EmbedObjType's table lacks,
// so those texts are refused in an EmbedObj's type.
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

// The texts in table order, as the Json strings a field's choices hold.
template <class E>
std::vector<Json> choices_of() {
  std::vector<Json> out;
  for (const auto& entry : enum_texts<E>()) out.emplace_back(entry.text);
  return out;
}

// Without a default the member is required. With one, the default is stored as its text, so
// "action" on a button action defaults to the text of kPopUpForm.
template <class E>
Field enum_field(const char* name, std::optional<E> default_value = std::nullopt) {
  return Field{
      .name = name,
      .type = T::string(),
      .default_value = default_value ? std::optional<Json>(to_text(*default_value)) : std::nullopt,
      .choices = choices_of<E>()};
}

// Absent reads as null; any string given must be one of the enumeration's texts.
template <class E>
Field nullable_enum_field(const char* name) {
  return Field{.name = name,
               .type = T::nullable(T::string()),
               .default_value = nullptr,
               .choices = choices_of<E>()};
}

// No default and not nullable, so the member must be present and be a string.
Field required_text(const char* name) {
  return Field{.name = name, .type = T::string()};
}

// title and replyId pass "" as the default, so an absent member reads as an empty string, while an
// explicit null stays null.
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

// ---- Field tables ----
//
// Each record is declared once, as a table of its members in the order they are validated and
// written: the schema entry of each member and where its value lives in the struct. The schema,
// the reader and the writer are all driven by that table.

template <class R>
struct RecordMember {
  // Also gives the key the member is read from and written under.
  Field field;
  std::function<void(R&, Json&)> read;  // moves a validated value into the struct
  // Produces the member's Json form for write_record.
  std::function<Json(const R&)> write;
};

template <class R>
using MemberTable = std::vector<RecordMember<R>>;

// Specialised below for each record.
template <class R>
const MemberTable<R>& members_of();

// These traits let read_value and write_value check optional and vector first, so an optional
// record or a vector of records recurses into its element type.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

// Declared ahead because read_value calls build for nested records.
template <class R>
R build(Json& validated);

// REQUIRES: `value` was validated against the member's field, so it has the field's type (and an
// enumeration's value is one of its texts). The value is consumed.
template <class M>
void read_value(Json& value, M& out) {
  // A null leaves the optional empty; any other value fills a fresh inner value in place.
  if constexpr (is_optional<M>::value) {
    if (value.is_null()) {
      out.reset();
    } else {
      read_value(value, out.emplace());
    }
  } else if constexpr (is_vector<M>::value) {
    // Cleared first, so reading never adds to items already present.
    out.clear();
    for (Json& item : value) read_value(item, out.emplace_back());
  } else if constexpr (std::is_same_v<M, Json>) {
    out = std::move(value);
  } else if constexpr (std::is_same_v<M, std::string>) {
    // The string is moved out of the validated Json, leaving that Json consumed.
    out = std::move(value.get_ref<std::string&>());
  } else if constexpr (std::is_same_v<M, bool> || std::is_same_v<M, std::int64_t>) {
    out = value.get<M>();
  } else if constexpr (std::is_enum_v<M>) {
    // Dereferenced without a check, because validation against choices_of<M> has already kept the
    // text to one in the table.
    out = *enum_from_text<M>(value.get_ref<const std::string&>());
  } else if constexpr (std::is_same_v<M, OrderedMap<std::string>>) {
    // Keys are appended in object order into the member, which build has just default-constructed
    // and so is empty.
    for (auto& [key, text] : value.get_ref<Json::object_t&>()) {
      out.append_new(key, std::move(text.template get_ref<std::string&>()));
    }
  } else {
    // Any other type is a nested record. Its value was already validated as part of the outer
    // record's nested schema, so it is built without validating again.
    out = build<M>(value);
  }
}

template <class M>
Json write_value(const M& value) {
  // An empty optional is written as null, never left out.
  if constexpr (is_optional<M>::value) {
    return value ? write_value(*value) : Json(nullptr);
  } else if constexpr (is_vector<M>::value) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(write_value(item));
    return out;
  } else if constexpr (std::is_enum_v<M>) {
    return Json(to_text(value));
  } else if constexpr (std::is_same_v<M, OrderedMap<std::string>>) {
    Json out = Json::object();
    for (const auto& [key, text] : value) out[key] = text;
    return out;
  } else if constexpr (std::is_class_v<M> && !std::is_same_v<M, Json> &&
                       !std::is_same_v<M, std::string>) {
    return value.to_json();
  } else {
    // Scalars, strings and Json values are wrapped as they are.
    return Json(value);
  }
}

// The member of `R` that `field` describes. `C` is `R` or a base of it.
template <class R, class C, class M>
RecordMember<R> member(Field field, M C::*slot) {
  // The slot may belong to a base of R. EmbedObj's table reuses UserSendEmbedObj's &U::title, so
  // for it C is UserSendEmbedObj and R is EmbedObj.
  static_assert(std::is_base_of_v<C, R>);
  // Both lambdas capture the member pointer by value, so the table entry stays usable after member
  // returns.
  return {std::move(field), [slot](R& record, Json& value) { read_value(value, record.*slot); },
          [slot](const R& record) { return write_value(record.*slot); }};
}

template <class R>
RecordSchemaRef schema_of(const char* name) {
  // Fields keep table order. The name comes from the macro, as the record's own name, for example
  // "EmbedObj".
  std::vector<Field> fields;
  for (const auto& entry : members_of<R>()) fields.push_back(entry.field);
  return make_record({.name = name, .fields = std::move(fields)});
}

template <class R>
R build(Json& validated) {
  // Relies on validate having put every field in the record, either by its default or as a
  // required member, before each one is read by name.
  R out;
  for (const auto& entry : members_of<R>()) entry.read(out, validated[entry.field.name]);
  return out;
}

template <class R>
R read_record(const Json& value) {
  // Only the validated copy is consumed; the caller's value is left as it was.
  Json validated = R::schema()->validate(value);
  return build<R>(validated);
}

template <class R>
Json write_record(const R& record) {
  // Every member is written, nulls included, with keys in table order.
  Json out = Json::object();
  for (const auto& entry : members_of<R>()) out[entry.field.name] = entry.write(record);
  return out;
}

// ---- The tables ----

template <>
const MemberTable<MediaFileMetadata>& members_of() {
  using R = MediaFileMetadata;
  // All four members must be present, and each may be null.
  static const MemberTable<R> table = {
      member<R>(required_nullable("width", T::integer()), &R::width),
      member<R>(required_nullable("height", T::integer()), &R::height),
      member<R>(required_nullable("thumbnail", T::string()), &R::thumbnail),
      member<R>(required_nullable("generateModel", T::string()), &R::generateModel),
  };
  return table;
}

// The members an EmbedObj shares with the medium a user sends.
template <class R>
MemberTable<R> user_send_embed_obj_members() {
  using U = UserSendEmbedObj;
  // Templated on R so that the same four members, which live in UserSendEmbedObj, can fill either
  // record. type and url are required; title defaults to "" and mediaFileMetadata to null.
  return {
      member<R>(nullable_text("title", ""), &U::title),
      member<R>(enum_field<EmbedObjType>("type"), &U::type),
      member<R>(required_text("url"), &U::url),
      member<R>(Field{.name = "mediaFileMetadata",
                      .type = T::nullable(T::nested(MediaFileMetadata::schema())),
                      .default_value = nullptr},
                &U::mediaFileMetadata),
  };
}

template <>
const MemberTable<UserSendEmbedObj>& members_of() {
  // Built once on the first call.
  static const MemberTable<UserSendEmbedObj> table =
      user_send_embed_obj_members<UserSendEmbedObj>();
  return table;
}

template <>
const MemberTable<EmbedObj>& members_of() {
  using R = EmbedObj;
  // The shared members come first, so an EmbedObj is read and written with those four keys ahead
  // of id, status, extensionName and iconUrl. id must be present but may be null, and status has
  // no default.
  static const MemberTable<R> table = [] {
    MemberTable<R> members = user_send_embed_obj_members<R>();
    members.push_back(member<R>(required_nullable("id", T::string()), &R::id));
    members.push_back(member<R>(enum_field<EmbedObjStatus>("status"), &R::status));
    members.push_back(member<R>(required_text("extensionName"), &R::extensionName));
    members.push_back(member<R>(nullable_text("iconUrl"), &R::iconUrl));
    return members;
  }();
  return table;
}

template <>
const MemberTable<MessageComponentsButtonContent>& members_of() {
  using R = MessageComponentsButtonContent;
  // Only text is required; the icon, label, description and direction default to null.
  static const MemberTable<R> table = {
      member<R>(required_text("text"), &R::text),
      member<R>(nullable_text("iconUrl"), &R::iconUrl),
      member<R>(nullable_text("iconLabel"), &R::iconLabel),
      member<R>(nullable_text("description"), &R::description),
      member<R>(nullable_enum_field<MessageComponentsButtonContentDirectionEnum>("direction"),
                &R::direction),
  };
  return table;
}

template <>
const MemberTable<MessageComponentsButtonStyle>& members_of() {
  using R = MessageComponentsButtonStyle;
  // Every colour is required. A style object missing any of them is refused, though a button's
  // style itself may be null.
  static const MemberTable<R> table = {
      member<R>(required_text("fontColorHex"), &R::fontColorHex),
      member<R>(required_text("backgroundColorHex"), &R::backgroundColorHex),
      member<R>(required_text("borderColorHex"), &R::borderColorHex),
      member<R>(required_text("darkModeBackgroundColorHex"), &R::darkModeBackgroundColorHex),
      member<R>(required_text("darkModeFontColorHex"), &R::darkModeFontColorHex),
      member<R>(required_text("darkModeBorderColorHex"), &R::darkModeBorderColorHex),
      member<R>(required_text("iconLineColorHex"), &R::iconLineColorHex),
      member<R>(required_text("darkModeIconLineColorHex"), &R::darkModeIconLineColorHex),
  };
  return table;
}

template <>
const MemberTable<ImSlashCommandInput>& members_of() {
  using R = ImSlashCommandInput;
  // Both members are required; paramMap must map each key to a string.
  static const MemberTable<R> table = {
      member<R>(required_text("name"), &R::name),
      member<R>(Field{.name = "paramMap", .type = T::map(T::string())}, &R::paramMap),
  };
  return table;
}

template <>
const MemberTable<MessageComponentsButtonActionInteraction>& members_of() {
  using R = MessageComponentsButtonActionInteraction;
  // displayType is required. slashCommandInput and content must be present but may be null.
  static const MemberTable<R> table = {
      member<R>(
          enum_field<MessageComponentsButtonActionInteractionInputDisplayTypeEnum>("displayType"),
          &R::displayType),
      member<R>(required_nullable("slashCommandInput", T::nested(ImSlashCommandInput::schema())),
                &R::slashCommandInput),
      member<R>(required_nullable("content", T::string()), &R::content),
  };
  return table;
}

template <>
const MemberTable<MessageComponentsButtonAction>& members_of() {
  using R = MessageComponentsButtonAction;
  // action defaults to the pop-up-form text. An absent payload reads as an empty object, while an
  // explicit null is kept as null.
  static const MemberTable<R> table = {
      member<R>(enum_field<MessageComponentsButtonActionTypeEnum>(
                    "action", MessageComponentsButtonActionTypeEnum::kPopUpForm),
                &R::action),
      member<R>(nullable_text("actionLink"), &R::actionLink),
      member<R>(Field{.name = "formSchema",
                      .type = T::nullable(T::map(T::any())),
                      .default_value = nullptr},
                &R::formSchema),
      member<R>(
          Field{.name = "interactionInput",
                .type = T::nullable(T::nested(MessageComponentsButtonActionInteraction::schema())),
                .default_value = nullptr},
          &R::interactionInput),
      member<R>(Field{.name = "payload",
                      .type = T::nullable(T::map(T::any())),
                      .default_value = Json::object()},
                &R::payload),
  };
  return table;
}

template <>
const MemberTable<MessageComponentsButton>& members_of() {
  using R = MessageComponentsButton;
  // content, buttonId and actions are required. doubleCheck, when given, maps keys to booleans or
  // strings, and disabled defaults to false.
  static const MemberTable<R> table = {
      member<R>(
          Field{.name = "content", .type = T::nested(MessageComponentsButtonContent::schema())},
          &R::content),
      member<R>(Field{.name = "style",
                      .type = T::nullable(T::nested(MessageComponentsButtonStyle::schema())),
                      .default_value = nullptr},
                &R::style),
      member<R>(required_text("buttonId"), &R::buttonId),
      member<R>(Field{.name = "actions",
                      .type = T::array(T::nested(MessageComponentsButtonAction::schema()))},
                &R::actions),
      member<R>(boolean("disabled"), &R::disabled),
      member<R>(Field{.name = "doubleCheck",
                      .type = T::nullable(T::map(T::any_of({T::boolean(), T::string()}))),
                      .default_value = nullptr},
                &R::doubleCheck),
      member<R>(Field{.name = "payload", .type = T::map(T::any()), .default_value = Json::object()},
                &R::payload),
  };
  return table;
}

template <>
const MemberTable<MessageComponentsContainer>& members_of() {
  using R = MessageComponentsContainer;
  // type is required. components defaults to an empty array of any items, and button defaults to
  // null.
  static const MemberTable<R> table = {
      member<R>(enum_field<MessageComponentsTypeEnum>("type"), &R::type),
      member<R>(Field{.name = "components",
                      .type = T::nullable(T::array(T::any())),
                      .default_value = Json::array()},
                &R::components),
      member<R>(Field{.name = "button",
                      .type = T::nullable(T::nested(MessageComponentsButton::schema())),
                      .default_value = nullptr},
                &R::button),
  };
  return table;
}

template <>
const MemberTable<FileInfo>& members_of() {
  using R = FileInfo;
  // type is a plain string with a default, not an enumeration field, so any text passes validation
  // here. minUploadNum and maxUploadNum both default to 1. The single and total byte caps share
  // one default, so by default one file may use the whole total.
  static const MemberTable<R> table = {
      member<R>(Field{.name = "type",
                      .type = T::string(),
                      .default_value = "MESSAGE_METADATA_TYPE_IMAGE_FILE"},
                &R::type),
      member<R>(Field{.name = "fileExtensions",
                      .type = T::array(T::string()),
                      .default_value = Json::array()},
                &R::fileExtensions),
      member<R>(integer("minUploadNum", 1), &R::minUploadNum),
      member<R>(integer("maxUploadNum", 1), &R::maxUploadNum),
      member<R>(integer("maxSingleBytes", 5242880), &R::maxSingleBytes),
      member<R>(integer("maxTotalBytes", 5242880), &R::maxTotalBytes),
  };
  return table;
}

template <>
const MemberTable<MessageInputSetting>& members_of() {
  using R = MessageInputSetting;
  // All three switches default to false, and supportedFileInfos defaults to an empty array.
  static const MemberTable<R> table = {
      member<R>(boolean("canInputText"), &R::canInputText),
      member<R>(boolean("canInputAudio"), &R::canInputAudio),
      member<R>(boolean("canUploadFile"), &R::canUploadFile),
      member<R>(Field{.name = "supportedFileInfos",
                      .type = T::array(T::nested(FileInfo::schema())),
                      .default_value = Json::array()},
                &R::supportedFileInfos),
  };
  return table;
}

template <>
const MemberTable<ServerMessage>& members_of() {
  using R = ServerMessage;
  // The six identity and status members are required. The two dates are strings, not integers.
  // text defaults to "", embedObjs to an empty array, replyId to "", and the container and input
  // setting to null.
  static const MemberTable<R> table = {
      member<R>(required_text("session_id"), &R::session_id),
      member<R>(required_text("id"), &R::id),
      member<R>(enum_field<ServerMessageStatus>("status"), &R::status),
      member<R>(enum_field<MessageType>("type"), &R::type),
      member<R>(required_text("createdDateUnix"), &R::createdDateUnix),
      member<R>(required_text("updatedDateUnix"), &R::updatedDateUnix),
      member<R>(Field{.name = "text", .type = T::string(), .default_value = ""}, &R::text),
      member<R>(Field{.name = "embedObjs",
                      .type = T::nullable(T::array(T::nested(EmbedObj::schema()))),
                      .default_value = Json::array()},
                &R::embedObjs),
      member<R>(nullable_text("replyId", ""), &R::replyId),
      member<R>(Field{.name = "componentContainer",
                      .type = T::nullable(T::nested(MessageComponentsContainer::schema())),
                      .default_value = nullptr},
                &R::componentContainer),
      member<R>(Field{.name = "inputSetting",
                      .type = T::nullable(T::nested(MessageInputSetting::schema())),
                      .default_value = nullptr},
                &R::inputSetting),
  };
  return table;
}

}  // namespace

// The schema, reader and writer of each record, all from its table.
#define WENDRAL_RECORD_FROM_TABLE(R)                        \
  const RecordSchemaRef& R::schema() {                      \
    static const RecordSchemaRef schema = schema_of<R>(#R); \
    return schema;                                          \
  }                                                         \
  R R::from_json(const Json& value) {                       \
    return read_record<R>(value);                           \
  }                                                         \
  Json R::to_json() const {                                 \
    return write_record(*this);                             \
  }

// Each use defines schema, from_json and to_json for one record. schema builds its table and
// record schema on the first call, and nested records' schemas are built from within that table's
// initialiser.
WENDRAL_RECORD_FROM_TABLE(MediaFileMetadata)
WENDRAL_RECORD_FROM_TABLE(UserSendEmbedObj)
WENDRAL_RECORD_FROM_TABLE(EmbedObj)
WENDRAL_RECORD_FROM_TABLE(MessageComponentsButtonContent)
WENDRAL_RECORD_FROM_TABLE(MessageComponentsButtonStyle)
WENDRAL_RECORD_FROM_TABLE(ImSlashCommandInput)
WENDRAL_RECORD_FROM_TABLE(MessageComponentsButtonActionInteraction)
WENDRAL_RECORD_FROM_TABLE(MessageComponentsButtonAction)
WENDRAL_RECORD_FROM_TABLE(MessageComponentsButton)
WENDRAL_RECORD_FROM_TABLE(MessageComponentsContainer)
WENDRAL_RECORD_FROM_TABLE(FileInfo)
WENDRAL_RECORD_FROM_TABLE(MessageInputSetting)
WENDRAL_RECORD_FROM_TABLE(ServerMessage)

#undef WENDRAL_RECORD_FROM_TABLE

}  // namespace wendral
