// The same measurements for the shell's bridge and for a bare custom scheme.
// `link` gives: call() (a small command), cpu() (the time on a CPU so far,
// { ui, tree } in ns), send(bytes) (a raw-byte call) and events(count)
// (resolves once `count` events have arrived); a link without send measures
// the round trip alone.
//
// With "calls=N" in the page's query only N small commands run, and the
// report is { calls: N }: for counting what N calls cost in a profiler.
export async function measure(link) {
  const only = new URLSearchParams(location.search).get("calls");
  if (only !== null) {
    for (let i = 0; i < Number(only); i++) await link.call();
    return { calls: Number(only) };
  }
  for (let i = 0; i < 100; i++) await link.call();
  // The page's clock is coarse (about 1 ms), so each sample is the mean of
  // a batch of sequential calls.
  const trips = [];
  const batch = 25;
  const rounds = 80;
  const cpuBefore = await link.cpu();
  for (let i = 0; i < rounds; i++) {
    const t = performance.now();
    for (let j = 0; j < batch; j++) await link.call();
    trips.push((performance.now() - t) / batch);
  }
  const cpuAfter = await link.cpu();
  trips.sort((a, b) => a - b);
  // The time on a CPU per call, of the window's process and of it with the
  // web process and the rest below it: less moved by other load than the
  // wall clock.
  const perCallUs = (key) => (cpuAfter[key] - cpuBefore[key]) / 1000 / (rounds * batch);
  const roundTrip = {
    roundTripMedianMs: trips[trips.length >> 1],
    roundTripP90Ms: trips[Math.floor(trips.length * 0.9)],
    uiCpuPerCallUs: perCallUs("ui"),
    treeCpuPerCallUs: perCallUs("tree"),
  };
  if (!link.send) return roundTrip;  // a link for the round trip alone

  const body = new Uint8Array(1 << 20);
  for (let i = 0; i < body.length; i++) body[i] = i & 255;
  await link.send(body);
  const uploads = 40;
  let t = performance.now();
  for (let i = 0; i < uploads; i++) await link.send(body);
  const uploadSeconds = (performance.now() - t) / 1000;

  const count = 50000;
  await link.events(1000);
  t = performance.now();
  await link.events(count);
  const eventSeconds = (performance.now() - t) / 1000;

  return {
    ...roundTrip,
    uploadMBps: (uploads * body.length) / uploadSeconds / 1e6,
    eventsPerSecond: count / eventSeconds,
  };
}
