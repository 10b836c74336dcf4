# A PulseAudio server for the audio tests, private to this run: a null sink
# "qxr_speakers" (48 kHz stereo) as the default output, and a null sink
# "qxr_mic_feed" (44.1 kHz mono) whose monitor, remapped as the source
# "qxr_mic", is the default microphone; tests play into the feed sink to
# speak into the microphone. Sourced by scripts/test; stopped by process id
# (the idle readers first, then the server).
pulse_dir=$run/pulse
mkdir -p "$pulse_dir/runtime" "$pulse_dir/state"
chmod 700 "$pulse_dir/runtime"
export PULSE_RUNTIME_PATH=$pulse_dir/runtime PULSE_STATE_PATH=$pulse_dir/state
export PULSE_SERVER=unix:$pulse_dir/runtime/native
# No shared memory: PulseAudio 16 can abort on an imported memory block when
# a client goes away mid-stream, which tests do on purpose.
printf 'autospawn = no\nenable-shm = no\n' >"$pulse_dir/client.conf"
printf 'exit-idle-time = -1\nenable-shm = no\n' >"$pulse_dir/daemon.conf"
export PULSE_CLIENTCONFIG=$pulse_dir/client.conf PULSE_CONFIG=$pulse_dir/daemon.conf
cat >"$pulse_dir/custom.pa" <<EOF
load-module module-native-protocol-unix auth-anonymous=1 auth-cookie-enabled=0 socket=$pulse_dir/runtime/native
load-module module-null-sink sink_name=qxr_speakers rate=48000 channels=2 sink_properties=device.description=QXR_Speakers
load-module module-null-sink sink_name=qxr_mic_feed rate=44100 channels=1 sink_properties=device.description=QXR_Mic_Feed
load-module module-remap-source source_name=qxr_mic master=qxr_mic_feed.monitor rate=44100 channels=1 source_properties=device.description=QXR_Microphone
set-default-sink qxr_speakers
set-default-source qxr_mic
EOF
env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u XDG_RUNTIME_DIR pulseaudio -n \
  -F "$pulse_dir/custom.pa" --daemonize=no --exit-idle-time=-1 --disallow-exit=yes \
  --use-pid-file=no --realtime=no --high-priority=no --log-target=file:"$pulse_dir/log" \
  >/dev/null 2>&1 &
pids+=("$!")
for _ in $(seq 100); do
  pactl info >/dev/null 2>&1 && break
  sleep 0.05
done
if ! pactl info >/dev/null 2>&1; then
  echo "PulseAudio did not start:" >&2
  cat "$pulse_dir/log" >&2 || true
  exit 1
fi
# Idle null sinks render far ahead, so a new monitor recording would first
# see data late. One low-latency reader on each monitor, and a suspend and
# resume, keep them rendering in step with the clock.
for sink in qxr_speakers qxr_mic_feed; do
  parecord --raw --latency-msec=10 -d "$sink.monitor" >/dev/null 2>&1 &
  pids+=("$!")
done
sleep 0.2
for sink in qxr_speakers qxr_mic_feed; do
  pactl suspend-sink "$sink" 1
  pactl suspend-sink "$sink" 0
done
