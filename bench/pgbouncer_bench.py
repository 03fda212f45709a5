#!/usr/bin/python3
"""/salvo_linea on PostgreSQL, connecting straight to the server against connecting through PgBouncer
(transaction pooling, same machine), run as a web server runs a CGI program, interleaved A B A B.

usage: bench/pgbouncer_bench.py [BUILD_DIR] [ROUNDS]   (run as root; needs pgbouncer, psql, PostgreSQL's
server programs and the built program). Prints the medians of both and the median of the per-round
ratios, then 50 requests at once each way: how many were answered without error and the most server
connections seen meanwhile.

Everything runs on a cluster of the benchmark's own, made by tests/support/pg_test_cluster.sh as the
tests' is, with a PgBouncer of its own on a free port; the login role gets a password made for the
run. Both end with the benchmark's process, however it ends; no cluster of the machine is touched."""
import concurrent.futures, ctypes, os, pwd, secrets, shutil, signal, socket, statistics, subprocess, sys, \
    tempfile, time

here = os.path.dirname(os.path.abspath(__file__))
src = os.path.dirname(here)
build = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else os.path.join(src, 'build')
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 30
password = secrets.token_urlsafe(18)
for tool in ('pgbouncer', 'psql'):
    if not shutil.which(tool):
        sys.exit('missing: ' + tool)

work = tempfile.mkdtemp(prefix='kv-pgbouncer-bench.')
os.chmod(work, 0o755)
cluster_script = os.path.join(src, 'tests/support/pg_test_cluster.sh')
owner = str(os.getpid())
dbname = 'kvpgb_%d' % os.getpid()
pgb = None
def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def psql(sql, db=dbname):
    env = dict(pg_env, PGPASSWORD=password)
    return subprocess.run(['psql', '-X', '-q', '-A', '-t', '-h', 'localhost', '-p', str(pg_port), '-U', 'sysdba',
                           '-d', db, '-c', sql], env=env, capture_output=True, text=True, check=True).stdout.strip()


def as_postgres_dying_with_us():
    """In the child before it runs PgBouncer: the user postgres (PgBouncer refuses root), and SIGKILL
    when the benchmark's process ends, so that no PgBouncer outlives it."""
    pg = pwd.getpwnam('postgres')
    os.setgroups([])
    os.setgid(pg.pw_gid)
    os.setuid(pg.pw_uid)
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG, after the change of user


try:
    started = subprocess.run(['bash', cluster_script, 'start', work, owner], capture_output=True, text=True)
    state_file = os.path.join(work, 'pg-test-cluster.%s.state' % owner)
    if started.returncode != 0 or not os.path.exists(state_file):
        sys.exit('no PostgreSQL cluster for the benchmark: ' + (started.stdout + started.stderr).strip())
    state = dict(line.split('=', 1) for line in open(state_file).read().splitlines() if '=' in line)
    pg_port = int(state['port'])
    # The benchmark's own folder goes with its process too.
    subprocess.run(['bash', os.path.join(src, 'tests/support/reap_with.sh'), owner, work, state['data_dir']], check=True)
    pg_env = {k: v for k, v in os.environ.items() if k not in ('PGHOSTADDR', 'PGSERVICE', 'PGPASSWORD')}
    pg_env.update(PGHOST='localhost', PGPORT=str(pg_port), KV_DB_DEFAULT_PASSWORD=password)
    subprocess.run(['bash', os.path.join(src, 'db/load.sh'), 'postgres', dbname, '--demo'], env=pg_env, check=True)
    port = free_port()
    run_dir = os.path.join(work, 'run')  # pgbouncer will not run as root: its log and pid go here
    os.makedirs(run_dir)
    shutil.chown(run_dir, 'postgres', 'postgres')
    with open(os.path.join(work, 'userlist.txt'), 'w') as f:
        f.write('"sysdba" "%s"\n' % password)
    with open(os.path.join(work, 'pgbouncer.ini'), 'w') as f:
        f.write('[databases]\n%s = host=localhost port=%d dbname=%s\n\n[pgbouncer]\n'
                'listen_addr = 127.0.0.1\nlisten_port = %d\nunix_socket_dir =\n'
                'auth_type = scram-sha-256\nauth_file = %s/userlist.txt\npool_mode = transaction\n'
                'max_client_conn = 200\ndefault_pool_size = 20\n'
                'logfile = %s/pgbouncer.log\npidfile = %s/pgbouncer.pid\n'
                % (dbname, pg_port, dbname, port, work, run_dir, run_dir))
    shutil.chown(os.path.join(work, 'userlist.txt'), 'postgres', 'postgres')
    os.chmod(os.path.join(work, 'userlist.txt'), 0o600)
    os.chmod(os.path.join(work, 'pgbouncer.ini'), 0o644)
    pgb = subprocess.Popen(['pgbouncer', os.path.join(work, 'pgbouncer.ini')], preexec_fn=as_postgres_dying_with_us,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        try:
            socket.create_connection(('127.0.0.1', port), timeout=1).close()
            break
        except OSError:
            if pgb.poll() is not None:
                sys.exit('pgbouncer did not start: ' + open(os.path.join(run_dir, 'pgbouncer.log')).read())
            time.sleep(0.1)

    # One data source each way; psqlODBC prepares no named statements through the pooler.
    with open(os.path.join(work, 'odbc.ini'), 'w') as f:
        for name, p, extra in (('kvdirect', pg_port, ''), ('kvpooled', port, 'UseServerSidePrepare=0\n')):
            f.write('[%s]\nDriver=PostgreSQL Unicode\nServername=localhost\nPort=%d\nDatabase=%s\n%s\n'
                    % (name, p, dbname, extra))
    for name in ('kvdirect', 'kvpooled'):
        d = os.path.join(work, name)
        os.makedirs(os.path.join(d, 'reg'))
        shutil.copy(os.path.join(build, 'bin/auditorias'), d)
        with open(os.path.join(d, 'site.cfg'), 'w', newline='') as f:
            f.write('DBALIASDEPOSITO=%s\r\nDBALIAS=%s\r\n' % (name, name))

    def run(name):
        d = os.path.join(work, name)
        body = b'codigo=310&articuloCodigo=4411&cantidad=1&ubicacion=B-02&caja=C2'
        env = {'ODBCINI': os.path.join(work, 'odbc.ini'), 'HOME': d, 'PATH': '/usr/bin:/bin',
               'KV_DB_DEFAULT_PASSWORD': password,
               'KV_LOG_FILE': os.path.join(d, 'log.txt'), 'KV_REGISTRY_DIR': os.path.join(d, 'reg'),
               'GATEWAY_INTERFACE': 'CGI/1.1', 'REQUEST_METHOD': 'POST', 'PATH_INFO': '/salvo_linea',
               'SCRIPT_NAME': '/cgi-bin/auditorias', 'CONTENT_TYPE': 'application/x-www-form-urlencoded',
               'CONTENT_LENGTH': str(len(body)), 'HTTP_COOKIE': 'dispositivo=PDA01'}
        t0 = time.perf_counter()
        p = subprocess.run([os.path.join(d, 'auditorias')], input=body, env=env, cwd=d, capture_output=True)
        dt = time.perf_counter() - t0
        ok = p.returncode == 0 and b'"codigo": 0' in p.stdout
        return dt, ok

    for name in ('kvdirect', 'kvpooled'):  # warm-up, and a check that both ways work
        if not run(name)[1]:
            sys.exit('%s: /salvo_linea failed' % name)
    direct, pooled, ratios = [], [], []
    for _ in range(rounds):
        a, _ = run('kvdirect')
        b, _ = run('kvpooled')
        direct.append(a)
        pooled.append(b)
        ratios.append(b / a)
    print('salvo_linea direct %.2f ms  through pgbouncer %.2f ms  ratio (pgbouncer/direct) %.2f  (%d rounds)'
          % (statistics.median(direct) * 1e3, statistics.median(pooled) * 1e3, statistics.median(ratios), rounds))

    for name in ('kvdirect', 'kvpooled'):
        peak = [0]
        done = [False]

        def watch():
            while not done[0]:
                n = int(psql("SELECT count(*) FROM pg_stat_activity WHERE datname = '%s'" % dbname, 'postgres'))
                peak[0] = max(peak[0], n)
                time.sleep(0.02)

        with concurrent.futures.ThreadPoolExecutor(max_workers=51) as ex:
            w = ex.submit(watch)
            results = list(ex.map(lambda _: run(name), range(50)))
            done[0] = True
            w.result()
        print('%s: 50 at once: %d answered without error, median %.0f ms, at most %d server connections'
              % (name, sum(ok for _, ok in results), statistics.median(t for t, _ in results) * 1e3, peak[0]))
finally:
    if pgb:
        pgb.terminate()
        pgb.wait()
    stopped = subprocess.run(['bash', cluster_script, 'stop', work, owner], capture_output=True, text=True)
    shutil.rmtree(work, ignore_errors=True)
    if stopped.returncode != 0:
        sys.exit(stopped.stderr.strip())
