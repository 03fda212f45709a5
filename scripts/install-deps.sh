#!/usr/bin/env bash
# Installs the Debian packages the project needs to build, run and test. Run as root.
#
# The demo and the tests start their own web servers on their own ports, so no service of the
# machine is stopped, disabled or restarted here. A package installed here that carries a service
# (lighttpd, nginx, fcgiwrap, postgresql, pgbouncer) would be started by its installation; while this script
# installs, a policy-rc.d refuses every start, stop and restart, so what was running keeps running
# and what is new stays stopped. An administrator's own policy-rc.d is left to decide.
set -euo pipefail
packages=(
  build-essential cmake pkg-config git
  libgtest-dev googletest libbenchmark-dev
  unixodbc unixodbc-dev libsqliteodbc odbc-postgresql odbc-mdbtools sqlite3
  libxml2-dev libcurl4-openssl-dev curl openssl ca-certificates
  lighttpd postgresql python3 time
  apache2-bin nginx fcgiwrap pgbouncer
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -gt 0 ] || exit 0

policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ] && [ ! -L "$policy" ]; then
  printf '#!/bin/sh\n# Written by %s for the length of one installation.\nexit 101\n' "$0" > "$policy.kv-tmp"
  chmod 755 "$policy.kv-tmp"
  mv "$policy.kv-tmp" "$policy"
  trap 'rm -f "$policy"' EXIT
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
