#!/bin/bash
# Sets the password of one PostgreSQL login role, and changes nothing else:
#   db/password.sh <role>        the password on standard input, one line (at a terminal it is asked
#                                for and not shown); never on the command line, which every user sees
#   db/password.sh --make <role> makes the role when it is missing, and changes no password: a role
#                                that exists must already have this password (then nothing is done),
#                                or it is refused. The README's first setup runs it, so that running
#                                the setup again cannot change a password by a slip of the keyboard.
# The role is given the password's SCRAM-SHA-256 verifier, made by scripts/scram-verifier, never the
# password itself: a statement that carried it would put it in the server's log. When the password is
# the one the role already has, the role keeps its verifier byte for byte and nothing is changed:
# PgBouncer's userlist holds a copy of it, which a new salt would leave out of step. A role that does
# not exist is made, with LOGIN and nothing more. An empty password is refused.
# It works as the postgres system user (run as root, or as postgres), on ${PGPORT:-5432} over the
# local socket (db/as_postgres.sh); only a superuser may read a role's verifier, so run as another
# user it always gives a new one.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
make=""
if [[ "${1:-}" == --make ]]; then make=yes; shift; fi
role="${1:-}"
if [[ $# -ne 1 || ! "$role" =~ ^[A-Za-z_][A-Za-z0-9_]*$ ]]; then
  echo "usage: $0 [--make] <role>   (the password on standard input)" >&2; exit 2
fi
pw=""
IFS= read -rsp "Password of $role: " pw || true
if [[ -t 0 ]]; then echo >&2; fi
exec </dev/null  # nothing below reads what follows the password
if [[ -z "$pw" ]]; then
  echo "password.sh: the password of $role is empty (nothing was changed)" >&2; exit 2
fi
source "$here/as_postgres.sh"

state=$(as_postgres -At -d postgres <<SQL
SELECT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = '$role');
SELECT has_table_privilege('pg_catalog.pg_authid', 'SELECT') AS can_read \gset
\if :can_read
SELECT rolpassword FROM pg_catalog.pg_authid WHERE rolname = '$role';
\endif
SQL
)
exists=${state%%$'\n'*} current=""
if [[ "$state" == *$'\n'* ]]; then current=${state#*$'\n'}; fi
verifier=$(printf '%s' "$pw" | KV_CURRENT_VERIFIER="$current" "$here/../scripts/scram-verifier")
[[ "$verifier" =~ ^SCRAM-SHA-256\$[0-9]+:[A-Za-z0-9+/=]+\$[A-Za-z0-9+/=]+:[A-Za-z0-9+/=]+$ ]] ||
  { echo "password.sh: scripts/scram-verifier gave no verifier" >&2; exit 1; }
if [[ "$verifier" == "$current" ]]; then
  echo "password.sh: $role already has this password; its verifier is kept (nothing was changed)"
  exit 0
fi
if [[ -n "$make" && "$exists" == t ]]; then
  echo "password.sh: the role $role exists with another password, which --make does not change; to" \
       "change it, run db/password.sh $role (nothing was changed)" >&2
  exit 1
fi
# One change of roles at a time (two changes of one role at once fail with "tuple concurrently
# updated"): the same lock as db/load.sh's.
as_postgres -At -d postgres <<SQL
\set verifier '$verifier'
\set make ${make:-no}
BEGIN;
SELECT pg_advisory_xact_lock(hashtext('db/load.sh roles')) \g /dev/null
SELECT NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = '$role') AS missing \gset
\if :missing
CREATE ROLE "$role" LOGIN PASSWORD :'verifier';
\echo 'password.sh: made the role $role, with LOGIN and this password'
\elif :make
\echo 'password.sh: the role $role was made meanwhile by another command; nothing was changed'
\else
ALTER ROLE "$role" PASSWORD :'verifier';
\echo 'password.sh: changed the password of $role'
\endif
COMMIT;
SQL
