#!/usr/bin/env bash
# What a test records with support/reap_with.sh ends once the test's process is gone, and nothing
# else does. A throwaway owner watched over a scratch folder that records, each a stand-in for a
# server (sleep):
#   group     a process group (setsid) whose leader forked a worker: both end;
#   stubborn  a process that ignores SIGTERM: it ends by SIGKILL;
#   daemon    a process that daemonized and wrote its pid file, recorded before it started: it ends;
# and two that run the same program and must live on:
#   unknown   a process of the test's that is not recorded;
#   earlier   the process a recorded pid file names, which started before the record (as the
#             machine's own server would, its pid in a stale file).
# The owner is killed (SIGKILL): within a bound that a loaded machine keeps, the first three have
# ended and the folder is gone, while the last two run.
set -euo pipefail
script=$(cd "$(dirname "$0")/../support" && pwd)/reap_with.sh
folder=$(mktemp -d /tmp/kv-reap-with.XXXXXX)
declare -A pid
cleanup() {
  kill -KILL "${pid[@]}" 2>/dev/null || true
  rm -rf "$folder"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# A process that has ended but that its parent has not reaped yet is no longer running.
running() { [[ "$(ps -o stat= -p "$1" 2>/dev/null)" =~ ^[^Z] ]]; }
record() { bash "$script" record "$folder" "$@"; }
sleep_program=$(realpath "$(command -v sleep)")

sleep 1000 &
pid[owner]=$!
bash "$script" "${pid[owner]}" "$folder"

pid[unknown]=$(sleep 1000 >/dev/null 2>&1 & echo $!)
pid[earlier]=$(sleep 1000 >/dev/null 2>&1 & echo $!)
echo "${pid[earlier]}" > "$folder/earlier.pid"
sleep 0.1  # a clock tick or more: the record comes after
record "$folder/earlier.pid" "$sleep_program"

setsid bash -c 'sleep 1000 & exec sleep 1000' >/dev/null 2>&1 &
pid[group]=$!
record "${pid[group]}"
for _ in $(seq 1 100); do pid[worker]=$(pgrep -P "${pid[group]}" || true); [[ -z "${pid[worker]}" ]] || break; sleep 0.1; done
[[ -n "${pid[worker]}" ]] || fail "the group's leader forked no worker"

bash -c "trap '' TERM; exec sleep 1000" >/dev/null 2>&1 &
pid[stubborn]=$!
record "${pid[stubborn]}"

record "$folder/daemon.pid" "$sleep_program"
bash -c 'sleep 1000 >/dev/null 2>&1 & echo $! > "$1"' daemon "$folder/daemon.pid"
pid[daemon]=$(cat "$folder/daemon.pid")

for name in group worker stubborn daemon unknown earlier; do
  running "${pid[$name]}" || fail "the $name process did not start"
done
kill -KILL "${pid[owner]}"

ended=(group worker stubborn daemon)
left_over() {
  for name in "${ended[@]}"; do running "${pid[$name]}" && echo "the $name process"; done
  [[ -e "$folder" ]] && echo "the folder $folder"
  return 0
}
# The watcher looks every half second and gives SIGTERM 10 s: 60 s holds on a loaded machine.
for _ in $(seq 1 600); do [[ -z "$(left_over)" ]] && break; sleep 0.1; done
left=$(left_over)
[[ -z "$left" ]] || fail "60 s after the owner was killed, these are left: $left"
for name in unknown earlier; do
  running "${pid[$name]}" || fail "the $name process, which the test did not record, was ended"
done
echo "a recorded group, a process that ignores SIGTERM and a daemon known by its pid file end with their owner, and the folder goes; processes not recorded, or started before their pid file's record, run on"
