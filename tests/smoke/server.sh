# Sourced by the smoke tests: checks the tools they name, starts
# $SERVER (the tarnel-server binary) with a fresh data folder $D on a free
# port pair (HTTPS on P, the local plain listener on P-1, base URLs $B and
# $U), stops it and removes $D on exit, and gives the helpers call,
# code_of, body_of, expect_code, fail and wait_for.
#
# Usage: SERVER=<binary>; source server.sh <tool>...

for tool in "$@"; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed"; exit 1; }
done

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

fail() {
  echo "FAIL: $*"
  if [ -f "$D/server.log" ]; then
    echo "--- server output (last lines)"
    tail -n 40 "$D/server.log"
  fi
  exit 1
}

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local limit=$1
  shift
  local end=$((SECONDS + limit))
  until "$@"; do
    [ "$SECONDS" -ge "$end" ] && return 1
    sleep 0.2
  done
}

# Whether nothing listens on 127.0.0.1:$1.
port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# --- start the server on a free port pair -----------------------------------
started=
for _ in 1 2 3 4 5 6 7 8; do
  P=$((20000 + RANDOM % 30000))
  if ! port_free "$P" || ! port_free $((P - 1)); then continue; fi
  HOME=$D TARNEL_DATA_DIR=$D/data "$SERVER" -no-watchdog -open=false -port "$P" >"$D/server.log" 2>&1 &
  PID=$!
  if wait_for 60 curl -sf -o /dev/null "http://127.0.0.1:$((P - 1))/health"; then
    started=1
    break
  fi
  kill -TERM "$PID" 2>/dev/null
  wait "$PID" 2>/dev/null
  PID=
done
[ -n "$started" ] || fail "the server did not start"
HP=$((P - 1))
B=http://127.0.0.1:$HP
U=$B/api/v1

# curl that prints the body, then the status code on a line of its own.
call() { curl -s -w '\n%{http_code}' "$@"; }
code_of() { tail -n 1 <<<"$1"; }
body_of() { sed '$d' <<<"$1"; }
expect_code() { # expect_code <want> <what> <answer>
  [ "$(code_of "$3")" = "$1" ] || fail "$2: status $(code_of "$3"), want $1: $(body_of "$3")"
}
