#!/usr/bin/python3
'''Where the stream's thread spends its time: one long microphone connection into the real binary, and on
its audio thread, from 3 s into the stream, several windows of CPU, wake-ups and allocations (as
real_binary.py counts them), then counts that do not move with the machine's load: instructions and
cycles in user and kernel space (`perf stat -t`), system calls per frame (`strace -c`, which slows the
thread, so it comes after the CPU windows), and optionally a `perf record` profile.

Runs inside scripts/env/with-pulse, with-bluez and with-x, like real_binary.py:
  stream_profile.py --korvane K --phone P --probe PROBE --alloc-counter LIB [--windows 3] [--record FILE]
'''

import argparse
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'e2e'))
from harness import Channel  # noqa: E402
from real_binary import allocations, started, threads  # noqa: E402

PERF = '/usr/bin/perf'
FRAME_S = 0.02


def perf_stat(tid, seconds):
    '''{event: count} over `seconds` on one thread.'''
    events = 'instructions:u,instructions:k,cycles:u,cycles:k,task-clock,context-switches'
    result = subprocess.run([PERF, 'stat', '-x', ',', '-e', events, '-t', str(tid), '--', 'sleep', str(seconds)],
                            capture_output=True, text=True)
    out = {}
    for line in result.stderr.splitlines():
        fields = line.split(',')
        if len(fields) >= 3 and fields[0] and fields[0][0].isdigit():
            out[fields[2]] = float(fields[0])
    return out


def strace_counts(tid, seconds):
    '''{system call: calls} over `seconds` on one thread.'''
    process = subprocess.Popen(['strace', '-c', '-p', str(tid)], stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True)
    time.sleep(seconds)
    process.send_signal(2)
    _, err = process.communicate(timeout=30)
    out = {}
    for line in err.splitlines():
        fields = line.split()
        if len(fields) >= 5 and fields[0][0].isdigit() and fields[-1] != 'total':
            out[fields[-1]] = int(fields[3])
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--korvane', required=True)
    parser.add_argument('--phone', required=True)
    parser.add_argument('--probe', required=True)
    parser.add_argument('--alloc-counter', required=True)
    parser.add_argument('--windows', type=int, default=3, help='10 s windows of CPU and wake-ups')
    parser.add_argument('--record', help='also write a perf record profile of the thread (10 s) here')
    parser.add_argument('--thread', default='korvane-audio')
    parser.add_argument('--perf-stat', action='store_true',
                        help='also count instructions and cycles (needs the CPU\'s counters; a VM may have none)')
    parser.add_argument('--syscalls', action='store_true', help='also count system calls per frame (5 s)')
    parser.add_argument('--trace', help='also write 1 s of the thread\'s system calls with times (strace -ttt -T) here')
    args = parser.parse_args()
    mock, korvane, counts = started(args, 'korvane-profile-')
    pid = korvane.process.pid
    seconds = (3 + 10 * args.windows + (10 if args.perf_stat else 0) + (6 if args.syscalls else 0) +
               (2 if args.trace else 0) + (12 if args.record else 0) + 5)
    sock = mock.open_channel()
    probe = subprocess.Popen([args.probe, '--fd', str(sock.fileno()), '--frames', str(int(seconds / FRAME_S))],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, pass_fds=[sock.fileno()])
    try:
        time.sleep(3.0)
        tid = next(t for t, row in threads(pid).items() if row[0] == args.thread)
        for _ in range(args.windows):
            t0, a0, w0 = threads(pid), allocations(counts), time.monotonic()
            time.sleep(10.0)
            t1, a1, w1 = threads(pid), allocations(counts), time.monotonic()
            span = w1 - w0
            whole = sum(t1[t][1] - t0.get(t, t1[t])[1] for t in t1 if t1[t][0] != 'alloc-counter')
            name, cpu, wakeups, _ = t1[tid]
            print(f'window: process {100 * whole / span:.3f}%  {name} {100 * (cpu - t0[tid][1]) / span:.3f}%  '
                  f'wake-ups {(wakeups - t0[tid][2]) / span:.1f}/s  '
                  f'allocs/frame {(a1.get(tid, 0) - a0.get(tid, 0)) * FRAME_S / span:.3f}', flush=True)
        if args.perf_stat:
            stat = perf_stat(tid, 10)
            frames = 10 / FRAME_S
            print('perf per frame: ' + '  '.join(f'{k} {v / frames:.0f}' for k, v in stat.items()), flush=True)
        if args.syscalls:
            calls = strace_counts(tid, 5)
            total = sum(calls.values())
            print(f'system calls per frame {total / (5 / FRAME_S):.1f}: ' +
                  '  '.join(f'{k} {v / (5 / FRAME_S):.2f}' for k, v in sorted(calls.items(), key=lambda kv: -kv[1])),
                  flush=True)
        if args.trace:
            tracer = subprocess.Popen(['strace', '-ttt', '-T', '-p', str(tid), '-o', args.trace],
                                      stderr=subprocess.DEVNULL)
            time.sleep(1.0)
            tracer.send_signal(2)
            tracer.wait(timeout=30)
            print(f'trace: {args.trace}', flush=True)
        if args.record:
            time.sleep(1.0)
            subprocess.run([PERF, 'record', '-q', '-g', '-F', '4000', '-o', args.record, '-t', str(tid), '--',
                            'sleep', '10'], capture_output=True)
            print(f'profile: {args.record}', flush=True)
        out, _ = probe.communicate(timeout=120)
        result = json.loads(out.strip().splitlines()[-1])
        print(f'connection: ready after {result["ready_ms"]:.1f} ms, delay p50 {result["median_ms"]:.2f} ms, '
              f'gaps {len(result["gaps"])}', flush=True)
    finally:
        if probe.poll() is None:
            probe.kill()
            probe.communicate()
        Channel(sock).end()
        korvane.stop()


if __name__ == '__main__':
    main()
