#!/usr/bin/env bash
# The PostgreSQL cluster of one test run, made for it and removed after it.
#   pg_test_cluster.sh start <state folder> [<owner pid>]
#       makes a cluster in a fresh folder under /tmp and starts it on a free loopback port; writes
#       <state folder>/pg-test-cluster.<owner pid>.state
#   pg_test_cluster.sh stop <state folder> [<owner pid>]
#       stops the owner's cluster, removes its folder and its state file, and fails when a cluster
#       of the machine (pg_lsclusters) was started, stopped or changed in between
# The owner is the process whose run the cluster belongs to: by default the script's parent, which
# under ctest is the ctest process, so every test of one ctest run finds the same state file among
# its ancestors (tests/support/dbfixture), and two runs at once in one build folder each have their
# own cluster. The cluster ends with its owner however that ends: a watcher (reap_with.sh) stops it
# and removes its folder, its sockets and its state file once the owner is gone, so a run that is
# killed or interrupted leaves no server behind. A start removes the state files of owners that
# are gone, and no other.
# The state file holds the lines host= (localhost), port=, socket_dir=, data_dir=, folder=,
# bin_dir=, owner= and owner_start= (the owner's start time, which tells it from a later process of
# the same pid). The cluster never takes the port of a cluster of the machine, and the machine's
# clusters are only looked at, never started, stopped or changed.
#
# The server runs as the user postgres (initdb refuses root), so the tests need root: the fixture
# and db/load.sh work as postgres over the local socket (peer), which is in /var/run/postgresql as
# well as in the cluster's folder; the login roles come in over TCP with their passwords
# (scram-sha-256), as the programs do.
#
# Where the server's programs (initdb, pg_ctl), the user postgres or root are missing, start prints
# why and exits 0 without a state file (the PostgreSQL tests then skip, saying so), except under
# CI=true, where that is a failure. A cluster that cannot be made or started is a failure.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
action=${1:-}
state_dir=${2:-}
owner=${3:-$PPID}
[[ ( "$action" == start || "$action" == stop ) && -n "$state_dir" && "$owner" =~ ^[0-9]+$ ]] ||
  { echo "usage: $0 start|stop <state folder> [<owner pid>]" >&2; exit 2; }
state=$state_dir/pg-test-cluster.$owner.state

source "$here/start_time.sh"
owner_start=$(start_time "$owner" || true)

as_pg() { runuser -u postgres -- "$@"; }
machine_clusters() {
  if command -v pg_lsclusters >/dev/null 2>&1; then pg_lsclusters -h 2>/dev/null | awk '{print $1, $2, $3, $4}'; fi
}
# A value of a state file.
state_value() { sed -n "s/^$2=//p" "$1" | head -n 1; }

stop() {  # [state file]
  local state=${1:-$state}
  [[ -f "$state" ]] || return 0
  local data folder pgbin
  data=$(state_value "$state" data_dir)
  folder=$(state_value "$state" folder)
  pgbin=$(state_value "$state" bin_dir)
  if [[ -n "$data" && -f "$data/postmaster.pid" ]]; then
    as_pg "$pgbin/pg_ctl" -D "$data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  local changed=""
  if [[ -n "$folder" && -f "$folder/machine-clusters" ]]; then
    machine_clusters > "$folder/machine-clusters.after"
    if ! cmp -s "$folder/machine-clusters" "$folder/machine-clusters.after"; then
      changed="a cluster of the machine was started, stopped or changed while the tests ran (by them or by
anything else on the machine); before:
$(cat "$folder/machine-clusters")
after:
$(cat "$folder/machine-clusters.after")"
    fi
  fi
  # Only a folder this script made is removed.
  if [[ "$folder" == /tmp/kv-pg-test-cluster.* && -d "$folder" ]]; then rm -rf "$folder"; fi
  rm -f "$state"
  if [[ -n "$changed" ]]; then echo "FAIL: $changed" >&2; return 1; fi
  return 0
}

if [[ "$action" == stop ]]; then
  stop
  exit
fi

cannot() {  # something the cluster needs is missing
  if [[ "${CI:-}" == true ]]; then echo "FAIL: $* (under CI the PostgreSQL tests must run)" >&2; exit 1; fi
  echo "no PostgreSQL test cluster: $*; the PostgreSQL tests will skip"
  exit 0
}
fail() { echo "FAIL: $*" >&2; exit 1; }
[[ -n "$owner_start" ]] || fail "there is no process $owner to own the cluster"

# Clusters left by runs that were cut short, if their watchers could not remove them (the machine
# restarted, say): those whose owners are gone. The clusters of runs still going are theirs.
for leftover in "$state_dir"/pg-test-cluster.*.state "$state_dir/pg-test-cluster.state"; do
  [[ -f "$leftover" ]] || continue
  left_owner=$(state_value "$leftover" owner)
  if [[ "$leftover" == "$state" || -z "$left_owner" ||
        "$(start_time "$left_owner")" != "$(state_value "$leftover" owner_start)" ]]; then
    stop "$leftover" >/dev/null 2>&1 || true
  fi
done

pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
[[ -n "$pgbin" && -x "$pgbin/initdb" && -x "$pgbin/pg_ctl" ]] || cannot "PostgreSQL's initdb and pg_ctl are not installed"
[[ "$(id -u)" == 0 ]] || cannot "the PostgreSQL tests run as root (the cluster runs as the user postgres)"
id postgres >/dev/null 2>&1 || cannot "there is no user postgres"
command -v psql >/dev/null 2>&1 || cannot "psql is not installed"

# The socket folder of every Debian cluster, where db/load.sh reaches the server as postgres; made
# as PostgreSQL's package makes it when it is missing.
if [[ ! -d /var/run/postgresql ]]; then
  install -d -m 2775 -o postgres -g postgres /var/run/postgresql
fi

folder=$(mktemp -d /tmp/kv-pg-test-cluster.XXXXXX)
chown postgres:postgres "$folder"
chmod 755 "$folder"
data=$folder/data
# From here on the folder and the server go with the owner.
bash "$here/reap_with.sh" "$owner" "$folder" "$data" "$state"
machine_clusters > "$folder/machine-clusters"
as_pg "$pgbin/initdb" -D "$data" -U postgres --auth-local=peer --auth-host=scram-sha-256 -N \
  >"$folder/initdb.log" 2>&1 || { cat "$folder/initdb.log" >&2; rm -rf "$folder"; fail "initdb failed"; }
# Each request opens two connections, and the concurrency tests send 50 saves at once beside the
# other tests: the default of 100 connections is too few. Nothing here outlives the run, so fsync
# is not needed.
cat >> "$data/postgresql.conf" <<CONF
listen_addresses = 'localhost'
unix_socket_directories = '/var/run/postgresql,$folder'
max_connections = 300
fsync = off
CONF

port_taken() {
  local p=$1
  (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null && return 0
  [[ -e "/var/run/postgresql/.s.PGSQL.$p" || -e "/var/run/postgresql/.s.PGSQL.$p.lock" ]] && return 0
  # A cluster of the machine that is down still owns its port.
  awk -v p="$p" '$3 == p {found = 1} END {exit !found}' "$folder/machine-clusters"
}
port=""
for _ in 1 2 3 4 5; do
  p=$((20000 + RANDOM % 30000))
  port_taken "$p" && continue
  if as_pg "$pgbin/pg_ctl" -D "$data" -l "$folder/server.log" -w -t 60 -o "-p $p" start >/dev/null 2>&1; then
    port=$p
    break
  fi
done
if [[ -z "$port" ]]; then
  tail -n 20 "$folder/server.log" >&2 || true
  rm -rf "$folder"
  fail "the test cluster did not start"
fi
printf 'host=localhost\nport=%s\nsocket_dir=%s\ndata_dir=%s\nfolder=%s\nbin_dir=%s\nowner=%s\nowner_start=%s\n' \
  "$port" "$folder" "$data" "$folder" "$pgbin" "$owner" "$owner_start" > "$state.new"
mv "$state.new" "$state"
echo "PostgreSQL test cluster on localhost:$port in $folder"
