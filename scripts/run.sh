#!/usr/bin/env bash
# Builds Korvane and runs the whole product on this machine: a local korvane-relay with a
# throwaway certificate that the program is made to trust, and korvane against it. Share a
# device in one role and connect to it in the other, or from a second korvane (see README).
# On a fresh Debian 12 machine, as root:   bash scripts/run.sh
# Environment: BUILD_DIR (default build), RELAY_PORT (default 8443), KORVANE_ARGS (extra options,
# e.g. --no-window on a machine without a display).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BUILD_DIR:-$root/build}
relay_port=${RELAY_PORT:-8443}

bash scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target korvane korvane-relay

# Throwaway CA and relay certificate, and an access token, kept beside the build.
local_dir=$build/local-relay
mkdir -p "$local_dir"
bash tests/support/gen-certs.sh "$local_dir/certs"
if [ ! -s "$local_dir/token" ]; then
  (umask 077; openssl rand -hex 12 > "$local_dir/token")
fi
token=$(cat "$local_dir/token")
# The relay keeps only the token's SHA-256 digest.
echo "sha256:$(printf '%s' "$token" | sha256sum | cut -d' ' -f1)" > "$local_dir/tokens"

"$build/relay-server/korvane-relay" --listen "127.0.0.1:$relay_port" \
  --cert "$local_dir/certs/server.pem" --key "$local_dir/certs/server-key.pem" \
  --tokens "$local_dir/tokens" >"$local_dir/relay.log" 2>&1 &
relay_pid=$!
trap 'kill $relay_pid 2>/dev/null || true' EXIT

window_args=()
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  window_args=(--no-window)
  echo "No display: serving the control page only; open the address below in a browser"
  echo "(from another machine: ssh -L 8765:127.0.0.1:8765 this-host)."
fi

cat <<TXT
Local relay: wss://localhost:$relay_port (log: $local_dir/relay.log)
Access token: $token
Share mode: pick 服务端, tick a device, enter the token, press 开始共享; the log shows the remote port.
Connect mode: pick 客户端, enter the token and that remote port, press 连接; then
  adb -P 5038 devices
TXT

# SSL_CERT_FILE makes this korvane trust the throwaway CA (and only it).
SSL_CERT_FILE=$local_dir/certs/ca.pem "$build/src/main/korvane" \
  --relay-host "localhost:$relay_port" "${window_args[@]}" ${KORVANE_ARGS:-}
