#!/usr/bin/env bash
# Both roles of the built korvane through a local korvane-relay, with a real ADB server and a
# fake device, all on free ports. Usage: smoke.sh KORVANE KORVANE_RELAY FAKE_DEVICE CERT_DIR
set -euo pipefail
korvane=$1 relay=$2 fake=$3 certs=$4

work=$(mktemp -d)
pids=()
adb_port=""
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -n "$adb_port" ] && HOME=$work adb -P "$adb_port" kill-server >/dev/null 2>&1 || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; for f in "$work"/*.log; do echo "== $f"; cat "$f"; done >&2; exit 1; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_for() {  # seconds command...
  local n=$(( $1 * 10 )); shift
  for _ in $(seq "$n"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
api() { curl -s --max-time 60 -X POST -H 'Content-Type: application/json' "http://127.0.0.1:$1$2" -d "${3:-{\}}"; }

export HOME=$work TMPDIR=$work

# The sharing computer's ADB server with one device.
adb_port=$(free_port)
adb -P "$adb_port" start-server >/dev/null 2>&1
"$fake" --port 0 --model Smoke_Phone --port-file "$work/dev.port" >"$work/device.log" 2>&1 &
pids+=($!)
wait_for 10 test -s "$work/dev.port" || fail "fake device did not start"
serial=127.0.0.1:$(cat "$work/dev.port")
adb -P "$adb_port" connect "$serial" >/dev/null
wait_for 30 sh -c "adb -P $adb_port devices | grep -q '^$serial[[:space:]]*device'" || fail "device not listed"

# The relay, with one token.
token="smoke-$RANDOM$RANDOM"
echo "$token" > "$work/tokens"
relay_port=$(free_port)
"$relay" --listen "127.0.0.1:$relay_port" --cert "$certs/server.pem" --key "$certs/server-key.pem" \
  --tokens "$work/tokens" --port-file "$work/relay.port" >"$work/relay.log" 2>&1 &
pids+=($!)
wait_for 10 test -s "$work/relay.port" || fail "relay did not start"

# One korvane sharing, one connecting.
share_port=$(free_port) client_port=$(free_port) entry_port=$(free_port)
SSL_CERT_FILE=$certs/ca.pem ANDROID_ADB_SERVER_PORT=$adb_port \
  "$korvane" --no-window --control-port "$share_port" --adb-port "$adb_port" \
  --relay-host "localhost:$relay_port" >"$work/share.log" 2>&1 &
pids+=($!)
SSL_CERT_FILE=$certs/ca.pem "$korvane" --no-window --control-port "$client_port" \
  --entry-port "$entry_port" --relay-host "localhost:$relay_port" >"$work/client.log" 2>&1 &
pids+=($!)
wait_for 10 curl -sf "http://127.0.0.1:$share_port/api/status" || fail "share side not answering"
wait_for 10 curl -sf "http://127.0.0.1:$client_port/api/status" || fail "client side not answering"

grep -q "Korvane control page: http://127.0.0.1:$share_port" "$work/share.log" || fail "no address printed"
fresh='{"clientError":false,"clientRunning":false,"clientStatusText":"空闲","devices":[],"error":false,"logs":[],"ok":true,"serverError":false,"serverRunning":false,"serverStatusText":"空闲","statusText":"空闲"}'
[ "$(curl -s "http://127.0.0.1:$share_port/api/status")" = "$fresh" ] || fail "fresh status document differs"

[ "$(api "$share_port" /api/start-server "{\"token\":\"$token\",\"selected\":[\"$serial\"]}")" = '{"ok":true}' ] \
  || fail "start-server refused"
remote_port=""
for _ in $(seq 300); do
  remote_port=$(curl -s "http://127.0.0.1:$share_port/api/status" | grep -o "$serial: 远程端口 [0-9]*" | grep -o '[0-9]*$' || true)
  [ -n "$remote_port" ] && break
  sleep 0.1
done
[ -n "$remote_port" ] || fail "no remote port logged: $(curl -s "http://127.0.0.1:$share_port/api/status")"

[ "$(api "$client_port" /api/start-client "{\"token\":\"$token\",\"port\":$remote_port}")" = '{"ok":true}' ] \
  || fail "start-client refused"
out=$(adb -P "$entry_port" -s "$serial" shell echo smoke-ok 2>&1) || true
[ "$out" = "smoke-ok" ] || fail "shell through the relay said: $out"
adb -P "$entry_port" devices -l | grep -q "model:Smoke_Phone" || fail "device not listed through the relay"

status=$(curl -s "http://127.0.0.1:$client_port/api/status")
case "$status" in *"远程 ADB 隧道已连接"*) ;; *) fail "client log: $status" ;; esac
case "$status$(curl -s "http://127.0.0.1:$share_port/api/status")" in
  *"$token"*) fail "the token shows in a status document" ;;
esac

# SIGTERM ends a --no-window program at once.
kill -TERM "${pids[2]}"
wait_for 10 sh -c "! kill -0 ${pids[2]}" || fail "korvane did not end on SIGTERM"
echo "smoke test passed"
