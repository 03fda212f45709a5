#!/usr/bin/env bash
# Serves the programs as README.md's deploying section says, through a real web server, and checks
# that the README's curl session answers as it does through the demo.
#   deploy_test.sh <apache|nginx> <folder of the built programs>
# Everything lives in a scratch folder: the README's paths (/srv/korvantel, /var/lib/korvantel,
# /etc/odbc.ini, /run/fcgiwrap.socket) are moved under it, the server listens on a free loopback
# port, and the machine's own servers and configuration are not touched. The README's own blocks
# lay out the folders, write site.cfg and the data sources, load the SQLite database, configure the
# server (and fcgiwrap's children) and make the requests. Answers must equal the demo's apart from
# the times and the data-source name in the request log's lines. Then an upload to Tesavorin and a
# save to auditorias whose bodies come chunked, without a length, must be read whole; and Apache's
# error log must hold no AH01630 (a look-up denied by Debian's <Directory />, which the test's
# configuration carries as Debian's does). Run as root, the servers run the
# programs as www-data, as on Debian. A server that is not installed or cannot start here skips
# the test (exit 77), saying why; under CI=true, where scripts/install-deps.sh installs them, that
# is a failure.
set -euo pipefail
server=${1:?apache or nginx}
bin=$(realpath "${2:?the folder of the built programs}")
top=$(cd "$(dirname "$0")/../.." && pwd)
root_run=""; [ "$(id -u)" = 0 ] && root_run=yes

scratch=$(mktemp -d "/tmp/kv-deploy-$server.XXXXXX")
chmod 755 "$scratch"
groups=()  # process groups started here (each started with setsid)
stop() {
  for g in "${groups[@]}"; do kill -TERM -- "-$g" 2>/dev/null || true; done
  for g in "${groups[@]}"; do
    for _ in $(seq 1 100); do kill -0 -- "-$g" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$g" 2>/dev/null || true
  done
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
      -e "s|/etc/odbc.ini|$R/etc/odbc.ini|g" -e "s|/run/fcgiwrap.socket|$R/run/fcgiwrap.socket|g"
}
# As root the steps run as written; otherwise the programs' user is the test's own.
as_user() { if [ -n "$root_run" ]; then cat; else sed -e 's/ -o www-data -g www-data//g' -e 's/runuser -u www-data -- //g'; fi; }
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
  # fcgiwrap as Debian starts it: as www-data, with the README's options (its children), with a
  # clean environment but for this test's system data sources.
  eval "$(need_block sh '^# /etc/default/fcgiwrap' | grep '^DAEMON_OPTS=')"
  [[ "$DAEMON_OPTS" =~ -c\ *([0-9]+) ]] && [ "${BASH_REMATCH[1]}" -gt 1 ] ||
    fail "the README's DAEMON_OPTS for fcgiwrap give it no children: $DAEMON_OPTS"
  wrap=(env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin ODBCSYSINI="$R/etc")
  [ -n "$root_run" ] && wrap=(runuser -u www-data -- "${wrap[@]}")
  # shellcheck disable=SC2086
  setsid "${wrap[@]}" /usr/sbin/fcgiwrap $DAEMON_OPTS -s "unix:$R/run/fcgiwrap.socket" >"$n/fcgiwrap.out" 2>&1 &
  groups+=($!)
  for _ in $(seq 1 100); do [ -S "$R/run/fcgiwrap.socket" ] && break; sleep 0.1; done
  [ -S "$R/run/fcgiwrap.socket" ] || skip "fcgiwrap did not start here: $(cat "$n/fcgiwrap.out")"
fi

# Writes the server's configuration for a port and starts it; returns non-zero when it does not come up.
start_server() {
port=$1
case "$server" in
  apache)
    modules=/usr/lib/apache2/modules
    mkdir -p "$scratch/apache/cgi-bin"
    site=$(need_block apache '^<VirtualHost [*]:80>' | relocate | sed -e "s|<VirtualHost \*:80>|<VirtualHost *:$port>|")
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
    wait_port "$port" "$started" && { groups+=("$started"); return 0; }
    kill -KILL "$started" 2>/dev/null || true; wait "$started" 2>/dev/null || true
    why="Apache did not start here: $(cat "$scratch/apache/out" "$log" 2>/dev/null)"
    return 1
    ;;
  nginx)
    n=$scratch/nginx
    site=$(need_block nginx '^server [{]' | relocate | sed -e "s|listen 80;|listen 127.0.0.1:$port;|")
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
    wait_port "$port" "$started" && { groups+=("$started"); return 0; }
    kill -KILL "$started" 2>/dev/null || true; wait "$started" 2>/dev/null || true
    why="nginx did not start here: $(cat "$n/out" "$log" 2>/dev/null)"
    return 1
    ;;
esac
}
# A port may be taken between its choice and the server's bind: then another is tried.
up=""
for _ in 1 2 3 4 5; do start_server "$(free_port)" && { up=yes; break; }; done
[ -n "$up" ] || skip "$why"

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

# The programs ran as the web server's user, and wrote where the README says.
owner=$(stat -c %U "$R/var/lib/korvantel/data/log.txt") || fail "no request log in the data folder"
[ -z "$root_run" ] || [ "$owner" = www-data ] || fail "the request log belongs to $owner"
echo "$server: the README's session answers as the demo does ($(grep -c '^----$' "$scratch/$server.answers") answers, programs run as $owner)"
