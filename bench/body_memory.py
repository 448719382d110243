#!/usr/bin/env python3
# Peak memory of greeter while 100 clients each send a 200,000-byte request body at once: the
# bodies are discarded through small buffers, never held.
#
#   unshare --net python3 bench/body_memory.py build/release/greeter
#
# Runs greeter on port 8080 inside the private network namespace that unshare makes (root).
import os
import socket
import subprocess
import sys
import threading
import time

CLIENTS = 100
BODY = 200_000


def status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1])
    return 0


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/release/greeter"
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    server = subprocess.Popen([binary])
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", 8080), timeout=1).close()
                break
            except OSError:
                time.sleep(0.02)
        before = status(server.pid, "VmRSS")
        start = threading.Barrier(CLIENTS)
        served = []

        def client():
            s = socket.create_connection(("127.0.0.1", 8080), timeout=30)
            start.wait()
            s.sendall(b"POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % BODY + b"b" * BODY)
            reply = b""
            while b'Hello, "/p"' not in reply:
                chunk = s.recv(4096)
                if not chunk:
                    break
                reply += chunk
            served.append(b'Hello, "/p"' in reply)
            s.close()

        threads = [threading.Thread(target=client) for _ in range(CLIENTS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print(f"{sum(served)}/{CLIENTS} replies; bodies sent {CLIENTS * BODY // 1000} kB; "
              f"VmRSS before {before} kB; VmHWM (peak) {status(server.pid, 'VmHWM')} kB")
    finally:
        server.kill()


if __name__ == "__main__":
    main()
