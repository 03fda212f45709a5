#!/usr/bin/env bash
# Benchmark of the accounting-entry program on SQLite: an entry file of N lines (10 lines per
# entry) uploaded to build/bin/Tesavorin as one CGI request, against the floor of the sqlite3
# command-line tool running the very statements the program runs (text and order) in one
# transaction; the two databases must end up alike.
#
#   bench/tesavorin_bench.sh [build folder] [line counts...]     (default: build 10000 100000)
#
# Prints, per size: seconds, lines per second and peak memory of the program and of the floor,
# and the median of their per-round ratios (KV_BENCH_ROUNDS interleaved rounds, default 5). Then
# the program's time and peak memory against the memory goal of 8 bytes per byte of upload plus
# 64 MB, for large uploads of one-line entries (KV_BENCH_ENTRIES, default "100000 1000000") and for
# uploads of one entry of many lines "1,2,3,,,,,7" (KV_BENCH_ONE_ENTRY, line counts, default
# "400000") and of one line whose Rut is long, of single quotes (KV_BENCH_LONG_RUT, sizes in MB,
# default "60"): a Rut longer than its column is refused with status 400 and nothing stored, and
# its line gives the peak memory of the refusal. An empty list skips its uploads. Needs sqlite3,
# awk and /usr/bin/time (Debian package "time").
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build}"
shift || true
sizes=("$@")
[[ ${#sizes[@]} -eq 0 ]] && sizes=(10000 100000)
prog="$build/bin/Tesavorin"
[[ -x "$prog" ]] || { echo "build Tesavorin first ($prog)" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "needs /usr/bin/time (apt-get install time)" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/tesavorin-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# The entry file: a settings line, then `n` lines, ten per entry, alternating debit and credit,
# pesos and dollars.
make_file() {
  local n="$1" out="$2"
  awk -v n="$n" 'BEGIN {
    printf "1,2,0,2\r\n";
    for (i = 0; i < n; i++) {
      id = int(i / 10) + 1; k = i % 10;
      mon = (k % 3 == 0) ? 2 : 0; puente = (mon == 0) ? 1 : 2;
      if (k % 2 == 0) { debe = 4100 + k; haber = puente } else { debe = puente; haber = 5100 + k }
      printf "%d,%d,%d,,,,,%d,,\"21%06d-0\",%d,%d.%02d,22,%d.%02d,,,,,,17/08/2021,30/09/2021\r\n",
             (id % 28) + 1, debe, haber, id, id, mon, 100 + k, i % 100, 22 + k, i % 100;
    }
  }' > "$out"
}

# The floor: the very statements the program runs for that file, in its order, in one transaction,
# as one script for the sqlite3 tool. Per entry a select of its header, the insert of the missing
# header, the header's update and the delete of its lines; per line an insert and an update. The
# program sends each statement as lines joined by CR LF; here each line break is one blank, so that
# the tool reads a statement as one line (it re-reads the statement so far at every line of it, a
# cost the program does not have). To SQLite both are the same text.
make_sql() {
  local n="$1" out="$2"
  awk -v n="$n" 'BEGIN {
    ORS = "";
    print "BEGIN IMMEDIATE;\n";
    for (i = 0; i < n; i++) {
      id = int(i / 10) + 1; k = i % 10;
      mon = (k % 3 == 0) ? 2 : 0;
      if (k % 2 == 0) { cuenta = 4100 + k; d = 1 } else { cuenta = 5100 + k; d = 0 }
      imp = sprintf("%d.%02d", 100 + k, i % 100);
      cp = (!d && mon == 0) ? imp : "0.00"; dp = (d && mon == 0) ? imp : "0.00";
      ce = (!d && mon == 2) ? imp : "0.00"; de = (d && mon == 2) ? imp : "0.00";
      if (k == 0) {
        printf "select * from Cabezal where id=%d;\n", id;
        printf "insert into Cabezal (id) values ( %d);\n", id;
        printf "update Cabezal set FechaContable=\047202108%02d\047, Rut=\04721%06d-0\047, Comentario=\047\047, ", (id % 28) + 1, id;
        printf "FechaDocumento=\04720210817\047, FechaVencimiento=\04720210930\047 where id=%d;\n", id;
        printf "delete from lineas where id=%d;\n", id;
      }
      printf "insert into Lineas (id,orden) values ( %d, %d);\n", id, k + 1;
      printf "update Lineas set cuenta=%d, moneda=\047%s\047, creditopesos=%s, debitopesos=%s, ", cuenta, (mon == 0 ? "UYU" : "USD"), cp, dp;
      printf "creditoext=%s, debitoext=%s, comentario=\047\047, CodigoIva=22, ImporteIva=%d.%02d, ", ce, de, 22 + k, i % 100;
      printf "referencia=\047\047 where id=%d and orden=%d;\n", id, k + 1;
    }
    print "COMMIT;\n";
  }' > "$out"
}

# Runs a command under /usr/bin/time; prints "seconds peak_kB".
measure() {
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" > "$work/out" 2> "$work/err" || {
    echo "failed: $*" >&2; head -c 2000 "$work/out" >&2; cat "$work/err" >&2; exit 1; }
  cat "$work/time"
}

# Uploads `file` to the program as one CGI request storing into a new database `db`, which must
# answer with status `status` (default 200); prints "seconds peak_kB".
run_program() {
  local file="$1" db="$2" status="${3:-200}" body="$work/body"
  bash "$here/db/load.sh" sqlite "$db"
  printf "[TESAVORIN]\nDriver=SQLite3\nDatabase=%s\nTimeout=10000\n" "$db" > "$work/odbc.ini"
  {
    printf -- "--BENCHBOUNDARY\r\nContent-Disposition: form-data; name=\"archivo\"; filename=\"XX2108.csv\"\r\n"
    printf "Content-Type: text/plain\r\n\r\n"
    cat "$file"
    printf "\r\n--BENCHBOUNDARY--\r\n"
  } > "$body"
  env ODBCINI="$work/odbc.ini" REQUEST_METHOD=POST PATH_INFO=/ \
      CONTENT_TYPE="multipart/form-data; boundary=BENCHBOUNDARY" CONTENT_LENGTH="$(stat -c %s "$body")" \
      /usr/bin/time -f "%e %M" -o "$work/time" "$prog" < "$body" > "$work/answer" 2> "$work/err"
  head -c 20 "$work/answer" | grep -q "Status: $status" ||
    { echo "the program did not answer $status:" >&2; head -c 2000 "$work/answer" >&2; exit 1; }
  cat "$work/time"
}

# The median of its arguments.
median() { printf "%s\n" "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

rounds="${KV_BENCH_ROUNDS:-5}"
printf "%-8s %-9s %10s %12s %10s\n" lines run seconds lines/s peak_MB
for n in "${sizes[@]}"; do
  file="$work/XX2108.csv"
  make_file "$n" "$file"

  make_sql "$n" "$work/rows.sql"
  # Rounds of the program and the floor, one after the other, each into a new database; the
  # ratio of each round, and the medians.
  p_all=() f_all=() r_all=() pk=0
  for ((round = 0; round < rounds; round++)); do
    db="$work/prog-$n.db"
    rm -f "$db"
    read -r p_sec p_kb < <(run_program "$file" "$db") || true
    [[ -n "${p_kb:-}" ]] || exit 1
    rows="$(sqlite3 "$db" "select count(*) from Lineas")"
    [[ "$rows" == "$n" ]] || { echo "expected $n rows in Lineas, found $rows" >&2; exit 1; }

    fdb="$work/floor-$n.db"
    rm -f "$fdb"
    bash "$here/db/load.sh" sqlite "$fdb"
    read -r f_sec f_kb < <(measure sh -c "sqlite3 '$fdb' < '$work/rows.sql'")
    frows="$(sqlite3 "$fdb" "select count(*) from Lineas")"
    [[ "$frows" == "$n" ]] || { echo "floor: expected $n rows, found $frows" >&2; exit 1; }
    if ((round == 0)); then
      for t in Cabezal Lineas; do
        [[ "$(sqlite3 "$db" "select * from $t order by 1, 2" | md5sum)" == \
           "$(sqlite3 "$fdb" "select * from $t order by 1, 2" | md5sum)" ]] ||
          { echo "the floor stored other rows in $t than the program" >&2; exit 1; }
      done
    fi
    p_all+=("$p_sec") f_all+=("$f_sec") pk="$p_kb"
    r_all+=("$(awk -v p="$p_sec" -v f="$f_sec" 'BEGIN { if (f < 0.01) f = 0.01; print p / f }')")
  done
  p_med="$(median "${p_all[@]}")" f_med="$(median "${f_all[@]}")" r_med="$(median "${r_all[@]}")"

  awk -v n="$n" -v ps="$p_med" -v pk="$pk" -v fs="$f_med" -v fk="$f_kb" -v r="$r_med" -v k="$rounds" 'BEGIN {
    if (ps < 0.01) ps = 0.01; if (fs < 0.01) fs = 0.01;
    printf "%-8d %-9s %10.2f %12.0f %10.1f\n", n, "Tesavorin", ps, n / ps, pk / 1024;
    printf "%-8d %-9s %10.2f %12.0f %10.1f\n", n, "sqlite3", fs, n / fs, fk / 1024;
    printf "%-8d %-9s %10.2fx the floor (median of %d interleaved rounds); %.2f us per line\n", n, "ratio", r, k, ps * 1e6 / n;
  }'
done

# Large uploads against the memory goal, and time per megabyte of upload (flat when the time is
# linear in the upload). Prints one line for the upload `file` made of `label`; `table`/`expected`
# is the row count the database must then hold, `status` the answer's status (default 200).
memory_line() {
  local label="$1" file="$2" table="$3" expected="$4" status="${5:-200}" db="$work/memory.db"
  read -r p_sec p_kb < <(run_program "$file" "$db" "$status") || true
  [[ -n "${p_kb:-}" ]] || exit 1
  rows="$(sqlite3 "$db" "select count(*) from $table")"
  [[ "$rows" == "$expected" ]] || { echo "expected $expected rows in $table, found $rows" >&2; exit 1; }
  bytes="$(stat -c %s "$file")"
  awk -v l="$label" -v b="$bytes" -v ps="$p_sec" -v pk="$p_kb" 'BEGIN {
    mb = b / 1048576; goal = 8 * mb + 64; peak = pk / 1024;
    printf "%-22s %10.1f %10.2f %10.2f %12.1f %10.1f %8s\n", l, mb, ps, ps / mb, peak, goal, (peak <= goal ? "yes" : "NO");
  }'
  rm -f "$db" "$file"
}

entries=(${KV_BENCH_ENTRIES-100000 1000000})
one_entry=(${KV_BENCH_ONE_ENTRY-400000})
long_rut=(${KV_BENCH_LONG_RUT-60})
((${#entries[@]} + ${#one_entry[@]} + ${#long_rut[@]} == 0)) && exit 0
echo
printf "%-22s %10s %10s %10s %12s %10s %8s\n" upload upload_MB seconds s/MB peak_MB goal_MB ok
# One-line entries, the smallest lines that make an entry.
for n in "${entries[@]}"; do
  file="$work/entries-$n.csv"
  awk -v n="$n" 'BEGIN { printf "1,2,0,2\r\n";
    for (i = 1; i <= n; i++) printf "%d,%d,1,,,,,%d,,,0,%d.%02d\r\n", i % 28 + 1, 4100 + i % 10, i, i % 1000, i % 100 }' > "$file"
  memory_line "$n entries" "$file" Cabezal "$n"
done
# One entry of many of the smallest lines: every statement is about the same entry.
for n in "${one_entry[@]}"; do
  file="$work/one-entry-$n.csv"
  awk -v n="$n" 'BEGIN { printf "1,2,0,2\r\n"; for (i = 0; i < n; i++) printf "1,2,3,,,,,7\r\n" }' > "$file"
  memory_line "1 entry, $n lines" "$file" Lineas "$n"
done
# One line whose Rut is `m` MB of single quotes, each of which a statement would double: the Rut
# does not fit its column, so the upload is refused while it is read, before any statement.
for m in "${long_rut[@]}"; do
  file="$work/long-rut-$m.csv"
  awk -v m="$m" 'BEGIN { printf "1,2,0,2\r\n1,4100,1,,,,,5,,\""; r = sprintf("%100s", ""); gsub(/ /, "\047", r);
    for (i = 0; i < m * 10000; i++) printf "%s", r; printf "\",0,100.00\r\n" }' > "$file"
  memory_line "Rut of $m MB: 400" "$file" Cabezal 0 400
done
