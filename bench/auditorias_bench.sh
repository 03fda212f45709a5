#!/usr/bin/env bash
# Requests per second of the warehouse audit service through lighttpd on SQLite, against a minimal
# CGI program that only prints a fixed answer through the same server. Run on demand:
#
#   bench/auditorias_bench.sh [build-dir] [seconds-per-run]
#
# Environment: CONNS (wrk connections, default 8), LINES (counted lines on the document, default
# 3000), KEEP=1 keeps the scratch folder. Needs wrk, sqlite3, lighttpd and a C compiler.
#
# Runs, each at CONNS connections and then at one connection (per-request time):
#   minimo            the fixed-answer CGI program (the floor of process start + server)
#   getDatos          page object and site.cfg only, no connection
#   cargoDocumentos   no cookie: page object + both connections opened, no query (error 401)
#   cargo N           count of the document's (article, location) groups
#   cargo S           the full listing of those groups
#   salvo_linea       one counted line saved (a write unit per request)
#
# Before them, the peak memory of one request run straight (no web server) whose field is far
# longer than its column: a 64 MB location, refused before any work. MEMORY_ONLY=1 stops there
# (no wrk nor lighttpd needed).
set -euo pipefail

SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$SRC/build}
DUR=${2:-10}
CONNS=${CONNS:-8}
LINES=${LINES:-3000}
BIN=$BUILD/bin/auditorias

TOOLS="sqlite3 /usr/bin/time"
[ "${MEMORY_ONLY:-0}" = 1 ] || TOOLS="$TOOLS wrk lighttpd cc"
for tool in $TOOLS; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
[ -x "$BIN" ] || { echo "build the program first: cmake --build $BUILD --target auditorias" >&2; exit 1; }

WORK=$(mktemp -d /tmp/auditorias-bench.XXXXXX)
LPID=
cleanup() {
  [ -n "$LPID" ] && kill "$LPID" 2>/dev/null && wait "$LPID" 2>/dev/null || true
  [ "${KEEP:-0}" = 1 ] && echo "kept $WORK" || rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/cgi-bin" "$WORK/htdocs" "$WORK/registry"
cp "$BIN" "$WORK/cgi-bin/auditorias"

# The floor: a CGI program that prints a fixed answer of the size of a short JSON answer.
cat >"$WORK/minimo.c" <<'C'
#include <stdio.h>
int main(void) {
  fputs("Status: 200 OK\r\nContent-Type: text/html\r\n\r\n"
        "{\r\n\"codigo\": 0\r\n,\"detalle\": \"\"\r\n,\"detener\": false\r\n,\"redireccionar\": \"\"\r\n}\r\n", stdout);
  return 0;
}
C
cc -O2 -o "$WORK/cgi-bin/minimo" "$WORK/minimo.c"

# The warehouse database: document 310 at state 3 with LINES counted lines over 200 articles,
# 15 locations, 5 boxes and 8 devices.
DB="$WORK/deposito.db"
sqlite3 "$DB" <"$SRC/db/schema.sql"
sqlite3 "$DB" >/dev/null <<SQL
PRAGMA journal_mode=DELETE;
BEGIN;
INSERT INTO TRZ00004 (COD, nombre) VALUES (27, 'Acme');
INSERT INTO KRV00001 (codigo, nombre) VALUES (1, 'B1');
INSERT INTO auditoriaCabezal (codigo, cliente, numero, fecha, estado) VALUES (310, 27, 'R-0042', '2024-01-05', 3);
INSERT INTO KRV00009 (codigo, dispositivo, tipo_operativa) VALUES (310, 1, 4);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200)
INSERT INTO MERCA061 (codigo, codArtCliA, NombreA, barcode, cliente)
  SELECT i, 'AR-' || i, 'Articulo ' || i, '779' || (100000 + i), 'Acme' FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $LINES)
INSERT INTO auditoriaPickeos (codigo, orden, estado, articulo, caja, cantidad, dispositivo, ubicacion)
  SELECT 310, i, 3, 1 + (i % 200), 'C' || (i % 5), 1 + (i % 3), 'B' || (i % 8), 'U-' || (i % 15) FROM n;
COMMIT;
SQL

cat >"$WORK/odbc.ini" <<INI
[deposito]
Driver=SQLite3
Database=$DB
Timeout=10000
INI
printf 'DBALIASDEPOSITO=deposito\r\nDBALIAS=deposito\r\n' >"$WORK/cgi-bin/site.cfg"

# One request with a field of nearly 64 MB (the largest body read), run as the web server runs a CGI program: its answer's status
# line and the process's peak resident memory.
BIG="$WORK/big.body"
{ printf 'codigo=310&cliente=27&articuloCodigo=7&caja=C1&cantidad=1&ubicacion='; head -c $((64 * 1024 * 1024 - 100)) /dev/zero | tr '\0' 'A'; } >"$BIG"
( cd "$WORK/cgi-bin" && env -i REQUEST_METHOD=POST PATH_INFO=/salvo_linea GATEWAY_INTERFACE=CGI/1.1 \
    CONTENT_TYPE=application/x-www-form-urlencoded CONTENT_LENGTH="$(stat -c %s "$BIG")" HTTP_COOKIE=dispositivo=B1 \
    ODBCINI="$WORK/odbc.ini" KV_LOG_FILE="$WORK/log.txt" KV_REGISTRY_DIR="$WORK/registry" HOME="$WORK" \
    /usr/bin/time -f '%M %e' -o "$WORK/big.time" ./auditorias <"$BIG" >"$WORK/big.out" 2>/dev/null ) || true
read -r KB SECS <"$WORK/big.time"
printf '\n/salvo_linea with a 64 MB location: %s; peak memory %.0f MB; %ss\n' \
  "$(head -1 "$WORK/big.out" | tr -d '\r')" "$(awk -v k="$KB" 'BEGIN{print k/1024}')" "$SECS"
rm -f "$BIG"
[ "${MEMORY_ONLY:-0}" = 1 ] && exit 0

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$WORK/lighttpd.conf" <<CONF
server.modules = ("mod_alias", "mod_setenv", "mod_cgi")
server.document-root = "$WORK/htdocs"
server.bind = "127.0.0.1"
server.port = $PORT
server.errorlog = "$WORK/error.log"
server.max-connections = 256
alias.url = ("/cgi-bin/" => "$WORK/cgi-bin/")
\$HTTP["url"] =~ "^/cgi-bin/" { cgi.assign = ("" => "") }
setenv.add-environment = (
  "ODBCINI" => "$WORK/odbc.ini",
  "KV_LOG_FILE" => "$WORK/log.txt",
  "KV_REGISTRY_DIR" => "$WORK/registry",
  "HOME" => "$WORK"
)
CONF
lighttpd -D -f "$WORK/lighttpd.conf" &
LPID=$!
for _ in $(seq 50); do
  curl -s -o /dev/null "http://127.0.0.1:$PORT/cgi-bin/minimo" && break
  sleep 0.1
done

BASE="http://127.0.0.1:$PORT/cgi-bin"
post_script() {  # $1 file, $2 body, $3 cookie
  cat >"$1" <<LUA
wrk.method = "POST"
wrk.body = "$2"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.headers["Cookie"] = "$3"
LUA
}
post_script "$WORK/cargoN.lua" "codigo=310&todos=N" "dispositivo=B1"
post_script "$WORK/cargoS.lua" "codigo=310&todos=S" "dispositivo=B1"
post_script "$WORK/salvo.lua" "codigo=310&cliente=27&articuloCodigo=7&ubicacion=U-3&caja=C1&cantidad=1" "dispositivo=B1"
post_script "$WORK/get.lua" "" ""
sed -i 's/^wrk.method = "POST"/wrk.method = "GET"/' "$WORK/get.lua"

# Sanity: every run must answer what it is meant to.
check() {  # $1 expected text, then curl arguments
  local want=$1 body
  shift
  body=$(curl -s "$@")
  grep -q -- "$want" <<<"$body" || { echo "unexpected answer from $*:" >&2; echo "$body" | head -20 >&2; exit 1; }
}
check '"codigo": 0' "$BASE/minimo"
check 'currentDir' "$BASE/auditorias/getDatos"
check '"codigo": 401' "$BASE/auditorias/cargoDocumentos"
check '"cantidadRegistros": 600' --cookie dispositivo=B1 --data 'codigo=310&todos=N' "$BASE/auditorias/cargo"
check '"codigo": 0' --cookie dispositivo=B1 --data 'codigo=310&todos=S' "$BASE/auditorias/cargo"
check '"codigo": 0' --cookie dispositivo=B1 --data 'codigo=310&cliente=27&articuloCodigo=7&ubicacion=U-3&caja=C1&cantidad=1' \
  "$BASE/auditorias/salvo_linea"

# rps and mean latency (ms) of one wrk run.
run() {  # $1 conns, $2 url, $3 script
  wrk -t"$(( $1 < 4 ? $1 : 4 ))" -c"$1" -d"${DUR}s" --latency -s "$3" "$2" 2>&1 |
    awk '/Requests\/sec/ {rps=$2} /^ +Latency +[0-9]/ {lat=$2}
         /Non-2xx/ {bad=$NF} /Socket errors/ {err=$0}
         END {
           if (lat ~ /us$/) { sub(/us/,"",lat); lat=lat/1000 } else if (lat ~ /ms$/) { sub(/ms/,"",lat) } else if (lat ~ /s$/) { sub(/s/,"",lat); lat=lat*1000 }
           printf "%s %s %s\n", rps, lat, (bad==""?0:bad) }'
}

printf '\nlighttpd + CGI on SQLite, %s counted lines, %ss per run, %s cores\n\n' "$LINES" "$DUR" "$(nproc)"
printf '%-16s %12s %10s %12s %10s\n' run "req/s@$CONNS" "x floor" "ms/req@1" "non-2xx"
declare -A RPS LAT
for caso in "minimo|$BASE/minimo|get" "getDatos|$BASE/auditorias/getDatos|get" \
            "cargoDocumentos|$BASE/auditorias/cargoDocumentos|get" "cargo N|$BASE/auditorias/cargo|cargoN" \
            "cargo S|$BASE/auditorias/cargo|cargoS" "salvo_linea|$BASE/auditorias/salvo_linea|salvo"; do
  IFS='|' read -r name url script <<<"$caso"
  read -r rps _ bad < <(run "$CONNS" "$url" "$WORK/$script.lua")
  read -r _ lat1 _ < <(run 1 "$url" "$WORK/$script.lua")
  RPS[$name]=$rps; LAT[$name]=$lat1
  printf '%-16s %12.0f %10.2f %12.2f %10s\n' "$name" "$rps" "$(awk -v a="$rps" -v b="${RPS[minimo]}" 'BEGIN{print a/b}')" "$lat1" "$bad"
done

printf '\nper request, one connection (ms): process + server floor %.2f; page object and start-up %.2f;\n' \
  "${LAT[minimo]}" "$(awk -v a="${LAT[getDatos]}" -v b="${LAT[minimo]}" 'BEGIN{print a-b}')"
printf 'opening both connections %.2f; /cargo N queries %.2f; /salvo_linea unit %.2f\n' \
  "$(awk -v a="${LAT[cargoDocumentos]}" -v b="${LAT[getDatos]}" 'BEGIN{print a-b}')" \
  "$(awk -v a="${LAT[cargo N]}" -v b="${LAT[cargoDocumentos]}" 'BEGIN{print a-b}')" \
  "$(awk -v a="${LAT[salvo_linea]}" -v b="${LAT[cargoDocumentos]}" 'BEGIN{print a-b}')"
printf 'start-up share of /salvo_linea: %.0f%% (getDatos / salvo_linea); of /cargo S: %.0f%%\n' \
  "$(awk -v a="${LAT[getDatos]}" -v b="${LAT[salvo_linea]}" 'BEGIN{print 100*a/b}')" \
  "$(awk -v a="${LAT[getDatos]}" -v b="${LAT[cargo S]}" 'BEGIN{print 100*a/b}')"
sleep 1
printf 'lines on the document after the runs: %s\n' "$(sqlite3 -cmd '.timeout 10000' "$DB" 'SELECT COUNT(*) FROM auditoriaPickeos')"
