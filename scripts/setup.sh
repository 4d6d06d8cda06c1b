#!/usr/bin/env bash
# Installs every Debian package the build, the service and the tests need.
# Idempotent: runs apt-get update once, and only when a package is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git lld
  libboost1.81-dev libboost-url1.81-dev
  libnghttp2-dev libcurl4-openssl-dev libssl-dev libsodium-dev
  libsqlite3-dev libprotobuf-dev protobuf-compiler
  nlohmann-json3-dev libtomlplusplus-dev libmsgpuck-dev libpugixml-dev libexpat1-dev
  libfmt-dev libhowardhinnant-date-dev tzdata
  libfuse3-dev fuse3 libssh-dev libsmbclient-dev
  zlib1g-dev libbrotli-dev libzstd-dev liblz4-dev libzip-dev libexif-dev uuid-dev
  libgtest-dev libgmock-dev libbenchmark-dev libgrpc++-dev
  python3 python3-pytest python3-grpcio python3-protobuf protobuf-compiler-grpc
  curl ffmpeg linux-perf nghttp2-server rsync nginx openssl mount
  apache2 litmus rclone
  proftpd-core proftpd-mod-crypto python3-pyftpdlib
  samba smbclient libnss-wrapper
  nodejs python3-botocore awscli
  python3-nacl python3-cryptography
  openssh-server openssh-client
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Some nodejs builds carry their own npm; Debian's npm package would conflict with them.
command -v npm >/dev/null 2>&1 || missing+=(npm)

# The S3 test peer, from npm, in a cache folder of the user (tests/unit/support/s3rver.h).
install_s3rver() {
  local dir="$HOME/.cache/quorvalent/npm/s3rver"
  local js="$dir/node_modules/s3rver/lib/controllers/object.js"
  if [ ! -x "$dir/node_modules/.bin/s3rver" ]; then
    mkdir -p "$dir"
    (cd "$dir" && npm install --no-audit --no-fund --loglevel=error s3rver@3.7.1)
  fi
  # s3rver reads x-amz-copy-source with decodeURI, which leaves "%23", "%2B", "%26" and the
  # like encoded: a copy of a key holding "#", "+" or "&" finds no source. S3 decodes the
  # whole value; so does the peer after this one-word change.
  sed -i 's/decodeURI(ctx.headers\[.x-amz-copy-source.\])/decodeURIComponent(ctx.headers["x-amz-copy-source"])/' "$js"
}

if [ ${#missing[@]} -eq 0 ]; then
  install_s3rver
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
install_s3rver
