#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (python3 runs the layer check
# at configure). Idempotent: when every package is already present it touches nothing and
# does not reach the network.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache lld
  libgtest-dev libgmock-dev libbenchmark-dev
  libasio-dev liburing-dev
  libzstd-dev liblz4-dev librust-blake3-dev libxxhash-dev
  libmimalloc-dev
  nlohmann-json3-dev libfmt-dev
  uuid-dev libssl-dev
  binutils
  python3
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
