// The same measurements for the shell's bridge and for a bare custom scheme.
// `link` gives: call() (a small command), send(bytes) (a raw-byte call) and
// events(count) (resolves once `count` events have arrived).
export async function measure(link) {
  for (let i = 0; i < 100; i++) await link.call();
  // The page's clock is coarse (about 1 ms), so each sample is the mean of
  // a batch of sequential calls.
  const trips = [];
  const batch = 25;
  for (let i = 0; i < 80; i++) {
    const t = performance.now();
    for (let j = 0; j < batch; j++) await link.call();
    trips.push((performance.now() - t) / batch);
  }
  trips.sort((a, b) => a - b);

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
    roundTripMedianMs: trips[trips.length >> 1],
    roundTripP90Ms: trips[Math.floor(trips.length * 0.9)],
    uploadMBps: (uploads * body.length) / uploadSeconds / 1e6,
    eventsPerSecond: count / eventSeconds,
  };
}
