// The chat view of an app: a session started from the document being edited, the intro
// message, chat text with attachments, buttons and the pop-up forms their replies ask for.
// Queuing and heartbeats show as a quiet status; a failed turn shows its error.
import { useEffect, useRef, useState, type FormEvent } from "react";
import { post, post_stream, type Json, type JsonObject } from "../api";
import { Dialog } from "../dialog";

type Embed = { type: string; url: string };
type ChatButton = { id: string; text: string; form: JsonObject | null };
type Message = {
  key: number;
  from: "user" | "app" | "error";
  text: string;
  embeds: Embed[];
  buttons: ChatButton[];
  detail?: string;
  can_text?: boolean;
  can_upload?: boolean;
};

let next_key = 1;

// Buttons of a reply, with the form a press must fill when the reply asks for one.
export function reply_buttons(message: any): ChatButton[] {
  const components: any[] = message?.componentContainer?.components ?? [];
  return components
    .map((c) => c?.button)
    .filter(Boolean)
    .map((b: any) => {
      const popup = (b.actions ?? []).find((a: any) => a?.action === "MESSAGE_COMPONENTS_BUTTON_ACTION_TYPE_POP_UP_FORM");
      return { id: String(b.buttonId), text: String(b.content?.text ?? ""), form: popup?.formSchema ?? null };
    });
}

// Media paths the studio wrote are served under /api/files; addresses are used as they are.
export function media_url(url: string): string {
  return /^(https?:|data:|blob:|\/)/.test(url) ? url : `api/files/${url}`;
}

function attachment_type(file: File): string {
  if (file.type.startsWith("image/")) return "MESSAGE_METADATA_TYPE_IMAGE_FILE";
  if (file.type.startsWith("audio/")) return "MESSAGE_METADATA_TYPE_AUDIO_FILE";
  if (file.type.startsWith("video/")) return "MESSAGE_METADATA_TYPE_VIDEO_FILE";
  if (file.type.startsWith("text/") || /\.(txt|md|json|csv|pdf)$/i.test(file.name)) return "MESSAGE_METADATA_TYPE_TEXT_FILE";
  return "MESSAGE_METADATA_FILE";
}

async function upload(file: File): Promise<string> {
  const form = new FormData();
  form.append("file", file);
  const response = await fetch("/api/upload", { method: "POST", body: form });
  const body = await response.json().catch(() => ({}));
  if (!response.ok || typeof body.file_path !== "string") throw new Error(`upload of ${file.name}: ${body.detail ?? response.status}`);
  return body.file_path;
}

export function ChatView({ automata }: { automata: () => JsonObject }) {
  const [session, set_session] = useState<string | null>(null);
  const [messages, set_messages] = useState<Message[]>([]);
  const [status, set_status] = useState("");
  const [busy, set_busy] = useState(false);
  const [text, set_text] = useState("");
  const [files, set_files] = useState<File[]>([]);
  const [form_for, set_form_for] = useState<ChatButton | null>(null);
  const end = useRef<HTMLDivElement>(null);
  // Braces matter: newer browsers return a promise from scrollIntoView, and an effect may only
  // return its cleanup function.
  useEffect(() => {
    end.current?.scrollIntoView?.({ block: "nearest" });
  }, [messages]);

  const add = (m: Omit<Message, "key">) => set_messages((ms) => [...ms, { ...m, key: next_key++ }]);

  const turn = async (session_id: string, body: JsonObject) => {
    set_busy(true);
    set_status("Sending…");
    let ended = false;
    try {
      await post_stream("/api/app/run", { session_id, ...body }, ({ event, data }) => {
        if (event === "queuing") set_status(`Queued behind ${data?.previous_tasks ?? "other"} runs…`);
        else if (event === "heartbeat") set_status("Working…");
        else if (event === "state_start") set_status("Working…");
        else if (event === "state_exit") {
          ended = true;
          if (data?.node_status === "failed") {
            const out = data.output ?? {};
            add({ from: "error", text: String(out.error_message ?? "The turn failed"), detail: String(out.runningError?.msg ?? out.error_message_detail ?? ""), embeds: [], buttons: [] });
          } else {
            const m = data.server_message ?? {};
            add({
              from: "app",
              text: String(m.text ?? ""),
              embeds: (m.embedObjs ?? []).map((e: any) => ({ type: String(e.type ?? ""), url: String(e.url ?? "") })),
              buttons: reply_buttons(m),
              can_text: m.inputSetting?.canInputText === true,
              can_upload: m.inputSetting?.canUploadFile === true,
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
    const answer = await post<{ session_id: string | null; message?: string; message_detail?: string }>("/api/app/init_bot", { automata: automata() }).catch(
      (e) => ({ session_id: null, message_detail: e instanceof Error ? e.message : String(e), message: "" }),
    );
    if (!answer.session_id) {
      set_status("");
      add({ from: "error", text: `The app cannot start: ${answer.message_detail ?? ""}`, detail: answer.message ?? "", embeds: [], buttons: [] });
      return;
    }
    set_session(answer.session_id);
    await turn(answer.session_id, { messageType: -1 });
  };

  const send = async (e: FormEvent) => {
    e.preventDefault();
    if (!session || (!text.trim() && !files.length)) return;
    try {
      const embeds = await Promise.all(files.map(async (f) => ({ type: attachment_type(f), url: await upload(f) })));
      add({ from: "user", text, embeds: embeds.map((x) => ({ type: x.type, url: x.url })), buttons: [] });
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

  const last_app = [...messages].reverse().find((m) => m.from === "app");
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
      <div ref={end} />
      {session && (last_app?.can_text || last_app?.can_upload) && (
        <form className="chat-box" onSubmit={send}>
          {last_app?.can_text && <input aria-label="Message" value={text} onChange={(e) => set_text(e.target.value)} placeholder="Write a message" disabled={busy} />}
          {last_app?.can_upload && <input aria-label="Attach files" type="file" multiple onChange={(e) => set_files([...(e.target.files ?? [])])} disabled={busy} />}
          <button type="submit" className="primary" disabled={busy}>
            Send
          </button>
        </form>
      )}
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

function ButtonForm({ button, on_cancel, on_submit }: { button: ChatButton; on_cancel: () => void; on_submit: (v: JsonObject) => void }) {
  const properties: Record<string, any> = (button.form?.properties as any) ?? {};
  const submit = (e: FormEvent<HTMLFormElement>) => {
    e.preventDefault();
    const data = new FormData(e.currentTarget);
    const values: JsonObject = {};
    for (const [name, p] of Object.entries(properties)) {
      if (p.type === "boolean") {
        values[name] = data.get(name) === "on";
        continue;
      }
      const raw = data.get(name);
      if (raw === null || raw === "") continue;
      const text = String(raw);
      values[name] = (p.type === "integer" || p.type === "number") && text.trim() !== "" && !Number.isNaN(Number(text)) ? Number(text) : (text as Json);
    }
    on_submit(values);
  };
  return (
    <Dialog title={button.text} open on_close={on_cancel}>
      <form onSubmit={submit}>
        {Object.entries(properties).map(([name, p]) => (
          <label key={name} className={p.type === "boolean" ? "inline" : undefined}>
            {p.description || name}
            {Array.isArray(p.enum) ? (
              <select name={name} required={p.required} defaultValue={p.default ?? undefined}>
                {p.enum.map((o: Json, i: number) => (
                  <option key={i}>{String(o)}</option>
                ))}
              </select>
            ) : p.type === "boolean" ? (
              <input name={name} type="checkbox" role="switch" className="switch" defaultChecked={p.default === true} />
            ) : (
              <input
                name={name}
                required={p.required}
                type={p.type === "integer" || p.type === "number" ? "number" : "text"}
                step={p.type === "number" ? "any" : undefined}
                defaultValue={p.default ?? ""}
              />
            )}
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
