#!/usr/bin/env bash
# The main job against simulated devices: devsim plays a phone on a private adb server, and
# tessview mirrors it in a window until the window is closed (or DEMO_SECONDS pass). Then, with a
# display, Brisko Mirror itself finds a cabled RealWear headset and mirrors it through its session
# script, until that window is closed (or DEMO_SECONDS pass).
set -euo pipefail
build=${1:-build/release}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

"$build/app/tessview" --version

work=$(mktemp -d "${TMPDIR:-/tmp}/bm-demo-XXXXXX")
export HOME="$work/home" TMPDIR="$work"
mkdir -p "$HOME"
# A private adb server on a free port, so that nothing of the user's adb is touched.
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
export ANDROID_ADB_SERVER_PORT=$port
adb=$(command -v adb)

bundle="$build/Brisko Mirror.app"
# Sends SIGTERM and gives the process 5 s to end.
end_process() {
    kill "$1" 2>/dev/null || return 0
    for ((n = 0; n < 50; n++)); do
        kill -0 "$1" 2>/dev/null || return 0
        sleep 0.1
    done
}
cleanup() {
    # The application first, so that it starts no new session, then its session script, which
    # ends its engine.
    [ -n "${app_pid:-}" ] && end_process "$app_pid"
    [ -n "${lock:-}" ] && [ -f "$lock" ] && end_process "$(cat "$lock")"
    [ -n "${headset_pid:-}" ] && end_process "$headset_pid"
    [ -n "${port2:-}" ] && "$bundle/Contents/Resources/adb" -P "$port2" kill-server >/dev/null 2>&1
    [ -n "${devsim_pid:-}" ] && kill "$devsim_pid" 2>/dev/null && wait "$devsim_pid" 2>/dev/null
    "$adb" kill-server >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

coproc DEVSIM { exec "$build/tools/devsim/devsim" device --profile phone --adb "$adb" \
    --adb-port "$port" --log "$work/devsim.log"; }
devsim_pid=$DEVSIM_PID
read -r -t 60 kind serial _ <&"${DEVSIM[0]}" || { echo "devsim did not start" >&2; exit 1; }
[ "$kind" = device ] || { echo "devsim: unexpected line: $kind" >&2; exit 1; }
echo "Simulated device $serial on adb port $port"

args=(-s "$serial" --max-size=1024)
if [ -z "${DISPLAY:-}" ]; then
    echo "No display: recording 5 s to $build/demo.mp4 instead of opening a window"
    args+=(--no-window --no-playback --record="$root/$build/demo.mp4" --time-limit=5)
elif [ -n "${DEMO_SECONDS:-}" ]; then
    args+=(--time-limit="$DEMO_SECONDS")
fi
# Without a sound device SDL cannot open audio, which would end the session: mirror without it.
if [ ! -d /dev/snd ] && ! pactl info >/dev/null 2>&1; then
    args+=(--no-audio-playback)
fi
status=0
ADB="$adb" "$build/app/tessview" "${args[@]}" || status=$?
echo "tessview ended with status $status"
[ -n "${DISPLAY:-}" ] && [ "$status" = 0 ] || exit "$status"

# The application: its own adb server (the bundle's adb) on another private port, a cabled
# headset on it, and the application's support folder and log in the demo's folder.
port2=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
coproc HEADSET { exec "$build/tools/devsim/devsim" device --profile realwear-navigator-520 \
    --register emulator --adb "$bundle/Contents/Resources/adb" --adb-port "$port2"; }
headset_pid=$HEADSET_PID
read -r -t 60 kind serial _ <&"${HEADSET[0]}" || { echo "devsim did not start" >&2; exit 1; }
echo "Simulated RealWear headset $serial on the cable; Brisko Mirror mirrors it"
export XDG_DATA_HOME="$work/data" XDG_STATE_HOME="$work/state" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
BM_ADB_PORT=$port2 "$bundle/Contents/MacOS/BriskoMirror" &
app_pid=$!
lock="$XDG_DATA_HOME/BriskoMirror/dev/$serial/lock/pid"
# The session runs while its lock file is there: until the window is closed, or DEMO_SECONDS.
started=0
for ((i = 0; i < 600; i++)); do
    if [ -f "$lock" ]; then started=1; elif ((started)); then break; fi
    if [ -n "${DEMO_SECONDS:-}" ] && ((started && i >= DEMO_SECONDS * 10 + 50)); then break; fi
    sleep 0.1
done
((started)) || { echo "Brisko Mirror started no session" >&2; cat "$XDG_STATE_HOME/BriskoMirror/BriskoMirror.log" >&2; exit 1; }
grep -h 'tessview ->' "$XDG_STATE_HOME/BriskoMirror/BriskoMirror.log" || true
echo "Brisko Mirror's session ended"
exit 0
