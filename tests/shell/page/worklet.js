// An audio worklet processor that writes a constant, so the rendered buffer
// shows that it ran.
class Constant extends AudioWorkletProcessor {
  process(_inputs, outputs) {
    for (const channel of outputs[0]) channel.fill(0.25);
    return true;
  }
}
registerProcessor("test-constant", Constant);
