# shellcheck shell=bash
# Sourced by db/load.sh and db/password.sh: as_postgres <psql arguments...> runs psql as the cluster's
# superuser postgres, on ${PGPORT:-5432} over its local socket in /var/run/postgresql, whatever PGHOST
# names: Debian lets postgres in there by its system name, where over TCP it would need a password.
# Run as another user, psql is that user's own, with its own connection settings.
#
# Nothing run as postgres is given a password: the environment of a process is readable by its
# user, so the caller's passwords (KV_DB_DEFAULT_PASSWORD, PGPASSWORD) and connection settings are
# removed by env before runuser switches the user, and no process of postgres ever holds them.
as_postgres() {
  local clean=(env -u PGHOST -u PGHOSTADDR -u PGSERVICE -u PGPASSWORD -u KV_DB_DEFAULT_PASSWORD)
  local psql_args=(psql -h /var/run/postgresql -U postgres -X -q -v ON_ERROR_STOP=1 -p "${PGPORT:-5432}")
  if [[ "$(id -u)" == 0 ]]; then "${clean[@]}" runuser -u postgres -- "${psql_args[@]}" "$@"
  elif [[ "$(id -un)" == postgres ]]; then "${clean[@]}" "${psql_args[@]}" "$@"
  else env -u KV_DB_DEFAULT_PASSWORD psql -X -q -v ON_ERROR_STOP=1 -p "${PGPORT:-5432}" "$@"; fi
}
