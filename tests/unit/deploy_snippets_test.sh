#!/usr/bin/env bash
# Checks the administrator's blocks of README.md's deploying section.
#   deploy_snippets_test.sh            the Apache and nginx configurations pass the servers' own
#                                      syntax checks, each placed in the smallest configuration
#                                      around it; the build configures with GoogleTest out of reach;
#                                      db/load.sh on an SQLite file keeps its rows, and only --anew
#                                      drops them, saying so
#   deploy_snippets_test.sh postgres   the PostgreSQL commands, run as written: a role whose password
#                                      holds $ ` ' " and a backslash logs in with it, db/load.sh loads
#                                      with PGHOST=localhost set on the cluster that PGPORT names and
#                                      no password reaches its log; the role block stops with a
#                                      status other than 0 and nothing changed on a refused password,
#                                      keeps every row and both verifiers run again, and so does a
#                                      change of passwords with db/password.sh; no process of postgres
#                                      holds a password while they run; db/load.sh has the database
#                                      check its clients every second, and only its --anew drops the
#                                      tables; the verifier of passwords beyond ASCII is libpq's, and a
#                                      role's verifier is kept for the same password only; and the
#                                      PgBouncer blocks (Debian's pgbouncer.ini changed as they say)
#                                      write a userlist of postgres's alone, or change nothing when
#                                      they cannot read both secrets, let both logins through, still
#                                      after the commands run again with the same passwords and the
#                                      server restarts, and after the README's change of passwords,
#                                      and answer a client of a dead server within the wait they set
# Exits 77 (skipped) when what a part needs is missing (neither server; not root, no PostgreSQL or
# no PgBouncer), except under CI=true for PostgreSQL. The PostgreSQL part runs on a cluster of its
# own (a free port, its socket in /var/run/postgresql, every statement logged) and PgBouncer on a
# free loopback port, both from a scratch folder that goes at the end.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
mode=${1:-servers}
scratch=$(mktemp -d /tmp/kv-deploy-snippets.XXXXXX)
chmod 755 "$scratch"
cleanups=()
cleanup() {
  for c in "${cleanups[@]}"; do eval "$c" || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
skip() {
  if [ "${CI:-}" = true ] && [ "$mode" = postgres ]; then fail "$* (under CI the test must run)"; fi
  echo "SKIP: $*"; exit 77
}

# The first fenced block of a language in README.md; with a second argument, the first whose first
# line matches that regular expression.
block() {
  awk -v lang="$1" -v first="${2:-}" '
    $0 == "```" lang { on = 1; n = 0; text = ""; next }
    on && $0 == "```" { on = 0; if (ok) { printf "%s", text; exit } next }
    on { if (n++ == 0) ok = ($0 ~ first); text = text $0 "\n" }' "$top/README.md"
}
need_block() {
  local b; b=$(block "$@")
  [ -n "$b" ] || fail "README.md has no $1 block starting with /${2:-}/"
  printf '%s\n' "$b"
}

if [ "$mode" = servers ]; then
  # The build of the deploying section leaves the tests out, and CMake must not look for GoogleTest
  # at all (a REQUIRED package that is disabled stops the configuration).
  build=$(need_block sh '^cmake -S [.] -B build ' | sed -n 1p)
  configure=${build%% && *}
  configure=${configure/-B build /-B \"\$scratch/build\" }
  (cd "$top" && eval "$configure -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON" >"$scratch/cmake.out" 2>&1) ||
    { cat "$scratch/cmake.out" >&2; fail "the README's build does not configure without GoogleTest: $build"; }
  # db/load.sh on an SQLite file that holds rows keeps them, and the demo's rows again neither fail,
  # nor add a row, nor overwrite one; --anew names each table with its rows, then drops them.
  if command -v sqlite3 >/dev/null; then
    lite=$scratch/load.db
    sq() { sqlite3 -bail "$lite" "$@"; }
    bash "$top/db/load.sh" sqlite "$lite" --demo
    sq "INSERT INTO Cabezal (id, Rut) VALUES (901, 'kept'); UPDATE auditoriaPickeos SET cantidad = 99 WHERE codigo = 310 AND orden = 1"
    bash "$top/db/load.sh" sqlite "$lite" --demo || fail "db/load.sh sqlite --demo failed on a file that holds the demo's rows"
    got=$(sq "SELECT (SELECT count(*) FROM Cabezal) || ' ' || count(*) || ' ' || sum(cantidad) FROM auditoriaPickeos")
    [ "$got" = "1 3 108.5" ] || fail "db/load.sh sqlite again lost, added or overwrote rows (1 3 108.5 expected): $got"
    bash "$top/db/load.sh" sqlite "$lite" --anew > "$scratch/anew.out" || fail "db/load.sh sqlite --anew failed"
    grep -qx 'load.sh --anew: drops table Cabezal (1 rows)' "$scratch/anew.out" ||
      fail "db/load.sh sqlite --anew did not say what it drops: $(cat "$scratch/anew.out")"
    got=$(sq "SELECT (SELECT count(*) FROM Cabezal) + (SELECT count(*) FROM auditoriaPickeos)")
    [ "$got" = 0 ] || fail "db/load.sh sqlite --anew left $got rows"
  fi
  checked=0
  if [ -x /usr/sbin/apache2 ]; then
    snippet=$(need_block apache)
    modules=/usr/lib/apache2/modules
    mkdir -p "$scratch/apache/htdocs"
    cat > "$scratch/apache/httpd.conf" <<CONF
LoadModule mpm_event_module $modules/mod_mpm_event.so
LoadModule authz_core_module $modules/mod_authz_core.so
LoadModule alias_module $modules/mod_alias.so
LoadModule env_module $modules/mod_env.so
LoadModule cgid_module $modules/mod_cgid.so
ServerName localhost
User www-data
Group www-data
Listen 127.0.0.1:8080
PidFile $scratch/apache/httpd.pid
ErrorLog $scratch/apache/error.log
ScriptSock $scratch/apache/cgisock
DocumentRoot $scratch/apache/htdocs
$snippet
CONF
    /usr/sbin/apache2 -t -f "$scratch/apache/httpd.conf"
    checked=$((checked + 1))
  fi
  if [ -x /usr/sbin/nginx ]; then
    snippet=$(need_block nginx)
    # nginx -t makes the folders of its temporary files and gives them to its user: without a user
    # and folders of its own, as root it would give Debian's /var/lib/nginx/ folders to nobody.
    n=$scratch/nginx
    mkdir -p "$n/temp"
    user_line=""
    if [ "$(id -u)" = 0 ]; then user_line="user www-data;"; chown www-data:www-data "$n/temp"; fi
    cat > "$n/nginx.conf" <<CONF
$user_line
pid $n/nginx.pid;
error_log $n/error.log;
events {}
http {
  access_log off;
  client_body_temp_path $n/temp/body;
  fastcgi_temp_path $n/temp/fastcgi;
  proxy_temp_path $n/temp/proxy;
  uwsgi_temp_path $n/temp/uwsgi;
  scgi_temp_path $n/temp/scgi;
$snippet
}
CONF
    /usr/sbin/nginx -t -q -p "$n" -e "$n/error.log" -c "$n/nginx.conf"
    checked=$((checked + 1))
  fi
  [ "$checked" -gt 0 ] || skip "neither apache2 nor nginx is installed"
  echo "the build configures without GoogleTest; checked $checked server configuration(s)"
  exit 0
fi
[ "$mode" = postgres ] || fail "unknown part $mode (postgres, or none)"

# --- PostgreSQL, as the administrator of the database server, on a cluster of the test's own: it
# logs every statement, which the machine's clusters are not asked to do, and it is on a port other
# than 5432, which the administrator names by exporting PGPORT. Its socket is in
# /var/run/postgresql, as every Debian cluster's is.
[ "$(id -u)" = 0 ] || skip "the administrator's commands run as root"
command -v psql >/dev/null && command -v runuser >/dev/null || skip "psql is not installed"
command -v python3 >/dev/null || skip "python3 is not installed (scripts/scram-verifier needs it)"
pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
[ -n "$pgbin" ] && [ -x "$pgbin/initdb" ] && [ -x "$pgbin/pg_ctl" ] || skip "PostgreSQL's initdb and pg_ctl are not installed"
id postgres >/dev/null 2>&1 || skip "there is no user postgres"
[ -d /var/run/postgresql ] || skip "/var/run/postgresql is missing (PostgreSQL's package makes it)"
port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 30000))
    port_in_use "$p" || [ -e "/var/run/postgresql/.s.PGSQL.$p" ] || { echo "$p"; return; }
  done
}
pg=$scratch/pg
mkdir -p "$pg"
chown postgres:postgres "$pg"
# The cluster, PgBouncer and the scratch folder end with this test, also when it is killed or times out.
bash "$top/tests/support/reap_with.sh" $$ "$scratch" "$pg/data"
as_pg() { runuser -u postgres -- "$@"; }
as_pg "$pgbin/initdb" -D "$pg/data" -U postgres --auth-local=peer --auth-host=scram-sha-256 >"$pg/initdb.log" 2>&1 ||
  fail "initdb failed: $(cat "$pg/initdb.log")"
port=""
for _ in 1 2 3 4 5; do
  p=$(free_port)
  if as_pg "$pgbin/pg_ctl" -D "$pg/data" -l "$pg/server.log" -w -o "-p $p -k /var/run/postgresql \
       -c listen_addresses=localhost -c log_statement=all -c fsync=off" start >/dev/null; then
    port=$p; break
  fi
done
[ -n "$port" ] || fail "the test's cluster did not start: $(tail -n 5 "$pg/server.log")"
cleanups+=("runuser -u postgres -- '$pgbin/pg_ctl' -D '$pg/data' -m immediate -w stop >/dev/null")
admin() { runuser -u postgres -- env -u PGHOST -u PGHOSTADDR psql -X -q -h /var/run/postgresql -p "$port" -d postgres "$@"; }

# The administrator names the cluster by PGPORT, and the shell names the server by TCP: the
# commands follow the one and not the other.
export PGHOST=localhost PGPORT=$port
n=$$
tes=kv_readme_tes_$n sys=kv_readme_sys_$n database=kv_readme_$n
# Each password holds $ ` ' " and a backslash, and a mark of its own to look for in the log.
tes_pws=('kvpwtes1 $HOME `id` '"'"'x'"'"' "y" \n\' 'kvpwtes2$(id)`true`"'"'"'\\' 'kvpwtes3 $PGPORT `:`\"')
sys_pws=('kvpwsys1$1`true`'"''"'"\z' 'kvpwsys2 ${A} `x` $host '"'"'"\' 'kvpwsys3 "$@" '"'"'\$')
# This run's own, too: a test of another tree may be running with the same texts on this machine.
for i in 0 1 2; do
  tes_pws[i]=${tes_pws[i]:0:8}.$n.${tes_pws[i]:8} sys_pws[i]=${sys_pws[i]:0:8}.$n.${sys_pws[i]:8}
done
named() {
  sed -e "s/tesavorin/$tes/g" -e "s/sysdba/$sys/g" -e "s/korvantel/$database/g" -e "s/port=5432/port=$port/g"
}

# The role block, fed the passwords as if typed at its prompts, and run as pasted: no shell options
# but its own, so that its status is the block's.
roles=$(need_block sh '^[(]set -e; [.]/db/password[.]sh --make tesavorin$' | named)
typed_roles() {  # tesavorin's password, sysdba's
  printf '%s\n%s\n' "$1" "$2" > "$scratch/typed"
  (cd "$top" && KV_DB_USER=$sys bash -c "$roles" < "$scratch/typed" > "$scratch/roles.out" 2>&1)
}
# The change of a password as the README gives it: db/password.sh, the password on its input.
set_password() {  # role password [environment...]
  local role=$1 pw=$2; shift 2
  local cmd; cmd=$(need_block sh '^[.]/db/password[.]sh sysdba$' | sed -e "s/sysdba/$role/g")
  printf '%s\n' "$pw" | (cd "$top" && env "$@" bash -c "$cmd") > "$scratch/password.out" 2>&1
}
secret() { admin -At -c "SELECT rolpassword FROM pg_authid WHERE rolname = '$1'"; }
login() {  # login password [psql arguments...]: the first value of a query over TCP
  local who=$1 pw=$2; shift 2
  PGPASSWORD=$pw psql -X -At -h 127.0.0.1 -p "$port" -U "$who" -d "$database" "$@" 2>&1
}
rows() { admin -d "$database" -At -c "SELECT (SELECT count(*) FROM auditoriapickeos) || ' ' || (SELECT count(*) FROM cabezal)"; }

typed_roles "${tes_pws[0]}" "${sys_pws[0]}" ||
  { cat "$scratch/roles.out" >&2; fail "the README's role block failed"; }
# Rows that the service stored: no later command of the README may take them.
admin -d "$database" -c "INSERT INTO auditoriaPickeos (codigo, orden, ubicacion) VALUES (901, 1, 'kept')" \
  -c "INSERT INTO Cabezal (id, Rut) VALUES (901, 'kept')"
stored=$(rows)
[ "$stored" = "1 1" ] || fail "the rows inserted after the first load are not there: $stored"

# Refused, with a status other than 0 and nothing changed: an empty answer at sysdba's prompt (the
# load refuses it before it touches the server) and a password other than the one a role that exists
# has (neither the block's tesavorin step nor the load changes a password, and both name the command
# that does).
tes_secret=$(secret "$tes") sys_secret=$(secret "$sys")
refusals=(  # tesavorin's password, sysdba's, what the block says
  "${tes_pws[0]}"   ""                "KV_DB_DEFAULT_PASSWORD is unset or empty"
  "${tes_pws[0]}"   "${sys_pws[1]}"   "run db/password.sh $sys"
  "${tes_pws[1]}"   "${sys_pws[0]}"   "run db/password.sh $tes"
)
for ((i = 0; i < ${#refusals[@]}; i += 3)); do
  typed_roles "${refusals[i]}" "${refusals[i + 1]}" &&
    fail "the README's role block exited 0 with a password refused (case $((i / 3 + 1))): $(cat "$scratch/roles.out")"
  grep -q -F "${refusals[i + 2]}" "$scratch/roles.out" ||
    fail "the role block did not say why it stopped (case $((i / 3 + 1))): $(cat "$scratch/roles.out")"
  [ "$(secret "$sys")" = "$sys_secret" ] && [ "$(secret "$tes")" = "$tes_secret" ] ||
    fail "a refused role block changed a secret (case $((i / 3 + 1)))"
done
[ "$(rows)" = "$stored" ] || fail "a refused role block changed the rows: $(rows)"
for how in unset empty; do
  if [ "$how" = unset ]; then no_pw=(-u KV_DB_DEFAULT_PASSWORD); else no_pw=(KV_DB_DEFAULT_PASSWORD=); fi
  got=$(env "${no_pw[@]}" KV_DB_USER="$sys" bash "$top/db/load.sh" postgres "${database}_refused" 2>&1) &&
    fail "db/load.sh loaded with the password $how"
  [[ "$got" == *"KV_DB_DEFAULT_PASSWORD is unset or empty"* ]] || fail "db/load.sh with the password $how did not say why it stopped: $got"
done
[ -z "$(admin -At -c "SELECT 1 FROM pg_database WHERE datname = '${database}_refused'")" ] ||
  fail "a refused load made its database"
set_password "$sys" "" && fail "db/password.sh took an empty password"
[ "$(secret "$sys")" = "$sys_secret" ] || fail "db/password.sh changed the secret of $sys for an empty password"

# Both passwords changed with db/password.sh, then the load and the block run again, all watched: no
# process of the user postgres ever holds a password, the caller's PGPASSWORD and
# KV_DB_DEFAULT_PASSWORD included. What runs as postgres through PATH (env, psql) lingers a moment
# there, so that a password in its environment is seen.
spy=$scratch/spy
mkdir -p "$spy"
for c in env psql; do
  printf '#!/bin/sh\n[ "$(id -un)" != postgres ] || sleep 0.3\nexec %s "$@"\n' "$(command -v "$c")" > "$spy/$c"
  chmod 755 "$spy/$c"
done
cat > "$spy/watch.py" <<'PY'
import os, pwd, sys
# watch.py marks stop seen hits: every process whose real, effective or saved user is postgres, its
# environment searched for each line of `marks`, until `stop` exists.
marks, stop, seen_file, hits_file = sys.argv[1:]
uid = str(pwd.getpwnam("postgres").pw_uid)
wanted = [m for m in open(marks, "rb").read().split(b"\n") if m]
seen, hits = set(), set()
while not os.path.exists(stop):
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/status", "rb") as f:
                uids = next(l for l in f if l.startswith(b"Uid:")).split()[1:4]
            if uid.encode() not in uids:
                continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                env = f.read()
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmd = f.read().replace(b"\0", b" ").strip()
        except (OSError, StopIteration):
            continue
        seen.add(cmd)
        hits.update(cmd for m in wanted if m in env)
open(seen_file, "wb").write(b"\n".join(sorted(seen)))
open(hits_file, "wb").write(b"\n".join(sorted(hits)))
PY
printf '%s\n' "${tes_pws[@]}" "${sys_pws[@]}" > "$spy/marks"
python3 "$spy/watch.py" "$spy/marks" "$spy/stop" "$spy/seen" "$spy/hits" &
watcher=$!
cleanups=("touch '$spy/stop'; wait $watcher" "${cleanups[@]}")
tes_pw=${tes_pws[1]} sys_pw=${sys_pws[1]}
watched=(PATH="$spy:$PATH" KV_DB_DEFAULT_PASSWORD="$sys_pw" PGPASSWORD="$sys_pw")
for who in tes sys; do
  role=${!who} pw=${who}_pw
  set_password "$role" "${!pw}" "${watched[@]}" ||
    fail "db/password.sh $role failed: $(cat "$scratch/password.out")"
  grep -q "changed the password of $role" "$scratch/password.out" || fail "db/password.sh $role said: $(cat "$scratch/password.out")"
done
(cd "$top" && env "${watched[@]}" KV_DB_USER="$sys" bash db/load.sh postgres "$database" > "$scratch/load.out" 2>&1) ||
  fail "db/load.sh failed with the changed password: $(cat "$scratch/load.out")"
tes_secret=$(secret "$tes") sys_secret=$(secret "$sys")
typed_roles "$tes_pw" "$sys_pw" || { cat "$scratch/roles.out" >&2; fail "the README's role block failed with the changed passwords"; }
touch "$spy/stop"
wait "$watcher" || fail "the watch of postgres's processes failed"
grep -q "$spy/psql" "$spy/seen" || fail "the watch saw no psql run as postgres: $(cat "$spy/seen")"
[ ! -s "$spy/hits" ] || fail "processes of postgres held a password: $(cat "$spy/hits")"
[ "$(secret "$tes")" = "$tes_secret" ] && [ "$(secret "$sys")" = "$sys_secret" ] ||
  fail "the role block run again with the same passwords changed a verifier"
[ "$(rows)" = "$stored" ] || fail "the rows did not survive a change of passwords and the role block run again: $(rows)"
got=$(login "$tes" "$tes_pw" -c 'SELECT current_user') || true
[ "$got" = "$tes" ] || fail "the role made as the README says does not log in with its password: $got"
got=$(login "$tes" "${tes_pw%?}" -c 'SELECT current_user') && fail "the role logs in with a shorter password"
got=$(login "$tes" "${tes_pws[0]}" -c 'SELECT current_user') && fail "the role logs in with its first password"
got=$(login "$sys" "$sys_pw" -c "SELECT tableowner FROM pg_tables WHERE tablename = 'cabezal'") || true
[ "$got" = "$sys" ] || fail "db/load.sh with PGHOST=localhost did not load the tables as $sys on port $port: $got"
got=$(admin -At -c "SELECT string_agg(left(rolpassword, 19), ' ') FROM pg_authid WHERE rolname IN ('$tes', '$sys')")
[ "$got" = 'SCRAM-SHA-256$4096: SCRAM-SHA-256$4096:' ] || fail "the roles hold no SCRAM verifiers: $got"
got=$(login "$sys" "$sys_pw" -c 'SHOW client_connection_check_interval') || true
[ "$got" = 1s ] || fail "a new session of the loaded database does not check its client every second: $got"

admin -d "$database" -c "GRANT SELECT ON cabezal TO $tes"

# The verifier of a password beyond ASCII is the one that libpq's login computes: a role given it
# logs in with the password (and with a text that SASLprep makes the same); where SASLprep refuses
# the text, or it is not UTF-8, both sides take its bytes.
prep=kv_readme_prep_$n
admin -c "CREATE ROLE $prep LOGIN"
admin -c "GRANT CONNECT ON DATABASE $database TO $prep"
prep_cases=(  # password, another text that logs in with the same verifier (or -)
  $'p\xc3\xa4ss w\xc3\xb6rd'             -        # Latin letters: kept
  $'\xef\xbd\x90\xef\xbd\x81\xef\xbd\x93s' pass    # full-width letters: NFKC makes ASCII of them
  $'x\xc2\xady\xc2\xa0z'                 'xy z'   # soft hyphen dropped, no-break space a space
  $'\xe1\xb4\xacb'                       -        # unassigned in Unicode 3.2 (NFKC: Ab)
  $'\xc2\xad'                            -        # nothing left once mapped
  $'\xef\xbd\x90\xd7\x90'                -        # left-to-right and right-to-left mixed (NFKC: p)
  $'\xee\x80\x80\xef\xbd\x90'            -        # a private-use character (NFKC: p)
  $'\xff\xfeq'                           -        # not UTF-8
)
for ((i = 0; i < ${#prep_cases[@]}; i += 2)); do
  pw=${prep_cases[i]} other=${prep_cases[i + 1]}
  v=$(printf '%s' "$pw" | "$top/scripts/scram-verifier") || fail "scram-verifier failed on case $((i / 2 + 1))"
  admin -c "ALTER ROLE $prep PASSWORD '$v'"
  got=$(login "$prep" "$pw" -c 'SELECT current_user') || true
  [ "$got" = "$prep" ] || fail "case $((i / 2 + 1)): no login with the password whose verifier was set: $got"
  if [ "$other" != - ]; then
    got=$(login "$prep" "$other" -c 'SELECT current_user') || true
    [ "$got" = "$prep" ] || fail "case $((i / 2 + 1)): no login with the text SASLprep makes of it: $got"
  fi
done

# scram-verifier keeps the verifier it is given only when that is a SCRAM-SHA-256 verifier of this
# very password, with its own salt and iteration count; anything else gets a fresh salt. The current
# verifiers are the server's own (and one of 8192 iterations, made here, that the server takes).
admin -c "SET password_encryption = 'scram-sha-256'" -c "ALTER ROLE $prep PASSWORD 'kvsv-right'"
server_scram=$(secret "$prep")
admin -c "SET password_encryption = 'md5'" -c "ALTER ROLE $prep PASSWORD 'kvsv-right'"
server_md5=$(secret "$prep")
slow=$(python3 - <<'PY'
import base64, hashlib, hmac, os
password, salt, n = b"kvsv-right", os.urandom(16), 8192
salted = hashlib.pbkdf2_hmac("sha256", password, salt, n)
key = lambda name: hmac.new(salted, name, hashlib.sha256).digest()
b64 = lambda b: base64.b64encode(b).decode()
print(f"SCRAM-SHA-256${n}:{b64(salt)}${b64(hashlib.sha256(key(b'Client Key')).digest())}:{b64(key(b'Server Key'))}")
PY
)
admin -c "ALTER ROLE $prep PASSWORD '$slow'"
got=$(login "$prep" kvsv-right -c 'SELECT current_user') || true
[ "$got" = "$prep" ] || fail "the verifier of 8192 iterations made here does not log in: $got"
salt_of() { local rest=${1#SCRAM-SHA-256\$*:}; [ "$rest" != "$1" ] && echo "${rest%%\$*}"; }
keep_cases=(  # current verifier, password, kept or new
  "$server_scram"               kvsv-right kept
  "$slow"                       kvsv-right kept
  "$server_scram"               kvsv-wrong new
  "$slow"                       kvsv-wrong new
  "$server_md5"                 kvsv-right new
  ''                            kvsv-right new
  "${server_scram%?????}"       kvsv-right new   # cut short
)
for ((i = 0; i < ${#keep_cases[@]}; i += 3)); do
  current=${keep_cases[i]} pw=${keep_cases[i + 1]} want=${keep_cases[i + 2]} case=$((i / 3 + 1))
  v=$(printf '%s' "$pw" | KV_CURRENT_VERIFIER=$current "$top/scripts/scram-verifier") ||
    fail "scram-verifier failed on current verifier case $case"
  if [ "$want" = kept ]; then
    [ "$v" = "$current" ] || fail "case $case: the verifier of the same password was not kept: $current became $v"
  else
    [ -n "$(salt_of "$v")" ] && [ "$(salt_of "$v")" != "$(salt_of "$current")" ] ||
      fail "case $case: no verifier with a new salt: $current became $v"
    admin -c "ALTER ROLE $prep PASSWORD '$v'"
    got=$(login "$prep" "$pw" -c 'SELECT current_user') || true
    [ "$got" = "$prep" ] || fail "case $case: the new verifier does not log in with its password: $got"
  fi
done

# The log holds every statement of the runs, and none of the passwords.
grep -q "statement: CREATE ROLE \"$tes\" LOGIN PASSWORD" "$pg/server.log" || fail "the cluster logged no statement of the role block"
grep -q "statement: CREATE ROLE $sys LOGIN CREATEDB PASSWORD" "$pg/server.log" || fail "the cluster logged no statement of db/load.sh"
grep -q "statement: ALTER ROLE \"$sys\" PASSWORD" "$pg/server.log" || fail "the cluster logged no statement of db/password.sh"
no_password_logged() {
  local pw mark
  for pw in "${tes_pws[@]}" "${sys_pws[@]}"; do
    mark=${pw:0:8}
    ! grep -q -F -e "$mark" "$pg/server.log" || fail "the cluster's log holds a password: $(grep -F -e "$mark" "$pg/server.log" | head -n 3)"
  done
}
no_password_logged

# --- PgBouncer, from Debian's pgbouncer.ini changed as the README says, on a free loopback port
# with its files in the scratch folder.
command -v pgbouncer >/dev/null || skip "PgBouncer is not installed (apt-get install pgbouncer)"
b=$scratch/pgbouncer
mkdir -p "$b"
chown postgres:postgres "$b"
if [ -f /etc/pgbouncer/pgbouncer.ini ]; then cp /etc/pgbouncer/pgbouncer.ini "$b/pgbouncer.ini"
else printf '[databases]\n\n[pgbouncer]\n' > "$b/pgbouncer.ini"; fi
# Sets `key = value` in a section: the line of that key is changed, or one is added to the section.
set_key() {
  local section=$1 key=$2 line=$3
  awk -v section="[$section]" -v key="$key" -v line="$line" '
    /^\[/ { if (in_section && !done) { print line; done = 1 } in_section = ($0 == section) }
    in_section && !done && $0 ~ "^" key "[ \t]*=" { print line; done = 1; next }
    { print }
    END { if (in_section && !done) print line }' "$b/pgbouncer.ini" > "$b/ini.new"
  mv "$b/ini.new" "$b/pgbouncer.ini"
}
section=""
while IFS= read -r line; do
  case "$line" in
    ';'*|'') ;;
    '['*']') section=${line#[}; section=${section%]} ;;
    *) set_key "$section" "${line%% =*}" "$line" ;;
  esac
done < <(need_block ini '^; /etc/pgbouncer/pgbouncer.ini' | named)
grep -q '^query_wait_timeout = 20$' "$b/pgbouncer.ini" || fail "the README's PgBouncer block sets no query_wait_timeout of 20"
dead_port=$(free_port)
set_key databases kv_dead "kv_dead = host=127.0.0.1 port=$dead_port dbname=$database"
set_key pgbouncer listen_addr "listen_addr = 127.0.0.1"
set_key pgbouncer auth_file "auth_file = $b/userlist.txt"
set_key pgbouncer logfile "logfile = $b/pgbouncer.log"
set_key pgbouncer pidfile "pidfile = $b/pgbouncer.pid"
set_key pgbouncer unix_socket_dir "unix_socket_dir = $b"
# The userlist as Debian ships it (empty, mode 640), written again by the README's commands.
install -m 640 -o postgres -g postgres /dev/null "$b/userlist.txt"
users=$(need_block sh '^[(]umask 077; f=/etc/pgbouncer/userlist.txt$' | named)
grep -q ' && systemctl restart pgbouncer)$' <<<"$users" || fail "the README's userlist block does not restart PgBouncer"
# Run with the restart asked of systemd noted instead: the test restarts its own PgBouncer.
userlist_block() {  # [sed expressions...]: the block, run as pasted, with these changes
  local text; text=$(sed -e "s|/etc/pgbouncer/userlist.txt|$b/userlist.txt|g" \
                         -e "s|systemctl restart pgbouncer|touch '$b/restarted'|" "$@" <<<"$users")
  rm -f "$b/restarted"
  (cd "$top" && bash -c "$text") > "$b/users.out" 2>&1
}
userlist_block || fail "the README's userlist block failed: $(cat "$b/users.out")"
[ -e "$b/restarted" ] || fail "the README's userlist block did not restart PgBouncer"
[ "$(stat -c '%U:%G %a' "$b/userlist.txt")" = "postgres:postgres 600" ] ||
  fail "the userlist is not postgres's alone: $(stat -c '%U:%G %a' "$b/userlist.txt")"
[ "$(grep -c '^"kv_readme_[a-z]*_[0-9]*" "SCRAM-SHA-256\$' "$b/userlist.txt")" = 2 ] ||
  fail "the userlist does not hold the two logins' secrets: $(cut -c1-40 "$b/userlist.txt")"
# A userlist block that cannot read both secrets changes nothing: the file stays byte for byte,
# PgBouncer is not restarted, no new file is left, and the block says why and ends with a status
# other than 0.
cp -p "$b/userlist.txt" "$b/userlist.before"
for broken in "the cluster not answering on PGPORT" "a login missing"; do
  case "$broken" in
    *PGPORT) (export PGPORT=$dead_port; userlist_block) ;;
    *missing) userlist_block -e "s/'$tes')/'kv_no_such_role')/" ;;
  esac && fail "the userlist block exited 0 with $broken: $(cat "$b/users.out")"
  cmp -s "$b/userlist.before" "$b/userlist.txt" || fail "the userlist block changed the file with $broken"
  [ ! -e "$b/restarted" ] || fail "the userlist block restarted PgBouncer with $broken"
  [ ! -e "$b/userlist.txt.new" ] || fail "the userlist block left its new file with $broken"
  grep -q 'left as they were' "$b/users.out" || fail "the userlist block did not say why it stopped with $broken: $(cat "$b/users.out")"
done

pgb=""
stop_pgbouncer() {
  [ -n "$pgb" ] || return 0
  kill -TERM -- "-$pgb" 2>/dev/null || true
  wait "$pgb" 2>/dev/null || true
  pgb=""
}
# A loaded machine may take a while to start it; one that fails ends the wait at once.
start_pgbouncer() {  # port: whether it listens there
  for _ in $(seq 1 50); do port_in_use "$1" || break; sleep 0.1; done
  set_key pgbouncer listen_port "listen_port = $1"
  setsid runuser -u postgres -- pgbouncer "$b/pgbouncer.ini" >"$b/out" 2>&1 &
  pgb=$!
  bash "$top/tests/support/reap_with.sh" record "$scratch" "$pgb"
  for _ in $(seq 1 600); do port_in_use "$1" && return 0; kill -0 "$pgb" 2>/dev/null || break; sleep 0.1; done
  stop_pgbouncer
  return 1
}
cleanups=("stop_pgbouncer" "${cleanups[@]}")
for _ in 1 2 3 4 5; do
  bport=$(free_port)
  start_pgbouncer "$bport" && break
  bport=""
done
[ -n "$bport" ] || fail "PgBouncer did not start: $(cat "$b/out" "$b/pgbouncer.log" 2>/dev/null)"
through() {  # login password query: through PgBouncer, as the programs reach it
  PGPASSWORD=$2 psql -X -At -h 127.0.0.1 -p "$bport" -U "$1" -d "${4:-$database}" -c "$3" 2>&1
}
got=$(through "$tes" "$tes_pw" 'SELECT count(*) FROM cabezal') || true
[ "$got" = 1 ] || fail "tesavorin's login did not pass PgBouncer: $got ($(tail -n 5 "$b/pgbouncer.log"))"
got=$(through "$sys" "$sys_pw" 'SELECT current_user') || true
[ "$got" = "$sys" ] || fail "sysdba's login did not pass PgBouncer: $got ($(tail -n 5 "$b/pgbouncer.log"))"
# A server that does not answer: the client hears so within the wait the README sets (a generous
# bound; PgBouncer's own default would keep it 120 s).
start=$SECONDS
got=$(PGPASSWORD=$sys_pw timeout 60 psql -X -At -h 127.0.0.1 -p "$bport" -U "$sys" -d kv_dead -c 'SELECT 1' 2>&1) &&
  fail "a client of a dead server was answered: $got"
waited=$((SECONDS - start))
[ "$waited" -lt 40 ] || fail "a client of a dead server waited ${waited}s"
dead_answer=$got

# The role block and the load again with the same passwords, the userlist written before: both
# secrets stay byte for byte, and once the server restarts (PgBouncer's server connections gone, new
# ones made with what each client proved against the userlist) both logins still pass PgBouncer.
tes_secret=$(secret "$tes") sys_secret=$(secret "$sys")
typed_roles "$tes_pw" "$sys_pw" ||
  { cat "$scratch/roles.out" >&2; fail "the README's role and load commands failed with the same passwords"; }
[ "$(secret "$tes")" = "$tes_secret" ] || fail "running the role block again with the same password changed the secret of $tes"
[ "$(secret "$sys")" = "$sys_secret" ] || fail "running db/load.sh again with the same password changed the secret of $sys"
as_pg "$pgbin/pg_ctl" -D "$pg/data" -l "$pg/server.log" -w -m fast restart >/dev/null || fail "the test's cluster did not restart"
for who in tes sys; do
  role=${!who} pw=${who}_pw
  got=$(through "$role" "${!pw}" 'SELECT current_user') || true
  [ "$got" = "$role" ] || fail "after the same password again and a restart of the server, $role's login did not pass PgBouncer: $got"
done

# Both passwords changed as the README's recipe says, one role at a time: the new password file
# beside the one in use (the web servers' files as the README writes them), the role, the userlist
# block, the new file moved into place. Every row stays, and both logins pass PgBouncer with the
# passwords of the files.
etc=$scratch/etc
files=$(need_block sh '^install -d -m 755 /etc/korvantel' | sed -e "s|/etc/korvantel|$etc|g")
printf '%s\n%s\n' "$sys_pw" "$tes_pw" | (cd "$top" && bash -c "$files") > "$scratch/files.out" 2>&1 ||
  fail "the README's password files were not written: $(cat "$scratch/files.out")"
new_file=$(need_block sh "^[(]umask 077 && IFS= read -rsp 'New password of sysdba: '")
move=$(need_block sh '^mv /etc/korvantel/sysdba[.]password[.]new ')
for who in tes sys; do
  role=${!who} pw=${who}_pws[2] old=${who}_pw
  name=$(if [ "$who" = tes ]; then echo tesavorin; else echo sysdba; fi)
  for_role() { sed -e "s/sysdba/$name/g" -e "s|/etc/korvantel|$etc|g"; }
  printf '%s\n' "${!pw}" | bash -c "$(for_role <<<"$new_file")" > "$scratch/files.out" 2>&1 ||
    fail "the recipe's new password file of $name was not written: $(cat "$scratch/files.out")"
  [ "$(cat "$etc/$name.password")" = "${!old}" ] || fail "the recipe's first step changed the file in use of $name"
  set_password "$role" "${!pw}" || fail "db/password.sh $role failed: $(cat "$scratch/password.out")"
  userlist_block || fail "the README's userlist block failed after the change of $role: $(cat "$b/users.out")"
  bash -c "$(for_role <<<"$move")" || fail "the recipe's move of the new password file of $name failed"
  [ "$(stat -c '%a %U' "$etc/$name.password")" = "600 www-data" ] || fail "the new password file of $name is $(stat -c '%a %U' "$etc/$name.password")"
done
stop_pgbouncer
start_pgbouncer "$bport" || fail "PgBouncer did not start again on port $bport: $(cat "$b/out")"
for who in tes sys; do
  role=${!who} name=$(if [ "$who" = tes ]; then echo tesavorin; else echo sysdba; fi)
  got=$(through "$role" "$(cat "$etc/$name.password")" 'SELECT current_user') || true
  [ "$got" = "$role" ] || fail "after the recipe's change of passwords, $role's login did not pass PgBouncer: $got"
done
[ "$(rows)" = "$stored" ] || fail "the rows did not survive the recipe's change of passwords: $(rows)"

# Only --anew drops the tables, and it names each one with its rows before; the demo's rows then
# come in once, and loading them again neither fails, nor adds a row, nor overwrites one.
load_again() { (cd "$top" && KV_DB_USER=$sys KV_DB_DEFAULT_PASSWORD=${sys_pws[2]} bash db/load.sh postgres "$database" "$@") > "$scratch/load.out" 2>&1; }
load_again --anew || fail "db/load.sh --anew failed: $(cat "$scratch/load.out")"
grep -qx 'load.sh --anew: drops table auditoriaPickeos (1 rows)' "$scratch/load.out" &&
  grep -qx 'load.sh --anew: drops table Cabezal (1 rows)' "$scratch/load.out" ||
  fail "db/load.sh --anew did not say what it drops: $(cat "$scratch/load.out")"
[ "$(rows)" = "0 0" ] || fail "db/load.sh --anew left rows: $(rows)"
load_again --demo || fail "db/load.sh --demo failed: $(cat "$scratch/load.out")"
admin -d "$database" -c "UPDATE auditoriaPickeos SET cantidad = 99 WHERE codigo = 310 AND orden = 1"
load_again --demo || fail "db/load.sh --demo failed on the demo's rows: $(cat "$scratch/load.out")"
got=$(admin -d "$database" -At -c "SELECT count(*) || ' ' || sum(cantidad) FROM auditoriaPickeos")
[ "$got" = "3 108.5" ] || fail "db/load.sh --demo again added or overwrote rows (3 lines of 99, 7.5 and 2 expected): $got"

no_password_logged
echo "the README's PostgreSQL commands make logins that pass PgBouncer, keep every row run again and through a change of passwords; a dead server answered in ${waited}s: $dead_answer"
