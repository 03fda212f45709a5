#!/bin/bash
# Loads the table definitions (and, with --demo, the demo data) into a database.
#   db/load.sh sqlite   <database file> [--demo]   the file is made anew
#   db/load.sh postgres <database name> [--demo]   the database is created when missing, owned by
#                                                  the login role KV_DB_USER (default sysdba, whose
#                                                  password is KV_DB_DEFAULT_PASSWORD, default
#                                                  plumvine4); the role is created when missing
#                                                  and given that password either way (as its SCRAM
#                                                  verifier, made by scripts/scram-verifier).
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
    pass="${KV_DB_DEFAULT_PASSWORD:-plumvine4}"
    port="${PGPORT:-5432}"
    if [[ ! "$target" =~ ^[A-Za-z_][A-Za-z0-9_]*$ || ! "$user" =~ ^[A-Za-z_][A-Za-z0-9_]*$ ]]; then
      echo "load.sh: database and role names must be plain identifiers" >&2; exit 2
    fi
    as_postgres() {
      local socket=(env -u PGHOST -u PGHOSTADDR -u PGSERVICE psql -h /var/run/postgresql -U postgres)
      if [[ "$(id -u)" == 0 ]]; then runuser -u postgres -- "${socket[@]}" -X -q -v ON_ERROR_STOP=1 -p "$port" "$@"
      elif [[ "$(id -un)" == postgres ]]; then "${socket[@]}" -X -q -v ON_ERROR_STOP=1 -p "$port" "$@"
      else psql -X -q -v ON_ERROR_STOP=1 -p "$port" "$@"; fi
    }
    # The role gets the password's SCRAM verifier, made here, never the password itself: a statement
    # that carried the password would put it in the server's log (log_statement, or the log of a
    # failed statement). The role is made without one, and a role that exists is given it again.
    # Loads run in parallel: one at a time makes or changes the role (two changes of one role at once
    # fail with "tuple concurrently updated").
    verifier=$(printf '%s' "$pass" | "$here/../scripts/scram-verifier")
    [[ "$verifier" =~ ^SCRAM-SHA-256\$[0-9]+:[A-Za-z0-9+/=]+\$[A-Za-z0-9+/=]+:[A-Za-z0-9+/=]+$ ]] ||
      { echo "load.sh: scripts/scram-verifier gave no verifier" >&2; exit 1; }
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
