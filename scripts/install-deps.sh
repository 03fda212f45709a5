#!/usr/bin/env bash
# Installs the Debian packages the project needs to build, run and test. Run as root.
set -euo pipefail
packages=(
  build-essential cmake pkg-config git
  libgtest-dev googletest libbenchmark-dev
  unixodbc unixodbc-dev libsqliteodbc odbc-postgresql odbc-mdbtools sqlite3
  libxml2-dev libcurl4-openssl-dev curl openssl ca-certificates
  lighttpd postgresql time
  apache2-bin nginx fcgiwrap
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# The web server is started by the demo and the tests on their own ports, never as a system service;
# Apache's and nginx's binaries are here only to check the deploying configurations in README.md.
for service in lighttpd nginx fcgiwrap; do
  if command -v systemctl >/dev/null 2>&1; then systemctl disable --now "$service" >/dev/null 2>&1 || true; fi
  service "$service" stop >/dev/null 2>&1 || true
done
