#!/bin/bash
# Loads the table definitions (and, with --demo, the demo data) into a database.
#   db/load.sh sqlite   <database file> [--demo]   the file is made anew
#   db/load.sh postgres <database name> [--demo]   the database is created when missing, owned by
#                                                  the login role KV_DB_USER (default sysdba), and
#                                                  set to check its clients every second (below);
#                                                  the role is created when missing and given the
#                                                  password KV_DB_DEFAULT_PASSWORD either way (as
#                                                  its SCRAM verifier, made by scripts/scram-verifier,
#                                                  which keeps the role's verifier when the password
#                                                  is the one it already has). There is no default
#                                                  password: an unset or empty one is refused before
#                                                  anything is done.
#                                                  When the role tesavorin exists (the login of
#                                                  Tesavorin), it is granted the entry tables again:
#                                                  dropping the tables dropped its grants.
# Roles and databases are made as the postgres system user (run as root, or as postgres), who
# reaches the cluster on ${PGPORT:-5432} over its local socket in /var/run/postgresql whatever PGHOST
# names: Debian lets postgres in there by its system name, where over TCP it would need a password.
# The tables are made as the login role, so that it owns them, on ${PGHOST:-localhost}:${PGPORT:-5432}.
# Run as another user, the roles and the database are made as that user, with its own connection
# settings.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
kind="${1:-}"; target="${2:-}"; demo="${3:-}"
if [[ -z "$kind" || -z "$target" ]]; then
  echo "usage: $0 <sqlite|postgres> <target> [--demo]" >&2; exit 2
fi

case "$kind" in
  sqlite)
    rm -f "$target"
    sqlite3 -bail "$target" < "$here/schema.sql"
    if [[ "$demo" == "--demo" ]]; then sqlite3 -bail "$target" < "$here/demo.sql"; fi
    ;;
  postgres)
    user="${KV_DB_USER:-sysdba}"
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
    # What runs as postgres gets neither the password nor a PGPASSWORD of the caller: the environment
    # of a process is readable by its user. Run as another user, psql is that user's own, with its own
    # connection settings.
    as_postgres() {
      local socket=(env -u PGHOST -u PGHOSTADDR -u PGSERVICE -u PGPASSWORD -u KV_DB_DEFAULT_PASSWORD
                    psql -h /var/run/postgresql -U postgres)
      if [[ "$(id -u)" == 0 ]]; then runuser -u postgres -- "${socket[@]}" -X -q -v ON_ERROR_STOP=1 -p "$port" "$@"
      elif [[ "$(id -un)" == postgres ]]; then "${socket[@]}" -X -q -v ON_ERROR_STOP=1 -p "$port" "$@"
      else env -u KV_DB_DEFAULT_PASSWORD psql -X -q -v ON_ERROR_STOP=1 -p "$port" "$@"; fi
    }
    # The role gets the password's SCRAM verifier, made here, never the password itself: a statement
    # that carried the password would put it in the server's log (log_statement, or the log of a
    # failed statement). The role is made without one, and a role that exists is given it again.
    # The verifier it holds is kept when the password is the same: PgBouncer's userlist holds a copy
    # of it, which a new salt would leave out of step. Only a superuser may read it.
    # Loads run in parallel: one at a time makes or changes the role (two changes of one role at once
    # fail with "tuple concurrently updated").
    current=$(as_postgres -At -d postgres <<SQL
SELECT has_table_privilege('pg_catalog.pg_authid', 'SELECT') AS can_read \gset
\if :can_read
SELECT rolpassword FROM pg_catalog.pg_authid WHERE rolname = '$user';
\endif
SQL
)
    verifier=$(printf '%s' "$pass" | KV_CURRENT_VERIFIER="$current" "$here/../scripts/scram-verifier")
    [[ "$verifier" =~ ^SCRAM-SHA-256\$[0-9]+:[A-Za-z0-9+/=]+\$[A-Za-z0-9+/=]+:[A-Za-z0-9+/=]+$ ]] ||
      { echo "load.sh: scripts/scram-verifier gave no verifier" >&2; exit 1; }
    # From PostgreSQL 14 on, the database has each session check its client every second: a statement
    # that the programs cut (its request's wait ran out) would otherwise leave its server process
    # waiting behind a lock until the server next wrote to the vanished client; with the check it
    # ends. Sessions that PgBouncer opens for the programs get it too: it is the database's setting.
    as_postgres -d postgres <<SQL
\set verifier '$verifier'
BEGIN;
SELECT pg_advisory_xact_lock(hashtext('db/load.sh roles')) \g /dev/null
SELECT format('CREATE ROLE %I LOGIN CREATEDB', '$user')
 WHERE NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = '$user') \gexec
ALTER ROLE "$user" PASSWORD :'verifier';
COMMIT;
SELECT format('CREATE DATABASE %I OWNER %I', '$target', '$user')
 WHERE NOT EXISTS (SELECT 1 FROM pg_database WHERE datname = '$target') \gexec
SELECT current_setting('server_version_num')::int >= 140000 AS checks_clients \gset
\if :checks_clients
ALTER DATABASE "$target" SET client_connection_check_interval = '1s';
\endif
SQL
    run() { PGPASSWORD="$pass" psql -X -q -v ON_ERROR_STOP=1 -h "${PGHOST:-localhost}" -p "$port" -U "$user" -d "$target" "$@"; }
    run -c "SET client_min_messages = warning" -f "$here/schema.sql" >/dev/null
    if [[ "$demo" == "--demo" ]]; then run -f "$here/demo.sql" >/dev/null; fi
    run <<'SQL'
SELECT 'GRANT SELECT, INSERT, UPDATE, DELETE ON cabezal, lineas TO tesavorin'
 WHERE EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'tesavorin') \gexec
SQL
    ;;
  *)
    echo "load.sh: unknown kind '$kind' (sqlite or postgres)" >&2; exit 2 ;;
esac
