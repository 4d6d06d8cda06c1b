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
  libfmt-dev libhowardhinnant-date-dev
  libfuse3-dev fuse3 libssh-dev libsmbclient-dev
  zlib1g-dev libbrotli-dev libzstd-dev liblz4-dev libzip-dev libexif-dev uuid-dev
  libgtest-dev libgmock-dev libbenchmark-dev libgrpc++-dev
  python3 python3-pytest python3-grpcio python3-protobuf protobuf-compiler-grpc
  curl ffmpeg linux-perf nghttp2-server rsync nginx openssl mount
  apache2 litmus rclone
  proftpd-core proftpd-mod-crypto python3-pyftpdlib
  samba smbclient libnss-wrapper
  openssh-server openssh-client
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
