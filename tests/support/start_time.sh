# shellcheck shell=bash
# Sourced by the test scripts that tie servers to the process that owns them.
# start_time <pid>: the start time of a live process (field 22 of /proc/<pid>/stat), which tells it
# from a later one of the same pid; the command name before it may hold blanks and parentheses,
# hence the last ")". Fails, printing nothing, for a process that has ended, reaped or not (state Z).
start_time() {
  local stat fields
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  read -ra fields <<< "$stat"
  [[ "${fields[0]}" != Z ]] || return 1
  echo "${fields[19]}"
}
