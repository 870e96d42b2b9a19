#!/usr/bin/env bash
# Installs every system package that building, running and testing Korvane needs.
# Debian 12, as root. Quick when everything is already there.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libboost-url1.81-dev libssl-dev nlohmann-json3-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  # tests
  googletest libgtest-dev ca-certificates openssl curl
  adb xvfb xauth x11-utils imagemagick
  chromium fonts-wqy-microhei
  clang libclang-rt-14-dev
  # benchmark (bench/run.sh): the paths Korvane is compared with
  openssh-server openssh-client stunnel4 socat
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# Node.js may come from elsewhere with its own npm; Debian's npm would clash with it.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]} (run this script as root)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
