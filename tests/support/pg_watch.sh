#!/usr/bin/env bash
# Ends a PostgreSQL server that a test made once the process that owns it is gone, however it went
# (SIGKILL, a timeout, Ctrl-C), and removes what the server leaves.
#   pg_watch.sh <owner pid> <folder> <data folder> [<state file>]
# Returns at once; a watcher in a session of its own (pg_ctl starts the server in one too, so the
# signals that end the owner reach neither) looks at the owner every half second. Once the owner
# has ended while <folder> is still there, it stops the server of <data folder> (immediate mode,
# waking it first should a test have stopped it with SIGSTOP; SIGKILL when that fails), removes the
# server's sockets wherever its lock files name the data folder (/var/run/postgresql included),
# then <folder> and the state file. When <folder> goes first, the owner cleaned up itself and the
# watcher just ends. <folder> must be a test's scratch folder, whose name starts with kv-.
set -uo pipefail

# The start time of a process (field 22 of /proc/<pid>/stat) tells it from a later one of the same
# pid; the command name before it may hold blanks and parentheses, hence the last ")".
# A process that has ended but is not yet reaped (state Z) has ended.
start_time() {
  local stat fields
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  read -ra fields <<< "$stat"
  [[ "${fields[0]}" != Z ]] || return 1
  echo "${fields[19]}"
}

if [[ "${KV_PG_WATCH_DETACHED:-}" != 1 ]]; then
  [[ $# -ge 3 && "$1" =~ ^[0-9]+$ ]] || { echo "usage: $0 <owner pid> <folder> <data folder> [<state file>]" >&2; exit 2; }
  [[ "$2" == /*/kv-* && -d "$2" ]] || { echo "$0: $2 is not a folder kv-* of a test" >&2; exit 2; }
  since=$(start_time "$1") || { echo "$0: there is no process $1" >&2; exit 2; }
  # Nothing of the owner's is kept open: ctest waits for the end of the test's output, and a shell
  # waits for its command substitutions.
  KV_PG_WATCH_DETACHED=1 setsid bash "$0" "$@" "$since" </dev/null >/dev/null 2>&1 &
  exit 0
fi

trap '' HUP INT TERM
owner=$1 folder=$2 data=$3 state=${4:-}
since=${!#}
[[ $# -ge 5 ]] || state=""

while [[ -d "$folder" && "$(start_time "$owner")" == "$since" ]]; do sleep 0.5; done
[[ -d "$folder" ]] || exit 0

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
if [[ -n "$state" && -f "$state" ]] && grep -qxF "folder=$folder" "$state"; then rm -f "$state"; fi
rm -rf "$folder"
