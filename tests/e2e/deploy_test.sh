#!/usr/bin/env bash
# Serves the programs as README.md's deploying section says, through a real web server, and checks
# that the README's curl session answers as it does through the demo.
#   deploy_test.sh <apache|nginx> <folder of the built programs>
# Everything lives in a scratch folder: the README's paths (/srv/korvantel, /var/lib/korvantel,
# /etc/korvantel, /etc/odbc.ini, /etc/odbcinst.ini, /run/fcgiwrap.socket) are moved under it, the
# servers listen on free loopback ports, and the machine's own servers and configuration are not
# touched. The README's own blocks lay out the folders, write site.cfg, the data sources and the
# password files, load the SQLite database, configure the server and make the requests; fcgiwrap
# gets the arguments that Debian's systemd unit gives it from the README's /etc/default/fcgiwrap.
# On SQLite: answers must equal the demo's apart from the times and the data-source name in the
# request log's lines; an upload to Tesavorin and a save to auditorias whose bodies come chunked,
# without a length, must be read whole; Apache's error log must hold no AH01630 (a look-up denied
# by Debian's <Directory />, which the test's configuration carries as Debian's does); a body of the
# programs' own limit must reach them and one byte more be refused by the server with 413.
# On PostgreSQL (a cluster of the test's own, since the programs' login names are fixed): the two
# logins' passwords, texts that the servers' configurations would read as their own syntax, reach
# the programs through the README's password files, shown by the logins succeeding; a password file
# open to others fails the login with a line in the server's error log; and no request leaves a
# file of psqlODBC's in /tmp with the README's driver settings, where Debian's own leave one.
# Run as root, the servers run the programs as www-data, as on Debian. A server (or PostgreSQL) that
# is not installed or cannot start here skips the test (exit 77), saying why; under CI=true, where
# scripts/install-deps.sh installs them, that is a failure.
set -euo pipefail
server=${1:?apache or nginx}
bin=$(realpath "${2:?the folder of the built programs}")
top=$(cd "$(dirname "$0")/../.." && pwd)
root_run=""; [ "$(id -u)" = 0 ] && root_run=yes

scratch=$(mktemp -d "/tmp/kv-deploy-$server.XXXXXX")
chmod 755 "$scratch"
# The servers, the cluster and the scratch folder end with this test, also when it is killed or
# times out: each server's group is recorded as soon as it starts.
bash "$top/tests/support/reap_with.sh" $$ "$scratch" "$scratch/pg/data"
record() { bash "$top/tests/support/reap_with.sh" record "$scratch" "$1"; }
groups=()  # process groups started here (each started with setsid)
end_groups() {
  for g in "$@"; do kill -TERM -- "-$g" 2>/dev/null || true; done
  for g in "$@"; do
    for _ in $(seq 1 100); do kill -0 -- "-$g" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$g" 2>/dev/null || true
  done
}
stop() {
  end_groups "${groups[@]}"
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap stop EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
skip() {
  if [ "${CI:-}" = true ]; then fail "$* (under CI the server must be installed and start)"; fi
  echo "SKIP: $*"
  exit 77
}

# The first fenced block of a language whose first line matches a regular expression.
block() {
  awk -v lang="$1" -v first="$2" '
    $0 == "```" lang { on = 1; n = 0; text = ""; next }
    on && $0 == "```" { on = 0; if (ok) { printf "%s", text; exit } next }
    on { if (n++ == 0) ok = ($0 ~ first); text = text $0 "\n" }' "$top/README.md"
}
need_block() {
  local b; b=$(block "$1" "$2")
  [ -n "$b" ] || fail "README.md has no $1 block starting with /$2/"
  printf '%s\n' "$b"
}

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
free_port() {
  local p
  while :; do p=$((20000 + RANDOM % 30000)); port_in_use "$p" || { echo "$p"; return; }; done
}
# Waits until a port accepts connections while the process lives (its own process, not its group:
# just after the fork, the group does not exist yet). A loaded machine may take a while.
wait_port() {
  for _ in $(seq 1 1200); do
    port_in_use "$1" && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

case "$server" in
  apache) [ -x /usr/sbin/apache2 ] && [ -f /usr/lib/apache2/modules/mod_cgid.so ] ||
            skip "Apache with mod_cgid is not installed (apt-get install apache2-bin)" ;;
  nginx) [ -x /usr/sbin/nginx ] || skip "nginx is not installed (apt-get install nginx)"
         [ -x /usr/sbin/fcgiwrap ] || skip "fcgiwrap is not installed (apt-get install fcgiwrap)" ;;
  *) fail "unknown server $server" ;;
esac

# The README's session, each answer as its status, content type and body, with the request log's
# times and data-source name made alike.
session=$(need_block sh '^B=http://127[.]0[.]0[.]1:8080/')$'\n'$(need_block sh '^curl -F ')
run_session() {
  local base=$1 out=$2
  : > "$out"
  curl() {
    command curl -sS --noproxy '*' --max-time 180 -o "$scratch/body" -w '%{http_code} %{content_type}\n' "$@" >> "$out"
    sed -E -e 's/^(,?")[0-9]{2}:[0-9]{2}:[0-9]{2}:[0-9]+ - /\1<time> - /' \
           -e 's/(CON ALIAS )[A-Za-z0-9_]+/\1<alias>/' "$scratch/body" >> "$out"
    printf '\n----\n' >> "$out"
  }
  (cd "$top" && eval "${session//http:\/\/127.0.0.1:8080/$base}")
  unset -f curl
}

# --- The demo's answers.
demo_port=""
for _ in 1 2 3 4 5; do
  demo_port=$(free_port)
  KV_PORT=$demo_port KV_BIN_DIR=$bin KV_DEMO_DIR="$scratch/demo" setsid "$top/scripts/demo.sh" >"$scratch/demo.out" 2>&1 &
  demo=$!
  record "$demo"
  if wait_port "$demo_port" "$demo"; then groups+=("$demo"); break; fi
  kill -KILL -- "-$demo" 2>/dev/null || kill -KILL "$demo" 2>/dev/null || true
  wait "$demo" 2>/dev/null || true; demo_port=""
done
[ -n "$demo_port" ] || { cat "$scratch/demo.out" >&2; fail "the demo did not start"; }
run_session "http://127.0.0.1:$demo_port" "$scratch/demo.answers"
kill -TERM -- "-${groups[0]}"; wait "${groups[0]}" 2>/dev/null || true; groups=()
[ "$(grep -c '^200 ' "$scratch/demo.answers")" = 8 ] || { cat "$scratch/demo.answers" >&2; fail "the demo did not answer the session"; }

# --- The deployment, as the README lays it out.
R=$scratch/root
mkdir -p "$R/etc" "$R/run"
relocate() {
  sed -e "s|/srv/korvantel|$R/srv/korvantel|g" -e "s|/var/lib/korvantel|$R/var/lib/korvantel|g" \
      -e "s|/etc/korvantel|$R/etc/korvantel|g" -e "s|/etc/odbc.ini|$R/etc/odbc.ini|g" \
      -e "s|/etc/odbcinst.ini|$R/etc/odbcinst.ini|g" -e "s|/run/fcgiwrap.socket|$R/run/fcgiwrap.socket|g"
}
# As root the steps run as written; otherwise the programs' user is the test's own.
as_user() {
  if [ -n "$root_run" ]; then cat
  else sed -e 's/ -o www-data -g www-data//g' -e 's/runuser -u www-data -- //g' -e 's/^chown www-data:www-data .*/true/'; fi
}
steps=$(need_block sh '^cmake -S [.] -B build' | grep -v '^cmake ' | sed -e "s|build/bin/|$bin/|g" | relocate | as_user)
(cd "$top" && eval "$steps")
need_block ini '^DBALIASDEPOSITO=' > "$R/srv/korvantel/cgi-bin/site.cfg"
load=$(need_block sh '^runuser -u www-data -- sqlite3 ' | relocate | as_user)
(cd "$top" && eval "$load" && eval "${load//schema.sql/demo.sql}")  # the demo's data, as the README says
need_block ini '^; /etc/odbc.ini on SQLite' | relocate > "$R/etc/odbc.ini"
# The machine's drivers, and this file as the only system data sources.
cp /etc/odbcinst.ini "$R/etc/odbcinst.ini"
chmod 755 "$R" "$R/etc" "$R/run"

if [ "$server" = nginx ]; then
  n=$scratch/nginx
  mkdir -p "$n/temp"
  [ -n "$root_run" ] && chown www-data:www-data "$n/temp" "$R/run"
  # fcgiwrap as Debian's systemd unit starts it, from the README's /etc/default/fcgiwrap. systemd
  # builds the arguments of ExecStart (systemd.service(5)): a word "${NAME}" becomes exactly one
  # argument, the variable's whole value, and a word "$NAME" the value's words split at blanks. The
  # variables are the unit's Environment=, then its EnvironmentFile= (systemd.exec(5)): NAME=value
  # lines, the value bare (blanks around it dropped) or wholly in double quotes (backslash escapes)
  # or in single quotes. What this reading does not cover fails the test rather than being guessed.
  unit=/lib/systemd/system/fcgiwrap.service
  [ -f "$unit" ] || fail "fcgiwrap's systemd unit is not at $unit"
  declare -A unit_env=()
  env_assign() {
    [[ "$1" =~ ^([A-Za-z_][A-Za-z0-9_]*)[[:blank:]]*=[[:blank:]]*(.*)$ ]] || fail "not an assignment: $1"
    local name=${BASH_REMATCH[1]} value=${BASH_REMATCH[2]}
    if [[ "$value" =~ ^\"(([^\"\\]|\\.)*)\"[[:blank:]]*$ ]]; then
      value=$(printf '%s' "${BASH_REMATCH[1]}" | sed -E 's/\\(.)/\1/g')
    elif [[ "$value" =~ ^\'([^\']*)\'[[:blank:]]*$ ]]; then
      value=${BASH_REMATCH[1]}
    elif [[ "$value" =~ [\"\'\\] ]]; then
      fail "this test does not read the value as systemd would: $1"
    else
      value=${value%"${value##*[![:blank:]]}"}
    fi
    unit_env[$name]=$value
  }
  unit_lines() { sed -n "s/^$1=//p" "$unit"; }
  while read -r line; do
    [[ "$line" =~ [\"\'] ]] && fail "this test does not read quoted Environment= lines: $line"
    read -ra words <<< "$line"
    for w in "${words[@]}"; do env_assign "$w"; done
  done < <(unit_lines Environment)
  while read -r file; do
    [ "${file#-}" = /etc/default/fcgiwrap ] || fail "fcgiwrap's unit reads ${file#-}, not /etc/default/fcgiwrap"
    while IFS= read -r line; do
      line=${line#"${line%%[![:blank:]]*}"}
      case "$line" in ''|'#'*|';'*) ;; *) env_assign "$line" ;; esac
    done < <(need_block sh '^# /etc/default/fcgiwrap')
  done < <(unit_lines EnvironmentFile)
  exec_start=$(unit_lines ExecStart | tail -n 1)
  while [[ "$exec_start" =~ ^[-@:+!](.*)$ ]]; do exec_start=${BASH_REMATCH[1]}; done
  [[ "$exec_start" =~ [\"\'\\] ]] && fail "this test does not split a quoted ExecStart: $exec_start"
  read -ra words <<< "$exec_start"
  argv=()
  for w in "${words[@]}"; do
    if [[ "$w" =~ ^\$\{([A-Za-z_][A-Za-z0-9_]*)\}$ ]]; then
      argv+=("${unit_env[${BASH_REMATCH[1]}]-}")
    elif [[ "$w" =~ ^\$([A-Za-z_][A-Za-z0-9_]*)$ ]]; then
      read -ra split <<< "${unit_env[${BASH_REMATCH[1]}]-}"
      argv+=("${split[@]}")
    elif [[ "$w" == *'$'* ]]; then
      fail "this test reads only variables that are whole words of ExecStart: $exec_start"
    else
      argv+=("$w")
    fi
  done
  [ "${argv[0]}" = /usr/sbin/fcgiwrap ] || fail "fcgiwrap's unit starts ${argv[0]}"
  # As the unit's user, with a clean environment but for this test's system data sources. The unit
  # takes its socket from systemd's fcgiwrap.socket; here fcgiwrap binds the test's own.
  unit_user=$(unit_lines User | tail -n 1)
  wrap=(env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin ODBCSYSINI="$R/etc")
  [ -n "$root_run" ] && wrap=(runuser -u "${unit_user:-root}" -- "${wrap[@]}")
  setsid "${wrap[@]}" "${argv[@]}" -s "unix:$R/run/fcgiwrap.socket" >"$n/fcgiwrap.out" 2>&1 &
  fcgi=$!
  groups+=("$fcgi")
  record "$fcgi"
  for _ in $(seq 1 100); do [ -S "$R/run/fcgiwrap.socket" ] && break; kill -0 "$fcgi" 2>/dev/null || break; sleep 0.1; done
  [ -S "$R/run/fcgiwrap.socket" ] ||
    fail "fcgiwrap did not start with the arguments that systemd gives it ($(printf '[%s] ' "${argv[@]:1}")): $(cat "$n/fcgiwrap.out")"
  # The README gives it children: fcgiwrap forks them once its socket is bound.
  running=0
  for _ in $(seq 1 100); do
    running=$(pgrep -c -g "$fcgi" -x fcgiwrap || true)
    [ "$running" -gt 2 ] && break
    sleep 0.1
  done
  [ "$running" -gt 2 ] ||
    fail "fcgiwrap runs $((running - 1)) children with the arguments that systemd gives it ($(printf '[%s] ' "${argv[@]:1}"))"
fi

# The README's site for the phase: on SQLite without the lines of the password files, as it says.
phase=sqlite
site_block() {
  if [ "$phase" = sqlite ]; then need_block "$@" | grep -v 'PASSWORD_FILE'; else need_block "$@"; fi | relocate
}
# Writes the server's configuration for a port and starts it; returns non-zero when it does not come up.
start_server() {
port=$1
case "$server" in
  apache)
    modules=/usr/lib/apache2/modules
    mkdir -p "$scratch/apache/cgi-bin"
    site=$(site_block apache '^<VirtualHost [*]:80>' | sed -e "s|<VirtualHost \*:80>|<VirtualHost *:$port>|")
    user_lines=""; [ -n "$root_run" ] && user_lines=$'User www-data\nGroup www-data'
    cat > "$scratch/apache/httpd.conf" <<CONF
LoadModule mpm_event_module $modules/mod_mpm_event.so
LoadModule authz_core_module $modules/mod_authz_core.so
LoadModule alias_module $modules/mod_alias.so
LoadModule env_module $modules/mod_env.so
LoadModule cgid_module $modules/mod_cgid.so
ServerName localhost
$user_lines
Listen 127.0.0.1:$port
DefaultRuntimeDir $scratch/apache
PidFile $scratch/apache/httpd.pid
ErrorLog $scratch/apache/error.log
ScriptSock $scratch/apache/cgisock
DocumentRoot $scratch/apache/htdocs
# As Debian's apache2.conf: nothing of the file system is served unless a block grants it.
<Directory />
    Options FollowSymLinks
    AllowOverride None
    Require all denied
</Directory>
# What Debian's serve-cgi-bin.conf declares server-wide: the site's own programs must win over it.
ScriptAlias /cgi-bin/ $scratch/apache/cgi-bin/
# This test's system data sources, in place of /etc/odbc.ini.
SetEnv ODBCSYSINI $R/etc
$site
CONF
    chmod 600 "$scratch/apache/httpd.conf"
    mkdir -p "$scratch/apache/htdocs"
    log=$scratch/apache/error.log
    /usr/sbin/apache2 -t -f "$scratch/apache/httpd.conf" 2>"$scratch/apache/check" ||
      { cat "$scratch/apache/check" >&2; fail "apache2 -t rejects the README's block"; }
    setsid /usr/sbin/apache2 -f "$scratch/apache/httpd.conf" -DFOREGROUND >"$scratch/apache/out" 2>&1 &
    started=$!
    record "$started"
    wait_port "$port" "$started" && { groups+=("$started"); server_group=$started; return 0; }
    kill -KILL "$started" 2>/dev/null || true; wait "$started" 2>/dev/null || true
    why="Apache did not start here: $(cat "$scratch/apache/out" "$log" 2>/dev/null)"
    return 1
    ;;
  nginx)
    n=$scratch/nginx
    site=$(site_block nginx '^server [{]' | sed -e "s|listen 80;|listen 127.0.0.1:$port;|")
    user_line=""; [ -n "$root_run" ] && user_line="user www-data;"
    cat > "$n/nginx.conf" <<CONF
$user_line
pid $n/nginx.pid;
error_log $n/error.log;
daemon off;
events {}
http {
  access_log off;
  client_body_temp_path $n/temp/body;
  fastcgi_temp_path $n/temp/fastcgi;
  proxy_temp_path $n/temp/proxy;
  uwsgi_temp_path $n/temp/uwsgi;
  scgi_temp_path $n/temp/scgi;
$site
}
CONF
    chmod 600 "$n/nginx.conf"
    log=$n/error.log
    /usr/sbin/nginx -t -q -p "$n" -e "$log" -c "$n/nginx.conf" 2>"$n/check" ||
      { cat "$n/check" >&2; fail "nginx -t rejects the README's block"; }
    setsid /usr/sbin/nginx -p "$n" -e "$log" -c "$n/nginx.conf" >"$n/out" 2>&1 &
    started=$!
    record "$started"
    wait_port "$port" "$started" && { groups+=("$started"); server_group=$started; return 0; }
    kill -KILL "$started" 2>/dev/null || true; wait "$started" 2>/dev/null || true
    why="nginx did not start here: $(cat "$n/out" "$log" 2>/dev/null)"
    return 1
    ;;
esac
}
# A port may be taken between its choice and the server's bind: then another is tried.
serve() {
  local up=""
  for _ in 1 2 3 4 5; do start_server "$(free_port)" && { up=yes; break; }; done
  [ -n "$up" ] || skip "$why"
}
serve

run_session "http://127.0.0.1:$port" "$scratch/$server.answers"
if ! diff -u "$scratch/demo.answers" "$scratch/$server.answers"; then
  echo "--- $server's error log" >&2; cat "$log" >&2 || true
  fail "$server's answers differ from the demo's"
fi
if [ "$server" = apache ] && grep -q AH01630 "$log"; then
  grep AH01630 "$log" | head -n 5 >&2
  fail "Apache denied $(grep -c AH01630 "$log") look-ups (AH01630): the README's block leaves the document root to Debian's <Directory />"
fi

# Bodies without a length (Transfer-Encoding: chunked), as Apache's mod_cgid hands them on: an upload
# whose entries differ from the fallback file's (the fallback standing in for it would be caught),
# and a counted line.
base=http://127.0.0.1:$port/cgi-bin
db=$R/var/lib/korvantel/data/korvantel.db
mkdir -p "$scratch/upload"
sed -e 's/,,,,,7,,"210012340018"/,,,,,71,,"210055550017"/' -e 's/,,,,,8,,"219876540011"/,,,,,72,,"219999990013"/' \
  "$top/db/QO210817.TXT" > "$scratch/upload/QO210817.TXT"
grep -q '"210055550017"' "$scratch/upload/QO210817.TXT" || fail "the upload's file was not made"
chunked() { command curl -sS --noproxy '*' --max-time 180 -H 'Transfer-Encoding: chunked' "$@" 2>&1 || true; }
faults=()
answer=$(chunked -F "archivo=@$scratch/upload/QO210817.TXT" "$base/Tesavorin")
stored=$(sqlite3 "$db" "SELECT count(*) FROM Cabezal WHERE Rut IN ('210055550017', '219999990013')")
case "$answer" in
  *"<Id>7</Id>"*|*"<Id>8</Id>"*) faults+=("a chunked upload answered the fallback's entries: $answer") ;;
  *"<Id>71</Id>"*"<Id>72</Id>"*) [ "$stored" = 2 ] || faults+=("a chunked upload stored $stored of its 2 entries") ;;
  *) faults+=("a chunked upload was not read; Tesavorin answered: $answer") ;;
esac
answer=$(chunked -b dispositivo=PDA01 -d codigo=310 -d articuloCodigo=4411 -d cantidad=3 \
  -d ubicacion=q-71 -d caja=C2 "$base/auditorias/salvo_linea")
saved=$(sqlite3 "$db" "SELECT count(*) FROM auditoriaPickeos WHERE upper(ubicacion) = 'Q-71' AND cantidad = 3")
if ! [[ "$answer" =~ \"codigo\":\ *0[^0-9] ]] || [ "$saved" != 1 ]; then
  faults+=("a chunked save stored $saved lines; auditorias answered: $answer")
fi
if [ ${#faults[@]} -gt 0 ]; then
  echo "--- $server's error log" >&2; cat "$log" >&2 || true
  printf '%s\n' "${faults[@]/#/$server: }" >&2
  fail "$server did not read ${#faults[@]} of 2 bodies without a length"
fi

# The server's own limit on a request body is the programs': a body of that size reaches them, and
# one byte more is refused by the server itself (its own page, not a program's).
limit=$(sed -n 's/.*kDefaultMaxContent = \([0-9u* ]*\);.*/\1/p' "$top/platform/cgi.h")
[ -n "$limit" ] || fail "the programs' limit on a request body is not in platform/cgi.h"
limit=$(( ${limit//u/} ))
case "$server" in
  apache) set_limit=$(need_block apache '^<VirtualHost [*]:80>' | sed -n 's/^[[:blank:]]*LimitRequestBody[[:blank:]]*\([0-9]*\)$/\1/p') ;;
  nginx)
    set_limit=$(need_block nginx '^server [{]' | sed -n 's/^[[:blank:]]*client_max_body_size[[:blank:]]*\([0-9]*[kKmMgG]\{0,1\}\);$/\1/p')
    case "$set_limit" in
      *[kK]) set_limit=$(( ${set_limit%?} << 10 )) ;;
      *[mM]) set_limit=$(( ${set_limit%?} << 20 )) ;;
      *[gG]) set_limit=$(( ${set_limit%?} << 30 )) ;;
    esac ;;
esac
[ "$set_limit" = "$limit" ] ||
  fail "the README's $server block limits a request body to ${set_limit:-no number}, not to the programs' $limit bytes"
{ printf 'x='; head -c $((limit - 2)) /dev/zero | tr '\0' a; } > "$scratch/body"
sized() {  # the status of a request to auditorias whose body is standard input
  command curl -sS --noproxy '*' --max-time 300 -o "$scratch/sized" -w '%{http_code}' -b dispositivo=PDA01 \
    --data-binary @- "$base/auditorias/cargoDocumentos" 2>&1 || true
}
code=$(sized < "$scratch/body")
if [ "$code" != 200 ] || ! [[ "$(cat "$scratch/sized")" =~ \"codigo\":\ *0[^0-9] ]]; then
  faults+=("a body of $limit bytes answered $code: $(head -c 300 "$scratch/sized")")
fi
code=$( { cat "$scratch/body"; printf a; } | sized)
if [ "$code" != 413 ] || ! grep -q 'Request Entity Too Large' "$scratch/sized"; then
  faults+=("a body of $((limit + 1)) bytes answered $code, not the server's own 413: $(head -c 300 "$scratch/sized")")
fi
rm -f "$scratch/body"
if [ ${#faults[@]} -gt 0 ]; then
  echo "--- $server's error log" >&2; tail -n 20 "$log" >&2 || true
  printf '%s\n' "${faults[@]/#/$server: }" >&2
  fail "$server does not hold request bodies to the programs' limit"
fi

# The programs ran as the web server's user, and wrote where the README says.
owner=$(stat -c %U "$R/var/lib/korvantel/data/log.txt") || fail "no request log in the data folder"
[ -z "$root_run" ] || [ "$owner" = www-data ] || fail "the request log belongs to $owner"
echo "$server: the README's session answers as the demo does ($(grep -c '^----$' "$scratch/$server.answers") answers, programs run as $owner); a body of $limit bytes passes, one byte more gets the server's 413"

# --- On PostgreSQL. The programs' login names are fixed (sysdba, tesavorin), so the test runs a
# cluster of its own, on a free loopback port, rather than change the passwords of the machine's.
pg_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
[ -n "$pg_bin" ] && [ -x "$pg_bin/initdb" ] || skip "PostgreSQL's server programs are not installed (apt-get install postgresql)"
pg=$scratch/pg
mkdir -p "$pg"
as_pg=()
if [ -n "$root_run" ]; then chown postgres:postgres "$pg"; as_pg=(runuser -u postgres --); fi
"${as_pg[@]}" "$pg_bin/initdb" -D "$pg/data" -U postgres -E UTF8 --locale=C --auth-local=trust \
  --auth-host=scram-sha-256 >"$pg/initdb.out" 2>&1 || skip "initdb failed here: $(cat "$pg/initdb.out")"
pg_port=""
for _ in 1 2 3 4 5; do
  p=$(free_port)
  setsid "${as_pg[@]}" "$pg_bin/postgres" -D "$pg/data" -p "$p" -k "$pg" -c listen_addresses=127.0.0.1 >"$pg/log" 2>&1 &
  started=$!
  if wait_port "$p" "$started"; then groups+=("$started"); pg_port=$p; break; fi
  kill -KILL -- "-$started" 2>/dev/null || kill -KILL "$started" 2>/dev/null || true
  wait "$started" 2>/dev/null || true
done
[ -n "$pg_port" ] || skip "PostgreSQL did not start here: $(cat "$pg/log")"
for _ in $(seq 1 300); do "$pg_bin/pg_isready" -q -h 127.0.0.1 -p "$pg_port" && break; sleep 0.1; done
# psql as the cluster's superuser over its socket, and as sysdba over TCP with its password.
pg_admin() { "${as_pg[@]}" env -u PGSERVICE "$pg_bin/psql" -X -q -v ON_ERROR_STOP=1 -h "$pg" -p "$pg_port" -U postgres "$@"; }
as_sysdba() {
  PGPASSWORD=$sys_pw env -u PGSERVICE "$pg_bin/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$pg_port" -U sysdba -d korvantel "$@"
}
# Passwords that Apache (quotes, a backslash, ${...}) and nginx ($name) would read as their own
# syntax, and a blank at the end that nothing may trim.
sys_pw='S$host ${A} ${APACHE_RUN_USER} "dq" '\''sq'\'' `id` \b\ ;#% '
tes_pw='T$request_uri${A}`date`"'\''\'
pg_admin -d postgres -v sys="$sys_pw" -v tes="$tes_pw" >"$pg/roles.out" 2>&1 <<'SQL' ||
CREATE ROLE sysdba LOGIN PASSWORD :'sys';
CREATE ROLE tesavorin LOGIN PASSWORD :'tes';
CREATE DATABASE korvantel OWNER sysdba;
SQL
  fail "the test's cluster did not take its roles: $(cat "$pg/roles.out")"
as_sysdba -c 'SET client_min_messages = warning' -f "$top/db/schema.sql" -f "$top/db/demo.sql" \
  -c 'GRANT SELECT, INSERT, UPDATE, DELETE ON cabezal, lineas TO tesavorin' >"$pg/load.out" 2>&1 ||
  fail "the tables were not loaded into the test's cluster: $(cat "$pg/load.out")"

# The README's steps on every web server: the password files, typed at its prompts; the driver
# list's communication log off (Debian's as installed kept aside, for the contrast below); the data
# sources on PostgreSQL, naming the test's cluster. Then the server with the whole of its block.
printf '%s\n%s\n' "$sys_pw" "$tes_pw" > "$scratch/typed"
files=$(need_block sh '^install -d -m 755 /etc/korvantel' | relocate | as_user)
(cd "$top" && eval "$files") < "$scratch/typed" > "$scratch/files.out" 2>&1 ||
  { cat "$scratch/files.out" >&2; fail "the README's password files were not written"; }
for f in sysdba tesavorin; do
  got=$(stat -c '%a %U' "$R/etc/korvantel/$f.password")
  [ "$got" = "600 $(if [ -n "$root_run" ]; then echo www-data; else id -un; fi)" ] || fail "the README's $f.password is $got"
done
cp "$R/etc/odbcinst.ini" "$scratch/debian-odbcinst.ini"
drivers=$(need_block sh '^sed -i .*CommLog' | relocate)
(cd "$top" && eval "$drivers") || fail "the README's change of the driver list failed"
need_block ini '^; /etc/odbc.ini on PostgreSQL' | relocate |
  sed -e 's/^Servername=.*/Servername=127.0.0.1/' -e "s/^Port=.*/Port=$pg_port/" > "$R/etc/odbc.ini"
remaining=()
for g in "${groups[@]}"; do [ "$g" = "$server_group" ] || remaining+=("$g"); done
end_groups "$server_group"
wait "$server_group" 2>/dev/null || true
groups=("${remaining[@]}")
phase=postgres
serve
base=http://127.0.0.1:$port/cgi-bin

faults=()
ask() { command curl -sS --noproxy '*' --max-time 180 "$@" 2>&1 || true; }
# psqlODBC names its log after the program, the user and the process: only the programs run here as
# the web server's user are looked for (other tests may run them as another user meanwhile).
web_user=www-data; [ -n "$root_run" ] || web_user=$(id -un)
psqlodbc_logs() { (cd /tmp && ls -1d "psqlodbc_auditorias_$web_user"* "psqlodbc_Tesavorin_$web_user"* 2>/dev/null | sort) || true; }
before=$(psqlodbc_logs)
answer=$(ask -b dispositivo=PDA01 "$base/auditorias/cargoDocumentos")
[[ "$answer" =~ \"codigo\":\ *0[^0-9] ]] || faults+=("auditorias did not log in as sysdba with its file's password: $answer")
answer=$(ask -F "archivo=@$scratch/upload/QO210817.TXT" "$base/Tesavorin")
stored=$(pg_admin -d korvantel -At -c "SELECT count(*) FROM cabezal WHERE rut IN ('210055550017', '219999990013')" 2>&1) || true
[[ "$answer" == *"<Id>71</Id>"*"<Id>72</Id>"* ]] && [ "$stored" = 2 ] ||
  faults+=("Tesavorin did not store its entries as tesavorin with its file's password (stored $stored): $answer")
left=$(comm -13 <(printf '%s\n' "$before") <(psqlodbc_logs))
if [ -n "$left" ]; then
  faults+=("requests through the README's data sources left psqlODBC's logs in /tmp: $left")
  (cd /tmp && xargs -d '\n' rm -f -- <<< "$left")
fi

# A password file that others may read fails the login, and the server's error log says why.
chmod 640 "$R/etc/korvantel/sysdba.password"
answer=$(ask -b dispositivo=PDA01 "$base/auditorias/cargoDocumentos")
chmod 600 "$R/etc/korvantel/sysdba.password"
[[ "$answer" == *"No se pudo conectar"* ]] || faults+=("a password file open to its group did not fail the login: $answer")
why="KV_DB_DEFAULT_PASSWORD_FILE: $R/etc/korvantel/sysdba.password grants its group or others access (mode 640)"
grep -qF -- "$why" "$log" || faults+=("the error log does not say: $why")
for pw in "$sys_pw" "$tes_pw"; do ! grep -qF -- "$pw" "$log" || faults+=("the error log shows a password"); done

# Debian's driver list as installed leaves a file in /tmp for a program that connects: the check
# above can see one. The program runs here as this test's user, and its file is removed.
if grep -q '^CommLog=1$' "$scratch/debian-odbcinst.ini"; then
  c=$scratch/contrast
  mkdir -p "$c/registry"
  cp "$scratch/debian-odbcinst.ini" "$c/odbcinst.ini"
  cp "$R/etc/odbc.ini" "$c/odbc.ini"
  env -i PATH=/usr/bin:/bin HOME="$c" ODBCSYSINI="$c" ODBCINI="$c/user.ini" KV_LOG_FILE="$c/log.txt" \
    KV_REGISTRY_DIR="$c/registry" KV_DB_DEFAULT_PASSWORD="$sys_pw" REQUEST_METHOD=GET \
    PATH_INFO=/cargoDocumentos HTTP_COOKIE=dispositivo=PDA01 "$R/srv/korvantel/cgi-bin/auditorias" >"$c/out" 2>&1 &
  pid=$!
  wait "$pid" || true
  contrast=/tmp/psqlodbc_auditorias_$(id -un)$pid.log
  grep -q '"codigo": *0' "$c/out" || faults+=("auditorias run with Debian's driver list did not log in: $(head -c 300 "$c/out")")
  [ -f "$contrast" ] || faults+=("auditorias run with Debian's driver list left no $contrast: the check for such files sees none")
  rm -f "$contrast"
fi
if [ ${#faults[@]} -gt 0 ]; then
  echo "--- $server's error log" >&2; tail -n 20 "$log" >&2 || true
  printf '%s\n' "${faults[@]/#/$server on PostgreSQL: }" >&2
  fail "$server on PostgreSQL: ${#faults[@]} faults"
fi
echo "$server on PostgreSQL: both logins took their passwords from the README's files; no request left a file in /tmp"
