// A classic worker: answers whether it runs under the page's policy (which
// forbids eval) and echoes what it was sent.
let evalAllowed = true;
try {
  eval("1");
} catch (e) {
  evalAllowed = false;
}
onmessage = (e) => postMessage({ echo: e.data, evalAllowed });
