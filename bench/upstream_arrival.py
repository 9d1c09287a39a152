#!/usr/bin/env python3
"""How soon a coding agent's 1 MiB turn reaches the upstream through the gateway, by hand.

  bench/upstream_arrival.py [-calls N] [-rounds R] BINARY [BINARY...]

For each binary in turn, R rounds interleaved: a gateway in a fresh home in front of a loopback
upstream of this script's own, then N turns of a ~1 MiB Anthropic conversation (~1,000 blocks,
one call at a time, 50 ms apart) on one connection. Prints, per run, the median and the 90th
percentile of the time from the client's send to the upstream's having read the whole body
(both clocks are CLOCK_MONOTONIC): the gateway's work before a call goes upstream, which a real
provider's time to first token adds to. The first 5 calls of each run warm up and are not counted.
"""
import http.client, http.server, json, os, random, socket, statistics, subprocess, sys
import tempfile, threading, time

arrivals = {}


class Upstream(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        arrivals[self.headers.get("X-Tag", "")] = time.monotonic_ns()
        out = json.dumps({"id": "msg_1", "type": "message", "role": "assistant",
                          "model": "claude-x", "content": [{"type": "text", "text": "ok"}],
                          "stop_reason": "end_turn",
                          "usage": {"input_tokens": 10, "output_tokens": 1}}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)

    def log_message(self, *args):
        pass


def conversation():
    rng = random.Random(7)
    words = ("the function returns value error request file test config handler client "
             "server stream token").split()
    line = lambda n: " ".join(rng.choice(words) for _ in range(n))
    msgs = [{"role": "user", "content": "Fix the login bug in auth.go"}]
    i = 0
    while len(json.dumps(msgs)) < (1 << 20):
        tid = f"toolu_{i:05d}"
        msgs.append({"role": "assistant", "content": [
            {"type": "text", "text": line(30)},
            {"type": "tool_use", "id": tid, "name": "Read", "input": {"file_path": f"/src/f{i}.go"}}]})
        msgs.append({"role": "user", "content": [
            {"type": "tool_result", "tool_use_id": tid, "content": "\n".join(line(12) for _ in range(30))}]})
        i += 1
    msgs.append({"role": "user", "content": "continue please"})
    return json.dumps({"model": "claude-x", "max_tokens": 100,
                       "system": [{"type": "text", "text": "You are a coding agent."}],
                       "messages": msgs}).encode()


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def run(binary, up_port, body, calls):
    gw_port = free_port()
    home = tempfile.mkdtemp(prefix="arrival-")
    with open(os.path.join(home, "config.json"), "w") as f:
        json.dump({"listen": f"127.0.0.1:{gw_port}", "active_route": "mock",
                   "routes": {"mock": {"kind": "anthropic", "auth": "passthrough",
                                       "base_url": f"http://127.0.0.1:{up_port}"}}}, f)
    env = dict(os.environ, ZUVO_GATEWAY_HOME=home, HOME=os.path.join(home, "user"))
    proc = subprocess.Popen([binary, "serve"], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", gw_port), timeout=0.1).close()
                break
            except OSError:
                time.sleep(0.1)
        c = http.client.HTTPConnection("127.0.0.1", gw_port)
        took = []
        for k in range(calls + 5):
            tag = f"{gw_port}-{k}"
            t0 = time.monotonic_ns()
            c.request("POST", "/v1/messages", body=body, headers={
                "Content-Type": "application/json", "X-Api-Key": "sk-ant-bench",
                "Anthropic-Version": "2023-06-01", "X-Tag": tag,
                "X-Claude-Code-Session-Id": "sess-arrival"})
            r = c.getresponse()
            r.read()
            if r.status != 200:
                sys.exit(f"{binary}: status {r.status}")
            if k >= 5:
                took.append((arrivals[tag] - t0) / 1000)
            time.sleep(0.05)
        took.sort()
        return statistics.median(took), took[int(len(took) * 0.9)]
    finally:
        proc.terminate()
        proc.wait()


def main():
    args = sys.argv[1:]
    calls, rounds = 80, 3
    while args and args[0].startswith("-"):
        flag, value = args[0], int(args[1])
        args = args[2:]
        if flag == "-calls":
            calls = value
        elif flag == "-rounds":
            rounds = value
        else:
            sys.exit(__doc__)
    if not args:
        sys.exit(__doc__)
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Upstream)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    body = conversation()
    print(f"a {len(body)}-byte turn, {calls} calls a run")
    for r in range(rounds):
        for b in args:
            p50, p90 = run(b, srv.server_address[1], body, calls)
            print(f"round {r + 1}  {os.path.basename(b):24s} send to upstream: p50 {p50:6.0f} us, "
                  f"p90 {p90:6.0f} us")


if __name__ == "__main__":
    main()
