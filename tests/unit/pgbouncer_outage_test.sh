#!/usr/bin/env bash
# Both programs behind PgBouncer (transaction pooling) in front of a PostgreSQL cluster of the
# test's own, as CGI programs run by a web server:
#   1. the cluster answers: each request is served, and each of its connections ends with a close
#      request that PgBouncer logs as such, never as "client unexpected eof";
#   2. every commit waits 35 s on a synchronous standby: each program waits for its commit and
#      answers that it stored what it stored, once; the same when the sessions in COMMIT are ended
#      (each program asks the server what became of its transaction), and when PgBouncer stops
#      meanwhile (no answer says the write failed: its outcome is unknown);
#   3. the cluster stops answering (its processes are stopped with SIGSTOP) while PgBouncer holds
#      server connections: PgBouncer logs the programs in and then waits on the cluster;
#   4. the same with a PgBouncer started afresh, which never reached the cluster: the logins wait;
#   5. the cluster is shut down.
# In 3 to 5 each program answers as it does for a failed connection (auditorias: codigo 404;
# Tesavorin: status 500), with the reason on standard error, and within 40 s: the waits of one
# request add up to 28 s, however each ends, well inside the web server's 60 s (PgBouncer alone
# would hold the requests for its query_wait_timeout, 120 s).
#
#   tests/unit/pgbouncer_outage_test.sh <folder of the built programs>
#
# Needs pgbouncer, PostgreSQL's initdb and pg_ctl, psql and python3; run as root (the cluster and
# PgBouncer then run as the user postgres) or as an ordinary user. Exits 77 with a line starting
# "SKIP:" where something is missing, except under CI=true, where that is a failure.
set -uo pipefail
bin="$(cd "${1:?usage: $0 <folder of the built programs>}" && pwd)"
src="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

skip() {
  if [[ "${CI:-}" == true ]]; then echo "FAIL: $* (required under CI)"; exit 1; fi
  echo "SKIP: $*"
  exit 77
}
fail() { echo "FAIL: $*"; failed=1; }

pgbouncer=/usr/sbin/pgbouncer
pgbin="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)"
[[ -x "$pgbouncer" ]] || skip "pgbouncer is not installed ($pgbouncer)"
[[ -n "$pgbin" && -x "$pgbin/initdb" && -x "$pgbin/pg_ctl" ]] || skip "PostgreSQL's initdb and pg_ctl are not installed"
command -v psql >/dev/null || skip "psql is not installed"
command -v python3 >/dev/null || skip "python3 is not installed"
[[ -x "$bin/auditorias" && -x "$bin/Tesavorin" ]] || skip "the programs are not built in $bin"

# PgBouncer and the cluster refuse to run as root: they run as postgres then.
if [[ "$(id -u)" == 0 ]]; then
  id postgres >/dev/null 2>&1 || skip "running as root and there is no user postgres to run the cluster"
  as_db() { runuser -u postgres -- "$@"; }
  db_owner=postgres
else
  as_db() { "$@"; }
  db_owner="$(id -un)"
fi

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

work="$(mktemp -d "${TMPDIR:-/tmp}/kv-pgbouncer.XXXXXX")"
chmod 755 "$work"
mkdir -p "$work/db" "$work/aud" "$work/tes"
chown "$db_owner" "$work/db"
# The cluster, PgBouncer and the work folder end with this test, also when it is killed or times out.
bash "$src/tests/support/reap_with.sh" $$ "$work" "$work/db/data"
pgport="$(free_port)"
failed=0
pgb_pid=""

cluster_pids() {
  local pm
  pm="$(head -n 1 "$work/db/data/postmaster.pid" 2>/dev/null)" || return 0
  [[ -n "$pm" ]] || return 0
  echo "$pm"
  ps -o pid= --ppid "$pm" 2>/dev/null
}
stop_pgbouncer() {
  if [[ -n "$pgb_pid" ]]; then
    kill "$pgb_pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$pgb_pid" 2>/dev/null || break; sleep 0.1; done
    pgb_pid=""
  fi
}
cleanup() {
  stop_pgbouncer
  local pids
  pids="$(cluster_pids)"
  [[ -n "$pids" ]] && kill -CONT $pids 2>/dev/null
  [[ -f "$work/db/data/postmaster.pid" ]] && as_db "$pgbin/pg_ctl" -D "$work/db/data" -m immediate -w stop >/dev/null 2>&1
  [[ -n "${KV_KEEP_SCRATCH:-}" ]] || rm -rf "$work"
}
trap cleanup EXIT

# --- the cluster, its login roles and the tables -----------------------------------------------
as_db "$pgbin/initdb" -D "$work/db/data" -A trust -U postgres -N >"$work/db/initdb.log" 2>&1 ||
  { cat "$work/db/initdb.log"; skip "initdb failed"; }
as_db "$pgbin/pg_ctl" -D "$work/db/data" -l "$work/db/postgres.log" -w \
  -o "-p $pgport -k $work/db -c listen_addresses=127.0.0.1 -c fsync=off" start >/dev/null ||
  { cat "$work/db/postgres.log"; skip "the test cluster does not start"; }
admin() { psql -X -q -v ON_ERROR_STOP=1 -h "$work/db" -p "$pgport" -U postgres "$@"; }
admin -d postgres -c "CREATE ROLE sysdba LOGIN PASSWORD 'plumvine4'" \
  -c "CREATE ROLE tesavorin LOGIN PASSWORD 'Quillfern7315'" -c "CREATE DATABASE korvantel OWNER sysdba" ||
  { echo "FAIL: cannot make the roles and the database"; exit 1; }
as_sysdba() { PGPASSWORD=plumvine4 psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pgport" -U sysdba -d korvantel "$@"; }
as_sysdba -c "SET client_min_messages = warning" -f "$src/db/schema.sql" >/dev/null &&
  as_sysdba -f "$src/db/demo.sql" >/dev/null &&
  as_sysdba -c "GRANT SELECT, INSERT, UPDATE, DELETE ON cabezal, lineas TO tesavorin" ||
  { echo "FAIL: cannot load the tables"; exit 1; }

# --- PgBouncer, with its timeouts as it ships them ------------------------------------------------
bport="$(free_port)"
printf '"sysdba" "plumvine4"\n"tesavorin" "Quillfern7315"\n' >"$work/db/userlist.txt"
cat >"$work/db/pgbouncer.ini" <<EOF
[databases]
korvantel = host=127.0.0.1 port=$pgport dbname=korvantel

[pgbouncer]
listen_addr = 127.0.0.1
listen_port = $bport
unix_socket_dir =
auth_type = md5
auth_file = $work/db/userlist.txt
pool_mode = transaction
logfile = $work/db/pgbouncer.log
pidfile = $work/db/pgbouncer.pid
EOF
chown "$db_owner" "$work/db/userlist.txt" "$work/db/pgbouncer.ini"
# PgBouncer daemonizes: whichever one the pid file names goes with the test.
bash "$src/tests/support/reap_with.sh" record "$work" "$work/db/pgbouncer.pid" "$pgbouncer"
start_pgbouncer() {
  rm -f "$work/db/pgbouncer.pid" "$work/db/pgbouncer.log"
  as_db "$pgbouncer" -d "$work/db/pgbouncer.ini" >/dev/null 2>&1 || { echo "FAIL: pgbouncer does not start"; exit 1; }
  for _ in $(seq 600); do [[ -s "$work/db/pgbouncer.pid" ]] && break; sleep 0.1; done
  pgb_pid="$(cat "$work/db/pgbouncer.pid" 2>/dev/null)"
  [[ -n "$pgb_pid" ]] || { echo "FAIL: pgbouncer wrote no pid file"; exit 1; }
}
start_pgbouncer

# --- the programs, each in a folder of its own, on data sources that name PgBouncer ---------------
for dsn in kvdeposito TESAVORIN; do
  printf '[%s]\nDriver=PostgreSQL Unicode\nServername=127.0.0.1\nPort=%s\nDatabase=korvantel\nUseServerSidePrepare=0\n\n' \
    "$dsn" "$bport"
done >"$work/odbc.ini"
# The driver list as the README's deployment leaves it: Debian's turns psqlODBC's communication log
# on, and every run of a program would leave a file in /tmp.
mkdir -p "$work/sys"
cp "${ODBCSYSINI:-/etc}/odbcinst.ini" "$work/sys/odbcinst.ini"
drivers="$(grep -m 1 '^sed -i .*CommLog' "$src/README.md")"
[[ -n "$drivers" ]] || { echo "FAIL: README.md does not say how to turn psqlODBC's communication log off"; exit 1; }
eval "${drivers//\/etc\/odbcinst.ini/$work/sys/odbcinst.ini}" || { echo "FAIL: $drivers"; exit 1; }
cp "$bin/auditorias" "$work/aud/" && cp "$bin/Tesavorin" "$work/tes/"
printf 'DBALIASDEPOSITO=kvdeposito\r\nDBALIAS=kvdeposito\r\n' >"$work/aud/site.cfg"
mkdir -p "$work/aud/reg" "$work/tes/reg"
form='codigo=310&articuloCodigo=4411&cantidad=1&ubicacion=B-02&caja=C2'
printf -- '--KVB\r\nContent-Disposition: form-data; name="archivo"; filename="XX2108.csv"\r\nContent-Type: text/plain\r\n\r\n1,2,0,2\r\n17,4101,1,,,,,1,,"21000001-0",0,100.00,22,22.00,,,,,,17/08/2021,30/09/2021\r\n\r\n--KVB--\r\n' \
  >"$work/tes/body"

# run <name> <folder> <program> <path> <body file> <content type> [cookie]: the request as a web
# server makes it; leaves <name>.out, <name>.err and <name>.secs in the work folder.
run() {
  local name="$1" dir="$2" prog="$3" path="$4" body="$5" type="$6" cookie="${7:-}" t0 t1
  t0="$(date +%s.%N)"
  (cd "$dir" && env ODBCINI="$work/odbc.ini" ODBCSYSINI="$work/sys" HOME="$dir" KV_LOG_FILE="$dir/log.txt" KV_REGISTRY_DIR="$dir/reg" \
    GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=POST SCRIPT_NAME="/cgi-bin/$prog" PATH_INFO="$path" \
    CONTENT_TYPE="$type" CONTENT_LENGTH="$(stat -c %s "$body")" HTTP_COOKIE="$cookie" \
    timeout 150 "./$prog" <"$body" >"$work/$name.out" 2>"$work/$name.err")
  t1="$(date +%s.%N)"
  python3 -c "print(round($t1 - $t0, 1))" >"$work/$name.secs"
}
printf '%s' "$form" >"$work/aud/body"
run_auditorias() {
  run "$1" "$work/aud" auditorias /salvo_linea "$work/aud/body" application/x-www-form-urlencoded dispositivo=PDA01
}
run_tesavorin() { run "$1" "$work/tes" Tesavorin / "$work/tes/body" "multipart/form-data; boundary=KVB"; }

# expect_refused <case>: both programs, at once, answer a database that cannot be reached.
expect_refused() {
  local case="$1"
  run_auditorias "aud-$case" &
  local a=$!
  run_tesavorin "tes-$case" &
  local t=$!
  wait "$a" "$t"
  local aud_secs tes_secs
  aud_secs="$(cat "$work/aud-$case.secs")" tes_secs="$(cat "$work/tes-$case.secs")"
  echo "$case: auditorias answered in $aud_secs s, Tesavorin in $tes_secs s"
  grep -q '"codigo": 404' "$work/aud-$case.out" ||
    fail "$case: auditorias did not answer codigo 404: $(head -c 600 "$work/aud-$case.out")"
  grep -q '^auditorias: connecting to the data source kvdeposito as sysdba: ' "$work/aud-$case.err" ||
    fail "$case: auditorias wrote no reason: $(cat "$work/aud-$case.err")"
  head -n 1 "$work/tes-$case.out" | grep -q '^Status: 500' ||
    fail "$case: Tesavorin did not answer status 500: $(head -c 600 "$work/tes-$case.out")"
  grep -q '^Tesavorin: connecting to the data source TESAVORIN as tesavorin: ' "$work/tes-$case.err" ||
    fail "$case: Tesavorin wrote no reason: $(cat "$work/tes-$case.err")"
  python3 -c "import sys; sys.exit(0 if $aud_secs < 40 and $tes_secs < 40 else 1)" ||
    fail "$case: an answer took 40 s or more"
  sed "s/^/  /" "$work/aud-$case.err" "$work/tes-$case.err"
}

# 1. The cluster answers.
run_auditorias aud-up
grep -q '"codigo": 0' "$work/aud-up.out" || fail "auditorias did not save the line: $(head -c 600 "$work/aud-up.out")"
run_tesavorin tes-up
head -n 1 "$work/tes-up.out" | grep -q '^Status: 200' || fail "Tesavorin did not store the entry: $(head -c 600 "$work/tes-up.out") $(cat "$work/tes-up.err")"
# PgBouncer logs a close a moment after the program has gone; a loaded machine takes longer.
log_count() { grep -c "$1" "$work/db/pgbouncer.log"; }
for _ in $(seq 300); do
  [[ "$(log_count 'closing because: client close request')" -ge "$(log_count 'login attempt')" ]] && break
  sleep 0.1
done
logins="$(grep -c 'login attempt' "$work/db/pgbouncer.log")"
closed="$(grep -c 'closing because: client close request' "$work/db/pgbouncer.log")"
eofs="$(grep -c 'client unexpected eof' "$work/db/pgbouncer.log")"
echo "served: $logins logins, $closed closed by the programs, $eofs unexpected ends"
[[ "$logins" -eq 3 ]] || fail "expected 3 logins (two of auditorias, one of Tesavorin), PgBouncer logged $logins"
[[ "$closed" -eq "$logins" && "$eofs" -eq 0 ]] || fail "not every connection was closed: $(grep -E 'login attempt|closing because' "$work/db/pgbouncer.log")"

# 2. Every commit waits on a synchronous standby that does not exist, for longer than the programs'
# wait on a server that does not answer: a commit is never cut, so both wait for it and answer
# that they stored what they did store, once.
count() { as_sysdba -At -c "$1"; }
# The upload stores its entry again in place of the same one: it starts from none.
as_sysdba -c "delete from lineas" -c "delete from cabezal" >/dev/null
lines_before="$(count "select count(*) from auditoriaPickeos where codigo = 310")"
entries_before=0
admin -d postgres -c "ALTER SYSTEM SET synchronous_standby_names = 'kv_absent_standby'" -c "SELECT pg_reload_conf()" >/dev/null
run_auditorias aud-standby &
a=$!
run_tesavorin tes-standby &
t=$!
sleep 35
admin -d postgres -c "ALTER SYSTEM RESET synchronous_standby_names" -c "SELECT pg_reload_conf()" >/dev/null
wait "$a" "$t"
echo "commits held 35 s: auditorias answered in $(cat "$work/aud-standby.secs") s, Tesavorin in $(cat "$work/tes-standby.secs") s"
lines_after="$(count "select count(*) from auditoriaPickeos where codigo = 310")"
entries_after="$(count "select count(*) from lineas")"
grep -q '"codigo": 0' "$work/aud-standby.out" ||
  fail "a save whose commit waited answered an error: $(head -c 600 "$work/aud-standby.out") $(cat "$work/aud-standby.err")"
[[ "$lines_after" -eq $((lines_before + 1)) ]] || fail "the save stored $((lines_after - lines_before)) lines, not 1"
head -n 1 "$work/tes-standby.out" | grep -q '^Status: 200' ||
  fail "an upload whose commit waited answered an error: $(head -c 600 "$work/tes-standby.out") $(cat "$work/tes-standby.err")"
[[ "$entries_after" -eq $((entries_before + 1)) ]] || fail "the upload stored $((entries_after - entries_before)) entry lines, not 1"
python3 -c "import sys; sys.exit(0 if $(cat "$work/aud-standby.secs") >= 34 and $(cat "$work/tes-standby.secs") >= 34 else 1)" ||
  fail "an answer came before the commit it waited for could end"

# 2b. The same wait, and the sessions in COMMIT are ended by an administrator once both wait: the server
# has committed locally, so each program asks it what became of its transaction and answers that it
# stored what it stored (a connection lost during a commit is no failure by itself).
# 2c. The same wait, and PgBouncer stops once both wait: neither program can ask, and neither answers
# that it failed. auditorias tells the device to load the document again (codigo 2), Tesavorin
# answers 500 saying the outcome is unknown (SQLSTATE 08007); once the standby is given up, the
# server commits, and what is stored is stored once.
lost_commit() {
  local case="$1" act="$2"
  as_sysdba -c "delete from lineas" -c "delete from cabezal" >/dev/null
  lines_before="$(count "select count(*) from auditoriaPickeos where codigo = 310")"
  admin -d postgres -c "ALTER SYSTEM SET synchronous_standby_names = 'kv_absent_standby'" -c "SELECT pg_reload_conf()" >/dev/null
  run_auditorias "aud-$case" &
  a=$!
  run_tesavorin "tes-$case" &
  t=$!
  # Both programs reach their commits within seconds on a quiet machine, a loaded one takes longer.
  local waiting
  for _ in $(seq 240); do
    waiting="$(admin -d postgres -At -c "select count(*) from pg_stat_activity where wait_event = 'SyncRep'")"
    [[ "$waiting" -ge 2 ]] && break
    sleep 0.5
  done
  [[ "$waiting" -eq 2 ]] || fail "$case: $waiting sessions wait on the standby, not 2"
  eval "$act"
  wait "$a" "$t"
  admin -d postgres -c "ALTER SYSTEM RESET synchronous_standby_names" -c "SELECT pg_reload_conf()" >/dev/null
  sleep 1
  echo "$case: auditorias answered in $(cat "$work/aud-$case.secs") s, Tesavorin in $(cat "$work/tes-$case.secs") s"
  lines_after="$(count "select count(*) from auditoriaPickeos where codigo = 310")"
  entries_after="$(count "select count(*) from lineas")"
  [[ "$lines_after" -eq $((lines_before + 1)) ]] || fail "$case: the save stored $((lines_after - lines_before)) lines, not 1"
  [[ "$entries_after" -eq 1 ]] || fail "$case: the upload stored $entries_after entry lines, not 1"
}
lost_commit standby-terminated \
  "admin -d postgres -At -c \"select pg_terminate_backend(pid) from pg_stat_activity where wait_event = 'SyncRep'\" >/dev/null"
grep -q '"codigo": 0' "$work/aud-standby-terminated.out" ||
  fail "a save whose commit was ended after it committed answered an error: $(head -c 600 "$work/aud-standby-terminated.out") $(cat "$work/aud-standby-terminated.err")"
head -n 1 "$work/tes-standby-terminated.out" | grep -q '^Status: 200' ||
  fail "an upload whose commit was ended after it committed answered an error: $(head -c 600 "$work/tes-standby-terminated.out") $(cat "$work/tes-standby-terminated.err")"
lost_commit pooler-stopped stop_pgbouncer
grep -q '"codigo": 2' "$work/aud-pooler-stopped.out" ||
  fail "a save whose commit outcome is unknown did not answer codigo 2: $(head -c 600 "$work/aud-pooler-stopped.out") $(cat "$work/aud-pooler-stopped.err")"
grep -q 'transaction [0-9]*, and whether it committed is unknown' "$work/aud-pooler-stopped.err" ||
  fail "auditorias did not log the unknown outcome: $(cat "$work/aud-pooler-stopped.err")"
head -n 1 "$work/tes-pooler-stopped.out" | grep -q '^Status: 500' && grep -q '08007' "$work/tes-pooler-stopped.out" ||
  fail "an upload whose commit outcome is unknown did not answer 500 with 08007: $(head -c 600 "$work/tes-pooler-stopped.out")"
# PgBouncer again, holding a server connection for what follows.
start_pgbouncer
run_auditorias aud-again
grep -q '"codigo": 0' "$work/aud-again.out" || fail "auditorias did not save after PgBouncer came back: $(head -c 600 "$work/aud-again.out")"

# 3. The cluster stops answering while PgBouncer holds server connections to it. The postmaster is
# stopped first, so that it starts no process meanwhile.
pids="$(cluster_pids)"
for p in $pids; do kill -STOP "$p"; done
expect_refused "server-not-answering"

# 4. A PgBouncer that never reached the cluster.
stop_pgbouncer
start_pgbouncer
expect_refused "pooler-never-reached-the-server"

# 5. The cluster is shut down.
for p in $pids; do kill -CONT "$p" 2>/dev/null; done
as_db "$pgbin/pg_ctl" -D "$work/db/data" -m fast -w stop >/dev/null
expect_refused "server-shut-down"

if [[ "$failed" != 0 ]]; then
  echo "--- pgbouncer.log"; tail -n 40 "$work/db/pgbouncer.log"
  exit 1
fi
echo "PASS"
