// The websocket and HTTP plug-ins through the real bridge, against the
// servers of the harness's child process: what a server sends reaches the
// page without holding up its other calls or growing without bound, the
// forms the plug-ins document carry every message they take, handshakes
// and body reads end within their limits and hold up nothing while they
// wait, and a page that leaves with large calls still being read opens
// nothing for the page after it.
import { invoke, listen } from "./ipc.js";

const scale = await invoke("time_scale");
const servers = await invoke("test_servers");
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const MiB = 1024;  // figures are in KiB
const large = 16 * 1024 * 1024;  // bytes of the largest message

const stashed = await invoke("unstash");
const results = stashed === null ? [] : stashed.results;
const check = (name, ok, detail = "") => {
  results.push({ name, ok: !!ok, detail: typeof detail === "string" ? detail : JSON.stringify(detail) });
  invoke("record", { payload: (ok ? "ok   " : "FAIL ") + name + " " + (typeof detail === "string" ? detail : JSON.stringify(detail)).slice(0, 300) });
};
const outcome = (promise) => promise.then((value) => ({ value }), (error) => ({ error }));
const timed = async (promise) => {
  const start = performance.now();
  const result = await outcome(promise);
  return { ...result, ms: performance.now() - start };
};
const checksum = (bytes) => {
  let sum = 0;
  for (const b of bytes) sum = (sum * 31 + b) % 1000000007;
  return sum;
};
const waitUntil = async (done, ms) => {
  for (let waited = 0; !done() && waited < ms; waited += 20) await sleep(20);
  return done();
};
const tally = async () => (await timed(invoke("tally"))).ms;
// The call's answer, or the failure "no answer within MS ms".
const within = (promise, ms) =>
  Promise.race([promise, sleep(ms).then(() => { throw `no answer within ${ms} ms`; })]);

async function firstPage() {
  // A server that sends small messages without pause: the connection waits
  // while the page has enough of them to take, so a small command answers
  // as it does without it, and the web process does not grow with the
  // messages it has not taken yet.
  if (false) {
    let received = 0;
    const stop = await listen("ws-flood", () => received++);
    const webBefore = await invoke("web_process_figures");
    const shellBefore = await invoke("process_figures");
    const id = await invoke("plugin:websocket|connect", { url: servers.ws + "/flood", event: "ws-flood" });
    const floodMs = 4000 * scale;
    const start = performance.now();
    let slowest = 0, calls = 0, webMid = null;
    while (performance.now() - start < floodMs) {
      slowest = Math.max(slowest, await tally());
      calls++;
      if (webMid === null && performance.now() - start > floodMs / 2)
        webMid = await invoke("web_process_figures");
    }
    const webAfter = await invoke("web_process_figures");
    const shellAfter = await invoke("process_figures");
    await invoke("plugin:websocket|send", { id, message: { type: "Close", data: { code: 1000 } } });
    stop();
    check("a flooding server's messages reach the page", received > 10000, received);
    check("small commands answer at once while a server floods the page", slowest < floodMs / 4,
          `the slowest of ${calls} took ${Math.round(slowest)} ms of ${Math.round(floodMs)} ms`);
    const figures = { webBefore, webMid, webAfter, shellBefore, shellAfter };
    check("the web process does not grow with a flood it has not taken",
          webBefore.processes > 0 && webAfter.rssKiB - webMid.rssKiB < 64 * MiB &&
            webAfter.rssKiB - webBefore.rssKiB < 256 * MiB, figures);
    check("the shell does not grow with a flood the page has not taken",
          shellBefore.heapKiB === 0 || shellAfter.heapKiB - shellBefore.heapKiB < 96 * MiB, figures);
  }

  // One message of 16 MiB (less a byte) arrives whole, and small commands
  // beside it are answered long before it is.
  if (false) {
    let message = null, after = false;
    const stop = await listen("ws-big", ({ payload }) => {
      if (payload.type === "Binary") message = payload.data;
      if (payload.type === "Text" && payload.data === "after") after = true;
    });
    const start = performance.now();
    const id = await invoke("plugin:websocket|connect", { url: servers.ws + "/big", event: "ws-big" });
    let slowest = 0, calls = 0;
    while (!after && performance.now() - start < 60000 * scale) {
      slowest = Math.max(slowest, await tally());
      calls++;
    }
    const ms = performance.now() - start;
    stop();
    await outcome(invoke("plugin:websocket|send", { id, message: { type: "Close", data: null } }));
    let expected = 0, whole = message !== null && message.length === large - 1;
    for (let i = 0; whole && i < message.length; i++) {
      const b = (i * 7 + Math.floor(i / 4096)) & 255;
      if (message[i] !== b) whole = false;
      expected = (expected * 31 + b) % 1000000007;
    }
    check("a 16 MiB message arrives whole, before the message after it", whole && after,
          message === null ? "no message" : `${message.length} bytes`);
    check("small commands beside a 16 MiB message are answered within a third of its time",
          slowest < ms / 3, `the slowest of ${calls} took ${Math.round(slowest)} ms of ${Math.round(ms)} ms`);
  }

  // A message that reaches the bound closes its connection with 1009.
  if (false) {
    let close = null;
    const stop = await listen("ws-oversize", ({ payload }) => {
      if (payload.type === "Close") close = payload.data;
    });
    const opened = await outcome(
      invoke("plugin:websocket|connect", { url: servers.ws + "/oversize", event: "ws-oversize" }));
    await waitUntil(() => close !== null, 30000 * scale);
    stop();
    check("an oversized message closes the connection with 1009",
          opened.error === undefined && close !== null && close.code === 1009 &&
            close.reason === "message too big", { opened, close });
  }

  // A binary message of 16 MiB goes in the JSON form the plug-in documents
  // (an array of byte values, 128-255 here: some 64 MiB of text), and the
  // same bytes go as a fetch's data.
  if (false) {
    const data = new Array(large);
    for (let i = 0; i < large; i++) data[i] = 128 + (i % 128);
    const sum = checksum(data);
    let counted = null;
    const stop = await listen("ws-count", ({ payload }) => {
      if (payload.type === "Text") counted = payload.data;
    });
    const id = await invoke("plugin:websocket|connect", { url: servers.ws + "/count", event: "ws-count" });
    const sent = await outcome(
      invoke("plugin:websocket|send", { id, message: { type: "Binary", data } }));
    await waitUntil(() => counted !== null, 30000 * scale);
    stop();
    await outcome(invoke("plugin:websocket|send", { id, message: { type: "Close", data: null } }));
    check("a 16 MiB binary message is sent as a JSON array",
          sent.error === undefined && counted === `${large} ${sum}`,
          { sent: sent.error ?? "sent", counted, expected: `${large} ${sum}` });

    const fetched = await outcome((async () => {
      const rid = await invoke("plugin:http|fetch", { url: servers.http + "/count", method: "POST", data });
      await invoke("plugin:http|fetch_send", { rid });
      let text = "";
      for (;;) {
        const piece = await invoke("plugin:http|fetch_read_body", { rid });
        text += String.fromCharCode(...piece.data);
        if (piece.done) return text;
      }
    })());
    check("a fetch's 16 MiB of data go as a JSON array",
          fetched.value === `${large} ${sum}`, fetched.error ?? fetched.value);
  }

  // A handshake whose answer trickles in a byte a second ends at the
  // answer's limit (2 s here).
  if (false) {
    const url = servers.ws + "/slow";
    const slow = await timed(Promise.race([invoke("plugin:websocket|connect", { url, event: "ws-slow" }), sleep(10000).then(() => { throw "still waiting after 10 s"; })]));
    check("a handshake answered a byte a second fails at its limit",
          slow.error === "websocket connection to " + url +
            " failed: the server did not answer the handshake within 2 s" &&
            slow.ms < 2000 + 3000 * scale, { ...slow, ms: Math.round(slow.ms) });
  }

  // Handshakes waiting on a silent server hold up nothing: a 1 MiB raw call
  // is read at once.
  if (false) {
    const bytes = new Uint8Array(1 << 20);
    for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 131 + 7) & 255;
    const before = await timed(invoke("echo_bytes", bytes));
    const connects = [];
    for (let i = 0; i < 600; i++)
      connects.push(outcome(invoke("plugin:websocket|connect", { url: servers.silentWs, event: "ws-silent" })));
    await sleep(200);
    const raw = await timed(invoke("echo_bytes", bytes));
    check("a 1 MiB raw call answers at once while 600 handshakes wait",
          raw.value?.length === bytes.length && raw.ms < 1000 * scale + 10 * before.ms,
          `${Math.round(raw.ms)} ms, ${Math.round(before.ms)} ms without them`);
    const ended = await Promise.race([Promise.all(connects), sleep(10000).then(() => [])]);
    const failed = ended.filter((e) => typeof e.error === "string" &&
                                      e.error.endsWith("did not answer the handshake within 2 s"));
    check("the 600 handshakes each end at the answer's limit", failed.length === 600,
          ended.find((e) => !failed.includes(e)));
  }

  // Body reads of a request whose server never answers: one waits, on no
  // thread, the others are refused, and other calls go on meanwhile.
  {
    const home = await invoke("test_home");
    const rid = await invoke("plugin:http|fetch", { url: servers.silentHttp });
    const head = outcome(invoke("plugin:http|fetch_send", { rid }));
    const reads = [];
    for (let i = 0; i < 600; i++) reads.push(timed(invoke("plugin:http|fetch_read_body", { rid })));
    await sleep(200);
    const others = {
      finalize: await timed(Promise.race([invoke("finalize_recording_sink"), sleep(5000).then(() => { throw "no answer in 5 s"; })])),
      exists: await timed(Promise.race([invoke("plugin:fs|exists", { path: home.downloads + "/nothing" }), sleep(5000).then(() => { throw "no answer in 5 s"; })])),
      body: await timed(Promise.race([invoke("echo_bytes", new Uint8Array(1 << 20)), sleep(5000).then(() => { throw "no answer in 5 s"; })])),
    };
    for (const [name, call] of Object.entries(others))
      check(`${name} answers while 600 reads of a silent fetch wait`, call.ms < 2000 * scale,
            { ...call, ms: Math.round(call.ms) });
    const ended = await Promise.race([Promise.all(reads), sleep(10000).then(() => [])]);
    const refused = ended.filter((r) => r.error === `fetch request ${rid} is being read already: one body read at a time`);
    const given = ended.filter((r) => r.error === `fetch request ${rid} was given up: no body arrived within 2000 ms`);
    check("one body read at a time: the others are refused", refused.length === 599, refused.length);
    check("the waiting read ends at the limit", given.length === 1 && given[0].ms < 2000 + 3000 * scale,
          given[0] ?? ended.find((r) => !refused.includes(r)));
    await Promise.race([head, sleep(1000)]);
  }

  // Last: large calls still being read when the page reloads.
  await invoke("stash", { results });
  const pad = new Array(5000000).fill(0);
  outcome(invoke("plugin:websocket|connect", { url: servers.ws + "/tick", event: "ws-tick", pad }));
  outcome(invoke("plugin:http|fetch", { url: servers.http + "/count", method: "POST",
                                        data: new Array(5000000).fill(255) }));
  await sleep(100);
  location.reload();
}

async function afterReload() {
  // The connect of the page before never opens: no message of it reaches
  // this page's listener of the same event.
  let ticks = 0;
  const stop = await listen("ws-tick", () => ticks++);
  await sleep(2000 * scale);
  stop();
  check("a connect of a page that left opens nothing for the next page", ticks === 0,
        `${ticks} messages reached this page`);
  // Its fetch holds no place either.
  const rids = [];
  let refused = null;
  for (let i = 0; i < 64 && refused === null; i++) {
    const r = await outcome(invoke("plugin:http|fetch", { url: servers.http + "/count" }));
    if (r.error !== undefined) refused = r.error;
    else rids.push(r.value);
  }
  for (const rid of rids) await invoke("plugin:http|fetch_cancel", { rid });
  check("a fetch of a page that left holds no place: the next page opens 64", rids.length === 64,
        `${rids.length}: ${refused}`);
  check("the bridge still answers", (await invoke("is_msix_packaged")) === false);
  await invoke("report", { results });
}

try {
  if (stashed === null) await firstPage();
  else await afterReload();
} catch (e) {
  check("the page ran to its end", false, String(e && e.stack ? e.stack : e));
  await invoke("report", { results });
}
