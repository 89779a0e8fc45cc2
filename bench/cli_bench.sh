#!/usr/bin/env bash
# Start-up cost of the command-line client, whole program: the median of 50
# runs of `tarnel status` (settings, URL file, local CA, TLS, one request)
# against the median of 50 curl requests of the same endpoint with the
# server's CA, in one run against one headless server on 127.0.0.1. The
# two are timed in turns, so that a change of the machine's load strikes
# both. Prints the two medians and "target cli_startup <ratio> 1.5 met|missed".
#
# Usage: cli_bench.sh <tarnel binary> <tarnel-server binary> [ignored...]
set -u

CLI=${1:?usage: cli_bench.sh <tarnel> <tarnel-server>}
SERVER=${2:?usage: cli_bench.sh <tarnel> <tarnel-server>}
RUNS=50
command -v curl >/dev/null || { echo "cli_bench: curl is not installed"; exit 1; }

D=$(mktemp -d)
PID=
cleanup() {
  if [ -n "$PID" ] && kill -0 "$PID" 2>/dev/null; then
    kill -TERM "$PID"
    wait "$PID" 2>/dev/null
  fi
  rm -rf "$D"
}
trap cleanup EXIT

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# A fresh home folder, the data in its default place beside the client's.
export HOME=$D/home
mkdir -p "$HOME"
unset TARNEL_DATA_DIR TARNEL_PORT TARNEL_TLS TARNEL_TOKEN TARNEL_TLS_INSECURE
URLFILE=$HOME/.tarnel-backup/server-url.txt
P=
for _ in 1 2 3 4 5 6 7 8; do
  p=$((20000 + RANDOM % 30000))
  port_free "$p" && port_free $((p - 1)) || continue
  TARNEL_TELEMETRY=0 "$SERVER" -no-watchdog -open=false -port "$p" >"$D/server.log" 2>&1 &
  PID=$!
  for _ in $(seq 300); do
    grep -q ":$p\$" "$URLFILE" 2>/dev/null && { P=$p; break; }
    kill -0 "$PID" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$P" ] && break
  kill -TERM "$PID" 2>/dev/null
  wait "$PID" 2>/dev/null
  PID=
done
[ -n "$P" ] || { echo "cli_bench: the server did not start"; tail -n 20 "$D/server.log"; exit 1; }
CA=$HOME/.tarnel-backup/certs/ca.crt

# Both must work before they are timed.
"$CLI" status >/dev/null || { echo "cli_bench: tarnel status failed"; exit 1; }
curl -sf --cacert "$CA" "https://127.0.0.1:$P/api/v1/status" >/dev/null || { echo "cli_bench: curl failed"; exit 1; }

# Microseconds of one run of the command.
elapsed_us() {
  local s=$EPOCHREALTIME e
  "$@" >/dev/null 2>&1
  e=$EPOCHREALTIME
  echo $(( (${e/./} - ${s/./}) ))
}
: >"$D/cli" >"$D/curl"
for _ in $(seq "$RUNS"); do
  elapsed_us "$CLI" status >>"$D/cli"
  elapsed_us curl -s --cacert "$CA" "https://127.0.0.1:$P/api/v1/status" >>"$D/curl"
done
median() { sort -n "$1" | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2)}'; }
cli=$(median "$D/cli")
ref=$(median "$D/curl")
echo "cli_startup: tarnel status median ${cli} us, curl median ${ref} us ($RUNS runs each)"
awk -v a="$cli" -v b="$ref" 'BEGIN {
  r = a / b
  printf "target cli_startup %.2f 1.5 %s\n", r, (r <= 1.5 ? "met" : "missed")
}'
