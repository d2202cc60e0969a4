/*
 * Exercises the chat record types and the session state through their JSON forms. The enumeration
 * text tables must round-trip, and from_json must fill absent optional members with defaults. A
 * full reply must read and write back unchanged, even as indented text. A rejected record must
 * throw a ValidationError whose path() names the failing member as dot-joined keys and array
 * indices. kReply is the shared fixture: the validation test copies it and changes or removes one
 * member per case through a JSON pointer. The SessionState tests check the same properties for the
 * state document.
 */
#include "core/chat_records.h"

#include <gtest/gtest.h>

#include <set>

#include "core/session_state.h"

namespace wendral {
namespace {

using Names = std::vector<std::string>;

// Keys are gathered in the order items() yields them, so comparing against a Names list checks the
// order to_json writes members in, not only which members appear.
Names keys_of(const Json& object) {
  Names keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Every member reads back from its own text, and no two members share one (an alias is one
// member, so it is not listed twice).
template <class E>
void expect_texts_round_trip(std::size_t count) {
  // seen catches duplicates: insert returns false in .second when the text is already present, and
  // the repeated text is streamed into the failure message.
  std::set<std::string_view> seen;
  for (const auto& entry : enum_texts<E>()) {
    EXPECT_TRUE(seen.insert(entry.text).second) << entry.text;
    // Reading the text must give the entry's member, and writing the member must give the same
    // text back, so each listed text has to be the member's written form.
    EXPECT_EQ(enum_from_text<E>(entry.text), entry.value) << entry.text;
    EXPECT_EQ(to_text(entry.value), entry.text);
  }
  // The count pins the table size: adding or dropping a member without changing the number passed
  // in fails here, even if every entry round-trips.
  EXPECT_EQ(seen.size(), count);
}

// Each count is the number of distinct texts in that enumeration's table, as checked at the end of
// expect_texts_round_trip.
TEST(ChatRecords, EnumerationTextsAreDistinctAndReadBack) {
  expect_texts_round_trip<ServerMessageStatus>(6);
  expect_texts_round_trip<UserSendMessageType>(3);
  expect_texts_round_trip<MessageType>(16);
  expect_texts_round_trip<EmbedObjType>(8);
  expect_texts_round_trip<EmbedObjStatus>(7);
  expect_texts_round_trip<MessageComponentsTypeEnum>(3);
  expect_texts_round_trip<MessageComponentsButtonContentDirectionEnum>(2);
  expect_texts_round_trip<MessageComponentsButtonActionTypeEnum>(4);
  expect_texts_round_trip<MessageComponentsButtonActionInteractionInputDisplayTypeEnum>(3);
  expect_texts_round_trip<SupportedEmbedTypesEnum>(10);
  expect_texts_round_trip<ImComponentsInputTypeEnum>(11);
  // These two written forms do not follow the member names, so they are pinned explicitly: kDoc
  // writes the text-file type and kAudioContent writes the user-audio type.
  EXPECT_EQ(to_text(EmbedObjType::kDoc), "MESSAGE_METADATA_TYPE_TEXT_FILE");
  EXPECT_EQ(to_text(EmbedObjType::kAudioContent), "MESSAGE_METADATA_TYPE_USER_AUDIO");
  // An unknown text yields an empty optional rather than an exception.
  EXPECT_EQ(enum_from_text<ServerMessageStatus>("LOST"), std::nullopt);
}

// Pins the mapping the test name states: kCodeEditor is written as the number-selector text, that
// text reads back as kNumberSelector, and the code-editor text is not recognised at all.
TEST(ChatRecords, CodeEditorIsTheNumberSelector) {
  EXPECT_EQ(
      enum_from_text<ImComponentsInputTypeEnum>("BOT_IM_COMPONENT_INPUT_TYPE_NUMBER_SELECTOR"),
      ImComponentsInputTypeEnum::kNumberSelector);
  EXPECT_EQ(to_text(ImComponentsInputTypeEnum::kCodeEditor),
            "BOT_IM_COMPONENT_INPUT_TYPE_NUMBER_SELECTOR");
  EXPECT_EQ(enum_from_text<ImComponentsInputTypeEnum>("BOT_IM_COMPONENT_INPUT_TYPE_CODE_EDITOR"),
            std::nullopt);
}

// Each record is read from an object lacking its optional members and then written back. The
// expected JSON shows every member's default, and it shows that absent optional members are
// written as null rather than left out.
TEST(ChatRecords, DefaultsFillMissingMembers) {
  // An empty FileInfo defaults to the image-file type, no extensions, one file as both minimum and
  // maximum, and equal single and total byte limits.
  EXPECT_EQ(FileInfo::from_json(Json::object()).to_json(), parse_json(R"({
    "type": "MESSAGE_METADATA_TYPE_IMAGE_FILE", "fileExtensions": [], "minUploadNum": 1,
    "maxUploadNum": 1, "maxSingleBytes": 5242880, "maxTotalBytes": 5242880})"));
  EXPECT_EQ(MessageInputSetting::from_json(Json::object()).to_json(), parse_json(R"({
    "canInputText": false, "canInputAudio": false, "canUploadFile": false,
    "supportedFileInfos": []})"));
  // A button action defaults to the pop-up form action with an empty payload object, while the
  // link, the form schema and the interaction input stay null.
  EXPECT_EQ(MessageComponentsButtonAction::from_json(Json::object()).to_json(), parse_json(R"({
    "action": "MESSAGE_COMPONENTS_BUTTON_ACTION_TYPE_POP_UP_FORM", "actionLink": null,
    "formSchema": null, "interactionInput": null, "payload": {}})"));
  // Unlike the records above, the container is given its type; components default to an empty
  // array and button defaults to null.
  EXPECT_EQ(
      MessageComponentsContainer::from_json({{"type", "BOT_MESSAGE_COMPONENTS_TYPE_CONTAINER"}})
          .to_json(),
      parse_json(R"({"type": "BOT_MESSAGE_COMPONENTS_TYPE_CONTAINER", "components": [],
                     "button": null})"));
  // Only type and url are supplied here; title defaults to the empty string and mediaFileMetadata
  // to null.
  EXPECT_EQ(UserSendEmbedObj::from_json(
                {{"type", "MESSAGE_METADATA_TYPE_IMAGE_FILE"}, {"url", "http://x/a.png"}})
                .to_json(),
            parse_json(R"({"title": "", "type": "MESSAGE_METADATA_TYPE_IMAGE_FILE",
                           "url": "http://x/a.png", "mediaFileMetadata": null})"));
}

// A reply as the service builds it: one embedded image and a container with one button whose
// action carries a form schema, plus the chat box settings.
const char* kReply = R"({
  "session_id": "s-1", "id": "3", "status": "DONE", "type": "REPLY",
  "createdDateUnix": "2024-05-01 10:00:00", "updatedDateUnix": "2024-05-01 10:00:00",
  "text": "<b>Hi</b>",
  "embedObjs": [{"title": "", "type": "MESSAGE_METADATA_TYPE_IMAGE_FILE", "url": "output/a.png",
                 "mediaFileMetadata": {"width": 64, "height": null, "thumbnail": null,
                                       "generateModel": "m"},
                 "id": null, "status": "EMBED_OBJ_STATUS_DONE", "extensionName": "png",
                 "iconUrl": null}],
  "replyId": "",
  "componentContainer": {
    "type": "BOT_MESSAGE_COMPONENTS_TYPE_CONTAINER",
    "components": [{"type": "BOT_MESSAGE_COMPONENTS_TYPE_BUTTON", "components": [],
      "button": {"content": {"text": "Buy", "iconUrl": null, "iconLabel": null,
                             "description": null,
                             "direction": "BOT_MESSAGE_COMPONENTS_BUTTON_CONTENT_DIRECTION_LEFT"},
                 "style": null, "buttonId": "MESSAGE_3_BUTTON_0",
                 "actions": [{"action": "MESSAGE_COMPONENTS_BUTTON_ACTION_TYPE_POP_UP_FORM",
                              "actionLink": null,
                              "formSchema": {"properties": {}, "required": []},
                              "interactionInput": {
                                "displayType": "BOT_MESSAGE_COMPONENTS_BUTTON_ACTION_INTERACTION_INPUT_DISPLAY_TYPE_SLASH_COMMAND",
                                "slashCommandInput": {"name": "buy", "paramMap": {"n": "1"}},
                                "content": null},
                              "payload": null}],
                 "disabled": false, "doubleCheck": {"confirm": true, "title": "Sure?"},
                 "payload": {"item": "tea"}}}],
    "button": null},
  "inputSetting": {"canInputText": true, "canInputAudio": false, "canUploadFile": true,
                   "supportedFileInfos": [{"type": "MESSAGE_METADATA_TYPE_IMAGE_FILE",
                                           "fileExtensions": [".png"], "minUploadNum": 2,
                                           "maxUploadNum": 4, "maxSingleBytes": 5242880,
                                           "maxTotalBytes": 5242880}]}
})";

TEST(ChatRecords, ServerMessageReadsAndWritesEveryMember) {
  Json reply = parse_json(kReply);
  ServerMessage message = ServerMessage::from_json(reply);
  EXPECT_EQ(message.status, ServerMessageStatus::kDone);
  EXPECT_EQ(message.type, MessageType::kReply);
  EXPECT_EQ((*message.embedObjs)[0].mediaFileMetadata->width, 64);
  // componentContainer->components holds each component as a plain Json value, so the first one is
  // read separately as a MessageComponentsContainer to reach its button's slash-command
  // parameters.
  const auto& inner =
      MessageComponentsContainer::from_json(message.componentContainer->components[0]);
  EXPECT_EQ(inner.button->actions[0].interactionInput->slashCommandInput->paramMap.at("n"), "1");
  EXPECT_EQ(message.inputSetting->supportedFileInfos[0].maxUploadNum, 4);
  // Written whole: every member, in the record's order, nulls included.
  EXPECT_EQ(message.to_json(), reply);
  // A stored reply reads back and is written again byte for byte.
  const DumpOptions stored{.indent = 2};
  // Both dumps use the same DumpOptions, so any difference between the strings comes from the
  // record, such as a reordered key or a number written differently, not from formatting.
  const std::string file = dumps(reply, stored);
  EXPECT_EQ(dumps(ServerMessage::from_json(parse_json(file)).to_json(), stored), file);

  ServerMessage fresh;
  // A default-constructed message still writes all eleven members, in exactly the order listed
  // here.
  EXPECT_EQ(keys_of(fresh.to_json()),
            (Names{"session_id", "id", "status", "type", "createdDateUnix", "updatedDateUnix",
                   "text", "embedObjs", "replyId", "componentContainer", "inputSetting"}));
  // A fresh message writes replyId as an empty string and embedObjs as an empty array, although a
  // null embedObjs is accepted when reading, as one validation case shows.
  EXPECT_EQ(fresh.to_json()["replyId"], "");
  EXPECT_EQ(fresh.to_json()["embedObjs"], Json::array());
}

TEST(ChatRecords, ValidationNamesTheFailingMember) {
  Json reply = parse_json(kReply);
  // with copies the fixture and sets one value at a JSON pointer, replacing whatever was there.
  // The fixture itself is never changed, so the cases do not affect each other.
  auto with = [&](const char* pointer, Json value) {
    Json changed = reply;
    changed[Json::json_pointer(pointer)] = std::move(value);
    return changed;
  };
  // without erases one member from the object at parent; the empty pointer addresses the root
  // object.
  auto without = [&](const char* parent, const char* member) {
    Json changed = reply;
    changed[Json::json_pointer(parent)].erase(member);
    return changed;
  };
  struct Case {
    Json message;
    const char* path;  // null: valid
  } cases[] = {
      {with("/status", "CANCELED"), nullptr},
      {with("/status", "LOST"), "status"},
      {with("/type", "REPLY "), "type"},
      {without("", "createdDateUnix"), "createdDateUnix"},
      {without("", "text"), nullptr},
      {with("/embedObjs/0/id", "e-1"), nullptr},
      {without("/embedObjs/0", "id"), "embedObjs.0.id"},
      {without("/embedObjs/0", "extensionName"), "embedObjs.0.extensionName"},
      {with("/embedObjs/0/type", "IMAGE"), "embedObjs.0.type"},
      {with("/embedObjs/0/mediaFileMetadata/width", "wide"), "embedObjs.0.mediaFileMetadata.width"},
      {without("/embedObjs/0/mediaFileMetadata", "thumbnail"),
       "embedObjs.0.mediaFileMetadata.thumbnail"},
      {with("/embedObjs", nullptr), nullptr},
      {with("/componentContainer/type", "ROW"), "componentContainer.type"},
      {with("/inputSetting/supportedFileInfos/0/minUploadNum", "two"),
       "inputSetting.supportedFileInfos.0.minUploadNum"},
      {with("/inputSetting/canUploadFile", "maybe"), "inputSetting.canUploadFile"},
  };
  // Each case must either be accepted (path null) or throw with exactly that path. status CANCELED
  // is valid while LOST is not, and a trailing space in type is not trimmed. text may be absent
  // but createdDateUnix may not. An embed object needs both id and extensionName present, yet
  // embedObjs itself may be null. Array positions appear as plain indices, as in embedObjs.0.id.
  for (const auto& c : cases) {
    try {
      ServerMessage::from_json(c.message);
      EXPECT_EQ(c.path, nullptr) << "accepted a message failing at " << c.path;
    } catch (const ValidationError& e) {
      // ASSERT_NE ends the whole test if a case meant to be valid was rejected, since comparing
      // its path would be meaningless.
      ASSERT_NE(c.path, nullptr) << e.what();
      EXPECT_EQ(e.path(), c.path) << e.what();
    }
  }
  // Components are any values, so a broken button inside them is only found when read as one.
  Json nested = with("/componentContainer/components/0/button/actions/0/action", "CLICK");
  EXPECT_NO_THROW(ServerMessage::from_json(nested));
  try {
    MessageComponentsContainer::from_json(nested["componentContainer"]["components"][0]);
    // Reached only when reading the component did not throw; ADD_FAILURE marks the failure and
    // lets the test go on.
    ADD_FAILURE();
  } catch (const ValidationError& e) {
    // The path is relative to the component that was read, with no componentContainer.components.0
    // prefix, because the component was passed in on its own.
    EXPECT_EQ(e.path(), "button.actions.0.action");
  }
}

// An embed object without an id key is rejected, but the same object with id explicitly null is
// accepted. It is read as an empty optional and written back as null, so the reader treats
// present-but-null and absent differently.
TEST(ChatRecords, EmbedObjIdMustBePresentButMayBeNull) {
  Json object = parse_json(R"({"type": "MESSAGE_METADATA_TYPE_AUDIO_FILE", "url": "a.mp3",
                               "status": "EMBED_OBJ_STATUS_QUEUEING", "extensionName": "mp3"})");
  EXPECT_THROW(EmbedObj::from_json(object), ValidationError);
  object["id"] = nullptr;
  EmbedObj embed = EmbedObj::from_json(object);
  EXPECT_FALSE(embed.id.has_value());
  EXPECT_EQ(embed.status, EmbedObjStatus::kQueueing);
  EXPECT_EQ(embed.to_json()["id"], nullptr);
}

// A default SessionState writes all six members: a zero count, empty maps, and null current_state
// and context.
TEST(SessionState, FreshStateIsWrittenWithEveryMember) {
  EXPECT_EQ(SessionState().to_json(), parse_json(R"({
    "message_count": 0, "event_mapping": {}, "environ": {}, "current_state": null,
    "state_outputs": {}, "context": null})"));
  // Reading an empty object gives the same result as the default, so every member of the state may
  // be absent when read.
  EXPECT_EQ(SessionState::from_json(Json::object()).to_json(), SessionState().to_json());
}

// Event item inputs hold one of two kinds: an object carrying type, name and user_input is read as
// an Input, while a plain string such as note stays a Json value. mood, which has a type and a
// value, is read into the context as a Variable. An event item giving only target_state gets empty
// objects for the other two members.
TEST(SessionState, RoundTripKeepsEventItemsInputsAndContextRecords) {
  Json state = parse_json(R"({
    "message_count": 3,
    "event_mapping": {
      "MESSAGE_3_BUTTON_0": {"target_state": "order",
        "target_inputs": {"item": {"type": "text", "name": "item", "user_input": true},
                          "note": "plain"},
        "target_inputs_transition": {"n": 1}},
      "CHAT": {"target_state": "greet"}},
    "environ": {"CURRENT_TASK_ID": "s-1"},
    "current_state": "greet",
    "state_outputs": {"greet": {"x": [1, 2]}},
    "context": {"count": 2, "mood": {"type": "text", "value": "ok"}}})");
  SessionState session = SessionState::from_json(state);
  EXPECT_EQ(session.message_count, 3);
  const EventItem& button = session.event_mapping.at("MESSAGE_3_BUTTON_0");
  EXPECT_TRUE(std::get<Input>(button.target_inputs.at("item")).user_input);
  EXPECT_EQ(std::get<Json>(button.target_inputs.at("note")), "plain");
  EXPECT_EQ(session.event_mapping.at("CHAT").target_inputs_transition, Json::object());
  EXPECT_EQ(std::get<Variable>(session.context->at("mood")).value, "ok");

  Json written = session.to_json();
  EXPECT_EQ(written["event_mapping"]["CHAT"],
            parse_json(R"({"target_state": "greet", "target_inputs": {},
                           "target_inputs_transition": {}})"));
  // Writing an Input adds a source member, here form, that was not in the object it was read from,
  // so the written state differs from the one read.
  EXPECT_EQ(written["event_mapping"]["MESSAGE_3_BUTTON_0"]["target_inputs"]["item"]["source"],
            "form");
  // After that first write the form is stable: reading the written state and writing it again
  // gives the same JSON.
  EXPECT_EQ(SessionState::from_json(written).to_json(), written);
}

TEST(SessionState, MalformedStatesNameTheMember) {
  struct Case {
    const char* state;
    const char* path;
  } cases[] = {
      {R"({"message_count": "many"})", "message_count"},
      {R"({"event_mapping": {"CHAT": {}}})", "event_mapping.CHAT.target_state"},
      {R"({"event_mapping": {"CHAT": {"target_state": "a", "target_inputs": []}}})",
       "event_mapping.CHAT.target_inputs"},
      {R"({"environ": null})", "environ"},
      {R"({"context": [1]})", "context"},
      {R"({"current_state": 5})", "current_state"},
  };
  // Each malformed state must be rejected with the path of the offending member. An event item
  // without target_state is reported at that nested key, and a null environ, an array context and
  // a numeric current_state are each refused.
  for (const auto& c : cases) {
    try {
      SessionState::from_json(parse_json(c.state));
      ADD_FAILURE() << "accepted " << c.state;
    } catch (const ValidationError& e) {
      EXPECT_EQ(e.path(), c.path) << e.what();
    }
  }
}

}  // namespace
}  // namespace wendral
