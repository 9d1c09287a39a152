// Reads a logged request's bodies into turns for the inspector: the Anthropic Messages, OpenAI
// Chat and OpenAI Responses shapes, and the answer whole or as a server-sent event stream.
export interface Part {
  kind: "text" | "thinking" | "tool_use" | "tool_result" | "image" | "other";
  text: string;
  name?: string;
  error?: boolean;
  // The x-ray's key of the block ("sys.0", "m3.b1"), so the inspector can find its token
  // estimate and what pruning decided for it; absent for the answer.
  key?: string;
}
export interface Turn {
  role: string;
  parts: Part[];
  // The message index in the request (-1 for the system prompt); absent for the answer.
  msg?: number;
}

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const str = (v: unknown): string => (typeof v === "string" ? v : v === undefined || v === null ? "" : JSON.stringify(v));

function parseJSON(s: string | undefined): unknown {
  if (!s) return undefined;
  try {
    return JSON.parse(s);
  } catch {
    return undefined;
  }
}

// Names each part by the x-ray's block key: `prefix` followed by the part's position.
function keyed(parts: Part[], prefix: string | undefined): Part[] {
  if (prefix !== undefined) parts.forEach((p, j) => (p.key = prefix + j));
  return parts;
}

// Anthropic content: a string or a list of typed blocks.
function anthropicParts(content: unknown, prefix?: string): Part[] {
  if (typeof content === "string") return keyed([{ kind: "text", text: content }], prefix);
  if (!Array.isArray(content)) return [];
  return keyed(
    content.map((b): Part => {
      if (!isObj(b)) return { kind: "other", text: str(b) };
      switch (b.type) {
        case "text":
          return { kind: "text", text: str(b.text) };
        case "thinking":
          return { kind: "thinking", text: str(b.thinking) };
        case "redacted_thinking":
          return { kind: "thinking", text: "[redacted]" };
        case "tool_use":
        case "server_tool_use":
          return { kind: "tool_use", name: str(b.name), text: str(b.input) };
        case "tool_result": {
          const inner = Array.isArray(b.content)
            ? anthropicParts(b.content)
                .map((p) => p.text)
                .join("\n")
            : str(b.content);
          return { kind: "tool_result", text: inner, error: b.is_error === true };
        }
        case "image":
        case "document":
          return { kind: "image", text: `[${b.type}]` };
        default:
          return { kind: "other", text: str(b) };
      }
    }),
    prefix,
  );
}

// OpenAI Chat content: a string or a list of parts.
function chatParts(m: Obj, prefix?: string): Part[] {
  const out: Part[] = [];
  const c = m.content;
  if (typeof c === "string") out.push({ kind: m.role === "tool" ? "tool_result" : "text", text: c });
  else if (Array.isArray(c)) {
    for (const p of c) {
      if (isObj(p) && (p.type === "text" || p.type === "input_text" || p.type === "output_text")) out.push({ kind: "text", text: str(p.text) });
      else if (isObj(p) && (p.type === "image_url" || p.type === "input_image")) out.push({ kind: "image", text: "[image]" });
      else out.push({ kind: "other", text: str(p) });
    }
  }
  if (Array.isArray(m.tool_calls)) {
    for (const tc of m.tool_calls) {
      const f = isObj(tc) && isObj(tc.function) ? tc.function : {};
      out.push({ kind: "tool_use", name: str(f.name), text: str(f.arguments) });
    }
  }
  // Content blocks first, then the tool calls numbered on from them, as the x-ray counts them.
  return keyed(out, prefix);
}

function responsesItems(input: unknown): Turn[] {
  if (typeof input === "string") return [{ role: "user", msg: 0, parts: [{ kind: "text", text: input, key: "m0.b0" }] }];
  if (!Array.isArray(input)) return [];
  const turns: Turn[] = [];
  input.forEach((it: unknown, i) => {
    if (!isObj(it)) return;
    const k = `m${i}.b`;
    if (it.type === "function_call")
      turns.push({ role: "assistant", msg: i, parts: [{ kind: "tool_use", name: str(it.name), text: str(it.arguments), key: k + 0 }] });
    else if (it.type === "function_call_output") turns.push({ role: "tool", msg: i, parts: [{ kind: "tool_result", text: str(it.output), key: k + 0 }] });
    else if (it.type === "reasoning") turns.push({ role: "assistant", msg: i, parts: [{ kind: "thinking", text: str(it.summary), key: k + 0 }] });
    else if (it.type === "message" || it.role) turns.push({ role: str(it.role) || "user", msg: i, parts: chatParts(it, k) });
  });
  return turns;
}

export function requestTurns(protocol: string | undefined, body: string | undefined): Turn[] {
  const b = parseJSON(body);
  if (!isObj(b)) return [];
  const turns: Turn[] = [];
  if (protocol === "openai-chat") {
    (Array.isArray(b.messages) ? b.messages : []).forEach((m: unknown, i) => {
      if (isObj(m)) turns.push({ role: str(m.role), msg: i, parts: chatParts(m, `m${i}.b`) });
    });
    return turns;
  }
  if (protocol === "openai-responses") {
    if (typeof b.instructions === "string" && b.instructions)
      turns.push({ role: "system", msg: -1, parts: [{ kind: "text", text: b.instructions, key: "sys.0" }] });
    return turns.concat(responsesItems(b.input));
  }
  if (b.system !== undefined) turns.push({ role: "system", msg: -1, parts: anthropicParts(b.system, "sys.") });
  (Array.isArray(b.messages) ? b.messages : []).forEach((m: unknown, i) => {
    if (isObj(m)) turns.push({ role: str(m.role), msg: i, parts: anthropicParts(m.content, `m${i}.b`) });
  });
  return turns;
}

// The data lines of a server-sent event stream, parsed; lines that are not JSON are skipped.
function sseEvents(text: string): Obj[] {
  const out: Obj[] = [];
  for (const line of text.split(/\r?\n/)) {
    if (!line.startsWith("data:")) continue;
    const v = parseJSON(line.slice(5).trim());
    if (isObj(v)) out.push(v);
  }
  return out;
}

function streamedTurn(events: Obj[]): Turn | null {
  const blocks: Part[] = [];
  let chat = "";
  const chatTools: Part[] = [];
  for (const e of events) {
    // Anthropic
    if (e.type === "content_block_start" && isObj(e.content_block)) {
      const cb = e.content_block;
      const kind: Part["kind"] = cb.type === "tool_use" ? "tool_use" : cb.type === "thinking" ? "thinking" : "text";
      blocks[Number(e.index) || 0] = { kind, name: cb.type === "tool_use" ? str(cb.name) : undefined, text: str(cb.text ?? "") };
    } else if (e.type === "content_block_delta" && isObj(e.delta)) {
      const p = blocks[Number(e.index) || 0] ?? (blocks[Number(e.index) || 0] = { kind: "text", text: "" });
      p.text += str(e.delta.text ?? e.delta.thinking ?? e.delta.partial_json ?? "");
    }
    // OpenAI Responses
    else if (e.type === "response.output_text.delta") chat += str(e.delta);
    // OpenAI Chat
    else if (Array.isArray(e.choices) && isObj(e.choices[0]) && isObj(e.choices[0].delta)) {
      const d = e.choices[0].delta;
      if (typeof d.content === "string") chat += d.content;
      if (Array.isArray(d.tool_calls)) {
        for (const tc of d.tool_calls) {
          if (!isObj(tc)) continue;
          const i = Number(tc.index) || 0;
          const f = isObj(tc.function) ? tc.function : {};
          const p = chatTools[i] ?? (chatTools[i] = { kind: "tool_use", name: "", text: "" });
          if (f.name) p.name = str(f.name);
          p.text += str(f.arguments ?? "");
        }
      }
    }
  }
  const parts = blocks.filter(Boolean).concat(chat ? [{ kind: "text" as const, text: chat }] : [], chatTools.filter(Boolean));
  return parts.length ? { role: "assistant", parts } : null;
}

export function responseTurn(body: string | undefined): Turn | null {
  const t = answerTurn(body);
  // The answer's parts are not request blocks: no x-ray key names them.
  if (t) for (const p of t.parts) delete p.key;
  return t;
}

// The error an answer's body reports: an Anthropic or OpenAI error object, whole or as an event
// of a stream (a stream can fail after it began, with the status already sent as 200).
export function bodyError(body: string | undefined): string {
  if (!body) return "";
  const fromObj = (v: unknown): string => {
    if (!isObj(v)) return "";
    if (isObj(v.error) && typeof v.error.message === "string") return v.error.message;
    if (v.type === "error" && typeof v.message === "string") return v.message;
    if (v.type === "response.failed" && isObj(v.response) && isObj(v.response.error) && typeof v.response.error.message === "string")
      return v.response.error.message;
    return "";
  };
  const whole = fromObj(parseJSON(body));
  if (whole) return whole;
  let last = "";
  for (const e of sseEvents(body)) last = fromObj(e) || last;
  return last;
}

function answerTurn(body: string | undefined): Turn | null {
  if (!body) return null;
  const b = parseJSON(body);
  if (isObj(b)) {
    if (Array.isArray(b.content)) return { role: "assistant", parts: anthropicParts(b.content) };
    if (Array.isArray(b.choices) && isObj(b.choices[0]) && isObj(b.choices[0].message)) return { role: "assistant", parts: chatParts(b.choices[0].message) };
    if (Array.isArray(b.output)) {
      const parts = responsesItems(b.output).flatMap((t) => t.parts);
      return parts.length ? { role: "assistant", parts } : null;
    }
    return null;
  }
  return streamedTurn(sseEvents(body));
}

// A body shown pretty-printed when it is JSON, else as it is.
export function pretty(body: string | undefined): string {
  if (!body) return "";
  const v = parseJSON(body);
  return v === undefined ? body : JSON.stringify(v, null, 2);
}
