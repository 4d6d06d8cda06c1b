#!/usr/bin/env bash
# Builds the service (Release) and starts it in housekeeper mode with a data folder in the
# checkout, unless QUORVALENT_HOME is already set.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
cmake --build "$root/build/release" --target quorvalent
export QUORVALENT_HOME="${QUORVALENT_HOME:-$root/data}"
mkdir -p "$QUORVALENT_HOME"
chmod 700 "$QUORVALENT_HOME"
exec "$root/build/release/bin/quorvalent" "$@"
