#!/usr/bin/python3
'''The real korvane binary on a private sound server: latency per connection against the server's floor in
the same run, audio missing inside the stream, heap allocations per frame per thread (with
korvane_alloc_counter preloaded), CPU and wake-ups per thread while streaming; a real link's ways (exact
pacing for a minute, hiccups, a fast phone, minutes of send jitter); then the same streaming with six
CPU-bound processes alongside.

Runs inside scripts/env/with-pulse, with-bluez and with-x, like the end-to-end tests:
  real_binary.py --korvane K --phone P --probe PROBE --alloc-counter LIB --out OUT.json
'''

import argparse
import json
import os
import re
import signal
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


class ServerView:
    '''What PipeWire's PulseAudio server itself saw during one probe run, to tell silence a client caused
    from silence made inside the server:
    - `silent_cycles`: per client, the graph cycles in which the server played its stream as silence
      because less than a cycle was queued (the "underrun" lines of `stream_process` in its debug log,
      which scripts/bench turns on with PIPEWIRE_DEBUG=mod.protocol-pulse:4), and the recorder's overruns;
    - `graph_late`: graph cycles that began more than 1.3 periods after the one before or took that long,
      and `graph_incomplete`: cycles in which a node was signalled but did not run (pw-profiler).
    Counted inside the probe's window (from 200 ms after its first send to its last), where the probe
    counts silence too.'''

    LINE = re.compile(r'^\[D\]\[(\d+\.\d+)\].*\] 0x[0-9a-f]+: \[(.+?)\] (underrun|overrun) ')

    def __init__(self):
        self.log = os.environ.get('KORVANE_PULSE_LOG', '')
        self.offset = os.path.getsize(self.log) if self.log and os.path.exists(self.log) else 0
        self.dir = tempfile.mkdtemp(prefix='korvane-profiler-')
        # Its plot scripts go into its working directory.
        self.profiler = subprocess.Popen(['pw-profiler', '-o', 'profile.log'], cwd=self.dir,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.3)

    def stop(self, window):
        self.profiler.send_signal(signal.SIGINT)
        try:
            self.profiler.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.profiler.kill()
            self.profiler.wait()
        view = {'silent_cycles': {}, 'silent_at': {}, 'overruns': {}, 'graph_cycles': 0, 'graph_late': 0,
                'graph_incomplete': 0}
        # The server's log stamps lines with CLOCK_MONOTONIC_RAW, in seconds modulo 100000.
        raw = time.clock_gettime(time.CLOCK_MONOTONIC_RAW) - time.monotonic()
        begin, end = ((t + raw) % 100000 for t in window)
        if self.log and os.path.exists(self.log):
            with open(self.log, errors='replace') as f:
                f.seek(self.offset)
                for line in f:
                    m = self.LINE.match(line)
                    if not m or not begin <= float(m.group(1)) <= end:
                        continue
                    kind = 'silent_cycles' if m.group(3) == 'underrun' else 'overruns'
                    view[kind][m.group(2)] = view[kind].get(m.group(2), 0) + 1
                    if kind == 'silent_cycles':  # when, on CLOCK_MONOTONIC, to match the machine's stalls
                        at = float(m.group(1)) - raw
                        at += round((time.monotonic() - at) / 100000) * 100000
                        view['silent_at'].setdefault(m.group(2), []).append(at)
        try:
            with open(os.path.join(self.dir, 'profile.log')) as f:
                rows = [line.rstrip('\n').split('\t') for line in f][1:]  # the first has no cycle before it
        except OSError:
            rows = []
        # The profiler's run covers the probe's whole life; the window is most of it.
        for row in rows:
            try:
                between, took, period = int(row[0]), int(row[1]), int(row[3])
            except (ValueError, IndexError):
                continue
            view['graph_cycles'] += 1
            # The profiler writes 1.4 periods into both columns when either passed 1.3.
            view['graph_late'] += between == took and between > 1.3 * period
            followers = [row[i:i + 8] for i in range(4, len(row) - 7, 8)]
            view['graph_incomplete'] += any(f[0].strip() and f[1].strip() not in ('', '0') and f[3].strip() == '0'
                                            for f in followers)
        return view


class MachineWatch:
    '''The machine's own stalls during the run, from korvane_stall_canary: a real-time thread on every CPU
    that notes each wake-up that came late. Such a thread is late only when its CPU ran nothing of this
    machine's choosing, so a gap in a recording that falls in a stall as long as what a stream holds ahead
    is the machine's, not the stream's (nor its client's): the floor's plain client gets the same gaps.'''

    # A stall this long empties what Korvane's stream holds after a gap (12 ms) on its own; the output's
    # band is 12 to 20 ms.
    STALL_MS = 10.0
    # A gap is the machine's when such a stall overlaps the span from this long before the gap began (the
    # recording stamps a gap by the read that ended it) to a little after.
    BEFORE_S, AFTER_S = 0.1, 0.02

    def __init__(self, canary):
        self.file = tempfile.NamedTemporaryFile(prefix='korvane-stalls-', mode='w+')
        self.process = subprocess.Popen([canary], stdout=self.file, stderr=subprocess.DEVNULL) if canary else None
        self.realtime = None
        if self.process:
            time.sleep(0.3)
            self.file.seek(0)
            first = self.file.readline()
            self.realtime = json.loads(first)['realtime'] if first.startswith('{') else None

    def stop(self):
        if self.process:
            self.process.kill()
            self.process.wait()

    def stalls(self):
        '''[(cpu, begin, end)] on CLOCK_MONOTONIC, of every late wake-up so far.'''
        self.file.flush()
        self.file.seek(0)
        out = []
        for line in self.file:
            parts = line.split()
            if len(parts) == 3 and not line.startswith('{'):
                due, late = float(parts[1]), float(parts[2])
                out.append((int(parts[0]), due, due + late / 1e3))
        return out

    def view(self, result):
        '''The stalls in one probe run's window, and which of its gaps fell in one.'''
        if not self.process:
            return None
        begin, end = result['window']
        start = begin - 0.2  # the probe's window begins 200 ms after its first send, where gaps count from
        long = [(c, b, e) for c, b, e in self.stalls() if b <= end and e >= start and (e - b) * 1e3 >= self.STALL_MS]
        # One stall of the machine may stop several CPUs at once: overlapping ones count once.
        events, last = 0, None
        for _, b, e in sorted(long, key=lambda x: x[1]):
            if last is None or b > last:
                events += 1
            last = e if last is None else max(last, e)
        gaps = []
        for at, frames in result.get('gaps', []):
            g = start + at / 1e3
            near = [(c, (e - b) * 1e3) for c, b, e in long if b <= g + self.AFTER_S and e >= g - self.BEFORE_S]
            gaps.append({'at_ms': at, 'frames': frames, 'stall_ms': round(max((ms for _, ms in near), default=0), 1),
                         'cpus': len({c for c, _ in near}), 'machine': bool(near)})
        # The cycles in which PipeWire's server played a stream as silence, when it tells (ServerView).
        cycles = {name: sum(any(b <= t + self.AFTER_S and e >= t - self.BEFORE_S for _, b, e in long) for t in times)
                  for name, times in result.get('server_view', {}).get('silent_at', {}).items()}
        return {'realtime': self.realtime, 'stalls': events, 'silent_cycles_in_stalls': cycles,
                'longest_ms': round(max(((e - b) * 1e3 for _, b, e in long), default=0.0), 1), 'gaps': gaps,
                'silent_in_stalls': sum(g['frames'] for g in gaps if g['machine'])}


def describe(view):
    '''One line of a ServerView's figures.'''
    silent = ', '.join(f'{name} {n}' for name, n in sorted(view['silent_cycles'].items())) or 'none'
    overruns = ', '.join(f'{name} {n}' for name, n in sorted(view['overruns'].items())) or 'none'
    return (f'silent cycles of a stream: {silent}; overruns: {overruns}; graph cycles late '
            f'{view["graph_late"]}, incomplete {view["graph_incomplete"]} of {view["graph_cycles"]}')


def descendants(root):
    '''root and every process below it.'''
    children = {}
    for entry in os.listdir('/proc'):
        if entry.isdigit():
            try:
                with open(f'/proc/{entry}/stat') as f:
                    ppid = int(f.read().rsplit(')', 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except (OSError, ValueError, IndexError):
                pass
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo += children.get(pid, [])
    return out


class Pinned:
    '''Everything of this run (the sound server and its helpers, korvane, this program and what it starts
    from now on) on two CPUs, so that the six CPU hogs compete with it on a machine with many. Each thread's
    CPUs are given back at the end.'''

    def __init__(self, cpus, spare=()):
        self.saved = {}
        root = os.getpid()
        pid = root
        while pid > 1:  # the with-pulse script, whose children are the server and its helpers
            try:
                with open(f'/proc/{pid}/cmdline', 'rb') as f:
                    if b'with-pulse' in f.read():
                        root = pid
                        break
                with open(f'/proc/{pid}/stat') as f:
                    pid = int(f.read().rsplit(')', 1)[1].split()[1])
            except (OSError, ValueError, IndexError):
                break
        for pid in descendants(root):
            if pid in spare:
                continue
            try:
                tids = [int(t) for t in os.listdir(f'/proc/{pid}/task')]
            except OSError:
                continue
            for tid in tids:
                try:
                    self.saved[tid] = os.sched_getaffinity(tid)
                    os.sched_setaffinity(tid, cpus)
                except OSError:
                    pass

    def release(self):
        for tid, cpus in self.saved.items():
            try:
                os.sched_setaffinity(tid, cpus)
            except OSError:
                pass


def watching():
    return os.environ.get('KORVANE_TEST_SERVER') == 'pipewire'


def probe(args, machine, *options):
    '''The probe with no connection: the floor.'''
    view = ServerView() if watching() else None
    result = subprocess.run([args.probe, *options], capture_output=True, text=True, timeout=300)
    if result.returncode != 0:
        raise RuntimeError(f'probe failed: {result.stderr}')
    out = json.loads(result.stdout.strip().splitlines()[-1])
    if view:
        out['server_view'] = view.stop(out['window'])
    out['machine'] = machine.view(out)
    return out


def connection(args, mock, machine, *options, measure=None):
    '''One microphone connection driven by the probe; `measure(pid)` runs alongside it.'''
    sock = mock.open_channel()
    result = {}
    view = ServerView() if watching() else None
    process = subprocess.Popen([args.probe, '--fd', str(sock.fileno()), *options], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, pass_fds=[sock.fileno()])
    if measure:
        result['threads'] = measure()
    out, err = process.communicate(timeout=300)
    Channel(sock).end()
    if process.returncode != 0:
        raise RuntimeError(f'probe failed: {err}')
    result.update(json.loads(out.strip().splitlines()[-1]))
    if view:
        result['server_view'] = view.stop(result['window'])
    result['machine'] = machine.view(result)
    return result


def started(args, prefix):
    '''korvane (args.korvane, args.phone) started with the allocation counter preloaded: (mock, korvane, the
    counter's file).'''
    harness.Paths.korvane = os.path.abspath(args.korvane)
    harness.Paths.phone = os.path.abspath(args.phone)
    counts = os.path.join(tempfile.mkdtemp(prefix=prefix), 'allocations')
    mock = Mock()
    korvane = Korvane(mock, environment={'LD_PRELOAD': os.path.abspath(args.alloc_counter),
                                         'KORVANE_ALLOC_COUNT_OUT': counts})
    korvane.wait_started()
    return mock, korvane, counts


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--korvane', required=True)
    parser.add_argument('--phone', required=True)
    parser.add_argument('--probe', required=True)
    parser.add_argument('--alloc-counter', required=True)
    parser.add_argument('--canary', help='korvane_stall_canary: tells which gaps the machine made')
    parser.add_argument('--out', required=True)
    parser.add_argument('--connections', type=int, default=6)
    parser.add_argument('--link-seconds', type=int, default=180,
                        help='length of each jittery link run (0: no runs of a real link: jitter, hiccups, a fast phone)')
    parser.add_argument('--link-only', action='store_true',
                        help="the floor and a real link's runs alone (exact pacing, hiccups, a fast phone, jitter)")
    parser.add_argument('--scenario', choices=('exact', 'hiccup', 'fast', 'jitter_exp', 'jitter_uniform'),
                        action='append', help="with --link-only: only these of a real link's runs (repeatable)")
    args = parser.parse_args()
    mock, korvane, counts = started(args, 'korvane-bench-')
    pid = korvane.process.pid
    machine = MachineWatch(args.canary)
    report = {'server': os.environ.get('KORVANE_TEST_SERVER', 'pulseaudio'), 'floor': [], 'streaming': [],
              'jitter': [], 'bursting': [], 'loaded': [], 'floor_loaded': [], 'exact': [], 'hiccup': [],
              'fast': [], 'jitter_exp': [], 'jitter_uniform': [], 'floor_jitter_exp': [], 'floor_jitter_uniform': []}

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

    report['floor'].append(probe(args, machine, '--floor', '--frames', '500'))
    for i in range(0 if args.link_only else args.connections):
        measured = measure if i == 0 else None
        report['streaming'].append(connection(args, mock, machine, '--frames', '1000' if i == 0 else '500',
                                              measure=measured))
    for _ in range(0 if args.link_only else 2):
        report['jitter'].append(connection(args, mock, machine, '--frames', '500', '--jitter-us', '10000'))
    for _ in range(0 if args.link_only else 2):
        report['bursting'].append(connection(args, mock, machine, '--frames', '250', '--burst', '5', '--period-ms', '100'))

    # A real link: a minute paced exactly at 20 ms; 300 ms held back every 10 s and then sent at once; a
    # phone whose clock runs 3 % fast; and minutes of 3 ms exponential and of 20 ms uniform send jitter.
    if args.link_seconds:
        frames = str(args.link_seconds * 50)
        runs = {'exact': ('--frames', '3000'),
                'hiccup': ('--frames', '1600', '--hiccup-ms', '300', '--hiccup-every-ms', '10000'),
                'fast': ('--frames', '1500', '--fast-ppm', '30000'),
                'jitter_exp': ('--frames', frames, '--jitter', 'exp', '--jitter-us', '3000'),
                'jitter_uniform': ('--frames', frames, '--jitter-us', '20000')}
        for kind, options in runs.items():
            if not args.scenario or kind in args.scenario:
                report[kind].append(connection(args, mock, machine, *options))
                # The plain client fed the same jittered frames at the same times: what a client with no
                # controller makes of that link.
                if kind.startswith('jitter'):
                    report['floor_' + kind].append(probe(args, machine, '--floor', *options))

    # Six CPU-bound processes alongside, on the same two CPUs as everything else of the run.
    if args.link_only:
        finish(args, report, korvane, machine)
        return
    pinned = Pinned(sorted(os.sched_getaffinity(0))[-2:], spare=(machine.process.pid,) if machine.process else ())
    hogs = [subprocess.Popen([sys.executable, '-c', 'while True: pass']) for _ in range(6)]
    try:
        time.sleep(1.0)
        report['floor_loaded'].append(probe(args, machine, '--floor', '--frames', '500'))
        for _ in range(3):
            report['loaded'].append(connection(args, mock, machine, '--frames', '1500'))
    finally:
        for hog in hogs:
            hog.kill()
            hog.wait()
        pinned.release()
    finish(args, report, korvane, machine)

def finish(args, report, korvane, machine):
    '''Stops korvane and the watch, writes the report and prints its lines.'''
    korvane.stop()
    machine.stop()
    with open(args.out, 'w') as f:
        json.dump(report, f, indent=1)

    def line(name, r):
        print(f'{name:<14} median {r["median_ms"]:6.1f}  p99 {r["p99_ms"]:6.1f}  max {r["max_ms"]:6.1f} ms   '
              f'{r["frames"]}/{r["sent"]} frames, {r["silent_frames"]} silent, {r.get("acks", "-")} acks')
        if r.get('machine'):
            gaps = ', '.join(f'{g["frames"]} at {g["at_ms"]} ms (stall {g["stall_ms"]} ms on {g["cpus"]} CPUs)' for g in r['machine']['gaps'])
            print(f'{"":<14} machine: {r["machine"]["stalls"]} stalls, longest {r["machine"]["longest_ms"]} ms; '
                  f'gaps: {gaps or "none"}; phone late: {r.get("late", [])}')
        if 'server_view' in r:
            print(f'{"":<14} server: {describe(r["server_view"])}')
        if r.get('hiccups') or len(r.get('minutes', [])) > 1:
            print(f'{"":<14} from capture: median {r["capture_median_ms"]:.1f}, max {r["capture_max_ms"]:.1f} ms; '
                  f'per minute {r["minutes"]}; hiccups {r["hiccups"]}; gaps of 2 ms or more {r["gaps_2ms"]}')
    print(f'== {report["server"]}')
    for kind in ('floor', 'streaming', 'jitter', 'bursting', 'exact', 'hiccup', 'fast', 'jitter_exp',
                 'floor_jitter_exp', 'jitter_uniform', 'floor_jitter_uniform', 'floor_loaded', 'loaded'):
        for r in report[kind]:
            line(kind, r)
    for row in (report['streaming'][0].get('threads', []) if report['streaming'] else []):
        if row['cpu_percent'] > 0.005 or row['allocs_per_frame'] or row['wakeups_per_s'] > 1:
            print(f'  thread {row["name"]:<16} cpu {row["cpu_percent"]:.3f}%  wake-ups {row["wakeups_per_s"]:.0f}/s  '
                  f'preemptions {row["preemptions_per_s"]:.0f}/s  allocs/frame {row["allocs_per_frame"]:.3f}')


if __name__ == '__main__':
    main()
