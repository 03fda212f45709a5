#!/usr/bin/env bash
# Checks the Apache and nginx configurations of README.md's deploying section with the servers'
# own syntax checks, each block placed in the smallest configuration around it. Exits 77 (skipped)
# when neither server is installed.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d /tmp/kv-deploy-snippets.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

# The first fenced block of a language in README.md.
block() {
  awk -v lang="$1" '$0 == "```" lang { on = 1; next } on && $0 == "```" { exit } on { print }' "$top/README.md"
}

checked=0
if [ -x /usr/sbin/apache2 ]; then
  snippet=$(block apache)
  [ -n "$snippet" ] || { echo "README.md has no apache block" >&2; exit 1; }
  modules=/usr/lib/apache2/modules
  mkdir -p "$scratch/apache/htdocs"
  cat > "$scratch/apache/httpd.conf" <<CONF
LoadModule mpm_event_module $modules/mod_mpm_event.so
LoadModule authz_core_module $modules/mod_authz_core.so
LoadModule alias_module $modules/mod_alias.so
LoadModule env_module $modules/mod_env.so
LoadModule cgid_module $modules/mod_cgid.so
ServerName localhost
User www-data
Group www-data
Listen 127.0.0.1:8080
PidFile $scratch/apache/httpd.pid
ErrorLog $scratch/apache/error.log
ScriptSock $scratch/apache/cgisock
DocumentRoot $scratch/apache/htdocs
$snippet
CONF
  /usr/sbin/apache2 -t -f "$scratch/apache/httpd.conf"
  checked=$((checked + 1))
fi

if [ -x /usr/sbin/nginx ]; then
  snippet=$(block nginx)
  [ -n "$snippet" ] || { echo "README.md has no nginx block" >&2; exit 1; }
  mkdir -p "$scratch/nginx"
  cat > "$scratch/nginx/nginx.conf" <<CONF
pid $scratch/nginx/nginx.pid;
error_log $scratch/nginx/error.log;
events {}
http {
  access_log off;
$snippet
}
CONF
  /usr/sbin/nginx -t -q -p "$scratch/nginx" -e "$scratch/nginx/error.log" -c "$scratch/nginx/nginx.conf"
  checked=$((checked + 1))
fi

[ "$checked" -gt 0 ] || { echo "neither apache2 nor nginx is installed" >&2; exit 77; }
echo "checked $checked configuration(s)"
