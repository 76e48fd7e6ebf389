#!/usr/bin/env bash
# Runs a command under a private D-Bus session with a GNOME Keyring of its
# own, unlocked, in a scratch home: nothing of the user's real keyring or
# session bus is touched.
#   with_keyring.sh COMMAND [ARGS...]
# The command gets LIMPERA_TEST_KEYRING_PID (the keyring daemon, to stop
# and continue it) and a scratch HOME and XDG_RUNTIME_DIR.
set -euo pipefail
if [ "${1:-}" != --inside ]; then
  scratch=$(mktemp -d /tmp/limpera-keyring.XXXXXX)
  trap 'rm -rf "$scratch"' EXIT
  mkdir -m 700 "$scratch/run" "$scratch/home"
  status=0
  env -u DBUS_SESSION_BUS_ADDRESS HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/run" \
    XDG_DATA_HOME="$scratch/home/.local/share" XDG_CONFIG_HOME="$scratch/home/.config" \
    dbus-run-session -- "$0" --inside "$@" || status=$?
  exit $status
fi
shift
printf 'limpera-test' | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
daemon=$!
cleanup() { kill -CONT "$daemon" 2>/dev/null || true; kill "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true; }
trap cleanup EXIT
for _ in $(seq 1 100); do
  if gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true; then
    break
  fi
  sleep 0.1
done
export LIMPERA_TEST_KEYRING_PID=$daemon
"$@"
