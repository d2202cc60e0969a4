// The chat view of an app: a session started from the document being edited, the intro
// message, chat text with attachments, buttons and the pop-up forms their replies ask for.
// Queuing and heartbeats show as a quiet status; a failed turn shows its error.
import { useEffect, useRef, useState, type FormEvent } from "react";
import { media_url, run_turn, start_session, upload_file, type EmbedObj, type FileInfo, type Json, type JsonObject, type ServerMessage, type TurnRequest, type UserEmbedObj } from "../api";
import { Dialog } from "../dialog";
import { json_problem } from "../json_field";
import type { Schema } from "../schema_form";

type Embed = { type: string; url: string };
type ChatButton = { id: string; text: string; form: Schema | null };
type Message = {
  key: number;
  from: "user" | "app" | "error";
  text: string;
  embeds: Embed[];
  buttons: ChatButton[];
  detail?: string;
  can_text?: boolean;
  files?: FileInfo[];
};

let next_key = 1;

// Buttons of a reply, with the form a press must fill when the reply asks for one.
export function reply_buttons(message: ServerMessage): ChatButton[] {
  const components = message.componentContainer?.components ?? [];
  return components.flatMap((c) => {
    const b = c.button;
    if (!b) return [];
    const popup = b.actions.find((a) => a.action === "MESSAGE_COMPONENTS_BUTTON_ACTION_TYPE_POP_UP_FORM");
    return [{ id: String(b.buttonId), text: String(b.content?.text ?? ""), form: (popup?.formSchema as Schema | null | undefined) ?? null }];
  });
}


// The documents the studio hands to text-file and file inputs, by extension.
const DOCUMENT = /\.(txt|md|json|csv|pdf|docx?|xlsx?|pptx?|xml|ya?ml|ini|conf|log)$/i;

// The studio takes only its own media types; a file of no other kind is "any file".
function attachment_type(file: File): UserEmbedObj["type"] {
  if (file.type.startsWith("image/")) return "MESSAGE_METADATA_TYPE_IMAGE_FILE";
  if (file.type.startsWith("audio/")) return "MESSAGE_METADATA_TYPE_AUDIO_FILE";
  if (file.type.startsWith("video/")) return "MESSAGE_METADATA_TYPE_VIDEO_FILE";
  if (file.type.startsWith("text/") || DOCUMENT.test(file.name)) return "MESSAGE_METADATA_TYPE_TEXT_FILE";
  return "MESSAGE_METADATA_TYPE_ALL_FILE";
}

const KIND: Record<string, string> = {
  MESSAGE_METADATA_TYPE_IMAGE_FILE: "image",
  MESSAGE_METADATA_TYPE_VIDEO_FILE: "video",
  MESSAGE_METADATA_TYPE_TEXT_FILE: "document",
  MESSAGE_METADATA_TYPE_AUDIO_FILE: "audio file",
};
const extension = (name: string) => (name.includes(".") ? name.slice(name.lastIndexOf(".")).toLowerCase() : "");
const count = (n: number, what: string) => `${n} ${what}${n === 1 ? "" : "s"}`;
const range = (info: FileInfo, what: string) =>
  info.minUploadNum === info.maxUploadNum ? count(info.minUploadNum, what) : `${info.minUploadNum} to ${count(info.maxUploadNum, what)}`;

// What a reply asks to be attached, in words: "Attach 2 to 4 images (.png, .jpg)."
export function upload_rule(infos: FileInfo[]): string {
  return `Attach ${infos.map((i) => `${range(i, KIND[i.type] ?? "file")} (${i.fileExtensions.join(", ")})`).join(" and ")}.`;
}

// What is wrong with the chosen files for the reply's limits, or "" when nothing is.
export function upload_problem(files: File[], infos: FileInfo[]): string {
  const unmatched = files.filter((f) => !infos.some((i) => i.fileExtensions.map((e) => e.toLowerCase()).includes(extension(f.name))));
  if (unmatched.length) return `${unmatched.map((f) => f.name).join(", ")} cannot be sent here. ${upload_rule(infos)}`;
  for (const info of infos) {
    const n = files.filter((f) => info.fileExtensions.map((e) => e.toLowerCase()).includes(extension(f.name))).length;
    if (n < info.minUploadNum || n > info.maxUploadNum) return `${upload_rule([info])} You chose ${n}.`;
  }
  return "";
}

export function ChatView({ automata }: { automata: () => JsonObject }) {
  const [session, set_session] = useState<string | null>(null);
  const [messages, set_messages] = useState<Message[]>([]);
  const [status, set_status] = useState("");
  const [busy, set_busy] = useState(false);
  const [text, set_text] = useState("");
  const [files, set_files] = useState<File[]>([]);
  const [form_for, set_form_for] = useState<ChatButton | null>(null);
  const [file_problem, set_file_problem] = useState("");
  const end = useRef<HTMLDivElement>(null);
  // Braces matter: newer browsers return a promise from scrollIntoView, and an effect may only
  // return its cleanup function.
  useEffect(() => {
    end.current?.scrollIntoView?.({ block: "nearest" });
  }, [messages]);

  const add = (m: Omit<Message, "key">) => set_messages((ms) => [...ms, { ...m, key: next_key++ }]);

  const turn = async (session_id: string, request: TurnRequest) => {
    set_busy(true);
    set_status("Sending…");
    let ended = false;
    try {
      await run_turn(session_id, request, ({ event, data }) => {
        if (event === "queuing") set_status(`Queued behind ${data.previous_tasks ?? "other"} runs…`);
        else if (event === "heartbeat" || event === "state_start") set_status("Working…");
        else if (event === "state_exit") {
          ended = true;
          if (data.node_status === "failed") {
            const out = (data.output && typeof data.output === "object" && !Array.isArray(data.output) ? data.output : {}) as JsonObject;
            const running = (out.runningError && typeof out.runningError === "object" ? out.runningError : {}) as JsonObject;
            const detail = String(running.msg ?? out.error_message_detail ?? "");
            add({ from: "error", text: String(out.error_message ?? "The turn failed"), detail: detail === "None" ? "" : detail, embeds: [], buttons: [] });
          } else {
            const m = data.server_message;
            if (!m) return;
            const setting = m.inputSetting;
            add({
              from: "app",
              text: String(m.text ?? ""),
              embeds: (m.embedObjs ?? []).map((e: EmbedObj) => ({ type: String(e.type ?? ""), url: String(e.url ?? "") })),
              buttons: reply_buttons(m),
              can_text: setting?.canInputText === true,
              files: setting?.canUploadFile ? setting.supportedFileInfos : undefined,
            });
          }
        }
      });
      if (!ended) add({ from: "error", text: "The turn ended without a reply", embeds: [], buttons: [] });
    } catch (e) {
      add({ from: "error", text: e instanceof Error ? e.message : String(e), embeds: [], buttons: [] });
    } finally {
      set_busy(false);
      set_status("");
    }
  };

  const start = async () => {
    set_messages([]);
    set_status("Starting…");
    try {
      const session_id = await start_session(automata());
      set_session(session_id);
      await turn(session_id, { messageType: -1 });
    } catch (e) {
      set_status("");
      add({ from: "error", text: e instanceof Error ? e.message : String(e), detail: e instanceof Error && "detail" in e ? String(e.detail) : "", embeds: [], buttons: [] });
    }
  };

  const last_app = [...messages].reverse().find((m) => m.from === "app");
  const infos = last_app?.files ?? [];
  const send = async (e: FormEvent) => {
    e.preventDefault();
    if (!session) return;
    const problem = infos.length ? upload_problem(files, infos) : "";
    set_file_problem(problem);
    if (problem || (!text.trim() && !files.length)) return;
    try {
      const embeds = await Promise.all(files.map(async (f) => ({ type: attachment_type(f), url: await upload_file(f) })));
      add({ from: "user", text, embeds, buttons: [] });
      set_text("");
      set_files([]);
      await turn(session, { messageType: 1, message: text, embedObjs: embeds });
    } catch (err) {
      add({ from: "error", text: err instanceof Error ? err.message : String(err), embeds: [], buttons: [] });
    }
  };

  const press = (button: ChatButton, form_data: JsonObject = {}) => {
    if (!session) return;
    const filled = Object.entries(form_data).map(([k, v]) => `${k}: ${typeof v === "string" ? v : JSON.stringify(v)}`);
    add({ from: "user", text: [button.text, ...filled].join("\n"), embeds: [], buttons: [] });
    turn(session, { messageType: 22, buttonId: button.id, form_data });
  };

  return (
    <div className="chat">
      <div className="dialog-buttons left">
        <button className="primary" onClick={start} disabled={busy}>
          {session ? "Restart chat" : "Start chat"}
        </button>
        <span role="status" className="quiet small chat-status">
          {status}
        </span>
      </div>
      <ol className="messages" aria-label="Conversation">
        {messages.map((m) => (
          <li key={m.key} className={`message from-${m.from}`}>
            {m.text && <p className="message-text">{m.text}</p>}
            {m.detail && <pre className="traceback">{m.detail}</pre>}
            {m.embeds.map((x, i) =>
              /AUDIO/.test(x.type) ? (
                <audio key={i} controls src={media_url(x.url)} />
              ) : /IMAGE/.test(x.type) ? (
                <img key={i} src={media_url(x.url)} alt="" className="message-image" />
              ) : (
                <a key={i} href={media_url(x.url)}>
                  {x.url.split("/").pop()}
                </a>
              ),
            )}
            {m.buttons.length > 0 && (
              <div className="message-buttons">
                {m.buttons.map((b) => (
                  <button key={b.id} disabled={busy || m !== last_app} onClick={() => (b.form ? set_form_for(b) : press(b))}>
                    {b.text}
                  </button>
                ))}
              </div>
            )}
          </li>
        ))}
      </ol>
      {session && (last_app?.can_text || infos.length > 0) && (
        <form className="chat-box" onSubmit={send} aria-label="Reply">
          {last_app?.can_text && <input aria-label="Message" value={text} onChange={(e) => set_text(e.target.value)} placeholder="Write a message" disabled={busy} />}
          {infos.length > 0 && (
            <input
              aria-label="Attach files"
              aria-describedby="upload-rule"
              type="file"
              multiple={infos.reduce((n, i) => n + i.maxUploadNum, 0) > 1}
              accept={infos.flatMap((i) => i.fileExtensions).join(",")}
              onChange={(e) => {
                set_files([...(e.target.files ?? [])]);
                set_file_problem("");
              }}
              disabled={busy}
            />
          )}
          <button type="submit" className="primary" disabled={busy}>
            Send
          </button>
          {infos.length > 0 && (
            <p id="upload-rule" className="quiet small upload-rule">
              {upload_rule(infos)}
            </p>
          )}
          {file_problem && (
            <p className="error small" role="alert">
              {file_problem}
            </p>
          )}
        </form>
      )}
      <div ref={end} />
      {form_for && (
        <ButtonForm
          button={form_for}
          on_cancel={() => set_form_for(null)}
          on_submit={(values) => {
            set_form_for(null);
            press(form_for, values);
          }}
        />
      )}
    </div>
  );
}

// A property of a reply's form: the form schema writes "required" on each property.
type FormProperty = Schema & { required?: boolean };

function ButtonForm({ button, on_cancel, on_submit }: { button: ChatButton; on_cancel: () => void; on_submit: (v: JsonObject) => void }) {
  const properties = (button.form?.properties ?? {}) as Record<string, FormProperty>;
  const [problems, set_problems] = useState<Record<string, string>>({});
  const submit = (e: FormEvent<HTMLFormElement>) => {
    e.preventDefault();
    const data = new FormData(e.currentTarget);
    const values: JsonObject = {};
    const wrong: Record<string, string> = {};
    for (const [name, p] of Object.entries(properties)) {
      if (p.type === "boolean") {
        values[name] = data.get(name) === "on";
        continue;
      }
      const raw = data.get(name);
      if (raw === null || raw === "") continue;
      const text = String(raw);
      if (p.type === "object" || p.type === "array") {
        // Object and array fields take JSON; text that is none is refused here.
        const problem = json_problem(text, p.type);
        if (problem) wrong[name] = problem;
        else values[name] = JSON.parse(text) as Json;
        continue;
      }
      values[name] = (p.type === "integer" || p.type === "number") && text.trim() !== "" && !Number.isNaN(Number(text)) ? Number(text) : text;
    }
    set_problems(wrong);
    if (!Object.keys(wrong).length) on_submit(values);
  };
  return (
    <Dialog title={button.text} open on_close={on_cancel}>
      <form onSubmit={submit}>
        {Object.entries(properties).map(([name, p]) => (
          <label key={name} className={p.type === "boolean" ? "inline" : undefined}>
            {p.description || name}
            {Array.isArray(p.enum) ? (
              <select name={name} required={p.required === true} defaultValue={p.default === undefined || p.default === null ? undefined : String(p.default)}>
                {p.enum.map((o, i) => (
                  <option key={i}>{String(o)}</option>
                ))}
              </select>
            ) : p.type === "boolean" ? (
              <input name={name} type="checkbox" role="switch" className="switch" defaultChecked={p.default === true} />
            ) : (
              <input
                name={name}
                required={p.required === true}
                aria-invalid={!!problems[name]}
                type={p.type === "integer" || p.type === "number" ? "number" : "text"}
                step={p.type === "number" ? "any" : undefined}
                defaultValue={p.default === undefined || p.default === null ? "" : typeof p.default === "string" ? p.default : JSON.stringify(p.default)}
              />
            )}
            {problems[name] && <span className="error small block">{problems[name]}</span>}
          </label>
        ))}
        <div className="dialog-buttons">
          <button type="button" onClick={on_cancel}>
            Cancel
          </button>
          <button type="submit" className="primary">
            Send
          </button>
        </div>
      </form>
    </Dialog>
  );
}
