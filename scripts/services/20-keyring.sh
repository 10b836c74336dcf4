# The Secret Service for the tests: gnome-keyring's secrets component on the
# private session bus, with a login keyring created and unlocked by a random
# non-empty password fed on standard input (an empty one would prompt).
# Sourced by scripts/test after 10-dbus.sh.
keyring_pw_file=$run/keyring.pw
(umask 077; head -c 18 /dev/urandom | base64 | tr -d '\n' >"$keyring_pw_file")
gnome-keyring-daemon --foreground --unlock --components=secrets \
  <"$keyring_pw_file" >"$run/keyring.log" 2>&1 &
pids+=("$!")
for _ in $(seq 100); do
  dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
    grep -q 'boolean true' && break
  sleep 0.05
done
rm -f "$keyring_pw_file"
