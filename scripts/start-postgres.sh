#!/usr/bin/env bash
# Starts a PostgreSQL cluster of the machine (creating one when the package left none): the one on
# PGPORT when it is set, else the first that pg_lsclusters lists. Run as root.
# The cluster is addressed by its own port, over its local socket, as postgres: whatever PGHOST names
# and whatever else listens on the default port are left out of it.
set -euo pipefail
if ! command -v pg_lsclusters >/dev/null 2>&1; then
  echo "PostgreSQL is not installed" >&2
  exit 1
fi
if [ -z "$(pg_lsclusters -h 2>/dev/null)" ]; then
  version=$(ls /usr/lib/postgresql | sort -n | tail -n 1)
  pg_createcluster ${PGPORT:+-p "$PGPORT"} "$version" main
fi
if [ -n "${PGPORT:-}" ]; then
  line=$(pg_lsclusters -h | awk -v p="$PGPORT" '$3 == p' | head -n 1)
  [ -n "$line" ] || { echo "start-postgres.sh: no cluster of this machine is on port $PGPORT" >&2; exit 1; }
else
  line=$(pg_lsclusters -h | head -n 1)
fi
read -r version cluster port status _ <<<"$line"
started_here=""
if [ "$status" != "online" ]; then
  pg_ctlcluster "$version" "$cluster" start
  started_here=yes
fi
admin_psql() {
  runuser -u postgres -- env -u PGHOST -u PGHOSTADDR -u PGSERVICE \
    psql -X -h /var/run/postgresql -p "$port" -U postgres -d postgres "$@"
}
wait_ready() {
  for _ in $(seq 1 30); do
    if admin_psql -Atc 'select 1' >/dev/null 2>&1; then return 0; fi
    sleep 1
  done
  echo "PostgreSQL $version/$cluster did not come up on port $port" >&2
  exit 1
}
wait_ready
# Each request opens two connections, and the concurrency tests send 50 saves at once while other
# tests run beside them: the default of 100 connections is too few for that. The setting takes a
# restart, made only of a cluster this script has just started; a server that was already running
# is the machine's, and is left as it is.
if [ "$(admin_psql -Atc 'show max_connections')" -lt 300 ]; then
  if [ -n "$started_here" ]; then
    admin_psql -q -c 'ALTER SYSTEM SET max_connections = 300'
    pg_ctlcluster "$version" "$cluster" restart
    wait_ready
  else
    echo "start-postgres.sh: the server on port $port allows fewer than 300 connections; the" \
         "concurrency tests may run out (raise max_connections and restart it when convenient)" >&2
  fi
fi
