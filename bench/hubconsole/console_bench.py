#!/usr/bin/env python3
"""hubconsole benchmark: how many bus events a second the page shows without
falling behind, with the console's CPU and RSS, against the same flood with no
console (the broker's CPU and the flood's wall time are the anchor).

    bench/hubconsole/console_bench.py [BUILD_DIR] [--rates 500,1000,...] [--seconds S] [--rounds N]

A private broker on a UNIX socket; the flood is `mosquitto_pub -l` fed at a
steady rate with a 280-byte sensor report on hub/q/11/json/2 (what zonekeeper
sends towards the cloud). For each rate: first the flood alone, then with
hubconsole and its page open in headless Chromium. "heard/s": events the console took in; "shown/s": those the page had by the
flood's end; "lag ev" and "after s": how many it still lacked then, and how long it
took to have them all. "keeps" = within one second, none lost to the ring."""
import argparse
import json
import os
import shutil
import statistics
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'hubconsole', 'tests'))
import browser_check  # noqa: E402  (the test's browser set-up)

TICK = os.sysconf('SC_CLK_TCK')
PAYLOAD = ('{"method":"reportSubdevData","traceId":"%d","data":{"virtual":0,"onlineStatus":1,"tempInF":%.1f,'
           '"humidity":41,"battery":100,"version":"1.0.0","deviceName":"","zigbeeMac":"00158d00000000%02d",'
           '"tempUnit":0,"deviceId":"zb-sensor-%02d","deviceModel":"ZK_BT_SNR_QRN-BD307E-XNA_NA"}}')


def cpu_s(pid):
    with open('/proc/%d/stat' % pid) as f:
        fields = f.read().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def rss_kb(pid):
    with open('/proc/%d/status' % pid) as f:
        for line in f:
            if line.startswith('VmRSS:'):
                return int(line.split()[1])
    return 0


def free_port():
    s = socket.socket()
    s.bind(('127.0.0.1', 0))
    p = s.getsockname()[1]
    s.close()
    return p


def flood(sock, rate, seconds):
    """Publishes rate*seconds messages at a steady pace; returns the wall time."""
    pub = subprocess.Popen(['mosquitto_pub', '--unix', sock, '-t', 'hub/q/11/json/2', '-l', '-q', '0'],
                           stdin=subprocess.PIPE, text=True)
    total = int(rate * seconds)
    start = time.monotonic()
    sent = 0
    while sent < total:
        due = min(total, int((time.monotonic() - start) * rate) + 1)
        lines = ''.join(PAYLOAD % (sent + i, 60 + (sent + i) % 20, (sent + i) % 30, (sent + i) % 30) + '\n'
                        for i in range(due - sent))
        pub.stdin.write(lines)
        sent = due
        time.sleep(0.005)
    pub.stdin.close()
    pub.wait()
    return time.monotonic() - start


def state(port):
    with urllib.request.urlopen('http://127.0.0.1:%d/api/state' % port, timeout=10) as r:
        return json.load(r)


def measure(console, broker, sock, rate, seconds):
    """One round at one rate: the flood alone, then with the console and its page."""
    b0 = cpu_s(broker.pid)
    wall0 = flood(sock, rate, seconds)
    bcpu0 = (cpu_s(broker.pid) - b0) / wall0 * 100

    port = free_port()
    con = subprocess.Popen([console, '--bus', 'unix:' + sock, '--cloud', 'none', '--port', str(port)],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    con.stdout.readline()
    profile = tempfile.mkdtemp(prefix='console-bench-chromium-')
    drv = browser_check.browser(profile)
    try:
        drv.get('http://127.0.0.1:%d/' % port)
        for _ in range(100):
            if drv.execute_script('return window.hubConsole && window.hubConsole.stream') == 'live':
                break
            time.sleep(0.1)
        s0 = state(port)['last']
        c0, b1 = cpu_s(con.pid), cpu_s(broker.pid)
        rss = [rss_kb(con.pid)]
        wall1 = flood(sock, rate, seconds)
        page_end = drv.execute_script('return window.hubConsole.lastN')
        ccpu = (cpu_s(con.pid) - c0) / wall1 * 100
        bcpu1 = (cpu_s(broker.pid) - b1) / wall1 * 100
        s1 = state(port)['last']
        lag = s1 - page_end
        end = time.monotonic()
        while time.monotonic() - end < 5.0 and drv.execute_script('return window.hubConsole.lastN') < s1:
            time.sleep(0.02)
        catch_up = time.monotonic() - end
        lost = drv.execute_script("return window.hubConsole.events.filter(e => e.gap).length")
        rss.append(rss_kb(con.pid))
        keeps = catch_up <= 1.0 and lost == 0
        return [wall0, bcpu0, wall1, bcpu1, (s1 - s0) / wall1, (page_end - s0) / wall1, lag, catch_up, ccpu,
                max(rss) / 1024, keeps]
    finally:
        drv.quit()
        shutil.rmtree(profile, ignore_errors=True)
        con.terminate()
        con.wait()


def soak(console, sock, rounds):
    """RSS of the console (no page) across rounds of 40000 events and 10 state reads each."""
    port = free_port()
    con = subprocess.Popen([console, '--bus', 'unix:' + sock, '--cloud', 'none', '--port', str(port)],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    con.stdout.readline()
    rss = []
    try:
        for r in range(rounds):
            pub = subprocess.Popen(['mosquitto_pub', '--unix', sock, '-t', 'hub/q/11/json/2', '-l', '-q', '0'],
                                   stdin=subprocess.PIPE, text=True)
            pub.stdin.write(''.join(PAYLOAD % (n, 60 + n % 20, n % 30, n % 30) + '\n' for n in range(40000)))
            pub.stdin.close()
            pub.wait()
            time.sleep(1)
            for _ in range(10):
                state(port)
            rss.append(rss_kb(con.pid) / 1024)
        events = state(port)['last']
    finally:
        con.terminate()
        con.wait()
    print('soak: %d events, console RSS after each round (MB): %s' % (events, ' '.join('%.1f' % x for x in rss)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('build', nargs='?', default='build/release')
    ap.add_argument('--rates', default='500,1000,2000,4000,8000')
    ap.add_argument('--seconds', type=float, default=5)
    ap.add_argument('--rounds', type=int, default=3, help='rounds per rate; the medians are shown')
    ap.add_argument('--soak', type=int, default=8, help='rounds of 40000 events for the RSS soak (0: none)')
    args = ap.parse_args()
    console = os.path.join(args.build, 'bin', 'hubconsole')
    if not os.access(console, os.X_OK):
        sys.exit('console_bench: no %s (cmake --build --preset release)' % console)
    d = tempfile.mkdtemp(prefix='console-bench-')
    sock = os.path.join(d, 'bus.sock')
    with open(os.path.join(d, 'm.conf'), 'w') as f:
        f.write('listener 0 %s\nallow_anonymous true\n' % sock + ('user root\n' if os.geteuid() == 0 else ''))
    broker = subprocess.Popen(['mosquitto', '-c', os.path.join(d, 'm.conf')], stderr=subprocess.DEVNULL)
    while not os.path.exists(sock):
        time.sleep(0.05)
    print('%-6s | %9s %12s | %8s %12s %9s %9s %8s %8s %7s %7s %6s' % (
        'ev/s', 'flood s', 'broker CPU%', 'flood s', 'broker CPU%', 'heard/s', 'shown/s', 'lag ev', 'after s',
        'CPU%', 'RSS MB', 'keeps'))
    try:
        for rate in [int(r) for r in args.rates.split(',')]:
            rows = [measure(console, broker, sock, rate, args.seconds) for _ in range(args.rounds)]
            med = [statistics.median(r[i] for r in rows) for i in range(len(rows[0]) - 1)]
            keeps = all(r[-1] for r in rows)
            print('%6d | %9.2f %12.1f | %8.2f %12.1f %9.0f %9.0f %8d %8.2f %7.1f %7.1f %6s' % (
                rate, med[0], med[1], med[2], med[3], med[4], med[5], med[6], med[7], med[8], med[9],
                'yes' if keeps else 'no'), flush=True)
        if args.soak > 0:
            soak(console, sock, args.soak)
    finally:
        broker.terminate()
        broker.wait()
        shutil.rmtree(d, ignore_errors=True)
    print('broker CPU% with the console: the console is one more subscriber of every message;'
          ' anchor: the same flood with none.')


if __name__ == '__main__':
    main()
