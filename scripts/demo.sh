#!/usr/bin/env bash
# Sets up a fresh Debian machine and serves both programs on the embedded default (SQLite):
# builds, loads the demo database, writes site.cfg and the data-source file, and runs lighttpd in
# the foreground on 127.0.0.1:${KV_PORT:-8080}. Run as root; Ctrl-C stops it.
#
# Only /cgi-bin/auditorias and /cgi-bin/Tesavorin answer: the document root is an empty folder,
# so the database, the data-source file and the server's configuration are never served. Started
# as root, lighttpd drops to www-data before it runs any program; www-data owns only what the
# programs write (the data folder: the database, the request log, the settings store) and the
# data-source file.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
port=${KV_PORT:-8080}
run=${KV_DEMO_DIR:-$top/run}
web_user=www-data

if [ "$(id -u)" = 0 ]; then
  ./scripts/install-deps.sh
  # The web server's user must reach the run folder; a clone under /root is closed to it.
  parent=$(dirname "$(realpath -m "$run")")
  mkdir -p "$parent"
  if ! runuser -u "$web_user" -- test -x "$parent"; then
    if [ -n "${KV_DEMO_DIR:-}" ]; then
      echo "demo.sh: $web_user cannot reach $parent; choose another KV_DEMO_DIR" >&2
      exit 1
    fi
    run=/var/lib/kv-demo
    echo "demo.sh: $web_user cannot reach $top; the demo runs in $run"
  fi
fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target auditorias Tesavorin

mkdir -p "$run"
run=$(realpath "$run")
# What an earlier layout of the run folder left at its top, where it was served.
rm -f "$run/demo.db" "$run/log.txt"
mkdir -p "$run/htdocs" "$run/cgi-bin" "$run/fallback" "$run/data/registry"
chmod 755 "$run" "$run/htdocs" "$run/cgi-bin" "$run/fallback"
# The file that Tesavorin reads when a request uploads none.
cp db/QO210817.TXT "$run/fallback/"
# Real copies: each program finds site.cfg in its own folder.
cp build/bin/auditorias build/bin/Tesavorin "$run/cgi-bin/"

data=$run/data
rm -f "$data/demo.db" "$data/demo.db-journal"
./db/load.sh sqlite "$data/demo.db" --demo

cat > "$run/odbc.ini" <<INI
[kvdemo]
Driver=SQLite3
Database=$data/demo.db
Timeout=10000

[TESAVORIN]
Driver=SQLite3
Database=$data/demo.db
Timeout=10000
INI

printf 'DBALIASDEPOSITO=kvdemo\r\nDBALIAS=kvdemo\r\nDBACCESOADATOS=\r\nDIRWS=\r\nCARGARPACKING=N\r\n' \
  > "$run/cgi-bin/site.cfg"

user_lines=""
if [ "$(id -u)" = 0 ]; then
  # SQLite writes its journal beside the database, so the folder is the web user's, not only the file.
  chown -R "$web_user:$web_user" "$data"
  chmod 750 "$data"
  # unixODBC reads a user data-source file (ODBCINI) only when it may also write it.
  chown "$web_user:$web_user" "$run/odbc.ini"
  chmod 640 "$run/odbc.ini"
  user_lines="server.username = \"$web_user\"
server.groupname = \"$web_user\""
fi

cat > "$run/lighttpd.conf" <<CONF
server.modules = ("mod_alias", "mod_cgi", "mod_setenv")
server.document-root = "$run/htdocs"
server.bind = "127.0.0.1"
server.port = $port
server.errorlog = "$data/lighttpd-error.log"
$user_lines
alias.url = (
  "/cgi-bin/auditorias" => "$run/cgi-bin/auditorias",
  "/cgi-bin/Tesavorin" => "$run/cgi-bin/Tesavorin"
)
\$HTTP["url"] =~ "^/cgi-bin/(auditorias|Tesavorin)(/|\$)" { cgi.assign = ("" => "") }
setenv.add-environment = (
  "ODBCINI" => "$run/odbc.ini",
  "KV_LOG_FILE" => "$data/log.txt",
  "KV_REGISTRY_DIR" => "$data/registry",
  "KV_FALLBACK_DIR" => "$run/fallback/",
  "HOME" => "$data"
)
CONF

echo "Serving on http://127.0.0.1:$port/cgi-bin/auditorias/ and http://127.0.0.1:$port/cgi-bin/Tesavorin"
exec lighttpd -D -f "$run/lighttpd.conf"
