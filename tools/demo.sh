#!/usr/bin/env bash
# The main job against a simulated device: devsim plays a phone on a private adb server, and
# tessview mirrors it in a window until the window is closed (or DEMO_SECONDS pass).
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

cleanup() {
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
exit "$status"
