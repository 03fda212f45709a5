#!/usr/bin/python3
"""usage: bench/requests_bench.py [BUILD_DIR] [ROUNDS]      (defaults: ./build and 30)

Each measured request of auditorias and Tesavorin against a floor, run as a web server runs a CGI
program (one process per request, the CGI variables in the environment, the body on standard input,
the program's folder as working directory), interleaved A B A B, on the SQLite demo database.
Prints per pair the median of the per-round ratios (ours / floor) and both medians, and the peak
memory of Tesavorin; exits 1 when a ratio is above its goal. Needs sqlite3, cc and unixODBC with
the SQLite3 driver."""
import os, shutil, sqlite3, statistics, subprocess, sys, tempfile, time

here = os.path.dirname(os.path.abspath(__file__))
src = os.path.dirname(here)
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else 'build')
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 30
for tool in ('sqlite3', 'cc'):
    if not shutil.which(tool):
        sys.exit('missing: ' + tool)
for prog in ('auditorias', 'Tesavorin'):
    if not os.access(os.path.join(build, 'bin', prog), os.X_OK):
        sys.exit('build the programs first: %s/bin/%s is missing' % (build, prog))

work = tempfile.mkdtemp(prefix='kv-requests-bench.')
cgi = os.path.join(work, 'cgi-bin')
data = os.path.join(work, 'data')


def entries_file(lines):
    """An entry file of `lines` lines, ten per entry, alternating debit and credit, pesos and dollars."""
    out = ['1,2,0,2\r\n']
    for i in range(lines):
        n, k = i // 10 + 1, i % 10
        mon = 2 if k % 3 == 0 else 0
        bridge = 1 if mon == 0 else 2
        debe, haber = (4100 + k, bridge) if k % 2 == 0 else (bridge, 5100 + k)
        out.append('%d,%d,%d,,,,,%d,,"21%06d-0",%d,%d.%02d,22,%d.%02d,,,,,,17/08/2021,30/09/2021\r\n'
                   % (n % 28 + 1, debe, haber, n, n, mon, 100 + k, i % 100, 22 + k, i % 100))
    return ''.join(out).encode()


def entries_sql(lines):
    """The same rows as Tesavorin stores them, as one script in one transaction."""
    out = ['BEGIN;\n']
    for i in range(lines):
        n, k = i // 10 + 1, i % 10
        mon = 2 if k % 3 == 0 else 0
        debit = k % 2 == 0
        amount = '%d.%02d' % (100 + k, i % 100)
        cp = amount if not debit and mon == 0 else '0.00'
        dp = amount if debit and mon == 0 else '0.00'
        ce = amount if not debit and mon == 2 else '0.00'
        de = amount if debit and mon == 2 else '0.00'
        if k == 0:
            out.append("insert into Cabezal (id,FechaContable,Rut,Comentario,FechaDocumento,FechaVencimiento) "
                       "values (%d,'202108%02d','21%06d-0','','20210817','20210930');\n" % (n, n % 28 + 1, n))
        out.append("insert into Lineas (id,orden,cuenta,moneda,creditopesos,debitopesos,creditoext,debitoext,"
                   "comentario,CodigoIva,ImporteIva,referencia) values (%d,%d,%d,'%s',%s,%s,%s,%s,'',22,%d.%02d,'');\n"
                   % (n, k + 1, 5100 + k if not debit else 4100 + k, 'UYU' if mon == 0 else 'USD',
                      cp, dp, ce, de, 22 + k, i % 100))
    out.append('COMMIT;\n')
    return ''.join(out).encode()


def spawn(argv, cwd, env, stdin_path):
    """Runs one process, its answer into a file; returns (seconds, max RSS in kB, exit code, answer)."""
    out_path = os.path.join(work, 'answer')
    with open(stdin_path, 'rb') as fin, open(out_path, 'wb') as fout:
        t0 = time.perf_counter()
        p = subprocess.Popen(argv, cwd=cwd, env=env, stdin=fin, stdout=fout, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(p.pid, 0)
        dt = time.perf_counter() - t0
    p.returncode = os.waitstatus_to_exitcode(status)
    with open(out_path, 'rb') as f:
        return dt, usage.ru_maxrss, p.returncode, f.read()


def cgi_env(method, path, script, ctype='', body=b'', cookie=''):
    return {'PATH': '/usr/bin:/bin', 'ODBCINI': os.path.join(work, 'odbc.ini'), 'HOME': data,
            'KV_LOG_FILE': os.path.join(data, 'log.txt'), 'KV_REGISTRY_DIR': os.path.join(data, 'registry'),
            'KV_FALLBACK_DIR': data + '/', 'GATEWAY_INTERFACE': 'CGI/1.1', 'SERVER_PROTOCOL': 'HTTP/1.1',
            'REQUEST_METHOD': method, 'PATH_INFO': path, 'SCRIPT_NAME': '/cgi-bin/' + script, 'QUERY_STRING': '',
            'CONTENT_TYPE': ctype, 'CONTENT_LENGTH': str(len(body)) if body else '', 'HTTP_COOKIE': cookie}


def request(prog, method, path, body=b'', cookie='', ctype='application/x-www-form-urlencoded', want=b''):
    """One CGI request; a request that does not answer what it should stops the benchmark."""
    body_path = os.path.join(work, 'body')
    with open(body_path, 'wb') as f:
        f.write(body)
    env = cgi_env(method, path, 'auditorias' if prog in ('floor', 'fixed') else prog, ctype if body else '', body, cookie)
    dt, rss, rc, answer = spawn([os.path.join(cgi, prog)], cgi, env, body_path)
    if rc != 0 or b'Status: 200' not in answer[:40] or want not in answer:
        sys.exit('%s %s answered (exit %d):\n%s' % (prog, path, rc, answer[:2000].decode('latin-1')))
    return dt, rss


def report(name, ours, floor, ratios, goal):
    r = statistics.median(ratios)
    print('%-22s ratio %.2f (goal <= %.2f) %s  ours %.2f ms  floor %.2f ms'
          % (name, r, goal, 'ok  ' if r <= goal else 'MISS', statistics.median(ours) * 1e3,
             statistics.median(floor) * 1e3))
    return r <= goal


try:
    os.makedirs(cgi)
    os.makedirs(os.path.join(data, 'registry'))
    for prog in ('auditorias', 'Tesavorin'):
        shutil.copy(os.path.join(build, 'bin', prog), cgi)
    floor_c = os.path.join(here, 'request_floor.c')
    subprocess.run(['cc', '-O2', '-o', os.path.join(cgi, 'floor'), floor_c, '-lodbc'], check=True)
    subprocess.run(['cc', '-O2', '-DFIXED_ANSWER_ONLY', '-o', os.path.join(cgi, 'fixed'), floor_c], check=True)
    demo = os.path.join(data, 'demo.db')
    subprocess.run(['bash', os.path.join(src, 'db/load.sh'), 'sqlite', demo, '--demo'], check=True)
    pristine = os.path.join(data, 'pristine.db')
    shutil.copy(demo, pristine)
    entries_db = os.path.join(data, 'entries.db')
    with open(os.path.join(work, 'odbc.ini'), 'w') as f:
        for dsn, db in (('kvdeposito', demo), ('kvconfig', demo), ('TESAVORIN', entries_db)):
            f.write('[%s]\nDriver=SQLite3\nDatabase=%s\nTimeout=10000\n\n' % (dsn, db))
    with open(os.path.join(cgi, 'site.cfg'), 'w', newline='') as f:
        f.write('DBALIASDEPOSITO=kvdeposito\r\nDBALIAS=kvconfig\r\n')

    ok = True
    salvo = b'codigo=310&articuloCodigo=4411&cantidad=1&ubicacion=B-02&caja=C2'
    pairs = [  # name, goal, floor program, then (method, path, body, cookie, expected text) of ours and the floor
        ('/getDatos', 1.5, 'fixed', ('GET', '/getDatos', b'', '', b'currentDir'), ('GET', '/getDatos', b'', '', b'')),
        ('/salvo_linea', 1.3, 'floor', ('POST', '/salvo_linea', salvo, 'dispositivo=PDA01', b'"codigo": 0'),
         ('POST', '/salvo_linea', salvo, 'dispositivo=PDA01', b'')),
        ('/cargo todos=N', 1.25, 'floor', ('POST', '/cargo', b'codigo=310&todos=N', 'dispositivo=PDA01', b'"cantidadRegistros": 2'),
         ('POST', '/cargo', b'codigo=310&todos=N', 'dispositivo=PDA01', b'"cantidadRegistros": 2')),
    ]
    print('%d interleaved rounds, %d cores; ratio = median of per-round (ours / floor)' % (rounds, os.cpu_count()))
    for name, goal, floor_prog, a, b in pairs:
        run_a = lambda: request('auditorias', a[0], a[1], a[2], a[3], want=a[4])[0]
        run_b = lambda: request(floor_prog, b[0], b[1], b[2], b[3], want=b[4])[0]
        run_a(), run_b()  # warm-up, and a check of both answers
        ours, floor, ratios = [], [], []
        for _ in range(rounds):
            ours.append(run_a())
            floor.append(run_b())
            ratios.append(ours[-1] / floor[-1])
        ok &= report(name, ours, floor, ratios, goal)

    # Tesavorin: 100 000 lines in one upload, against sqlite3 loading the same rows; each run into a
    # fresh copy of the demo database.
    lines = 100000
    boundary = b'kvbenchboundary'
    upload = (b'--' + boundary + b'\r\nContent-Disposition: form-data; name="archivo"; filename="XX2108.csv"\r\n'
              b'Content-Type: text/plain\r\n\r\n' + entries_file(lines) + b'\r\n--' + boundary + b'--\r\n')
    script = os.path.join(work, 'rows.sql')
    with open(script, 'wb') as f:
        f.write(entries_sql(lines))
    floor_db = os.path.join(data, 'floor.db')

    def count_lines(db):
        with sqlite3.connect(db) as c:
            return c.execute('select count(*) from Lineas').fetchone()[0]

    def run_tesavorin():
        shutil.copy(pristine, entries_db)
        dt, rss = request('Tesavorin', 'POST', '', upload, ctype='multipart/form-data; boundary=kvbenchboundary')
        if count_lines(entries_db) != lines:
            sys.exit('Tesavorin stored %d lines, not %d' % (count_lines(entries_db), lines))
        return dt, rss

    def run_sqlite3():
        shutil.copy(pristine, floor_db)
        dt, _, rc, answer = spawn(['sqlite3', '-bail', floor_db], data, {'PATH': '/usr/bin:/bin'}, script)
        if rc != 0 or count_lines(floor_db) != lines:
            sys.exit('sqlite3 failed to load the rows (exit %d)' % rc)
        return dt

    run_tesavorin(), run_sqlite3()
    ours, floor, ratios, peak = [], [], [], 0
    for _ in range(rounds):
        dt, rss = run_tesavorin()
        ours.append(dt)
        peak = max(peak, rss)
        floor.append(run_sqlite3())
        ratios.append(ours[-1] / floor[-1])
    ok &= report('Tesavorin 100000 lines', ours, floor, ratios, 1.6)
    print('%-22s peak memory (max RSS) %.1f MB' % ('Tesavorin 100000 lines', peak / 1024))
    sys.exit(0 if ok else 1)
finally:
    shutil.rmtree(work, ignore_errors=True)
