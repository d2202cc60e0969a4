// Chat records: the wire vocabulary between the service and a chat view (the editor's, or the
// hosting platform's for stateless runs): the reply `ServerMessage` with its embedded media,
// button components and chat box settings, and the enumerations with their wire texts. Member
// names are the platform's own (camelCase) and are written exactly so. Reading validates (a
// missing required member, a value of the wrong type or an unknown enumeration text throws
// ValidationError naming the member); writing gives every member, defaults and nulls included.
// Plain values, copied freely; not synchronised.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ordered_map.h"
#include "core/schema.h"
#include "infra/json.h"

namespace wendral {

// ---- Enumerations ----

// The message status set: the server statuses with the shared ones.
enum class ServerMessageStatus { kPending, kProcessing, kDone, kError, kDeleted, kCanceled };

enum class UserSendMessageType { kText, kVoice, kButtonInteraction };

enum class MessageType {
  kText,
  kVoice,
  kButtonInteraction,
  kReply,
  kReset,
  kPromptUpdated,
  kGreeting,
  kMoreBotToExplorer,
  kNeedToRegister,
  kVoiceCallEnd,
  kRecommendBot,
  kVoiceCallText,
  kVoiceCallVoice,
  kVoiceCallReply,
  kLlmModerationRequest,
  kWidgetPromptUpdated,
};

enum class EmbedObjType {
  kUnknown,
  kImage,
  kDoc,
  kAudio,
  kVideo,
  kTextContent,
  kAudioContent,
  kAll,
};

enum class EmbedObjStatus {
  kUnknown,
  kPending,
  kProcessing,
  kDone,
  kError,
  kDeleted,
  kQueueing,
};

enum class MessageComponentsTypeEnum { kRow, kButton, kContainer };

enum class MessageComponentsButtonContentDirectionEnum { kLeft, kRight };

enum class MessageComponentsButtonActionTypeEnum {
  kJumpLink,
  kPopUpForm,
  kInteraction,
  kExecuteTransaction,
};

enum class MessageComponentsButtonActionInteractionInputDisplayTypeEnum {
  kText,
  kSlashCommand,
  kNothing,
};

enum class SupportedEmbedTypesEnum {
  kUnspecified,
  kImageFile,
  kTextFile,
  kAllFile,
  kAudioFile,
  kVideoFile,
  kTextContent,
  kUserAudio,
  kComponentInput,
  kAsyncJobInfo,
};

enum class ImComponentsInputTypeEnum {
  kUnspecified,
  kFileUpload,
  kVideoUpload,
  kImageUpload,
  kTextUpload,
  kTextInput,
  kTextSelector,
  kNumberInput,
  kIntegerInput,
  kCheckbox,
  kNumberSelector,
  // The platform gives the code editor the number selector's text, so the two are one member.
  kCodeEditor = kNumberSelector,
};

template <class E>
struct EnumText {
  E value;
  std::string_view text;
};

// The members of an enumeration with their wire texts, in declaration order (one entry per
// distinct member). Defined for every enumeration above.
template <class E>
std::span<const EnumText<E>> enum_texts();

template <>
std::span<const EnumText<ServerMessageStatus>> enum_texts();
template <>
std::span<const EnumText<UserSendMessageType>> enum_texts();
template <>
std::span<const EnumText<MessageType>> enum_texts();
template <>
std::span<const EnumText<EmbedObjType>> enum_texts();
template <>
std::span<const EnumText<EmbedObjStatus>> enum_texts();
template <>
std::span<const EnumText<MessageComponentsTypeEnum>> enum_texts();
template <>
std::span<const EnumText<MessageComponentsButtonContentDirectionEnum>> enum_texts();
template <>
std::span<const EnumText<MessageComponentsButtonActionTypeEnum>> enum_texts();
template <>
std::span<const EnumText<MessageComponentsButtonActionInteractionInputDisplayTypeEnum>>
enum_texts();
template <>
std::span<const EnumText<SupportedEmbedTypesEnum>> enum_texts();
template <>
std::span<const EnumText<ImComponentsInputTypeEnum>> enum_texts();

template <class E>
std::string_view to_text(E value) {
  for (const auto& entry : enum_texts<E>()) {
    if (entry.value == value) return entry.text;
  }
  return {};
}

// The member whose text is `text`, or none.
template <class E>
std::optional<E> enum_from_text(std::string_view text) {
  for (const auto& entry : enum_texts<E>()) {
    if (entry.text == text) return entry.value;
  }
  return std::nullopt;
}

// ---- Records ----

struct MediaFileMetadata {
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::optional<std::string> thumbnail;
  std::optional<std::string> generateModel;

  static const RecordSchemaRef& schema();
  static MediaFileMetadata from_json(const Json& value);
  Json to_json() const;
};

// A medium attached to a message.
struct UserSendEmbedObj {
  std::optional<std::string> title = "";
  EmbedObjType type = EmbedObjType::kUnknown;
  std::string url;
  std::optional<MediaFileMetadata> mediaFileMetadata;

  static const RecordSchemaRef& schema();
  static UserSendEmbedObj from_json(const Json& value);
  Json to_json() const;
};

struct EmbedObj : UserSendEmbedObj {
  std::optional<std::string> id;  // required, but may be null
  EmbedObjStatus status = EmbedObjStatus::kUnknown;
  std::string extensionName;
  std::optional<std::string> iconUrl;

  static const RecordSchemaRef& schema();
  static EmbedObj from_json(const Json& value);
  Json to_json() const;
};

struct MessageComponentsButtonContent {
  std::string text;
  std::optional<std::string> iconUrl;
  std::optional<std::string> iconLabel;
  std::optional<std::string> description;
  std::optional<MessageComponentsButtonContentDirectionEnum> direction;

  static const RecordSchemaRef& schema();
  static MessageComponentsButtonContent from_json(const Json& value);
  Json to_json() const;
};

// Colours in hexadecimal notation.
struct MessageComponentsButtonStyle {
  std::string fontColorHex;
  std::string backgroundColorHex;
  std::string borderColorHex;
  std::string darkModeBackgroundColorHex;
  std::string darkModeFontColorHex;
  std::string darkModeBorderColorHex;
  std::string iconLineColorHex;
  std::string darkModeIconLineColorHex;

  static const RecordSchemaRef& schema();
  static MessageComponentsButtonStyle from_json(const Json& value);
  Json to_json() const;
};

struct ImSlashCommandInput {
  std::string name;
  OrderedMap<std::string> paramMap;

  static const RecordSchemaRef& schema();
  static ImSlashCommandInput from_json(const Json& value);
  Json to_json() const;
};

struct MessageComponentsButtonActionInteraction {
  MessageComponentsButtonActionInteractionInputDisplayTypeEnum displayType =
      MessageComponentsButtonActionInteractionInputDisplayTypeEnum::kText;
  std::optional<ImSlashCommandInput> slashCommandInput;  // required, but may be null
  std::optional<std::string> content;                    // required, but may be null

  static const RecordSchemaRef& schema();
  static MessageComponentsButtonActionInteraction from_json(const Json& value);
  Json to_json() const;
};

// What pressing a button does.
struct MessageComponentsButtonAction {
  MessageComponentsButtonActionTypeEnum action = MessageComponentsButtonActionTypeEnum::kPopUpForm;
  std::optional<std::string> actionLink;
  Json formSchema;  // null or an object
  std::optional<MessageComponentsButtonActionInteraction> interactionInput;
  Json payload = Json::object();  // null or an object

  static const RecordSchemaRef& schema();
  static MessageComponentsButtonAction from_json(const Json& value);
  Json to_json() const;
};

struct MessageComponentsButton {
  MessageComponentsButtonContent content;
  std::optional<MessageComponentsButtonStyle> style;
  std::string buttonId;
  std::vector<MessageComponentsButtonAction> actions;
  bool disabled = false;
  Json doubleCheck;  // null, or a map from text to a boolean or a text
  Json payload = Json::object();

  static const RecordSchemaRef& schema();
  static MessageComponentsButton from_json(const Json& value);
  Json to_json() const;
};

// A CONTAINER holds its children in `components`; a BUTTON holds its button in `button`.
struct MessageComponentsContainer {
  MessageComponentsTypeEnum type = MessageComponentsTypeEnum::kContainer;
  Json components = Json::array();  // null, or an array of any values (in practice containers)
  std::optional<MessageComponentsButton> button;

  static const RecordSchemaRef& schema();
  static MessageComponentsContainer from_json(const Json& value);
  Json to_json() const;
};

// One kind of file that the chat box accepts.
struct FileInfo {
  std::string type = "MESSAGE_METADATA_TYPE_IMAGE_FILE";  // an EmbedObjType text
  std::vector<std::string> fileExtensions;                // with the leading dot
  std::int64_t minUploadNum = 1;
  std::int64_t maxUploadNum = 1;
  std::int64_t maxSingleBytes = 5242880;
  std::int64_t maxTotalBytes = 5242880;

  static const RecordSchemaRef& schema();
  static FileInfo from_json(const Json& value);
  Json to_json() const;
};

// What the user may send next.
struct MessageInputSetting {
  bool canInputText = false;
  bool canInputAudio = false;
  bool canUploadFile = false;
  std::vector<FileInfo> supportedFileInfos;

  static const RecordSchemaRef& schema();
  static MessageInputSetting from_json(const Json& value);
  Json to_json() const;
};

// One reply of an app.
struct ServerMessage {
  std::string session_id;  // empty for stateless runs
  std::string id;          // the message number within the session, in decimal
  ServerMessageStatus status = ServerMessageStatus::kDone;
  MessageType type = MessageType::kReply;
  std::string createdDateUnix;  // local "%Y-%m-%d %H:%M:%S", not a number
  std::string updatedDateUnix;
  std::string text;
  std::optional<std::vector<EmbedObj>> embedObjs = std::vector<EmbedObj>{};
  std::optional<std::string> replyId = "";
  std::optional<MessageComponentsContainer> componentContainer;
  std::optional<MessageInputSetting> inputSetting;

  static const RecordSchemaRef& schema();
  static ServerMessage from_json(const Json& value);
  Json to_json() const;
};

}  // namespace wendral
