// Fetches belong to the page that started them: the page opens many
// requests whose endless bodies it never reads, then reloads; the new page
// checks that the shell's threads, sockets and memory came back near where
// they were before the first page opened them.
import { invoke } from "./ipc.js";

const count = 40;
const scale = await invoke("time_scale");
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const MiB = 1024;  // figures are in KiB

// Whether the fetches hold their threads, sockets and buffers. A
// sanitizer's allocator gives no figures (0) and keeps what is freed for a
// while, so memory counts only where it tells.
const held = (before, now) =>
  now.threads >= before.threads + count && now.sockets >= before.sockets + count &&
  (before.heapKiB === 0 || now.heapKiB >= before.heapKiB + count * MiB / 2);

const stashed = await invoke("unstash");
if (stashed === null) {
  const before = await invoke("process_figures");
  const url = await invoke("endless_url");
  const heads = [];
  for (let i = 0; i < count; i++) {
    const rid = await invoke("plugin:http|fetch", { url });
    heads.push(invoke("plugin:http|fetch_send", { rid }));
  }
  await Promise.all(heads);
  // Until the unread bodies have filled their buffers.
  let loaded = await invoke("process_figures");
  for (let waited = 0; !held(before, loaded) && waited < 10000 * scale; waited += 100) {
    await sleep(100);
    loaded = await invoke("process_figures");
  }
  await invoke("stash", { before, loaded });
  location.reload();
} else {
  const { before, loaded } = stashed;
  // The allocator keeps a little of each ended thread's arena for reuse
  // (up to its trim threshold, 128 KiB, besides pages that live blocks
  // pin), and the C library keeps a few ended threads' stacks, so resident
  // memory gets a wider allowance than the memory allocations hold.
  const threadsNear = (now) => now.threads <= before.threads + 4;
  const socketsNear = (now) => now.sockets <= before.sockets + 2;
  const measured = before.heapKiB > 0;
  const heapNear = (now) => !measured || now.heapKiB <= before.heapKiB + 8 * MiB;
  const rssNear = (now) => !measured || now.rssKiB <= before.rssKiB + 24 * MiB;
  const near = (now) => threadsNear(now) && socketsNear(now) && heapNear(now) && rssNear(now);
  let now = await invoke("process_figures");
  for (let waited = 0; !near(now) && waited < 5000 * scale; waited += 100) {
    await sleep(100);
    now = await invoke("process_figures");
  }
  const results = [];
  const check = (name, ok, detail) => results.push({ name, ok: !!ok, detail: JSON.stringify(detail) });
  check("the open fetches held threads, sockets and their buffers", held(before, loaded),
        { before, loaded });
  const figures = { before, loaded, now };
  check("after the reload the threads are back near the start", threadsNear(now), figures);
  check("after the reload the sockets are back near the start", socketsNear(now), figures);
  if (measured) {
    check("after the reload the allocations are back near the start", heapNear(now), figures);
    check("after the reload the resident memory is back near the start", rssNear(now), figures);
  }
  await invoke("report", { results });
}
