#!/usr/bin/env bash
# Checks the administrator's blocks of README.md's deploying section.
#   deploy_snippets_test.sh            the Apache and nginx configurations pass the servers' own
#                                      syntax checks, each placed in the smallest configuration
#                                      around it; the build configures with GoogleTest out of reach
#   deploy_snippets_test.sh postgres   the PostgreSQL commands, run as written: a role whose password
#                                      holds $ ` ' " and a backslash logs in with it, db/load.sh loads
#                                      with PGHOST=localhost set, both run twice on the cluster that
#                                      PGPORT names and no password reaches its log; db/load.sh
#                                      refuses an empty or unset password with nothing changed, hides
#                                      the password from what it runs as postgres and has the
#                                      database check its clients every second; the verifier of
#                                      passwords beyond ASCII is libpq's, and a role's verifier is kept
#                                      for the same password only; and the PgBouncer blocks (Debian's
#                                      pgbouncer.ini changed as they say) write a userlist of
#                                      postgres's alone, let both logins through, still after the
#                                      commands run again with the same passwords and the server
#                                      restarts, and again after other passwords and the userlist
#                                      block, and answer a client of a dead server within the wait
#                                      they set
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
named() {
  sed -e "s/tesavorin/$tes/g" -e "s/sysdba/$sys/g" -e "s/korvantel/$database/g" -e "s/port=5432/port=$port/g"
}

# The role block and the load, fed the passwords as if typed at the prompts; run twice, the second
# time with other passwords, as when the administrator runs them again.
roles=$(need_block sh "^IFS= read -rsp 'Password of tesavorin: '" | named)
typed_roles() {  # tesavorin's password, sysdba's
  printf '%s\n%s\n' "$1" "$2" > "$scratch/typed"
  (cd "$top" && KV_DB_USER=$sys bash -euo pipefail -c "$roles" < "$scratch/typed" > "$scratch/roles.out" 2>&1)
}
for round in 0 1; do
  typed_roles "${tes_pws[round]}" "${sys_pws[round]}" ||
    { cat "$scratch/roles.out" >&2; fail "the README's role and load commands failed (run $((round + 1)))"; }
done
secret() { admin -At -c "SELECT rolpassword FROM pg_authid WHERE rolname = '$1'"; }
tes_pw=${tes_pws[1]} sys_pw=${sys_pws[1]}
login() {  # login password [psql arguments...]: the first value of a query over TCP
  local who=$1 pw=$2; shift 2
  PGPASSWORD=$pw psql -X -At -h 127.0.0.1 -p "$port" -U "$who" -d "$database" "$@" 2>&1
}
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

# No password, no change: an empty answer at sysdba's prompt stops the block, and db/load.sh refuses
# an unset or empty KV_DB_DEFAULT_PASSWORD before it touches the server (not even a database is made).
refused='KV_DB_DEFAULT_PASSWORD is unset or empty'
sys_secret=$(secret "$sys")
typed_roles "$tes_pw" "" && fail "the README's role block went on with an empty password of sysdba"
grep -q "$refused" "$scratch/roles.out" || fail "the role block's load did not say why it stopped: $(cat "$scratch/roles.out")"
for how in unset empty; do
  if [ "$how" = unset ]; then no_pw=(-u KV_DB_DEFAULT_PASSWORD); else no_pw=(KV_DB_DEFAULT_PASSWORD=); fi
  got=$(env "${no_pw[@]}" KV_DB_USER="$sys" bash "$top/db/load.sh" postgres "${database}_refused" 2>&1) &&
    fail "db/load.sh loaded with the password $how"
  [[ "$got" == *"$refused"* ]] || fail "db/load.sh with the password $how did not say why it stopped: $got"
done
[ "$(secret "$sys")" = "$sys_secret" ] || fail "a refused load changed the secret of $sys"
[ -z "$(admin -At -c "SELECT 1 FROM pg_database WHERE datname = '${database}_refused'")" ] ||
  fail "a refused load made its database"

# What db/load.sh runs as postgres gets neither the password nor PGPASSWORD: a psql first in PATH
# notes the environment that each psql run as postgres is given.
spy=$scratch/spy
mkdir -p "$spy/env"
chown postgres "$spy/env"
cat > "$spy/psql" <<SH
#!/bin/sh
[ "\$(id -un)" != postgres ] || env > "$spy/env/\$\$"
exec $(command -v psql) "\$@"
SH
chmod 755 "$spy/psql"
(cd "$top" && PATH=$spy:$PATH KV_DB_USER=$sys KV_DB_DEFAULT_PASSWORD=$sys_pw PGPASSWORD=$sys_pw \
   bash db/load.sh postgres "$database" > "$scratch/spy.out" 2>&1) || fail "db/load.sh failed: $(cat "$scratch/spy.out")"
[ "$(find "$spy/env" -type f | wc -l)" -ge 2 ] || fail "the psql of db/load.sh did not run as postgres through PATH"
! grep -l -F -e "$sys_pw" -e PGPASSWORD= -e KV_DB_DEFAULT_PASSWORD= "$spy/env"/* >&2 ||
  fail "a psql run as postgres by db/load.sh was given the password"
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
grep -q "statement: ALTER ROLE $tes PASSWORD" "$pg/server.log" || fail "the cluster logged no statement of the role block"
grep -q "statement: ALTER ROLE \"$sys\" PASSWORD" "$pg/server.log" || fail "the cluster logged no statement of db/load.sh"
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
users=$(need_block sh '^[(]umask 077 && runuser -u postgres -- psql -X -At ' | named)
grep -qx 'systemctl restart pgbouncer' <<<"$users" || fail "the README's userlist block does not restart PgBouncer"
# Run without the restart, which the test makes of its own PgBouncer.
users=$(grep -v '^systemctl ' <<<"$users" | sed -e "s|/etc/pgbouncer/userlist.txt|$b/userlist.txt|g")
(cd "$top" && bash -euo pipefail -c "$users") || fail "the README's userlist commands failed"
[ "$(stat -c '%U:%G %a' "$b/userlist.txt")" = "postgres:postgres 600" ] ||
  fail "the userlist is not postgres's alone: $(stat -c '%U:%G %a' "$b/userlist.txt")"
[ "$(grep -c '^"kv_readme_[a-z]*_[0-9]*" "SCRAM-SHA-256\$' "$b/userlist.txt")" = 2 ] ||
  fail "the userlist does not hold the two logins' secrets: $(cut -c1-40 "$b/userlist.txt")"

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
[ "$got" = 0 ] || fail "tesavorin's login did not pass PgBouncer: $got ($(tail -n 5 "$b/pgbouncer.log"))"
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

# Other passwords: new secrets, and the README's userlist block (the file written anew, PgBouncer
# restarted) lets both logins through again with them.
typed_roles "${tes_pws[2]}" "${sys_pws[2]}" ||
  { cat "$scratch/roles.out" >&2; fail "the README's role and load commands failed with other passwords"; }
(cd "$top" && bash -euo pipefail -c "$users") || fail "the README's userlist commands failed after the change"
stop_pgbouncer
start_pgbouncer "$bport" || fail "PgBouncer did not start again on port $bport: $(cat "$b/out")"
for who in tes sys; do
  role=${!who} pw=${who}_pws[2]
  got=$(through "$role" "${!pw}" 'SELECT current_user') || true
  [ "$got" = "$role" ] || fail "after a changed password and the userlist block, $role's login did not pass PgBouncer: $got"
done
no_password_logged
echo "the README's PostgreSQL commands make logins that pass PgBouncer, run again with the same and with other passwords; a dead server answered in ${waited}s: $dead_answer"
