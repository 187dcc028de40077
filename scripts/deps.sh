#!/usr/bin/env bash
# Installs the Debian packages the project builds, tests and benchmarks with,
# when any of them is missing. Run by the other scripts; packages named as
# arguments (a script's own, as scripts/windows.sh's) are installed with them.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config clang clang-format libclang-rt-14-dev
  qt6-base-dev qt6-webengine-dev libgl-dev
  libcurl4-openssl-dev zlib1g-dev libbz2-dev libzip-dev libsodium-dev libzstd-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth xdotool imagemagick fonts-dejavu-core fonts-liberation fonts-linuxlibertine
  zip unzip p7zip-full libarchive-tools bzip2 python3 nginx openssl minisign rhash hyperfine curl zsync
  desktop-file-utils libglib2.0-bin libxml2-utils x11-utils polkitd pkexec libpolkit-gobject-1-dev
  zchunk casync
  "$@"
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if (( ${#missing[@]} > 0 )); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO=sudo
  $SUDO apt-get -o DPkg::Lock::Timeout=900 update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends "${missing[@]}"
fi
