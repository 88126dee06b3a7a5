#!/usr/bin/env bash
# The engine's resident memory once it is idle again after large requests, against its resident
# memory while idle before them, measured in the same run. Builds the release preset first.
#   bench/large_bodies.sh            COUNT=10 requests by default
#   ENGINE=<path> bench/large_bodies.sh   measures another build of the engine
#
# The engine runs as the panel starts it, signed in at the stand-in web service and holding a
# capture of a simulated document. The worker is kept busy first (a marking-screen capture that
# Illustrator holds for a minute), so no job starts; then COUNT annotate_run requests, one after
# the other, each carry a 30 MiB marked picture (a 40 MiB body): each reads the body, parses it,
# decodes the picture, writes it into the results folder and answers. The figure is VmRSS a
# second after the last answer divided by VmRSS before the first request.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
count=${COUNT:-10}
cmake --preset release >/dev/null
cmake --build --preset release -j 4 --target vellora-engine >/dev/null
engine_bin=${ENGINE:-$root/build/release/bin/vellora-engine}

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  "$root/standins/service/stop" "$work/service" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work/home LOCALAPPDATA=$work/home/AppData/Local XDG_CONFIG_HOME=$work/home/.config
export XDG_DATA_HOME=$work/home/.local/share
mkdir -p "$HOME"

port=$("$root/standins/service/start" "$work/service" --watch-pid $$ | tr -d '[:space:]')
curl -sSf --cacert "$work/service/ca.pem" -d '{"email": "bench@example.com", "password": "pw"}' \
  "https://127.0.0.1:$port/_control/accounts" >/dev/null

scene=$work/scene.json
write_scene() {  # $1: the application's faults as JSON
  cat >"$scene.new" <<JSON
{"application": {"faults": $1},
 "documents": [{"artboards": [{"rect": [0, 792, 612, 0]}],
   "items": [{"id": 1, "kind": "rect", "bounds": [100, 500, 300, 300], "fill": "#e03c31"}],
   "selection": [1]}]}
JSON
  mv "$scene.new" "$scene"
}
write_scene '[]'

export VL_BASE_URL=https://127.0.0.1:$port VL_EXTRA_CA_FILE=$work/service/ca.pem VL_SIM_ILLUSTRATOR_SCENE=$scene
"$engine_bin" --token bench --port 0 --ready-file "$work/ready" >"$work/engine.out" &
engine=$!
pids+=("$engine")
for _ in $(seq 200); do [ -s "$work/ready" ] && break; sleep 0.02; done
eport=$(cat "$work/ready")
call() {  # $1: the body
  curl -sS -H 'Expect:' -H 'X-VL-Token: bench' --data-binary "$1" "http://127.0.0.1:$eport/call"
}
call '{"method": "login", "args": ["bench@example.com", "pw"]}' | grep -q '"ok": true'
call '{"method": "annotate_capture"}' | grep -q '"ok": true'

{ printf '\x89PNG\r\n\x1a\n'; head -c $((30 * 1024 * 1024 - 8)) /dev/urandom; } >"$work/marked.png"
{ printf '{"method": "annotate_run", "args": [{"mode": "remove", "image": "data:image/png;base64,'
  base64 -w0 "$work/marked.png"; printf '"}]}'; } >"$work/body.json"
body_size=$(stat -c %s "$work/body.json")

# Illustrator now holds the worker in a capture for a minute.
write_scene '[{"member": "ImageCapture", "hang_seconds": 60}]'
call '{"method": "annotate_capture"}' >/dev/null 2>&1 &
pids+=("$!")
sleep 0.5
for _ in 1 2 3; do call '{"method": "poll"}' >/dev/null; done
rss() { awk '/VmRSS/ {print $2}' "/proc/$engine/status"; }
before=$(rss)

for _ in $(seq "$count"); do
  curl -sS -o "$work/answer" -H 'Expect:' -H 'X-VL-Token: bench' \
    --data-binary @"$work/body.json" "http://127.0.0.1:$eport/call"
  grep -q '"result": {"ok": ' "$work/answer" || { cat "$work/answer" >&2; exit 1; }
done
sleep 1
after=$(rss)
peak=$(awk '/VmHWM/ {print $2}' "/proc/$engine/status")
threads=$(awk '/Threads/ {print $2}' "/proc/$engine/status")

awk -v a="$after" -v b="$before" -v p="$peak" -v s="$body_size" -v n="$count" -v t="$threads" 'BEGIN {
  r = a / b
  printf "%d annotate_run requests of %.1f MiB each; peak RSS %.1f MiB\n", n, s / 1048576, p / 1024
  printf "idle RSS before %.1f MiB, after %.1f MiB (%d threads): ratio %.2f (target <= 1.5)\n", b / 1024, a / 1024, t, r
  exit (r <= 1.5) ? 0 : 1
}'
