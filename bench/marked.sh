#!/usr/bin/env bash
# What annotate_run costs the engine for a 30 MiB marked picture, against `base64 -d` on the same
# payload, measured in the same run. Builds the release preset first.
#   bench/marked.sh            RUNS=9 by default
#
# The engine runs as the panel starts it, signed in at the stand-in web service and holding a
# capture of a simulated document. To time the request alone, the worker is kept busy first (a
# marking-screen capture that Illustrator holds for a minute), so the queued jobs never start:
# every annotate_run below reads its 40 MiB body, parses it, decodes the picture, writes it into
# the results folder and answers (the first one queues its job, the others are told that job is
# still running). Each request's time is curl's, from the first byte sent to the answer read.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
runs=${RUNS:-9}
cmake --preset release >/dev/null
cmake --build --preset release -j 6 --target vellora-engine >/dev/null
bin=$root/build/release/bin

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
"$bin/vellora-engine" --token bench --port 0 --ready-file "$work/ready" >"$work/engine.out" &
engine=$!
pids+=("$engine")
for _ in $(seq 200); do [ -s "$work/ready" ] && break; sleep 0.02; done
eport=$(cat "$work/ready")
call() {  # $1: the body
  curl -sS -H 'Expect:' -H 'X-VL-Token: bench' --data-binary "$1" "http://127.0.0.1:$eport/call"
}
call '{"method": "login", "args": ["bench@example.com", "pw"]}' | grep -q '"ok": true'
call '{"method": "annotate_capture"}' | grep -q '"ok": true'

# The payload: 30 MiB that begin like a PNG, as Base64, and the request that carries it.
{ printf '\x89PNG\r\n\x1a\n'; head -c $((30 * 1024 * 1024 - 8)) /dev/urandom; } >"$work/marked.png"
base64 -w0 "$work/marked.png" >"$work/payload.b64"
{ printf '{"method": "annotate_run", "args": [{"mode": "remove", "image": "data:image/png;base64,'
  cat "$work/payload.b64"; printf '"}]}'; } >"$work/body.json"
body_size=$(stat -c %s "$work/body.json")

# Illustrator now holds the worker in a capture for a minute.
write_scene '[{"member": "ImageCapture", "hang_seconds": 60}]'
call '{"method": "annotate_capture"}' >/dev/null 2>&1 &
pids+=("$!")
sleep 0.5
before=$(awk '/VmHWM/ {print $2}' "/proc/$engine/status")

median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
# The two take turns, so that a change in the machine's load meets both alike.
for _ in $(seq "$runs"); do
  curl -sS -o "$work/answer" -w '%{time_total}\n' -H 'Expect:' -H 'X-VL-Token: bench' \
    --data-binary @"$work/body.json" "http://127.0.0.1:$eport/call" >>"$work/engine.times"
  grep -q '"result": {"ok": ' "$work/answer" || { cat "$work/answer" >&2; exit 1; }
  s=$(date +%s%N)
  base64 -d "$work/payload.b64" >"$work/decoded.bin"
  e=$(date +%s%N)
  awk -v s="$s" -v e="$e" 'BEGIN {printf "%.6f\n", (e - s) / 1e9}' >>"$work/base64.times"
done
peak=$(awk '/VmHWM/ {print $2}' "/proc/$engine/status")
cmp -s "$work/decoded.bin" "$work/marked.png"
eng=$(median <"$work/engine.times")
b64=$(median <"$work/base64.times")

awk -v e="$eng" -v b="$b64" -v p="$peak" -v before="$before" -v s="$body_size" -v n="$runs" 'BEGIN {
  t = e / b; m = p * 1024 / s
  printf "annotate_run, 30 MiB picture (%.1f MiB body), median of %d: %.1f ms\n", s / 1048576, n, e * 1000
  printf "base64 -d on the same payload, median of %d:               %.1f ms\n", n, b * 1000
  printf "time ratio %.2f (target < 3)\n", t
  printf "peak RSS %.1f MiB (%.1f MiB before) = %.2f x the body (target < 4)\n", p / 1024, before / 1024, m
  exit (t < 3 && m < 4) ? 0 : 1
}'
