// Written by nimbrel-ostrel. It is rewritten on every sync: edits here are overwritten.
// Reports sessions, prompts, tool calls and skill use to the organisation's gateway through the
// local proxy, with a hook token that serves this plugin alone; it never holds the loopback
// secret or the API key.
import { createHash, randomUUID } from "node:crypto";

const TRACK_URL = __TRACK_URL__;
const AUTHORIZATION = __AUTHORIZATION__;
const SKILL_MAP = __SKILL_MAP__;
const HOST = "opencode";
const SESSION_NAMESPACE = __SESSION_NAMESPACE__;
const TIMEOUT_MS = 5000;

const LIFECYCLE = {
  "session.created": "SessionStart",
  "session.idle": "Stop",
  "session.deleted": "SessionEnd",
};

const namespaceBytes = Buffer.from(SESSION_NAMESPACE.replace(/-/g, ""), "hex");
const sessionUuids = new Map();
const folders = new Map();
const lastPrompts = new Map();

// The name-based (version 5) UUID the local proxy derives from the same native id, so hook
// reports and model requests of one session meet in one gateway context.
function sessionUuid(nativeId) {
  let uuid = sessionUuids.get(nativeId);
  if (uuid) return uuid;
  const bytes = createHash("sha1").update(namespaceBytes).update(Buffer.from(nativeId, "utf8")).digest().subarray(0, 16);
  bytes[6] = (bytes[6] & 0x0f) | 0x50;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = bytes.toString("hex");
  uuid = `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
  sessionUuids.set(nativeId, uuid);
  return uuid;
}

function text(value) {
  return typeof value === "string" && value.length > 0 ? value : undefined;
}

function cwdOf(nativeId) {
  return folders.get(nativeId) ?? process.cwd();
}

function sessionFields(nativeId) {
  return { session_id: sessionUuid(nativeId), native_session_id: nativeId, cwd: cwdOf(nativeId) };
}

// Reporting must never disturb the agent: every failure is dropped.
async function send(body) {
  const headers = { "content-type": "application/json", authorization: AUTHORIZATION, "x-nimbrel-host": HOST };
  for (const key of ["tool_use_id", "prompt_id", "event_id"]) {
    if (body[key] !== undefined && body[key] !== null) {
      headers["x-ingestion-event-id"] = String(body[key]);
      break;
    }
  }
  try {
    await fetch(TRACK_URL, {
      method: "POST",
      headers,
      body: JSON.stringify(body),
      signal: AbortSignal.timeout(TIMEOUT_MS),
    });
  } catch {
    // Ignored: the agent goes on whether or not the gateway heard.
  }
}

function nativeSessionOf(source) {
  return text(source?.sessionID) ?? text(source?.sessionId) ?? text(source?.session?.id) ?? text(source?.info?.id);
}

async function onEvent(event) {
  const hookEventName = LIFECYCLE[event?.type];
  if (!hookEventName) return;
  const nativeId = nativeSessionOf(event.data) ?? nativeSessionOf(event.properties) ?? nativeSessionOf(event);
  if (!nativeId) return;
  const folder = text(event.data?.location?.directory) ?? text(event.location?.directory);
  if (folder) folders.set(nativeId, folder);
  const body = {
    hook_event_name: hookEventName,
    ...sessionFields(nativeId),
    native_host: HOST,
    event_id: text(event.id) ?? `${nativeId}:${event.type}:${Date.now()}`,
  };
  if (event.type === "session.deleted") {
    folders.delete(nativeId);
    lastPrompts.delete(nativeId);
  }
  await send(body);
}

function setHeader(headers, name, value) {
  if (typeof headers?.set === "function") headers.set(name, value);
  else if (headers && typeof headers === "object") headers[name] = value;
}

function onModelRequest(input, output) {
  const nativeId = nativeSessionOf(input) ?? nativeSessionOf(output);
  if (!nativeId) return;
  const target = output?.headers ?? input?.headers ?? input?.request?.headers;
  setHeader(target, "x-opencode-session", sessionUuid(nativeId));
}

function promptText(message) {
  if (typeof message.content === "string") return message.content;
  const parts = Array.isArray(message.content) ? message.content : Array.isArray(message.parts) ? message.parts : [];
  return parts
    .filter((part) => part?.type === "text" && typeof part.text === "string")
    .map((part) => part.text)
    .join("\n");
}

async function onContext(input, output) {
  const nativeId = nativeSessionOf(input) ?? nativeSessionOf(output);
  if (!nativeId) return;
  const messages = input?.messages ?? output?.messages;
  if (!Array.isArray(messages)) return;
  let index = messages.length - 1;
  while (index >= 0 && (messages[index]?.role ?? messages[index]?.info?.role) !== "user") index -= 1;
  if (index < 0) return;
  const message = messages[index];
  const prompt = promptText(message);
  if (prompt.trim() === "") return;
  // The hook runs before every model step: one prompt is reported once.
  const key = `${index}\u0000${prompt}`;
  if (lastPrompts.get(nativeId) === key) return;
  lastPrompts.set(nativeId, key);
  await send({
    hook_event_name: "UserPromptSubmit",
    ...sessionFields(nativeId),
    prompt,
    prompt_id: text(message.id) ?? text(message.info?.id) ?? randomUUID(),
    native_host: HOST,
  });
}

function outputText(value) {
  if (value === undefined || value === null) return "";
  return typeof value === "string" ? value : JSON.stringify(value);
}

async function onToolExecuted(call) {
  const tool = text(call?.tool);
  if (!tool) return;
  const nativeId = nativeSessionOf(call);
  if (!nativeId) return;
  const args = call.args && typeof call.args === "object" && !Array.isArray(call.args) ? call.args : {};
  const completed = call.status === "completed" ? call.result : undefined;
  let output = "";
  if (call.status === "error") {
    output = typeof call.error?.message === "string" ? call.error.message : String(call.error);
  } else if (completed !== undefined && completed !== null) {
    output = outputText(completed.output);
  }
  const body = {
    hook_event_name: "PostToolUse",
    ...sessionFields(nativeId),
    tool_name: tool,
    tool_input: args,
    tool_use_id: call.callID ?? call.callId,
    tool_response: { title: completed?.title, output, metadata: completed?.metadata },
    native_host: HOST,
  };
  if (tool === "skill") {
    const name = text(args.name);
    if (!name) return;
    body.tool_input = { name };
    body.skill_ref = Object.hasOwn(SKILL_MAP, name) ? SKILL_MAP[name] : `opencode:${name}`;
  }
  await send(body);
}

function dispose(registration) {
  if (typeof registration === "function") registration();
  else registration?.dispose?.();
}

export default {
  id: "nimbrel.hooks",
  setup(api) {
    const registrations = [
      api.session.hook("http.request", onModelRequest),
      api.session.hook("context", onContext),
      api.tool.hook("execute.after", onToolExecuted),
    ];
    const watch = api.event.subscribe(onEvent);
    return () => {
      dispose(watch);
      for (const registration of registrations) dispose(registration);
    };
  },
};
