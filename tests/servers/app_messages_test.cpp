// Turning a user action into a turn's payload, and a turn's render into the reply: the pure
// operations that the chat view's runs and the stateless API share.
#include <gtest/gtest.h>

#include <fstream>

#include "core/session_state.h"
#include "core/wendral_exception.h"
#include "servers/app_messages.h"
#include "temp_cwd.h"
#include "utils/automata_load.h"

namespace wendral {
namespace {

namespace fs = std::filesystem;

// An app whose greeting offers two buttons, a chat box and an X event.
Automata greeting_app() {
  // Both transitions lead to the chat block, whose one input is typed by the user and comes from
  // the IM source; the tests below use it as the target state.
  return load_automata(parse_json(R"({
    "type": "automata", "initial": "greet",
    "blocks": {
      "greet": {"render": {"text": "hi"},
                "transitions": {"CHAT": {"target": "chat"}, "X.MENTIONED": {"target": "chat"}}},
      "chat": {"inputs": {"q": {"type": "text", "name": "q", "user_input": true, "source": "IM"}}}
    }})"));
}

// The session counts one message, and each key of the JSON object becomes an offered event.
// insert_or_assign keeps the last item if a key repeats.
SessionState session_offering(const char* mapping) {
  SessionState state;
  state.message_count = 1;
  Json events = parse_json(mapping);
  for (auto& [key, value] : events.items()) {
    state.event_mapping.insert_or_assign(key, EventItem::from_json(value));
  }
  return state;
}

BrannicUserInput action(const char* json) {
  return BrannicUserInput::from_json(parse_json(json));
}

// A type "1" action is a chat message. It is accepted only because the session offers a CHAT
// event, and the payload is built from that event's transition values.
TEST(PreparePayload, ChatMessagesCarryTheirTextAndAttachmentLists) {
  Automata app = greeting_app();
  SessionState state = session_offering(R"({"CHAT": {"target_state": "chat",
      "target_inputs_transition": {"q": "{{payload.text}}", "kept": 1}}})");
  // The attachments mix kinds on purpose. Two images are split by a text file, and a file of kind
  // ALL comes last, so the test shows how each kind is sorted into its lists.
  Json payload = prepare_payload(app, action(R"({"type": "1", "text": "look", "embeded_objects": [
      {"type": "MESSAGE_METADATA_TYPE_IMAGE_FILE", "url": "a.png"},
      {"type": "MESSAGE_METADATA_TYPE_AUDIO_FILE", "url": "s.mp3"},
      {"type": "MESSAGE_METADATA_TYPE_TEXT_FILE", "url": "n.txt"},
      {"type": "MESSAGE_METADATA_TYPE_IMAGE_FILE", "url": "b.png"},
      {"type": "MESSAGE_METADATA_TYPE_ALL_FILE", "url": "d.zip"}]})"),
                                 state);
  // The transition's own values come first, the form over them; audio is no file, and a file of
  // any other kind leads the list of files.
  EXPECT_EQ(payload, parse_json(R"({"q": "{{payload.text}}", "kept": 1, "CHAT_MESSAGE": "look",
      "CHAT_IMAGES": ["a.png", "b.png"], "CHAT_AUDIOS": ["s.mp3"], "CHAT_TEXT_FILES": ["n.txt"],
      "CHAT_FILES": ["d.zip", "n.txt", "a.png", "b.png"]})"));
  // Accepting the event moves the session to the event's target_state.
  EXPECT_EQ(state.current_state, "chat");

  // The CHAT entry is still offered after the first call, so a second message is accepted. With no
  // attachments, no list keys appear at all, not even empty ones.
  Json plain = prepare_payload(app, action(R"({"type": "1", "text": "hello"})"), state);
  EXPECT_EQ(plain, parse_json(R"({"q": "{{payload.text}}", "kept": 1, "CHAT_MESSAGE": "hello"})"));
}

TEST(PreparePayload, EventsLeadToTheirTargetStateAndTheStartToTheInitialOne) {
  Automata app = greeting_app();
  SessionState state = session_offering(R"({
      "MESSAGE_1_BUTTON_0": {"target_state": "chat", "target_inputs_transition": {"a": 1}},
      "go": {"target_state": "greet"}})");
  // A type "22" button press looks up its button_id in the mapping. The transition's values {"a":
  // 1} come first and the form's {"b": 2} is merged after them.
  EXPECT_EQ(prepare_payload(app, action(R"({"type": "22", "button_id": "MESSAGE_1_BUTTON_0",
                                            "form": {"b": 2}})"),
                            state),
            parse_json(R"({"a": 1, "b": 2})"));
  EXPECT_EQ(state.current_state, "chat");
  // A type "23" event is looked up by event_name. Here it only moves the state, and its returned
  // payload is not checked.
  prepare_payload(app, action(R"({"type": "23", "event_name": "go"})"), state);
  EXPECT_EQ(state.current_state, "greet");
  // The state is moved away from the initial block first, so the next assertion shows that the
  // start action resets it.
  state.current_state = "chat";
  // A type -1 start needs no mapping entry. It sends the session to the automata's initial block
  // "greet", and its payload is just the form.
  EXPECT_EQ(prepare_payload(app, action(R"({"type": -1, "form": {"x": 1}})"), state),
            parse_json(R"({"x": 1})"));
  EXPECT_EQ(state.current_state, "greet");
}

// Every case that is not accepted is refused with the same code and message prefix. Only the head
// differs: ids shaped like a message button but absent from the mapping are "Historical Event",
// and anything else unknown is "Invalid Event".
TEST(PreparePayload, EventsTheSessionDoesNotOfferAreRefusedByKind) {
  Automata app = greeting_app();
  struct Case {
    const char* input;
    const char* head;  // null: accepted
  } cases[] = {
      {R"({"type": "22", "button_id": "MESSAGE_1_BUTTON_0"})", nullptr},
      {R"({"type": "22", "button_id": "MESSAGE_0_BUTTON_1"})", "Historical Event"},
      {R"({"type": "22", "button_id": "MESSAGE_1_BUTTON_3"})", "Historical Event"},
      {R"({"type": "22", "button_id": "a:b:c:d"})", "Invalid Event"},
      {R"({"type": "23", "event_name": "nothing"})", "Invalid Event"},
      {R"({"type": "1", "text": "no chat here"})", "Invalid Event"},
      {R"({"type": "15", "button_id": "MESSAGE_0_BUTTON_0", "payload": {"tx": 1}})",
       "Historical Event"},
  };
  // Each case builds a fresh session, so a state change made by the accepted case cannot leak into
  // the cases after it.
  for (const auto& c : cases) {
    SessionState state = session_offering(R"({"MESSAGE_1_BUTTON_0": {"target_state": "chat"}})");
    try {
      // Only MESSAGE_1_BUTTON_0 is in the mapping. A type "1" chat message is refused because no
      // CHAT event is offered, and type "15" refers to a button the same way type "22" does.
      prepare_payload(app, action(c.input), state);
      EXPECT_EQ(c.head, nullptr) << c.input;
    } catch (const WendralException& e) {
      ASSERT_NE(c.head, nullptr) << c.input << ": " << e.what();
      EXPECT_EQ(e.error_code(), "UNKNOWN-9999");
      EXPECT_EQ(e.error_head(), c.head) << c.input;
      // rfind with position 0 only matches at the start, so this checks that the message begins
      // with the prefix. The missing key itself follows the prefix.
      EXPECT_EQ(e.msg().rfind("Get event_name from event_mapping failed, KeyError: ", 0), 0u);
      // A refused event leaves the session where it was.
      EXPECT_FALSE(state.current_state.has_value()) << c.input;
    }
  }
}

// A type "15" transaction result arrives with the wallet's key names. The session's
// PAYLOAD_MAPPING renames them back into the names the app's templates use.
TEST(PreparePayload, TransactionResultsAreReadBackUnderTheAppsOwnKeys) {
  Automata app = greeting_app();
  SessionState state = session_offering(R"({"MESSAGE_1_BUTTON_0": {"target_state": "chat",
      "target_inputs_transition": {"sender": "{{payload.from_addr}}", "hash": "{{payload.tx}}",
                                   "fixed": 7}}})");
  // With this mapping, "from": "0xA" becomes payload.from_addr = "0xA", which fills
  // "{{payload.from_addr}}" as "sender". "tx" has no mapping entry and is read under its own name.
  state.environ = parse_json(R"({"PAYLOAD_MAPPING": {"from": "from_addr", "to": "to_addr"}})");
  Json payload = prepare_payload(app, action(R"({"type": "15", "button_id": "MESSAGE_1_BUTTON_0",
      "form": {"note": "n"}, "payload": {"from": "0xA", "to": "0xB", "tx": "0x1"}})"),
                                 state);
  // Templates are filled from the transaction payload, and literal values such as 7 pass through
  // unchanged. The form's "note" is merged last. The renamed "to_addr" appears nowhere because no
  // template asks for it.
  EXPECT_EQ(payload, parse_json(R"({"sender": "0xA", "hash": "0x1", "fixed": 7, "note": "n"})"));
  EXPECT_EQ(state.current_state, "chat");
}

// A type "20" X event is matched to the X.MENTIONED entry. The tweet fills the transition's
// templates, while the form of such an action plays no part.
TEST(PreparePayload, XEventsReadTheTweetThroughTheTransitionsInputs) {
  Automata app = greeting_app();
  SessionState state = session_offering(R"({"X.MENTIONED": {"target_state": "chat",
      "target_inputs_transition": {"q": "{{payload.text}}", "bot": "{{payload.user.is_bot}}",
                                   "pics": "{{payload.images}}"}}})");
  // The tweet's "user" arrives as a JSON string, and "media_url" holds its pictures. The expected
  // payload below shows the string parsed and the pictures offered as payload.images.
  Json payload = prepare_payload(app, action(R"({"type": "20", "form": {"ignored": 1}, "payload": {
      "text": "@app hi", "media_url": ["m.png"], "user": "{\"name\": \"u\", \"bot\": true}"}})"),
                                 state);
  // A template that is the whole value keeps the type it resolves to. The user's "bot": true is
  // read through "{{payload.user.is_bot}}" as the boolean true, and "pics" as a list rather than a
  // string.
  EXPECT_EQ(payload, parse_json(R"({"q": "@app hi", "bot": true, "pics": ["m.png"]})"));
  EXPECT_EQ(state.current_state, "chat");
}

Input input(const char* json) {
  return Input::from_json(parse_json(json));
}

TEST(BuildFormSchema, AsksOnlyForTheGivenInputsAndSetsTheChatBox) {
  // With no inputs there is no schema at all (null, not an empty object), and the chat box keeps
  // its default settings.
  FormSchema none = build_form_schema({});
  EXPECT_TRUE(none.schema.is_null());
  EXPECT_EQ(none.input_setting.to_json(), MessageInputSetting{}.to_json());

  InputMap inputs;
  inputs.insert_or_assign("city", input(R"({"type": "text", "name": "City", "user_input": true,
      "description": "where", "default_value": "Oslo", "choices": ["Oslo", "Rome"]})"));
  inputs.insert_or_assign("days", input(R"({"type": "integer", "name": "days",
      "validations": [{"max_number": 9}]})"));
  FormSchema form = build_form_schema(inputs);
  // Input type "text" becomes "string", "default_value" becomes "default" and "choices" becomes
  // "enum". Only inputs marked user_input are required and listed under "required". Each
  // validation is written out with every field, missing ones as null, and the integer 9 appears as
  // 9.0.
  EXPECT_EQ(form.schema, parse_json(R"({"properties": {
      "city": {"name": "City", "type": "string", "description": "where", "default": "Oslo",
               "required": true, "validations": [], "enum": ["Oslo", "Rome"]},
      "days": {"name": "days", "type": "integer", "description": null, "default": null,
               "required": false, "validations": [{"required": true, "max_length": null,
               "max_file_size": null, "max_number": 9.0, "min_number": null, "max_items": null,
               "min_items": null, "error_message": null}]}},
      "required": ["city"]})"));
  // Form inputs leave the chat box as it is.
  EXPECT_FALSE(form.input_setting.canInputText);

  // Inputs whose source is IM configure the chat box rather than a form. Text and string inputs
  // open typing, audio opens voice, and image and file inputs open uploads.
  InputMap chat;
  chat.insert_or_assign("pics", input(R"({"type": "image", "name": "pics", "user_input": true,
      "source": "IM", "validations": [{"max_length": 3}, {"min_items": 2, "max_items": 4}]})"));
  chat.insert_or_assign("voice", input(R"({"type": "audio", "name": "voice", "source": "IM"})"));
  chat.insert_or_assign("q", input(R"({"type": "string", "name": "q", "source": "IM"})"));
  chat.insert_or_assign("doc", input(R"({"type": "file", "name": "doc", "source": "IM"})"));
  MessageInputSetting setting = build_form_schema(chat).input_setting;
  EXPECT_TRUE(setting.canInputText);
  EXPECT_TRUE(setting.canInputAudio);
  EXPECT_TRUE(setting.canUploadFile);
  // The audio and string inputs add no file info, so only pics and doc appear, in the order they
  // were inserted.
  ASSERT_EQ(setting.supportedFileInfos.size(), 2u);
  const FileInfo& pics = setting.supportedFileInfos[0];
  EXPECT_EQ(pics.type, "MESSAGE_METADATA_TYPE_IMAGE_FILE");
  EXPECT_EQ(pics.fileExtensions, image_extensions());
  // The minimum and maximum counts come from the second validation's min_items and max_items. The
  // first validation's max_length does not reach these fields.
  EXPECT_EQ(pics.minUploadNum, 2);
  EXPECT_EQ(pics.maxUploadNum, 4);
  EXPECT_EQ(pics.maxSingleBytes, 5242880);
  const FileInfo& doc = setting.supportedFileInfos[1];
  EXPECT_EQ(doc.type, "MESSAGE_METADATA_TYPE_UNSPECIFIED");
  // A generic file accepts 34 extensions, written as three groups, from .jpg to .log. With no
  // validations it takes exactly one upload.
  EXPECT_EQ(doc.fileExtensions.size(), 8u + 9u + 17u);
  EXPECT_EQ(doc.fileExtensions.front(), ".jpg");
  EXPECT_EQ(doc.fileExtensions.back(), ".log");
  EXPECT_EQ(doc.minUploadNum, 1);
  EXPECT_EQ(doc.maxUploadNum, 1);
}

// The tests create files by relative path, so what counts as local depends on the fixture's
// working directory.
class EmbeddedUriTest : public testing::TempCwdTest {};

// Only a quoted src of one of the four media tags is rewritten, and only when it names a file that
// exists under the working directory. It then points at /api/files/ followed by the trimmed path,
// and the quote style is kept.
TEST_F(EmbeddedUriTest, LocalSourcesPointAtTheFilesEndpoint) {
  fs::create_directories("output");
  std::ofstream("output/a.png") << "png";
  std::ofstream("clip.mp4") << "mp4";
  struct Case {
    Json text;
    std::string expected;
  } cases[] = {
      {nullptr, ""},
      {"no tags", "no tags"},
      {R"(<p>see <img  src="output/a.png" alt="output/a.png"></p>)",
       R"(<p>see <img src="/api/files/output/a.png" alt="/api/files/output/a.png"></p>)"},
      {R"(<img src=" output/a.png ">)", R"(<img src="/api/files/output/a.png">)"},
      {R"(<video controls src='clip.mp4'>)", R"(<video controls src='/api/files/clip.mp4'>)"},
      // Remote and missing sources keep their address; only the blank after the name changes.
      {"<img\n src=\"https://x/a.png\">", R"(<img src="https://x/a.png">)"},
      {R"(<audio src="gone.mp3">)", R"(<audio src="gone.mp3">)"},
      // Nothing outside the working directory is pointed at.
      {R"(<img src="../etc/passwd">)", R"(<img src="../etc/passwd">)"},
      {R"(<img src="/etc/passwd">)", R"(<img src="/etc/passwd">)"},
      // Not one of the four tags, no blank after the name, or no quoted source: unchanged.
      {R"(<IMG src="output/a.png"> <imgx src="output/a.png"> <img src=output/a.png>)",
       R"(<IMG src="output/a.png"> <imgx src="output/a.png"> <img src=output/a.png>)"},
  };
  for (const auto& c : cases) {
    // The case's text is dumped into the failure message because a null input has no readable form
    // otherwise.
    EXPECT_EQ(process_text_embeded_uri(c.text), c.expected) << c.text.dump();
  }
}

// The render for message number 3 becomes a reply. Its buttons are matched to the offered events
// by the id MESSAGE_3_BUTTON_<index>.
TEST(ParseServerMessage, BuildsButtonsMediaAndTheChatBox) {
  OrderedMap<EventItem> events;
  events.insert_or_assign("MESSAGE_3_BUTTON_0", EventItem::from_json(parse_json(R"({
      "target_state": "form", "target_inputs_transition": {"k": 1},
      "target_inputs": {"name": {"type": "text", "name": "name", "user_input": true}}})")));
  events.insert_or_assign("MESSAGE_3_BUTTON_1",
                          EventItem::from_json(parse_json(R"({"target_state": "pay"})")));
  events.insert_or_assign("CHAT", EventItem::from_json(parse_json(R"({"target_state": "chat",
      "target_inputs": {"q": {"type": "text", "name": "q", "user_input": true, "source": "IM"}}})")));
  Json render = parse_json(R"({"image": ["output/a.png", "noext"], "audio": "s.mp3",
      "video": "v.mp4", "buttons": [
        {"content": "Form", "on_click": "go"},
        {"content": "Pay", "on_click": {"event": "pay", "payload": {},
         "action": {"type": "EXECUTE_TRANSACTION",
                    "payload": {"from_addr": "0xA", "amount": 5, "to_addr": "0xB"}}}}]})");
  Json environ = Json::object();
  ServerMessage message = parse_server_message("s-1", render, events, 3, environ);
  Json out = message.to_json();

  EXPECT_EQ(out["session_id"], "s-1");
  // The message number is sent as a string. A render without text yields an empty text.
  EXPECT_EQ(out["id"], "3");
  EXPECT_EQ(out["text"], "");
  EXPECT_EQ(out["status"], "DONE");
  EXPECT_EQ(out["type"], "REPLY");
  EXPECT_EQ(out["createdDateUnix"], out["updatedDateUnix"]);
  // Both timestamps come from one value and are written as 19-character strings.
  EXPECT_EQ(out["createdDateUnix"].get<std::string>().size(), 19u);
  // Two images and one audio give three objects, so the video is not among them. The extension is
  // whatever follows the last dot, and the whole name when there is no dot, as "noext" shows.
  ASSERT_EQ(out["embedObjs"].size(), 3u);
  EXPECT_EQ(out["embedObjs"][0], parse_json(R"({"title": "", "type":
      "MESSAGE_METADATA_TYPE_IMAGE_FILE", "url": "output/a.png", "mediaFileMetadata": null,
      "id": null, "status": "EMBED_OBJ_STATUS_DONE", "extensionName": "png", "iconUrl": null})"));
  EXPECT_EQ(out["embedObjs"][1]["extensionName"], "noext");
  EXPECT_EQ(out["embedObjs"][2]["type"], "MESSAGE_METADATA_TYPE_AUDIO_FILE");
  EXPECT_EQ(out["embedObjs"][2]["extensionName"], "mp3");

  const Json& container = out["componentContainer"];
  EXPECT_EQ(container["type"], "BOT_MESSAGE_COMPONENTS_TYPE_CONTAINER");
  ASSERT_EQ(container["components"].size(), 2u);
  const Json& form_button = container["components"][0];
  EXPECT_EQ(form_button["type"], "BOT_MESSAGE_COMPONENTS_TYPE_BUTTON");
  EXPECT_EQ(form_button["button"]["buttonId"], "MESSAGE_3_BUTTON_0");
  EXPECT_EQ(form_button["button"]["content"]["text"], "Form");
  // The button's payload is the event's target_inputs_transition. Because the event has a user
  // input, the button also pops up a form built from target_inputs.
  EXPECT_EQ(form_button["button"]["payload"], parse_json(R"({"k": 1})"));
  ASSERT_EQ(form_button["button"]["actions"].size(), 1u);
  EXPECT_EQ(form_button["button"]["actions"][0]["action"],
            "MESSAGE_COMPONENTS_BUTTON_ACTION_TYPE_POP_UP_FORM");
  EXPECT_EQ(form_button["button"]["actions"][0]["formSchema"]["required"],
            parse_json(R"(["name"])"));

  const Json& pay = container["components"][1]["button"];
  EXPECT_EQ(pay["buttonId"], "MESSAGE_3_BUTTON_1");
  ASSERT_EQ(pay["actions"].size(), 1u);  // no user inputs: no form
  EXPECT_EQ(pay["actions"][0]["action"],
            "MESSAGE_COMPONENTS_BUTTON_ACTION_TYPE_EXECUTE_TRANSACTION");
  // The transaction is sent as send_transaction, with from_addr and to_addr shortened to from and
  // to. The data keys come out sorted as amount, from, to.
  EXPECT_EQ(dumps(pay["actions"][0]["payload"]),
            R"({"type": "send_transaction", "data": {"amount": 5, "from": "0xA", "to": "0xB"}})");
  // Writing the transaction also records the reverse renaming in environ. That is the
  // PAYLOAD_MAPPING the transaction test above relies on when the result comes back.
  EXPECT_EQ(environ, parse_json(R"({"PAYLOAD_MAPPING": {"from": "from_addr", "to": "to_addr"}})"));

  // The offered CHAT event has a user text input from IM, which opens the chat box on the reply.
  EXPECT_TRUE(out["inputSetting"]["canInputText"]);
}

TEST(ParseServerMessage, RefusesMediaThatAreNotTextAndUnknownActions) {
  Json environ = Json::object();
  try {
    // An audio entry that is not a string is refused with a Value Error.
    parse_server_message("", parse_json(R"({"audio": [42]})"), {}, 0, environ);
    ADD_FAILURE();
  } catch (const WendralException& e) {
    EXPECT_EQ(e.error_code(), "WENDRAL-1111");
    EXPECT_EQ(e.error_head(), "Value Error");
    EXPECT_EQ(e.msg(), "42 is not a valid audio. Please check the automata defination.");
  }
  for (const char* action : {R"({"type": "JUMP", "payload": {}})",
                             R"({"type": "EXECUTE_TRANSACTION", "payload": {"from_addr": "a"}})"}) {
    Json render = {
        {"buttons",
         {{{"content", "b"},
           {"on_click", {{"event", "e"}, {"payload", {}}, {"action", parse_json(action)}}}}}}};
    // An action type other than EXECUTE_TRANSACTION, or a transaction payload missing an address,
    // is caught here as any std::runtime_error.
    EXPECT_THROW(parse_server_message("", render, {}, 0, environ), std::runtime_error) << action;
  }
  // Without a chat event the chat box is closed; text that is not text is shown as text.
  ServerMessage message = parse_server_message("", parse_json(R"({"text": 12})"), {}, 0, environ);
  // The number 12 is shown as its text "12" rather than refused like the audio entry.
  EXPECT_EQ(message.text, "12");
  EXPECT_EQ(message.inputSetting->to_json(), MessageInputSetting{}.to_json());
}

}  // namespace
}  // namespace wendral
