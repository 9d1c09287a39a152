#!/usr/bin/env python3
"""What a kill or a huge call costs the request log, measured by hand through the real binary.

Starts nginx on loopback as a fast upstream answering small Anthropic calls, and the gateway in
a fresh home below HOME_DIR (put it on a slow disk to see the writer's bounds at work), then one
of:
  kill  BINARY HOME_DIR [CGROUP]  4 clients of small calls, kill -9 after 6 s: the answered calls
                                  with no index line, and how long before the kill they were
                                  answered
  term  BINARY HOME_DIR [CGROUP]  the same with SIGTERM: time to exit, calls without a line
  big   BINARY HOME_DIR [CGROUP] [IDLE]  two 60 MiB calls beside 2 clients of small calls (a
                                  20 ms pause between calls): the small calls' worst latency, and
                                  the resident memory at start, after and IDLE seconds later
CGROUP ('-' for none) is a blkio cgroup directory the gateway is started in. A slow disk, as root:
  truncate -s 512M disk.img; losetup -f --show disk.img   # say /dev/loop0, 7:0
  mkfs.ext4 -q /dev/loop0; mount -o sync /dev/loop0 /mnt/slow
  mkdir /sys/fs/cgroup/blkio/slow   # cgroup v1; on v2 write io.max instead
  echo "7:0 262144" > .../blkio.throttle.{read,write}_bps_device
  echo "7:0 200" > .../blkio.throttle.{read,write}_iops_device
FILLER=x makes the huge calls' bodies one repeated byte (quick to write on a slow disk); by
default they are text that compresses about as an agent's context does.
"""
import http.client, json, os, signal, socket, subprocess, sys, threading, time, glob, shutil

ANSWER = '{"id":"msg_bench","type":"message","role":"assistant","model":"claude-mock-1","content":[{"type":"text","text":"Hello."}],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":12,"output_tokens":7}}'
SMALL = b'{"model":"claude-mock-1","max_tokens":16,"messages":[{"role":"user","content":"hi"}]}'
UP_PORT = 18931

def start_nginx():
    import tempfile
    d = tempfile.mkdtemp(prefix='zuvo-rig-nginx-')
    conf = f"""daemon off; master_process off; worker_processes 1; pid {d}/nginx.pid; error_log {d}/error.log warn;
events {{ worker_connections 4096; }}
http {{ access_log off; client_max_body_size 200m; client_body_buffer_size 4m; client_body_temp_path {d}/body;
  proxy_temp_path {d}/proxy; keepalive_requests 1000000;
  server {{ listen 127.0.0.1:{UP_PORT}; location = /v1/messages {{ default_type application/json; return 200 '{ANSWER}'; }} }} }}
"""
    open(f'{d}/nginx.conf', 'w').write(conf)
    p = subprocess.Popen(['/usr/sbin/nginx', '-p', d, '-c', f'{d}/nginx.conf'])
    p.scratch = d
    wait_port(UP_PORT)
    return p

def wait_port(port, timeout=30):
    end = time.time() + timeout
    while time.time() < end:
        try:
            socket.create_connection(('127.0.0.1', port), 0.2).close()
            return True
        except OSError:
            time.sleep(0.02)
    raise RuntimeError(f'port {port} not up')

def free_port():
    s = socket.socket(); s.bind(('127.0.0.1', 0)); p = s.getsockname()[1]; s.close(); return p

def start_gateway(binary, home, cgroup=None):
    if os.path.exists(home):
        shutil.rmtree(home)
    os.makedirs(home + '/user', mode=0o700)
    port = free_port()
    cfg = {"listen": f"127.0.0.1:{port}", "active_route": "fast",
           "sections": {"resilience": {"openrouter_catalog": False}},
           "routes": {"fast": {"kind": "anthropic", "auth": "passthrough", "base_url": f"http://127.0.0.1:{UP_PORT}"}}}
    open(home + '/config.json', 'w').write(json.dumps(cfg))
    env = {'PATH': '/usr/bin:/bin', 'ZUVO_GATEWAY_HOME': home, 'HOME': home + '/user', 'TZ': 'UTC'}
    pre = None
    if cgroup:
        def pre():
            with open(cgroup + '/cgroup.procs', 'w') as f:
                f.write(str(os.getpid()))
    p = subprocess.Popen([binary, 'serve', '-listen', f'127.0.0.1:{port}'], env=env, cwd=home,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=pre)
    wait_port(port, 60)
    return p, port

def call(conn, body):
    conn.request('POST', '/v1/messages', body=body, headers={'Content-Type': 'application/json',
                 'anthropic-version': '2023-06-01', 'x-api-key': 'k', 'User-Agent': 'claude-cli/1.0'})
    r = conn.getresponse()
    r.read()
    return r.status, r.getheader('X-Zuvo-Request-Id')

def small_clients(port, n, stop, pause=0.0, out=None):
    """n keep-alive clients of small calls until stop is set; out gets (t_start, t_end, id)."""
    def run():
        conn = http.client.HTTPConnection('127.0.0.1', port, timeout=120)
        while not stop.is_set():
            t0 = time.monotonic()
            try:
                st, rid = call(conn, SMALL)
            except Exception:
                conn.close(); conn = http.client.HTTPConnection('127.0.0.1', port, timeout=120)
                if stop.is_set(): break
                continue
            t1 = time.monotonic()
            if st == 200:
                out.append((t0, t1, rid))
            if pause:
                time.sleep(pause)
    ts = [threading.Thread(target=run, daemon=True) for _ in range(n)]
    for t in ts: t.start()
    return ts

def indexed_ids(home):
    ids = set()
    for f in glob.glob(home + '/index-*.jsonl'):
        for line in open(f, errors='replace'):
            try:
                ids.add(json.loads(line)['id'])
            except Exception:
                pass
    return ids

def kill_run(binary, home, cgroup, seconds=6.0, sig=signal.SIGKILL):
    """Small calls at c4 from a fresh start, then `sig` after `seconds`."""
    gw, port = start_gateway(binary, home, cgroup)
    stop = threading.Event(); answered = []
    t_start = time.monotonic()
    ts = small_clients(port, 4, stop, out=answered)
    time.sleep(seconds)
    t_sig = time.monotonic()
    gw.send_signal(sig)
    stop.set()
    if sig == signal.SIGKILL:
        gw.wait()
        t_exit = time.monotonic()
    else:
        try:
            gw.wait(timeout=120)
        except subprocess.TimeoutExpired:
            gw.kill(); gw.wait()
        t_exit = time.monotonic()
    for t in ts: t.join(5)
    first = [a for a in answered if a[1] - t_start < 1.0]
    ids = indexed_ids(home)
    lost = [(t1, rid) for (_, t1, rid) in answered if rid not in ids]
    nofile = [1 for (t1, rid) in lost if not os.path.exists(f'{home}/requests/{rid}.json.gz')]
    ages = sorted(t_sig - t1 for t1, _ in lost)
    name = 'kill -9' if sig == signal.SIGKILL else 'SIGTERM'
    print(f'{binary} {name} at {seconds}s: answered {len(answered)} '
          f'({len(first)} in the first second); exit {t_exit - t_sig:.2f}s after the signal; '
          f'no index line {len(lost)} (no file {len(nofile)})' +
          (f'; answered {ages[0]:.2f}-{ages[-1]:.2f}s before the signal' if ages else ''), flush=True)

def big_body(mib):
    import base64, random
    random.seed(7)
    # Text that compresses about as an agent's context does, not to nothing.
    words = [base64.b64encode(random.randbytes(random.randint(3, 9))).decode().rstrip('=') for _ in range(5000)]
    out = []
    n = 0
    while n < (mib << 20):
        w = random.choice(words)
        out.append(w)
        n += len(w) + 1
    filler = ' '.join(out)
    if os.environ.get('FILLER') == 'x':
        filler = 'x' * (mib << 20)
    return ('{"model":"claude-mock-1","max_tokens":16,"messages":[{"role":"user","content":"' + filler + '"}]}').encode()

def rss_kib(pid):
    for line in open(f'/proc/{pid}/status'):
        if line.startswith('VmRSS:'):
            return int(line.split()[1])

def big_run(binary, home, cgroup=None, mib=60, after=8.0, idle=30):
    """Two huge calls one after the other beside two clients of small calls."""
    gw, port = start_gateway(binary, home, cgroup)
    time.sleep(0.5)
    rss0 = rss_kib(gw.pid)
    stop = threading.Event(); answered = []
    ts = small_clients(port, 2, stop, pause=0.02, out=answered)
    time.sleep(1.0)
    body = big_body(mib)
    times = []
    for i in range(2):
        conn = http.client.HTTPConnection('127.0.0.1', port, timeout=600)
        t0 = time.monotonic()
        st, rid = call(conn, body)
        times.append(time.monotonic() - t0)
        conn.close()
    time.sleep(after)
    stop.set()
    for t in ts: t.join(30)
    worst = max(t1 - t0 for t0, t1, _ in answered)
    rss_after = rss_kib(gw.pid)
    time.sleep(idle)
    rss_idle = rss_kib(gw.pid)
    gw.send_signal(signal.SIGTERM)
    t = time.monotonic()
    gw.wait(timeout=300)
    ids = indexed_ids(home)
    lost = [rid for (_, _, rid) in answered if rid not in ids]
    print(f'{binary} 2x{mib}MiB beside 2 small clients (20 ms pause){" slow disk" if cgroup else ""}: '
          f'small calls {len(answered)}, worst {worst:.3f}s, big calls {["%.2f" % x for x in times]}s; '
          f'RSS start {rss0/1024:.0f} MiB, after {rss_after/1024:.0f} MiB, {idle}s idle {rss_idle/1024:.0f} MiB; '
          f'exit {time.monotonic() - t:.1f}s, small not indexed {len(lost)}', flush=True)
    del body

if __name__ == '__main__':
    up = start_nginx()
    try:
        mode = sys.argv[1]
        binary = sys.argv[2]
        home = sys.argv[3]
        cg = sys.argv[4] if len(sys.argv) > 4 and sys.argv[4] != '-' else None
        if mode == 'kill':
            kill_run(binary, home, cg)
        elif mode == 'term':
            kill_run(binary, home, cg, sig=signal.SIGTERM)
        elif mode == 'big':
            big_run(binary, home, cg, idle=int(sys.argv[5]) if len(sys.argv) > 5 else 30)
    finally:
        up.kill(); up.wait()
        shutil.rmtree(up.scratch, ignore_errors=True)
