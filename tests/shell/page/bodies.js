// Bodies of pathological shape through the real bridge: each is answered,
// with a result or an error, and the window stays responsive.
import { invoke } from "./ipc.js";

const results = [];
const check = (name, ok, detail = "") => results.push({ name, ok: !!ok, detail: String(detail) });

// The body goes as text: a page's own JSON.stringify cannot build the deep ones.
async function call(body) {
  const response = await fetch("ipc://localhost/is_msix_packaged", {
    method: "POST",
    headers: { "Content-Type": "application/json", "Qxr-Command": "is_msix_packaged" },
    body,
  });
  return response.status + " " + (await response.text()).slice(0, 100);
}

async function timed(body) {
  const start = performance.now();
  let answer;
  try {
    answer = await call(body);
  } catch (e) {
    answer = "no answer: " + e;
  }
  return { ms: performance.now() - start, answer };
}
const answered = (answer) => /^(200|400) /.test(answer);

// Within a second and a slack of 250 ms; on a loaded machine (the suite's
// time factor) the second's work takes that many times as long.
const limitMs = 1000 * (await invoke("time_scale")) + 250;
const depth = 100000;
const deep = [
  ["100,000-deep array", "[".repeat(depth) + "]".repeat(depth)],
  ["100,000-deep object", '{"a":'.repeat(depth) + "1" + "}".repeat(depth)],
];
for (const [name, body] of deep) {
  const { ms, answer } = await timed(body);
  check(name + " is answered within a second", ms < limitMs && answered(answer),
        Math.round(ms) + " ms: " + answer);
}

// A wide object's time is mostly the memory of its members, which the
// machine's allocator and page faults decide: on a busy machine fresh from
// its start the same call took ten times as long as on a quiet one. Its
// measure is an array of as many key and value pairs, which takes about as
// much memory a member and goes the same way; a search of its keys that
// grows with the object takes a hundred times as long as either. The
// faster of two calls of each.
const keys = {};
const pairs = [];
for (let i = 0; i < 100000; i++) {
  keys[i] = i & 255;  // a typed array passed as an object
  pairs.push([String(i), i & 255]);
}
const wide = JSON.stringify(keys);
const paired = JSON.stringify(pairs);
const runs = { wide: [], paired: [] };
for (let round = 0; round < 2; round++)
  for (const [kind, body] of [["paired", paired], ["wide", wide]]) runs[kind].push(await timed(body));
const fastest = (list) => list.reduce((a, b) => (b.ms < a.ms ? b : a));
const [wideMs, pairedMs] = [fastest(runs.wide).ms, fastest(runs.paired).ms];
const answers = [...runs.wide, ...runs.paired].map((r) => r.answer);
check("100,000-key object is answered within three times as many pairs",
      answers.every((a) => a === "200 false") && wideMs < 3 * pairedMs + 250,
      `${Math.round(wideMs)} ms against ${Math.round(pairedMs)} ms: ${answers.join("; ")}`);

// A large body is read and parsed beside the window's other work: small
// commands sent while it is under way are answered at once, not after it.
// The bound is a share of the large call's own time, which a loaded
// machine stretches alike.
const large = '{"data":[' + new Array(7000000).fill(255).join(",") + "]}";  // about 28 MB
let largeAnswer = null;
const largeStart = performance.now();
const largeCall = call(large).then((a) => (largeAnswer = a), (e) => (largeAnswer = "no answer: " + e));
let slowestMs = 0, small = 0;
while (largeAnswer === null) {
  const start = performance.now();
  await invoke("tally");
  slowestMs = Math.max(slowestMs, performance.now() - start);
  small++;
}
await largeCall;
const largeMs = performance.now() - largeStart;
check("a 28 MB JSON body is answered", largeAnswer === "200 false", largeAnswer);
check("small commands beside a large body are each answered within half its time",
      slowestMs < largeMs / 2,
      `the slowest of ${small} took ${Math.round(slowestMs)} ms of ${Math.round(largeMs)} ms`);

// Past the bound, a JSON body is refused with the bound in the text.
const tooLarge = "[" + "1,".repeat(17000000) + "1]";  // 34,000,001 bytes
const refused = await call(tooLarge);
check("a JSON body over 32 MiB is refused with a clear error",
      refused.startsWith("400 IPC call body is larger than 33554432 bytes, the most a JSON body"),
      refused);

check("the bridge still answers", (await invoke("is_msix_packaged")) === false);
await invoke("report", { results });
