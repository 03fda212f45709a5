#!/usr/bin/env bash
# Starts the machine's PostgreSQL cluster (creating one when the package left none). Run as root.
set -euo pipefail
if ! command -v pg_lsclusters >/dev/null 2>&1; then
  echo "PostgreSQL is not installed" >&2
  exit 1
fi
if [ -z "$(pg_lsclusters -h 2>/dev/null)" ]; then
  version=$(ls /usr/lib/postgresql | sort -n | tail -n 1)
  pg_createcluster "$version" main
fi
read -r version cluster _ status _ < <(pg_lsclusters -h | head -n 1)
started_here=""
if [ "$status" != "online" ]; then
  pg_ctlcluster "$version" "$cluster" start
  started_here=yes
fi
wait_ready() {
  for _ in $(seq 1 30); do
    if su postgres -c "psql -Atc 'select 1'" >/dev/null 2>&1; then return 0; fi
    sleep 1
  done
  echo "PostgreSQL did not come up" >&2
  exit 1
}
wait_ready
# Each request opens two connections, and the concurrency tests send 50 saves at once while other
# tests run beside them: the default of 100 connections is too few for that. The setting takes a
# restart, made only of a cluster this script has just started; a server that was already running
# is the machine's, and is left as it is.
if [ "$(su postgres -c "psql -Atc 'show max_connections'")" -lt 300 ]; then
  if [ -n "$started_here" ]; then
    su postgres -c "psql -q -c 'ALTER SYSTEM SET max_connections = 300'"
    pg_ctlcluster "$version" "$cluster" restart
    wait_ready
  else
    echo "start-postgres.sh: the running server allows fewer than 300 connections; the concurrency" \
         "tests may run out (raise max_connections and restart it when convenient)" >&2
  fi
fi
