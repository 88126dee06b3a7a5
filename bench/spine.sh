#!/usr/bin/env bash
# The engine spine's benchmarks. Every figure is a ratio against a baseline measured in the same
# run, because this machine's loopback is slow and noisy. Builds the release preset first.
#   bench/spine.sh            all of them
# Needs wrk and hyperfine (scripts/install-deps installs both).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release -j 6 >/dev/null
bin=$PWD/build/release/bin
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT
export HOME=$work LOCALAPPDATA=$work/AppData/Local XDG_CONFIG_HOME=$work/.config

start_engine() {  # sets engine_pid and engine_port
  local out=$work/engine-$RANDOM.out
  "$bin/vellora-engine" --token bench "$@" >"$out" &
  engine_pid=$!
  pids+=("$engine_pid")
  for _ in $(seq 200); do grep -q VL_ENGINE_READY "$out" 2>/dev/null && break; sleep 0.01; done
  engine_port=$(awk '{print $2}' "$out" | tr -d '\r')
}

wrk_figures() {  # url -> "<requests/s> <p99 ms>"
  wrk -t4 -c16 -d"${WRK_SECONDS:-5}"s --latency -s bench/poll.lua "$1" 2>/dev/null |
    awk '/Requests\/sec/ {rps=$2} /^ +99%/ {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v=v*1000}; p99=v} END {print rps, p99}'
}

echo "== poll at 16 concurrent clients, one connection per request (wrk)"
start_engine; eport=$engine_port
"$bin/http_baseline" >"$work/base.out" &
bpid=$!; pids+=("$bpid")
for _ in $(seq 200); do grep -q READY "$work/base.out" && break; sleep 0.01; done
bport=$(awk '{print $2}' "$work/base.out")
# The two servers take turns, so that a burst of load from elsewhere on this shared machine
# hits both alike; each figure is the median of its rounds.
rounds=${WRK_ROUNDS:-3}
: >"$work/base.fig"; : >"$work/engine.fig"
for _ in $(seq "$rounds"); do
  wrk_figures "http://127.0.0.1:$bport" >>"$work/base.fig"
  wrk_figures "http://127.0.0.1:$eport" >>"$work/engine.fig"
done
median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
brps=$(awk '{print $1}' "$work/base.fig" | median); bp99=$(awk '{print $2}' "$work/base.fig" | median)
erps=$(awk '{print $1}' "$work/engine.fig" | median); ep99=$(awk '{print $2}' "$work/engine.fig" | median)
echo "baseline rounds (req/s, p99 ms): $(tr '\n' ';' <"$work/base.fig")"
echo "engine rounds   (req/s, p99 ms): $(tr '\n' ';' <"$work/engine.fig")"
echo "baseline: $brps req/s, p99 $bp99 ms (medians)"
echo "engine:   $erps req/s, p99 $ep99 ms (medians)"
awk -v e="$erps" -v b="$brps" -v el="$ep99" -v bl="$bp99" \
  'BEGIN {printf "throughput ratio %.2f (target >= 0.75), p99 ratio %.2f (target <= 1.5)\n", e/b, el/bl}'

echo "== idle: CPU over 10 s and resident memory"
sleep 600 & sleeper=$!; pids+=("$sleeper")
start_engine --parent-pid "$sleeper"; ipid=$engine_pid
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
t0=$(ticks "$ipid"); sleep 10; t1=$(ticks "$ipid")
hz=$(getconf CLK_TCK)
awk -v a="$t0" -v b="$t1" -v hz="$hz" 'BEGIN {printf "idle CPU: %.2f %% (%d ticks in 10 s)\n", (b-a)/hz/10*100, b-a}'
grep -E 'VmRSS' "/proc/$ipid/status" | awk '{printf "idle RSS: %.1f MiB (target < 10)\n", $2/1024}'

echo "== a 40 MiB POST read and answered"
python3 -c "
import sys
sys.stdout.write('{\"method\": \"poll\", \"args\": [], \"pad\": \"' + 'x' * (40 * 1024 * 1024) + '\"}')" >"$work/big.json"
start_engine; gpid=$engine_pid; gport=$engine_port
before=$(awk '/VmHWM/ {print $2}' "/proc/$gpid/status")
code=$(curl -s -o /dev/null -w '%{http_code}' -H 'Expect:' -H 'X-VL-Token: bench' \
  --data-binary @"$work/big.json" "http://127.0.0.1:$gport/call")
peak=$(awk '/VmHWM/ {print $2}' "/proc/$gpid/status")
size=$(stat -c %s "$work/big.json")
awk -v p="$peak" -v b="$before" -v s="$size" -v c="$code" \
  'BEGIN {printf "answer %s; peak RSS %.1f MiB before, %.1f MiB after = %.2f x the body (target < 3)\n", c, b/1024, p/1024, p*1024/s}'

echo "== start to ready line (hyperfine)"
hyperfine -N --warmup 20 --runs "${HYPERFINE_RUNS:-200}" --export-json "$work/start.json" \
  "$bin/start_ready_bench $bin/noop_baseline" \
  "$bin/start_ready_bench $bin/vellora-engine --token bench" >/dev/null
python3 - "$work/start.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
base, eng = r[0]["mean"] * 1000, r[1]["mean"] * 1000
print(f"noop: {base:.2f} ms, engine to ready line: {eng:.2f} ms, difference {eng - base:.2f} ms (target <= 10)")
PY
