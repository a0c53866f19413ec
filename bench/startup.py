"""Start-up timing of one registry process (used by bench/memory).

    python3 bench/startup.py LABEL LOG URL DIR TIMEOUT &
    # once DIR/ready exists: T0=$(date +%s.%N); start the process; echo "$T0 $PID" >DIR/started

Runs beside the caller, which starts the process itself so that it stays the caller's
child; the interpreter is up before the clock starts, so its own start-up is not counted.
Announces itself with DIR/ready and waits for DIR/started ("T0 PID", T0 in Unix seconds
taken just before the process started). Then watches LOG, polls URL/health every 5 ms and
prints one JSON object with the seconds from T0 to each mark: "initialized" (the log line
"Registry Application initialized successfully"), "starting" (the log line "Starting
registry server") and "health" (first 200 on /health); a mark never reached is null. Log
marks use the line's own "ts". A second line says the same for people. Stops at TIMEOUT
seconds, when the process ends, or 5 s after the last log mark when /health never
answers. Exits 0 when /health answered, 3 when it never did.
"""
import datetime
import http.client
import json
import os
import sys
import time
import urllib.parse

MARKS = {"initialized": "Registry Application initialized successfully", "starting": "Starting registry server"}


def log_time(line):
    try:
        ts = json.loads(line)["ts"]
        if isinstance(ts, (int, float)):
            return float(ts)  # epoch seconds (the production encoder's form)
        return datetime.datetime.fromisoformat(ts.replace("Z", "+00:00")).timestamp()
    except (ValueError, KeyError, TypeError, AttributeError):
        return None


def health_ok(host, port):
    try:
        conn = http.client.HTTPConnection(host, port, timeout=0.5)
        conn.request("GET", "/health")
        ok = conn.getresponse().status == 200
        conn.close()
        return ok
    except OSError:
        return False


def alive(pid):
    try:
        os.kill(pid, 0)
    except OSError:
        return False
    try:  # a process that ended but was not reaped yet counts as ended
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def main():
    if len(sys.argv) != 6:
        sys.exit("usage: startup.py LABEL LOG URL DIR TIMEOUT")
    label, log, url, sync, timeout = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], float(sys.argv[5])
    u = urllib.parse.urlsplit(url)
    started = os.path.join(sync, "started")
    open(os.path.join(sync, "ready"), "w").close()
    give_up = time.time() + 30
    while not os.path.exists(started) or os.path.getsize(started) == 0:
        if time.time() > give_up:
            sys.exit("startup.py: the process was never started")
        time.sleep(0.001)
    with open(started) as f:
        t0_text, pid_text = f.read().split()
    t0, pid = float(t0_text), int(pid_text)
    found = {"initialized": None, "starting": None, "health": None}
    last_mark = None
    while time.time() - t0 < timeout:
        if not alive(pid):
            break
        if not os.path.exists(log):
            time.sleep(0.005)
            continue
        with open(log, errors="replace") as f:
            for line in f:
                for name, text in MARKS.items():
                    if found[name] is None and text in line:
                        t = log_time(line)
                        found[name] = round((t if t is not None else time.time()) - t0, 4)
                        last_mark = time.time()
        if health_ok(u.hostname, u.port):
            found["health"] = round(time.time() - t0, 4)
            break
        if last_mark is not None and time.time() - last_mark > 5:
            break
        time.sleep(0.005)
    print(json.dumps(found))

    def ms(key):
        return "not reached" if found[key] is None else f"{found[key] * 1000:.0f} ms"

    print(f'start-up ({label}): initialized {ms("initialized")}, "Starting registry server" {ms("starting")}, '
          f'first 200 on /health {ms("health")}')
    return 0 if found["health"] is not None else 3


sys.exit(main())
