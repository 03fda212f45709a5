#!/bin/bash
# Loads the table definitions (and, with --demo, the demo data) into a database. It makes what is
# missing and leaves what is there: a table that exists keeps its rows, and the demo's rows are added
# only where their keys are free, so a load may run again on a database in use.
#   db/load.sh sqlite   <database file> [--demo] [--anew]   the file is made when missing
#   db/load.sh postgres <database name> [--demo] [--anew]   the database is created when missing,
#                                                  owned by the login role KV_DB_USER (default
#                                                  sysdba), and set to check its clients every
#                                                  second (below). The role is created when missing,
#                                                  with the password KV_DB_DEFAULT_PASSWORD (as its
#                                                  SCRAM verifier, made by scripts/scram-verifier); a
#                                                  role that exists keeps its password, and a
#                                                  KV_DB_DEFAULT_PASSWORD that does not log in as it
#                                                  is refused before anything is done (its password
#                                                  changes with db/password.sh). There is no default
#                                                  password: an unset or empty one is refused before
#                                                  anything is done.
#                                                  When the role tesavorin exists (the login of
#                                                  Tesavorin), it is granted the entry tables.
#   --anew   drops the tables of db/schema.sql first, with every row in them, and makes them empty
#            again: it prints each table that it drops and how many rows it held, then drops them.
# Roles and databases are made as the postgres system user (run as root, or as postgres), who
# reaches the cluster on ${PGPORT:-5432} over its local socket (db/as_postgres.sh). The tables are
# made as the login role, so that it owns them, on ${PGHOST:-localhost}:${PGPORT:-5432}. Run as
# another user, the roles and the database are made as that user, with its own connection settings.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
usage() { echo "usage: $0 <sqlite|postgres> <target> [--demo] [--anew]" >&2; exit 2; }
kind="${1:-}"; target="${2:-}"
[[ -n "$kind" && -n "$target" ]] || usage
demo=""; anew=""
for flag in "${@:3}"; do
  case "$flag" in
    --demo) demo=yes ;;
    --anew) anew=yes ;;
    *) usage ;;
  esac
done

# The tables that --anew drops: those db/schema.sql makes.
mapfile -t tables < <(sed -n 's/^CREATE TABLE IF NOT EXISTS \([A-Za-z_][A-Za-z0-9_]*\).*/\1/p' "$here/schema.sql")
[[ ${#tables[@]} -gt 0 ]] || { echo "load.sh: db/schema.sql names no table" >&2; exit 1; }
# Prints each table of `$@` (those that exist) with its rows, then drops them, in one transaction:
# the SQL for the engine's command-line client.
drop_script() {
  local t begin=$1; shift
  echo "$begin"
  for t in "$@"; do echo "SELECT 'load.sh --anew: drops table $t (' || count(*) || ' rows)' FROM $t;"; done
  for t in "$@"; do echo "DROP TABLE $t;"; done
  echo "COMMIT;"
}
none_to_drop() { echo "load.sh --anew: $target holds no table of db/schema.sql: nothing to drop"; }

case "$kind" in
  sqlite)
    if [[ -n "$anew" ]]; then
      list=$(for t in "${tables[@]}"; do printf "'%s'," "${t,,}"; done)
      names=$(sqlite3 -bail "$target" "SELECT name FROM sqlite_master WHERE type = 'table' AND lower(name) IN (${list%,})")
      mapfile -t present < <(printf '%s' "$names")
      if [[ ${#present[@]} -gt 0 ]]; then drop_script "BEGIN IMMEDIATE;" "${present[@]}" | sqlite3 -bail "$target"
      else none_to_drop; fi
    fi
    sqlite3 -bail "$target" < "$here/schema.sql"
    if [[ -n "$demo" ]]; then sqlite3 -bail "$target" < "$here/demo.sql"; fi
    ;;
  postgres)
    user="${KV_DB_USER:-sysdba}"
    host="${PGHOST:-localhost}"
    port="${PGPORT:-5432}"
    if [[ ! "$target" =~ ^[A-Za-z_][A-Za-z0-9_]*$ || ! "$user" =~ ^[A-Za-z_][A-Za-z0-9_]*$ ]]; then
      echo "load.sh: database and role names must be plain identifiers" >&2; exit 2
    fi
    # The programs' built-in password is public: a role is only ever given the password it was given.
    if [[ -z "${KV_DB_DEFAULT_PASSWORD:-}" ]]; then
      echo "load.sh: KV_DB_DEFAULT_PASSWORD is unset or empty: give the password of the role $user" \
           "(nothing was changed)" >&2
      exit 2
    fi
    pass=$KV_DB_DEFAULT_PASSWORD
    source "$here/as_postgres.sh"
    state=$(as_postgres -At -F ' ' -d postgres -c \
      "SELECT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = '$user'),
              EXISTS (SELECT 1 FROM pg_database WHERE datname = '$target')")
    read -r role_exists db_exists <<<"$state"
    login() { PGPASSWORD="$pass" psql -X -q -v ON_ERROR_STOP=1 -h "$host" -p "$port" -U "$user" "$@"; }
    if [[ "$role_exists" == t ]]; then
      # A load never changes a password: the web servers' password files and PgBouncer's userlist
      # hold the role's password, and a change that left them behind would stop every login.
      if ! why=$(login -At -d "$(if [[ "$db_exists" == t ]]; then echo "$target"; else echo postgres; fi)" \
                   -c 'SELECT 1' 2>&1 >/dev/null); then
        echo "load.sh: the role $user exists, and KV_DB_DEFAULT_PASSWORD does not log in as it on" \
             "$host:$port (${why//$'\n'/ }). db/load.sh gives a password only to a role it makes; to" \
             "change the password of $user, run db/password.sh $user (nothing was changed)" >&2
        exit 1
      fi
    else
      # The role gets the password's SCRAM verifier, made here, never the password itself: a
      # statement that carried the password would put it in the server's log (log_statement, or the
      # log of a failed statement).
      verifier=$(printf '%s' "$pass" | "$here/../scripts/scram-verifier")
      [[ "$verifier" =~ ^SCRAM-SHA-256\$[0-9]+:[A-Za-z0-9+/=]+\$[A-Za-z0-9+/=]+:[A-Za-z0-9+/=]+$ ]] ||
        { echo "load.sh: scripts/scram-verifier gave no verifier" >&2; exit 1; }
      # Loads run in parallel: one at a time makes the role (the same lock as db/password.sh's).
      as_postgres -d postgres <<SQL
\set verifier '$verifier'
BEGIN;
SELECT pg_advisory_xact_lock(hashtext('db/load.sh roles')) \g /dev/null
SELECT format('CREATE ROLE %I LOGIN CREATEDB PASSWORD %L', '$user', :'verifier')
 WHERE NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = '$user') \gexec
COMMIT;
SQL
    fi
    # From PostgreSQL 14 on, the database has each session check its client every second: a statement
    # that the programs cut (its request's wait ran out) would otherwise leave its server process
    # waiting behind a lock until the server next wrote to the vanished client; with the check it
    # ends. Sessions that PgBouncer opens for the programs get it too: it is the database's setting.
    # That check runs only while a statement does. A client that vanished without a word (a network
    # partition) between two statements of a unit would hold the document's lock until TCP gave up,
    # two hours by default: the server ends a session idle inside a unit for a minute, far above any
    # pause the programs make inside one (their waits on a server are 28 s at most), and its
    # keepalives find a silent client within two minutes.
    as_postgres -d postgres <<SQL
SELECT format('CREATE DATABASE %I OWNER %I', '$target', '$user')
 WHERE NOT EXISTS (SELECT 1 FROM pg_database WHERE datname = '$target') \gexec
SELECT current_setting('server_version_num')::int >= 140000 AS checks_clients \gset
\if :checks_clients
ALTER DATABASE "$target" SET client_connection_check_interval = '1s';
\endif
ALTER DATABASE "$target" SET idle_in_transaction_session_timeout = '1min';
ALTER DATABASE "$target" SET tcp_keepalives_idle = 60;
ALTER DATABASE "$target" SET tcp_keepalives_interval = 10;
ALTER DATABASE "$target" SET tcp_keepalives_count = 6;
SQL
    run() { login -d "$target" "$@"; }
    if [[ -n "$anew" ]]; then
      list=$(printf "'%s'," "${tables[@]}")
      names=$(run -At -c "SELECT n FROM unnest(ARRAY[${list%,}]) n WHERE to_regclass(n) IS NOT NULL")
      mapfile -t present < <(printf '%s' "$names")
      if [[ ${#present[@]} -gt 0 ]]; then drop_script "BEGIN;" "${present[@]}" | run -At
      else none_to_drop; fi
    fi
    run -c "SET client_min_messages = warning" -f "$here/schema.sql" >/dev/null
    if [[ -n "$demo" ]]; then run -f "$here/demo.sql" >/dev/null; fi
    run <<'SQL'
SELECT 'GRANT SELECT, INSERT, UPDATE, DELETE ON cabezal, lineas TO tesavorin'
 WHERE EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'tesavorin') \gexec
SQL
    ;;
  *)
    echo "load.sh: unknown kind '$kind' (sqlite or postgres)" >&2; exit 2 ;;
esac
