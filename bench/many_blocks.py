#!/usr/bin/env python3
"""A body of millions of tiny blocks through the real binary.

Sends one ~60 MiB /v1/messages body of tiny text blocks (2.33 million by default) to a loopback
upstream directly, then through a fresh gateway with pruning on and with it off, and prints each
call's time and the gateway's peak resident memory (VmHWM), with the time as a ratio to the
direct call measured in the same run. With -before, a second binary (an older build) is measured
in the same rounds, for a before/after comparison.

  bench/many_blocks.py [-binary path] [-before path] [-blocks N] [-rounds R]
"""
import argparse
import http.client
import http.server
import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time

ANSWER = json.dumps({
    "id": "msg_1", "type": "message", "role": "assistant", "model": "claude-mock-1",
    "content": [{"type": "text", "text": "ok"}], "stop_reason": "end_turn",
    "usage": {"input_tokens": 1, "output_tokens": 1},
}).encode()


class Upstream(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        left = int(self.headers.get("Content-Length", "0"))
        while left > 0:
            chunk = self.rfile.read(min(left, 1 << 20))
            if not chunk:
                break
            left -= len(chunk)
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(ANSWER)))
        self.end_headers()
        self.wfile.write(ANSWER)

    def log_message(self, *args):
        pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def body_of(blocks):
    part = b'{"type":"text","text":"x"}'
    return (b'{"model":"claude-mock-1","max_tokens":16,"messages":[{"role":"user","content":['
            + b",".join([part] * blocks) + b"]}]}")


def post(port, body, timeout=600):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    start = time.monotonic()
    c.request("POST", "/v1/messages", body, {
        "Content-Type": "application/json", "X-Api-Key": "sk-ant-client",
        "Anthropic-Version": "2023-06-01"})
    r = c.getresponse()
    r.read()
    took = time.monotonic() - start
    c.close()
    return r.status, took


def peak_rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def through_gateway(binary, up_port, body, prune):
    home = tempfile.mkdtemp(prefix="zuvo-many-blocks-")
    port = free_port()
    cfg = {
        "listen": f"127.0.0.1:{port}", "active_route": "mock", "log_bodies": True,
        "routes": {"mock": {"kind": "anthropic", "auth": "passthrough",
                            "base_url": f"http://127.0.0.1:{up_port}"}},
        "sections": {"resilience": {"openrouter_catalog": False},
                     "prune": {"enabled": prune}},
    }
    with open(os.path.join(home, "config.json"), "w") as f:
        json.dump(cfg, f)
    env = {"PATH": os.environ.get("PATH", ""), "ZUVO_GATEWAY_HOME": home,
           "HOME": os.path.join(home, "user")}
    proc = subprocess.Popen([binary, "serve", "-listen", f"127.0.0.1:{port}"], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                break
            except OSError:
                time.sleep(0.05)
        status, took = post(port, body)
        rss = peak_rss_mb(proc.pid)
        return status, took, rss
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        shutil.rmtree(home, ignore_errors=True)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("-binary", default=os.path.join(here, "..", "build", "cmd", "zuvo-gateway",
                                                    "zuvo-gateway"))
    ap.add_argument("-before", default="")
    ap.add_argument("-blocks", type=int, default=2_330_000)
    ap.add_argument("-rounds", type=int, default=1)
    a = ap.parse_args()
    body = body_of(a.blocks)
    up_port = free_port()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", up_port), Upstream)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(f"body: {len(body) / (1 << 20):.1f} MiB, {a.blocks} blocks")
    try:
        for _ in range(a.rounds):
            status, direct = post(up_port, body)
            print(f"direct                 {status}  {direct:6.2f} s", flush=True)
            binaries = [("before", a.before)] if a.before else []
            binaries.append(("after" if a.before else "gateway", a.binary))
            for label, binary in binaries:
                for prune in (True, False):
                    status, took, rss = through_gateway(binary, up_port, body, prune)
                    name = f"{label:7} prune " + ("on " if prune else "off")
                    print(f"{name}  {status}  {took:6.2f} s  ({took / direct:6.1f}x direct)  "
                          f"peak RSS {rss:7.0f} MB", flush=True)
    finally:
        server.shutdown()


if __name__ == "__main__":
    main()
