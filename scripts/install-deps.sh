#!/usr/bin/env bash
# Installs the Debian packages kx needs to build and test. Safe to run again:
# it only calls apt-get when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libyara-dev yara zlib1g-dev libzip-dev libarchive-dev libssl-dev
  nlohmann-json3-dev libyaml-cpp-dev libsqlite3-dev libcurl4-openssl-dev libfmt-dev
  libgtest-dev libgmock-dev libfuzzy-dev sqlite3 openssl gzip zip unzip
  libphp8.2-embed php8.2-dev php8.2-zip valgrind libseccomp-dev libbz2-dev bsdiff
  clang-format
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
