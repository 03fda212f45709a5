#!/usr/bin/env bash
# Starts scripts/demo.sh in a scratch folder on a free port and checks that it serves the two
# programs and nothing else, that they can write what they write, and that they do not run as root;
# then starts it again in the same folder and checks that what was saved is still there.
#   demo_test.sh <folder of the built programs>
# The demo serves the programs of the tree under test (KV_BIN_DIR): it builds nothing.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
bin=$(realpath "${1:?the folder of the built programs}")

scratch=$(mktemp -d /tmp/kv-demo-test.XXXXXX)
chmod 755 "$scratch"
# lighttpd, its programs and the scratch folder end with this test, also when it is killed or times out.
bash "$top/tests/support/reap_with.sh" $$ "$scratch"
demo_pid=""
stop_demo() {
  if [ -n "$demo_pid" ]; then
    # demo.sh runs in a session of its own: this ends lighttpd and its programs.
    kill -TERM -- "-$demo_pid" 2>/dev/null || true
    for _ in $(seq 1 100); do kill -0 "$demo_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$demo_pid" 2>/dev/null || true
    wait "$demo_pid" 2>/dev/null || true
    demo_pid=""
  fi
}
stop() {
  stop_demo
  rm -rf "$scratch"
}
trap stop EXIT

fail() {
  echo "FAIL: $*" >&2
  echo "--- demo output" >&2; cat "$scratch/demo.out" >&2 || true
  echo "--- lighttpd's error log" >&2; cat "$scratch/run/data/lighttpd-error.log" >&2 2>/dev/null || true
  exit 1
}

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# A port may be taken between the choice and lighttpd's bind: then lighttpd exits and another is tried.
start_demo() {
  local started=""
  for _ in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 30000))
    port_in_use "$port" && continue
    KV_PORT=$port KV_BIN_DIR=$bin KV_DEMO_DIR="$scratch/run" setsid "$top/scripts/demo.sh" >"$scratch/demo.out" 2>&1 &
    demo_pid=$!
    bash "$top/tests/support/reap_with.sh" record "$scratch" "$demo_pid"
    for _ in $(seq 1 600); do
      if port_in_use "$port"; then started=yes; break; fi
      kill -0 "$demo_pid" 2>/dev/null || break
      sleep 0.1
    done
    [ -n "$started" ] && return 0
    wait "$demo_pid" 2>/dev/null || true
    demo_pid=""
  done
  fail "the demo did not start"
}
start_demo

base=http://127.0.0.1:$port
status() { curl -s -o /dev/null -w '%{http_code}' --noproxy '*' "$@"; }

# Nothing but the programs is served: not the run folder's files, nor the programs' folder.
for path in /demo.db /data/demo.db /odbc.ini /lighttpd.conf /data/log.txt /fallback/QO210817.TXT \
            /cgi-bin/site.cfg /cgi-bin/ /cgi-bin/auditoriasX /cgi-bin/auditorias/../site.cfg /; do
  code=$(status "$base$path")
  [ "$code" = 404 ] || [ "$code" = 403 ] || fail "$path answered $code"
done

# Both programs answer, and auditorias can write to the database (a counted line, then read back).
code=$(status -b dispositivo=PDA01 "$base/cgi-bin/auditorias/cargoDocumentos")
[ "$code" = 200 ] || fail "/cgi-bin/auditorias/cargoDocumentos answered $code"
body=$(curl -s --noproxy '*' -b dispositivo=PDA01 -d codigo=310 -d articuloCodigo=4411 -d cantidad=3 \
  -d ubicacion=z-99 -d caja=C2 "$base/cgi-bin/auditorias/salvo_linea")
[ -n "$body" ] || fail "salvo_linea gave an empty answer"
saved=$(sqlite3 "$scratch/run/data/demo.db" "SELECT count(*) FROM auditoriaPickeos WHERE upper(ubicacion) = 'Z-99'")
[ "$saved" = 1 ] || fail "salvo_linea stored $saved lines; it answered: $body"
body=$(curl -s --noproxy '*' "$base/cgi-bin/Tesavorin")
case "$body" in *"<Asiento>"*) ;; *) fail "Tesavorin answered: $body" ;; esac
stored=$(sqlite3 "$scratch/run/data/demo.db" "SELECT count(*) FROM Cabezal")
[ "$stored" -gt 0 ] || fail "Tesavorin stored no entries; it answered: $body"

# The programs run as the web server's user, never as root: the request log is theirs.
owner=$(stat -c %U "$scratch/run/data/log.txt")
if [ "$(id -u)" = 0 ]; then
  [ "$owner" = www-data ] || fail "the request log belongs to $owner"
else
  [ "$owner" = "$(id -un)" ] || fail "the request log belongs to $owner"
fi

# Started again, the demo keeps its database and the line saved above, and says how to start anew.
stop_demo
start_demo
saved=$(sqlite3 "$scratch/run/data/demo.db" "SELECT count(*) FROM auditoriaPickeos WHERE upper(ubicacion) = 'Z-99'")
[ "$saved" = 1 ] || fail "started again, the demo kept $saved of the line saved before"
grep -q 'remove that file to start again' "$scratch/demo.out" || fail "started again, the demo did not say how to start anew"
echo "demo: only the programs answer, they run as $owner, and a second start keeps what was saved"
