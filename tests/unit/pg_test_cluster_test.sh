#!/usr/bin/env bash
# The test cluster of support/pg_test_cluster.sh ends with the process that owns it. Three clusters
# are started in one state folder, each owned by a throwaway process of its own:
#   killed   its owner is killed (SIGKILL): the server stops, and its folder, its sockets (in
#            /var/run/postgresql too) and its state file go, within a bound that a loaded machine
#            keeps;
#   crashed  its server is killed first (SIGKILL, which leaves its sockets behind), then its owner:
#            the same;
#   kept     started after the others, which it does not stop, and they do not stop it: it answers
#            until its own stop, which removes it all and finds the machine's clusters unchanged.
# Exits 77 (skipped) where the script cannot make a cluster (no PostgreSQL, not root), except under
# CI=true.
set -euo pipefail
script=$(cd "$(dirname "$0")/../support" && pwd)/pg_test_cluster.sh
states=$(mktemp -d /tmp/kv-pg-cluster-owners.XXXXXX)
owners=()
cleanup() {
  # The owners end with the test anyway; their clusters follow them.
  owner_ends "${owners[@]}"
  rm -rf "$states"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# An owner lives until it is killed or the test ends, whichever comes first.
new_owner() { (while kill -0 $$ 2>/dev/null; do sleep 0.5; done) & owners+=($!); }
owner_ends() { kill -KILL "$@" 2>/dev/null || true; wait "$@" 2>/dev/null || true; }
# A process that has ended but that its parent has not reaped yet is no longer running.
running() { [[ "$(ps -o stat= -p "$1" 2>/dev/null)" =~ ^[^Z] ]]; }
value() { sed -n "s/^$2=//p" "$states/pg-test-cluster.$1.state"; }
answers() { runuser -u postgres -- pg_isready -q -h "$(value "$1" socket_dir)" -p "$(value "$1" port)"; }

declare -A owner postmaster port folder
for name in killed crashed kept; do
  new_owner
  o=${owners[-1]}
  out=$(bash "$script" start "$states" "$o" 2>&1) || fail "the $name cluster did not start: $out"
  if [[ ! -f "$states/pg-test-cluster.$o.state" ]]; then
    [[ "${CI:-}" != true ]] || fail "no cluster under CI: $out"
    echo "SKIP: $out"
    exit 77
  fi
  owner[$name]=$o
  port[$name]=$(value "$o" port)
  folder[$name]=$(value "$o" folder)
  postmaster[$name]=$(head -n 1 "$(value "$o" data_dir)/postmaster.pid")
done
for name in killed crashed kept; do
  answers "${owner[$name]}" || fail "the $name cluster does not answer once the others started"
  [[ -S "/var/run/postgresql/.s.PGSQL.${port[$name]}" ]] || fail "the $name cluster has no socket in /var/run/postgresql"
done

kill -KILL "${postmaster[crashed]}"
for _ in $(seq 1 100); do running "${postmaster[crashed]}" || break; sleep 0.1; done
[[ -S "/var/run/postgresql/.s.PGSQL.${port[crashed]}" ]] || fail "a server killed with SIGKILL removed its socket itself"
owner_ends "${owner[killed]}" "${owner[crashed]}"

# What is left of a cluster: its server, its folder, its sockets, its state file.
left_of() {
  local n=$1
  running "${postmaster[$n]}" && echo "the server ${postmaster[$n]}"
  [[ -e "${folder[$n]}" ]] && echo "the folder ${folder[$n]}"
  for f in "/var/run/postgresql/.s.PGSQL.${port[$n]}" "/var/run/postgresql/.s.PGSQL.${port[$n]}.lock" \
           "$states/pg-test-cluster.${owner[$n]}.state"; do
    [[ -e "$f" ]] && echo "$f"
  done
  return 0
}
# The watcher looks every half second and stops the server at once: 60 s holds on a loaded machine.
for name in killed crashed; do
  for _ in $(seq 1 600); do [[ -z "$(left_of "$name")" ]] && break; sleep 0.1; done
  left=$(left_of "$name")
  [[ -z "$left" ]] || fail "60 s after the owner of the $name cluster was killed, these are left: $left"
done
answers "${owner[kept]}" || fail "the kept cluster stopped with the others' owners"

out=$(bash "$script" stop "$states" "${owner[kept]}" 2>&1) || fail "the stop of the kept cluster failed: $out"
left=$(left_of kept)
[[ -z "$left" ]] || fail "after its stop, these are left of the kept cluster: $left"
echo "a cluster ends with its owner, or with its server killed and then its owner; another one in the same state folder runs until its own stop"
