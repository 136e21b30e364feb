#!/usr/bin/python3
'''The real korvane binary on a private sound server: latency per connection against the server's floor in
the same run, audio missing inside the stream, heap allocations per frame per thread (with
korvane_alloc_counter preloaded), CPU and wake-ups per thread while streaming; then the same streaming
with six CPU-bound processes alongside.

Runs inside scripts/env/with-pulse, with-bluez and with-x, like the end-to-end tests:
  real_binary.py --korvane K --phone P --probe PROBE --alloc-counter LIB --out OUT.json
'''

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'e2e'))
import harness  # noqa: E402
from harness import Channel, Korvane, Mock  # noqa: E402


def threads(pid):
    '''{tid: (name, cpu seconds, wake-ups, preemptions)} of a process: CPU time from schedstat (in ns, not
    in ticks), wake-ups as the thread's voluntary context switches (it slept and was woken), preemptions as
    the involuntary ones (the scheduler ran something else; they come with the machine's load).'''
    out = {}
    for tid in os.listdir(f'/proc/{pid}/task'):
        try:
            with open(f'/proc/{pid}/task/{tid}/comm') as f:
                name = f.read().strip()
            with open(f'/proc/{pid}/task/{tid}/schedstat') as f:
                cpu = int(f.read().split()[0]) / 1e9
            switches = {}
            with open(f'/proc/{pid}/task/{tid}/status') as f:
                for line in f:
                    key = line.split(':')[0]
                    if key in ('voluntary_ctxt_switches', 'nonvoluntary_ctxt_switches'):
                        switches[key] = int(line.split()[1])
            out[int(tid)] = (name, cpu, switches['voluntary_ctxt_switches'], switches['nonvoluntary_ctxt_switches'])
        except (OSError, KeyError):
            pass
    return out


def allocations(path):
    '''{tid: count} from the preloaded counter's file.'''
    out = {}
    try:
        with open(path) as f:
            for line in f:
                tid, count, _ = line.split(' ', 2)
                out[int(tid)] = int(count)
    except OSError:
        pass
    return out


def probe(args, *options, fd=None):
    command = [args.probe, *options] + (['--fd', str(fd)] if fd is not None else [])
    result = subprocess.run(command, capture_output=True, text=True, timeout=300,
                            pass_fds=[fd] if fd is not None else [])
    if result.returncode != 0:
        raise RuntimeError(f'probe failed: {result.stderr}')
    return json.loads(result.stdout.strip().splitlines()[-1])


def connection(args, mock, *options, measure=None):
    '''One microphone connection driven by the probe; `measure(pid)` runs alongside it.'''
    sock = mock.open_channel()
    result = {}
    process = subprocess.Popen([args.probe, '--fd', str(sock.fileno()), *options], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, pass_fds=[sock.fileno()])
    if measure:
        result['threads'] = measure()
    out, err = process.communicate(timeout=300)
    Channel(sock).end()
    if process.returncode != 0:
        raise RuntimeError(f'probe failed: {err}')
    result.update(json.loads(out.strip().splitlines()[-1]))
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--korvane', required=True)
    parser.add_argument('--phone', required=True)
    parser.add_argument('--probe', required=True)
    parser.add_argument('--alloc-counter', required=True)
    parser.add_argument('--out', required=True)
    parser.add_argument('--connections', type=int, default=6)
    args = parser.parse_args()
    harness.Paths.korvane = os.path.abspath(args.korvane)
    harness.Paths.phone = os.path.abspath(args.phone)

    counts = os.path.join(tempfile.mkdtemp(prefix='korvane-bench-'), 'allocations')
    mock = Mock()
    korvane = Korvane(mock, environment={'LD_PRELOAD': os.path.abspath(args.alloc_counter),
                                         'KORVANE_ALLOC_COUNT_OUT': counts})
    korvane.wait_started()
    pid = korvane.process.pid
    report = {'server': os.environ.get('KORVANE_TEST_SERVER', 'pulseaudio'), 'floor': [], 'streaming': [],
              'jitter': [], 'bursting': [], 'loaded': [], 'floor_loaded': []}

    def measure(seconds=10.0):
        '''Per-thread figures over `seconds` of steady streaming (from 3 s into the stream).'''
        time.sleep(3.0)
        t0, a0, w0 = threads(pid), allocations(counts), time.monotonic()
        time.sleep(seconds)
        t1, a1, w1 = threads(pid), allocations(counts), time.monotonic()
        frames = (w1 - w0) / 0.02
        rows = []
        for tid, (name, cpu, wakeups, preemptions) in sorted(t1.items()):
            if name == 'alloc-counter':
                continue
            name0, cpu0, wakeups0, preemptions0 = t0.get(tid, (name, cpu, wakeups, preemptions))
            rows.append({'tid': tid, 'name': name, 'cpu_percent': 100 * (cpu - cpu0) / (w1 - w0),
                         'wakeups_per_s': (wakeups - wakeups0) / (w1 - w0),
                         'preemptions_per_s': (preemptions - preemptions0) / (w1 - w0),
                         'allocs_per_frame': (a1.get(tid, 0) - a0.get(tid, 0)) / frames})
        total = sum(r['cpu_percent'] for r in rows)
        rows.append({'tid': 0, 'name': 'whole process', 'cpu_percent': total, 'wakeups_per_s': 0,
                     'preemptions_per_s': 0, 'allocs_per_frame': 0})
        return rows

    report['floor'].append(probe(args, '--floor', '--frames', '500'))
    for i in range(args.connections):
        measured = measure if i == 0 else None
        report['streaming'].append(connection(args, mock, '--frames', '1000' if i == 0 else '500',
                                              measure=measured))
    for _ in range(2):
        report['jitter'].append(connection(args, mock, '--frames', '500', '--jitter-us', '10000'))
    for _ in range(2):
        report['bursting'].append(connection(args, mock, '--frames', '250', '--burst', '5', '--period-ms', '100'))

    # Six CPU-bound processes alongside.
    hogs = [subprocess.Popen([sys.executable, '-c', 'while True: pass']) for _ in range(6)]
    try:
        time.sleep(1.0)
        report['floor_loaded'].append(probe(args, '--floor', '--frames', '500'))
        for _ in range(3):
            report['loaded'].append(connection(args, mock, '--frames', '1500'))
    finally:
        for hog in hogs:
            hog.kill()
            hog.wait()
    korvane.stop()
    with open(args.out, 'w') as f:
        json.dump(report, f, indent=1)

    def line(name, r):
        print(f'{name:<14} median {r["median_ms"]:6.1f}  p99 {r["p99_ms"]:6.1f}  max {r["max_ms"]:6.1f} ms   '
              f'{r["frames"]}/{r["sent"]} frames, {r["silent_frames"]} silent, {r.get("acks", "-")} acks')
    print(f'== {report["server"]}')
    for kind in ('floor', 'streaming', 'jitter', 'bursting', 'floor_loaded', 'loaded'):
        for r in report[kind]:
            line(kind, r)
    for row in report['streaming'][0].get('threads', []):
        if row['cpu_percent'] > 0.005 or row['allocs_per_frame'] or row['wakeups_per_s'] > 1:
            print(f'  thread {row["name"]:<16} cpu {row["cpu_percent"]:.3f}%  wake-ups {row["wakeups_per_s"]:.0f}/s  '
                  f'preemptions {row["preemptions_per_s"]:.0f}/s  allocs/frame {row["allocs_per_frame"]:.3f}')


if __name__ == '__main__':
    main()
