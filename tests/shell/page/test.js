// Checks of the bridge, the events and the policy, reported through the
// bridge itself.
import { invoke, listen } from "./ipc.js";
import { pluginChecks } from "./plugins.js";

const results = [];
const check = (name, ok, detail = "") => results.push({ name, ok: !!ok, detail: String(detail) });
const rejection = async (promise) => {
  try {
    await promise;
    return "(resolved)";
  } catch (e) {
    return e;
  }
};
// The suite's time factor stretches every wait for something to happen.
const scale = await invoke("time_scale");
const waitFor = (promise, ms) =>
  Promise.race([promise,
                new Promise((resolve) => setTimeout(() => resolve("timeout"), ms * scale))]);

const violations = [];
document.addEventListener("securitypolicyviolation", (e) =>
  violations.push({ directive: e.violatedDirective, blocked: e.blockedURI }));

try {
  // Calls through the bridge.
  const args = { text: "héllo \u2028 \"quoted\"", n: 5, nested: { list: [1, null, true] } };
  const echoed = await invoke("echo", args);
  check("JSON call answers its body", JSON.stringify(echoed) === JSON.stringify(args),
        JSON.stringify(echoed));
  check("program command reaches the dispatcher", (await invoke("is_msix_packaged")) === false);
  // Without arguments a call carries no body, which reads as an empty object.
  for (const [what, call] of [["no arguments", () => invoke("echo")],
                              ["an empty object", () => invoke("echo", {})],
                              ["only undefined values", () => invoke("echo", { a: undefined })]]) {
    const answer = JSON.stringify(await call());
    check("call with " + what + " answers {}", answer === "{}", answer);
  }
  const argError = await rejection(invoke("probe_report", {}));
  check("argument error text", argError === "invalid args `report` for command `probe_report`: " +
        "command probe_report missing required key report", argError);

  const bytes = new Uint8Array(1 << 20);
  for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 131 + 7) & 255;
  let sum = 0n;
  for (const b of bytes) sum = (sum * 31n + BigInt(b)) % 1000000007n;
  const got = await invoke("echo_bytes", bytes);
  check("1 MiB raw-byte call", got.length === bytes.length && BigInt(got.checksum) === sum,
        JSON.stringify(got));
  const notBytes = await rejection(invoke("echo_bytes", {}));
  check("JSON body is not taken for bytes", notBytes === "expected raw bytes", notBytes);

  const unknown = await rejection(invoke("no_such_command", {}));
  check("unknown command", unknown === "Command no_such_command not found", unknown);
  for (const name of [".", "..", "a/../b"]) {
    const answer = await rejection(invoke(name, {}));
    check("unknown command " + JSON.stringify(name), answer === "Command " + name + " not found",
          answer);
  }
  const badName = await fetch("ipc://localhost/a%FFb", { method: "POST", body: "{}" });
  const badAnswer = await badName.text();
  check("a name that is not UTF-8 is answered lossily",
        badName.status === 400 && badAnswer === "Command a\uFFFDb not found", badAnswer);

  // A call without an Origin header (a no-cors fetch sends none) never runs.
  const before = await invoke("tally");
  await fetch("ipc://localhost/tally", { method: "POST", mode: "no-cors", body: "{}" });
  const after = await invoke("tally");
  check("a call without Origin is refused", after === before + 1, before + " then " + after);

  // The receiving end is injected into the application's pages only.
  for (const [uri, expected] of [["https://example.invalid/", "undefined"],
                                 ["qxr://localhost/other.html", "object"]]) {
    const seen = await invoke("receiver_on", { uri });
    check("receiving end on " + uri + " is " + expected, seen === expected, seen);
  }

  // The grant.
  check("granted plugin:app|version", (await invoke("plugin:app|version")) === "2.4.1");
  check("granted plugin:app|name", (await invoke("plugin:app|name")) === "Quorvella AI");
  for (const key of ["plugin:fs|remove", "plugin:window|set_title", "plugin:os|hostname"]) {
    const refused = await rejection(invoke(key, {}));
    check("refused " + key, refused === "Command " + key + " not allowed by ACL", refused);
  }

  // Events from a worker thread, in order, and only while listened to.
  const count = 2000;
  const ticks = [];
  let allTicks;
  const gotAll = new Promise((resolve) => (allTicks = resolve));
  const stop = await listen("test-tick", ({ payload }) => {
    ticks.push(payload);
    if (ticks.length === count) allTicks();
  });
  await invoke("emit_burst", { event: "test-tick", count });
  await waitFor(gotAll, 10000);
  check("events arrive in order", ticks.length === count && ticks.every((v, i) => v === i),
        ticks.length + " received");
  await stop();
  let sentinel;
  const gotSentinel = new Promise((resolve) => (sentinel = resolve));
  await listen("test-sentinel", ({ payload }) => sentinel(payload));
  await invoke("emit_burst", { event: "test-tick", count: 10 });
  await invoke("plugin:event|emit", { event: "test-sentinel", payload: { from: "page" } });
  const loopback = await waitFor(gotSentinel, 5000);
  check("page-emitted event comes back", loopback && loopback.from === "page",
        JSON.stringify(loopback));
  check("no events after unlisten", ticks.length === count, ticks.length);

  // The policy.
  check("hashed inline script runs", window.hashedInlineRan === true);
  const inline = document.createElement("script");
  inline.textContent = "window.unhashedRan = true;";
  document.head.append(inline);
  check("inline script without hash is blocked", window.unhashedRan === undefined);
  await new Promise((resolve) => {
    const s = document.createElement("script");
    s.src = "http://127.0.0.1:9/other-origin.js";
    s.onerror = s.onload = resolve;
    document.head.append(s);
    setTimeout(resolve, 3000 * scale);
  });
  await new Promise((resolve) => setTimeout(resolve, 50));
  check("script from another origin is blocked",
        violations.some((v) => v.blocked.startsWith("http://127.0.0.1:9") &&
                               v.directive.startsWith("script-src")), JSON.stringify(violations));
  check("inline violation reported",
        violations.some((v) => v.blocked === "inline"), JSON.stringify(violations));
  const connect = await rejection(fetch("https://example.invalid/"));
  check("fetch to a host outside connect-src is refused", connect !== "(resolved)" &&
        violations.some((v) => v.blocked.startsWith("https://example.invalid")),
        JSON.stringify(violations));

  // Workers and worklets load from the page's own origin, under its policy.
  const fromWorker = (worker, message) => waitFor(new Promise((resolve) => {
    worker.onmessage = (e) => resolve(e.data);
    worker.onerror = (e) => resolve("error: " + (e.message || "the worker did not load"));
    worker.postMessage(message);
  }), 5000);
  const classic = await fromWorker(new Worker("worker.js"), 21);
  check("classic worker loads", classic && classic.echo === 21, JSON.stringify(classic));
  check("classic worker runs under the page's policy", classic && classic.evalAllowed === false,
        JSON.stringify(classic));
  const moduleWorker = await fromWorker(new Worker("module_worker.js", { type: "module" }), 21);
  check("module worker loads with its imports", moduleWorker && moduleWorker.echo === 42,
        JSON.stringify(moduleWorker));
  let rendered;
  try {
    const audio = new OfflineAudioContext(1, 256, 48000);
    await audio.audioWorklet.addModule("worklet.js");
    new AudioWorkletNode(audio, "test-constant").connect(audio.destination);
    rendered = (await audio.startRendering()).getChannelData(0)[200];
  } catch (e) {
    rendered = String(e);
  }
  check("audio worklet loads and renders", rendered === 0.25, rendered);

  // Permissions: capture for the page's own origin, nothing else.
  const geolocation = await waitFor(new Promise((resolve) =>
    navigator.geolocation.getCurrentPosition(() => resolve("granted"), (e) => resolve(e.code))),
    3000);
  check("geolocation is refused", geolocation === 1, geolocation);
  const notification = await waitFor(Notification.requestPermission(), 3000);
  check("notification permission is refused", notification === "denied", notification);
  for (const kind of ["audio", "video"]) {
    const media = await waitFor(navigator.mediaDevices.getUserMedia({ [kind]: true }).then(
      (stream) => { stream.getTracks().forEach((t) => t.stop()); return "granted"; },
      (e) => e.name), 5000);
    check(kind + " capture is granted to the page", media === "granted", media);
  }

  await pluginChecks(check, rejection);

  // The window never leaves its own origin.
  const here = location.href;
  location.href = "https://example.invalid/elsewhere";
  await new Promise((resolve) => setTimeout(resolve, 300));
  const opened = window.open("https://example.invalid/popup");
  check("navigation away from the page's origin is refused",
        location.href === here && !opened, location.href);
} catch (e) {
  check("test page ran to the end", false, e && e.stack ? e.stack : e);
}
await invoke("report", { results });
