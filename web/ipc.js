// The page's side of the bridge to the native half.
//
//   invoke(command, args)  calls a command with a JSON object, or with raw
//                          bytes (a Uint8Array or ArrayBuffer); resolves with
//                          the JSON answer, rejects with the error text.
//   listen(event, fn)      calls fn({event, payload}) for every such event;
//                          resolves with a function that stops listening.
//   unlisten(event, id)    stops the listener with that id.

const IPC = "ipc://localhost/";

export async function invoke(command, args = {}) {
  const raw = args instanceof Uint8Array || args instanceof ArrayBuffer;
  const name = encodeURIComponent(command);
  const json = raw ? "" : JSON.stringify(args);
  // A call without arguments carries no body (the bridge reads none as an
  // empty object), which spares both sides making and reading one.
  const empty = !raw && json === "{}";
  // URLs drop the path segments "." and "..", so the name also travels in
  // a header, which the bridge reads first.
  const headers = { "Qxr-Command": name };
  if (!empty) headers["Content-Type"] = raw ? "application/octet-stream" : "application/json";
  const response = await fetch(IPC + name, {
    method: "POST",
    headers,
    body: raw ? args : empty ? undefined : json,
  });
  const text = await response.text();
  if (response.status !== 200) throw text;
  return text === "" ? null : JSON.parse(text);
}

const listeners = new Map();  // id -> { event, fn }
let nextId = 1;

window.__qxrEvents.subscribe((event, payload) => {
  for (const listener of listeners.values())
    if (listener.event === event) listener.fn({ event, payload });
});

export async function listen(event, fn) {
  const id = nextId++;
  listeners.set(id, { event, fn });
  try {
    await invoke("plugin:event|listen", { event, handler: id });
  } catch (e) {
    listeners.delete(id);
    throw e;
  }
  return () => unlisten(event, id);
}

export async function unlisten(event, id) {
  listeners.delete(id);
  await invoke("plugin:event|unlisten", { event, eventId: id });
}
