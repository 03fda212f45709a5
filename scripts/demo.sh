#!/usr/bin/env bash
# Sets up a fresh Debian machine and serves both programs on the embedded default (SQLite):
# builds, loads the demo database, writes site.cfg and the data-source file, and runs lighttpd in
# the foreground on 127.0.0.1:${KV_PORT:-8080}. Run as root; Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
port=${KV_PORT:-8080}
run=${KV_DEMO_DIR:-$top/run}

if [ "$(id -u)" = 0 ]; then ./scripts/install-deps.sh; fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target auditorias Tesavorin

mkdir -p "$run/cgi-bin" "$run/registry" "$run/fallback"
# The file that Tesavorin reads when a request uploads none.
cp db/QO210817.TXT "$run/fallback/"
# Real copies: each program finds site.cfg in its own folder.
cp build/bin/auditorias build/bin/Tesavorin "$run/cgi-bin/"

rm -f "$run/demo.db"
./db/load.sh sqlite "$run/demo.db" --demo

cat > "$run/odbc.ini" <<INI
[kvdemo]
Driver=SQLite3
Database=$run/demo.db
Timeout=10000

[TESAVORIN]
Driver=SQLite3
Database=$run/demo.db
Timeout=10000
INI

printf 'DBALIASDEPOSITO=kvdemo\r\nDBALIAS=kvdemo\r\nDBACCESOADATOS=\r\nDIRWS=\r\nCARGARPACKING=N\r\n' \
  > "$run/cgi-bin/site.cfg"

cat > "$run/lighttpd.conf" <<CONF
server.modules = ("mod_alias", "mod_cgi", "mod_setenv")
server.document-root = "$run"
server.bind = "127.0.0.1"
server.port = $port
server.errorlog = "$run/lighttpd-error.log"
server.pid-file = "$run/lighttpd.pid"
alias.url = ("/cgi-bin/" => "$run/cgi-bin/")
\$HTTP["url"] =~ "^/cgi-bin/" { cgi.assign = ("" => "") }
setenv.add-environment = (
  "ODBCINI" => "$run/odbc.ini",
  "KV_LOG_FILE" => "$run/log.txt",
  "KV_REGISTRY_DIR" => "$run/registry",
  "KV_FALLBACK_DIR" => "$run/fallback/",
  "HOME" => "$run"
)
CONF

echo "Serving on http://127.0.0.1:$port/cgi-bin/auditorias/ and http://127.0.0.1:$port/cgi-bin/Tesavorin"
exec lighttpd -D -f "$run/lighttpd.conf"
