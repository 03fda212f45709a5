#!/usr/bin/env bash
# Ends what a test started once the process that owns it is gone, however it went (SIGKILL, a
# timeout, Ctrl-C), and removes what it leaves.
#   reap_with.sh <owner pid> <folder> [<data folder> [<state file>]]
#       Returns at once; a watcher in a session of its own (the signals that end the owner do not
#       reach it) looks at the owner every half second. <folder> must be a test's scratch folder,
#       whose name starts with kv-. Once the owner has ended while <folder> is still there, the
#       watcher ends the processes recorded in it (below); then, given a data folder, stops the
#       PostgreSQL server of <data folder> (immediate mode, waking it first should a test have
#       stopped it with SIGSTOP; SIGKILL when that fails) and removes the server's sockets wherever
#       its lock files name the data folder (/var/run/postgresql included); then removes <folder>
#       and the state file. When <folder> goes first, the owner cleaned up itself and the watcher
#       just ends.
#   reap_with.sh record <folder> <pid>...
#       Records servers the test started, at once after it started them: a process, or the whole
#       process group it leads (setsid). It is told apart from a later process of the same pid by
#       its start time, which its exec of the server's program keeps.
#   reap_with.sh record <folder> <pid file> <program>
#       Records a server that daemonizes, before it starts: whatever process <pid file> (in
#       <folder>) names when the owner has gone is ended, if it runs <program> (/proc/<pid>/exe) and
#       started after the record.
# A recorded process gets SIGTERM, and SIGKILL when it has not ended 10 s later. Nothing else is
# signalled: a process that is not recorded, or whose pid a later process has taken, is left alone,
# whatever its name (the machine's own web servers and poolers).
set -uo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/start_time.sh"
test_folder() {
  [[ "$1" == /*/kv-* && -d "$1" ]] || { echo "$0: $1 is not a folder kv-* of a test" >&2; exit 2; }
}

if [[ "${1:-}" == record ]]; then
  [[ $# -ge 3 ]] || { echo "usage: $0 record <folder> <pid>... | <pid file> <program>" >&2; exit 2; }
  folder=$2
  test_folder "$folder"
  records=$folder/.reap_with.records
  if [[ "$3" == /* ]]; then
    [[ $# -eq 4 && "$3" == "$folder"/* ]] || { echo "$0: a pid file of the test's folder and its program" >&2; exit 2; }
    program=$(realpath -e "$4") || { echo "$0: there is no program $4" >&2; exit 2; }
    # This process's own start time is the moment of the record, in the same unit.
    echo "pidfile $(start_time "$BASHPID") $program $3" >> "$records"
    exit 0
  fi
  for pid in "${@:3}"; do
    [[ "$pid" =~ ^[0-9]+$ ]] || { echo "$0: $pid is not a pid" >&2; exit 2; }
    # One that has already ended needs no ending.
    since=$(start_time "$pid") && echo "pid $since $pid" >> "$records"
  done
  exit 0
fi

if [[ "${KV_REAP_WITH_DETACHED:-}" != 1 ]]; then
  [[ $# -ge 2 && $# -le 4 && "$1" =~ ^[0-9]+$ ]] ||
    { echo "usage: $0 <owner pid> <folder> [<data folder> [<state file>]]" >&2; exit 2; }
  test_folder "$2"
  since=$(start_time "$1") || { echo "$0: there is no process $1" >&2; exit 2; }
  # Nothing of the owner's is kept open: ctest waits for the end of the test's output, and a shell
  # waits for its command substitutions.
  KV_REAP_WITH_DETACHED=1 setsid bash "$0" "$since" "$@" </dev/null >/dev/null 2>&1 &
  exit 0
fi

trap '' HUP INT TERM
since=$1 owner=$2 folder=$3 data=${4:-} state=${5:-}

while [[ -d "$folder" && "$(start_time "$owner")" == "$since" ]]; do sleep 0.5; done
[[ -d "$folder" ]] || exit 0

# The recorded processes still running, as "<pid> <start time>" or "-<group> <first start time>":
# a process that leads its group (setsid) stands for the group, workers it forks later included;
# a group whose leader has ended is still the test's while anything in it started after the leader.
targets=()
# (While anything is in a group, no new process gets the group's number as its pid.)
add_target() {  # pid start time
  local pid=$1 since=$2 now
  now=$(start_time "$pid")
  if [[ "$now" == "$since" ]]; then
    if [[ "$(ps -o pgid= -p "$pid" 2>/dev/null | tr -d ' ')" == "$pid" ]]; then targets+=("-$pid $since")
    else targets+=("$pid $since"); fi
  elif [[ -z "$now" ]] && alive "-$pid $since"; then
    targets+=("-$pid $since")
  fi
}
alive() {  # target
  local id=${1% *} since=${1#* } member
  if [[ "$id" == -* ]]; then
    for member in $(pgrep -g "${id#-}"); do
      [[ "$(start_time "$member")" -ge "$since" ]] 2>/dev/null && return 0
    done
    return 1
  fi
  [[ "$(start_time "$id")" == "$since" ]]
}
signal() {  # signal target...
  local sig=$1 t
  shift
  for t in "$@"; do alive "$t" && kill -s "$sig" -- "${t% *}" 2>/dev/null; done
  return 0
}
if [[ -f "$folder/.reap_with.records" ]]; then
  while read -r kind at a b; do
    case "$kind" in
      pid) add_target "$a" "$at" ;;
      pidfile)
        # A daemon writes its pid a moment after it starts.
        for _ in $(seq 1 20); do [[ -s "$b" ]] && break; sleep 0.1; done
        pid=$(head -n 1 "$b" 2>/dev/null | tr -d ' ')
        [[ "$pid" =~ ^[0-9]+$ ]] || continue
        started=$(start_time "$pid") || continue
        [[ "$started" -ge "$at" && "$(readlink "/proc/$pid/exe")" == "$a" ]] && add_target "$pid" "$started"
        ;;
    esac
  done < "$folder/.reap_with.records"
fi
if [[ ${#targets[@]} -gt 0 ]]; then
  signal CONT "${targets[@]}"
  signal TERM "${targets[@]}"
  until_time=$((SECONDS + 10))
  while :; do
    left=()
    for t in "${targets[@]}"; do alive "$t" && left+=("$t"); done
    [[ ${#left[@]} -gt 0 && $SECONDS -lt $until_time ]] || break
    sleep 0.1
  done
  [[ ${#left[@]} -eq 0 ]] || signal KILL "${left[@]}"
fi

if [[ -n "$data" ]]; then
  pidfile=$(cat "$data/postmaster.pid" 2>/dev/null)
  pm=$(sed -n 1p <<< "$pidfile") port=$(sed -n 4p <<< "$pidfile") socket_dir=$(sed -n 5p <<< "$pidfile")
  # A server that was starting may not have written its pid yet: it is the only one with this data
  # folder on its command line.
  [[ "$pm" =~ ^[0-9]+$ ]] || pm=$(pgrep -o -u "$(stat -c %U "$data" 2>/dev/null || echo postgres)" -f -- "/postgres -D $data( |\$)")
  # The pid of a server killed earlier may be another program's by now.
  if [[ -n "$pm" && "$(readlink "/proc/$pm/exe" 2>/dev/null)" == */postgres ]]; then
    children=$(pgrep -P "$pm")
    kill -CONT "$pm" $children 2>/dev/null
    as_server=()  # pg_ctl refuses root: it runs as the server's user
    [[ "$(id -u)" != 0 ]] || as_server=(runuser -u "$(stat -c %U "$data")" --)
    "${as_server[@]}" "$(dirname "$(readlink "/proc/$pm/exe")")/pg_ctl" -D "$data" -m immediate -w -t 20 stop ||
      kill -KILL "$pm" $children 2>/dev/null
    for _ in $(seq 1 100); do kill -0 "$pm" 2>/dev/null || break; sleep 0.1; done
  fi
  # A server that ended without its shutdown (SIGKILL) leaves its sockets and their lock files; the
  # lock file names the data folder of its server, so only this server's are removed.
  for lock in /var/run/postgresql/.s.PGSQL.*.lock "$socket_dir/.s.PGSQL.$port.lock"; do
    [[ -f "$lock" && "$(sed -n 2p "$lock")" == "$data" ]] || continue
    rm -f "${lock%.lock}" "$lock"
  done
fi
if [[ -n "$state" && -f "$state" ]] && grep -qxF "folder=$folder" "$state"; then rm -f "$state"; fi
rm -rf "$folder"
