#!/usr/bin/env python3
# Idle cost of a release engine: start-up to the first /health 200, CPU with
# no client, then CPU with one /ws client that claims the output and reads
# everything, with the busiest threads of that window.
# Run it under kv-isolated (it binds 127.0.0.1:44322):
#   kv-isolated python3 tools/idle-probe/idle_probe.py build/release/src/engine/kv-engine 20 [rounds]
# With the client, kv-wake-floor (built beside the engine) runs in the same
# window and shows what waking at the engine's required cadences alone costs
# on this machine; the engine's figure over the floor's is printed per
# window. A wake here costs tens of microseconds and varies with the load
# from one window to the next, so several rounds (windows one after another,
# each with its own floor) end with the median and range of that ratio.
import base64, os, socket, subprocess, sys, tempfile, threading, time, urllib.request

engine = sys.argv[1]
window = float(sys.argv[2]) if len(sys.argv) > 2 else 20.0
rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 1
root = tempfile.mkdtemp(prefix="kv-idle-probe-")
env = dict(os.environ, LOCALAPPDATA=root, NO_COLOR="1")
env.pop("KV_ENGINE_TOKEN", None)
hz = os.sysconf("SC_CLK_TCK")

t0 = time.monotonic()
p = subprocess.Popen([engine], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
while True:
    try:
        if urllib.request.urlopen("http://127.0.0.1:44322/health", timeout=1).status == 200:
            break
    except Exception:
        time.sleep(0.001)
print(f"start-up to /health: {(time.monotonic() - t0) * 1000:.1f} ms")


def ticks(stat):
    f = stat[stat.rfind(")") + 2:].split()
    return int(f[11]) + int(f[12])


def cpu():
    return ticks(open(f"/proc/{p.pid}/stat").read()) / hz


def switches(pid, t):
    # Voluntary context switches count the thread's wake-ups (each one is a
    # sleep ended): a thread that polls shows them even when each pass costs
    # too little to show in its CPU ticks. Involuntary ones are preemptions,
    # most often by a thread this one has just woken on its own processor;
    # they are no wakes of the thread but cost it a switch out and back in.
    vol = nonvol = 0
    for line in open(f"/proc/{pid}/task/{t}/status"):
        if line.startswith("voluntary_ctxt_switches"):
            vol = int(line.split()[1])
        elif line.startswith("nonvoluntary_ctxt_switches"):
            nonvol = int(line.split()[1])
    return vol, nonvol


def run_ns(pid, t):
    # Time on a CPU in nanoseconds, exact where the clock ticks only sample:
    # a thread that runs 50 us per wake hides between 10 ms ticks.
    return int(open(f"/proc/{pid}/task/{t}/schedstat").read().split()[0])


def threads():
    out = {}
    for t in os.listdir(f"/proc/{p.pid}/task"):
        try:
            s = open(f"/proc/{p.pid}/task/{t}/stat").read()
            out[t] = (s[s.find("(") + 1:s.rfind(")")], ticks(s), switches(p.pid, t), run_ns(p.pid, t))
        except OSError:
            pass
    return out


def report(a, b):
    # Per thread: share of a core from the exact run time, wake-ups per
    # second and the cost of one wake; threads that did not wake are left out.
    rows = []
    for t in b:
        name, _, (vol, nonvol), ns = b[t]
        _, _, (vol0, nonvol0), ns0 = a.get(t, ("", 0, (0, 0), 0))
        rows.append((ns - ns0, vol - vol0, nonvol - nonvol0, name))
    rows.sort(reverse=True)
    total = sum(r[0] for r in rows)
    print(f"  threads' run time: {100 * total / 1e9 / window:.2f} % of a core")
    for ns, vol, nonvol, name in rows[:10]:
        if vol == 0 and nonvol == 0 and ns == 0:
            continue
        per = f"{ns / vol / 1000:.1f} us/wake" if vol else "-"
        print(f"  {name:16} {100 * ns / 1e9 / window:5.2f} %  {vol / window:7.1f} wakes/s  {per}"
              f"  ({nonvol / window:.1f} preempted/s)")
    return total


time.sleep(3)
a = threads(); c0 = cpu(); time.sleep(window); c1 = cpu(); b = threads()
print(f"idle, no client: {100 * (c1 - c0) / window:.2f} % of a core")
report(a, b)

s = socket.create_connection(("127.0.0.1", 44322))
key = base64.b64encode(os.urandom(16)).decode()
s.sendall((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:44322\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())


def frame(text):
    b = text.encode(); m = os.urandom(4)
    return bytes([0x81, 0x80 | len(b)]) + m + bytes(x ^ m[i % 4] for i, x in enumerate(b))


received = [0]


def reader():
    while True:
        d = s.recv(65536)
        if not d:
            return
        received[0] += len(d)


threading.Thread(target=reader, daemon=True).start()
time.sleep(0.5)
s.sendall(frame('{"action":"SET_NATIVE_OUTPUT","enabled":true}'))
time.sleep(3)
# The cadences an idle engine with a client must keep: the virtual device's
# block clock (256 frames at 48 kHz), the 16 ms tick of the event pump and
# meter publisher, and the connection's ENGINE_LOAD write every 32 ms.
floor_tool = os.path.join(os.path.dirname(os.path.abspath(engine)), "..", "..", "tools", "idle-probe", "kv-wake-floor")


def measure_with_client():
    # One window; the engine over the floor, or None without the floor tool.
    floor = (subprocess.Popen([floor_tool, str(window), "5333", "16000", "32000"], stdout=subprocess.PIPE, text=True)
             if os.path.exists(floor_tool) else None)
    r0 = received[0]; a = threads(); c0 = cpu(); time.sleep(window); c1 = cpu(); b = threads()
    print(f"idle, one client owning the output: {100 * (c1 - c0) / window:.2f} % of a core; "
          f"client received {(received[0] - r0) / window:.0f} B/s")
    busiest = sorted(((b[t][1] - a.get(t, ("", 0, 0, 0))[1], b[t][0]) for t in b), reverse=True)
    print("busiest threads (% of a core): " +
          ", ".join(f"{name} {100 * n / hz / window:.2f}" for n, name in busiest[:8] if n > 0))
    waking = sorted(((b[t][2][0] - a.get(t, ("", 0, (0, 0), 0))[2][0], b[t][0]) for t in b), reverse=True)
    print("wake-ups per second: " +
          ", ".join(f"{name} {n / window:.1f}" for n, name in waking[:12] if n > 0))
    engine_ns = report(a, b)
    if floor:
        floor_text = floor.communicate(timeout=window + 10)[0]
        print(floor_text, end="")
        # The figure the idle target is stated in: the engine's threads against
        # the floor measured in the same window.
        for line in floor_text.splitlines():
            if "wakes alone" in line:
                floor_pct = float(line.split(":")[1].split("%")[0])
                if floor_pct > 0:
                    ratio = 100 * engine_ns / 1e9 / window / floor_pct
                    print(f"  engine / floor: {ratio:.2f}x")
                    return ratio
    return None


ratios = []
for r in range(rounds):
    if rounds > 1:
        print(f"round {r + 1} of {rounds}")
    ratio = measure_with_client()
    if ratio is not None:
        ratios.append(ratio)
if len(ratios) > 1:
    ratios.sort()
    print(f"engine / floor over {len(ratios)} rounds: median {ratios[len(ratios) // 2]:.2f}x, "
          f"range {ratios[0]:.2f}-{ratios[-1]:.2f}x")

urllib.request.urlopen(urllib.request.Request("http://127.0.0.1:44322/shutdown", method="POST"), timeout=5)
p.wait(10)
