#!/usr/bin/env bash
# Installs what brask needs to build and test, from Debian's packages.
# Safe to run again: it installs only what is missing.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libcurl4-openssl-dev libcpp-httplib-dev nlohmann-json3-dev libyaml-cpp-dev
  libre2-dev libfmt-dev libgtest-dev libgmock-dev
  git zstd openssl bash ca-certificates ccache
  golang-go jsonnet node-typescript python3
  groff-base man-db
  dpkg-dev debhelper lintian systemd bash-completion zsh fish
  chromium prometheus postgresql libpq-dev
)
# npm fetches the browser test's driver (puppeteer-core, tests/browser/):
# Debian's package, unless the installed Node.js brings its own.
command -v npm >/dev/null 2>&1 || packages+=(npm)
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}" >&2
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
