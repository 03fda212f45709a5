#!/usr/bin/env bash
# Sets up a fresh Debian machine and serves both programs on the embedded default (SQLite):
# builds, makes the demo database when there is none, writes site.cfg and the data-source file, and
# runs lighttpd in the foreground on 127.0.0.1:${KV_PORT:-8080}. Run as root; Ctrl-C stops it.
#
# Started again, it keeps the demo database and what was saved in it (data/demo.db in the demo's
# folder). To start again from the demo's data, remove that file before starting the demo.
#
# KV_BIN_DIR names a folder of programs already built (auditorias, Tesavorin): then nothing is
# configured or built. Without it, build/ is built (configured as RelWithDebInfo when it is new).
#
# Only /cgi-bin/auditorias and /cgi-bin/Tesavorin answer: the document root is an empty folder,
# so the database, the data-source file and the server's configuration are never served. Started
# as root, lighttpd drops to www-data before it runs any program; www-data owns only what the
# programs write (the data folder: the database, the request log, the settings store) and the
# data-source file. Root never works inside the data folder: what goes there is made elsewhere and
# moved in by www-data, so a link planted there leads nowhere root would write.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
port=${KV_PORT:-8080}
run=${KV_DEMO_DIR:-$top/run}
web_user=www-data

as_web_user() { "$@"; }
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
  as_web_user() { runuser -u "$web_user" -- "$@"; }
fi

if [ -n "${KV_BIN_DIR:-}" ]; then
  bin=$(realpath "$KV_BIN_DIR")
else
  if [ -f build/CMakeCache.txt ]; then
    cmake -S . -B build >/dev/null  # keeps the build type the folder was made with
  else
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  cmake --build build -j"$(nproc)" --target auditorias Tesavorin
  bin=$top/build/bin
fi
for program in auditorias Tesavorin; do
  [ -x "$bin/$program" ] || { echo "demo.sh: $bin/$program is not built" >&2; exit 1; }
done

mkdir -p "$run"
run=$(realpath "$run")
chmod 755 "$run"
mkdir -p "$run/htdocs" "$run/cgi-bin" "$run/fallback"
chmod 755 "$run/htdocs" "$run/cgi-bin" "$run/fallback"
# The file that Tesavorin reads when a request uploads none.
cp db/QO210817.TXT "$run/fallback/"
# Real copies: each program finds site.cfg in its own folder.
cp "$bin/auditorias" "$bin/Tesavorin" "$run/cgi-bin/"

data=$run/data
[ -d "$data" ] && [ ! -L "$data" ] || { rm -f "$data"; mkdir "$data"; }
if [ "$(id -u)" = 0 ]; then
  # The data folder is the web user's (SQLite writes its journal beside the database); root makes
  # or hands over only the folder itself, in the root-owned run folder, never what is inside.
  chown "$web_user:$web_user" "$data"
  chmod 750 "$data"
fi
# The database is built in a folder of our own and moved in by the data folder's owner: a rename
# replaces whatever stands at the name, a link included, and follows nothing. One that is there is
# kept, with what the programs saved in it.
if as_web_user test -s "$data/demo.db"; then
  echo "demo.sh: keeps $data/demo.db and what was saved in it; remove that file to start again from the demo's data"
else
  staging=$(mktemp -d "$run/.staging.XXXXXX")
  trap 'rm -rf "$staging"' EXIT
  ./db/load.sh sqlite "$staging/demo.db" --demo
  as_web_user sh -c 'set -e; rm -f "$1/demo.db-journal" "$1/demo.db.new"; cat > "$1/demo.db.new";
    mv -f "$1/demo.db.new" "$1/demo.db"' sh "$data" < "$staging/demo.db"
  rm -rf "$staging"
  echo "demo.sh: made $data/demo.db from the demo's data; started again, the demo keeps it and what is saved in it"
fi
as_web_user mkdir -p "$data/registry"

# unixODBC reads a user data-source file (ODBCINI) only when the user may also write it, so the
# file is the web user's; it lies in the root-owned run folder, made anew each time.
rm -f "$run/odbc.ini"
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
  chown "$web_user:$web_user" "$run/odbc.ini"
  chmod 640 "$run/odbc.ini"
  user_lines="server.username = \"$web_user\"
server.groupname = \"$web_user\""
fi

# lighttpd opens its error log after it drops to www-data: the log is the web user's, in its folder.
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
