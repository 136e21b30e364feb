#!/usr/bin/python3
'''korvane-phone as a Linux device's own microphone against the real korvane: it finds Korvane's service
through BlueZ (the mock's ConnectProfile joins its client profile to korvane's server profile), records a
private PulseAudio source (a null sink's monitor fed with a known signal) and streams it into
"BlackHole 2ch" sample for sample; it connects again after the link drops and after korvane restarts; a
signal ends the stream cleanly.'''

import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

import harness
from harness import (CONNECTED, LOOPBACK_SOURCE, STATUS, WAIT, Korvane, Paths, Recorder, run, wait_until)
from test_microphone import compare_stretches, converted
from test_microphone import signal as known_signal

COMPUTER = 'AA:BB:CC:00:11:22'
COMPUTER_NAME = 'Korvane Test Desktop'
MIC_SINK = 'phone_mic'  # the phone's microphone: what is played into this sink, a source on its monitor records
MIC_SOURCE = 'phone_mic_in'
UUID = 'a94845f2-540e-4f93-b3e0-a575fb9b1e13'


class Phone:
    '''korvane-phone running in the background, its output lines read by threads.'''

    def __init__(self, *args, pass_fds=()):
        self.process = subprocess.Popen([Paths.phone, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, pass_fds=pass_fds)
        self.out, self.err = [], []
        self._cond = threading.Condition()
        self._readers = [threading.Thread(target=self._read, args=(pipe, lines, tag), daemon=True)
                         for pipe, lines, tag in ((self.process.stdout, self.out, 'out'),
                                                  (self.process.stderr, self.err, 'err'))]
        for reader in self._readers:
            reader.start()

    def _read(self, pipe, lines, tag):
        for raw in pipe:
            line = raw.decode('utf-8', 'replace').rstrip('\n')
            sys.stderr.write(f'  phone {tag}| {line}\n')
            with self._cond:
                lines.append(line)
                self._cond.notify_all()

    def wait_for(self, lines, predicate, count=1, timeout=WAIT, what='a line'):
        deadline = time.monotonic() + timeout
        with self._cond:
            while len([line for line in lines if predicate(line)]) < count:
                left = deadline - time.monotonic()
                if left <= 0 or (self.process.poll() is not None and not any(r.is_alive() for r in self._readers)):
                    raise AssertionError(f'waiting for {count} x {what}: out {self.out}, err {self.err}')
                self._cond.wait(min(left, 0.2))

    def wait_ready(self, count=1, timeout=WAIT):
        self.wait_for(self.out, lambda line: line == '< KRV1RDY!', count, timeout, 'the ready reply')

    def interrupt(self, signo=signal.SIGINT):
        self.process.send_signal(signo)
        return self.finish()

    def finish(self):
        try:
            status = self.process.wait(timeout=WAIT)
        finally:
            self.kill()
        for reader in self._readers:
            reader.join(timeout=WAIT)
        return status

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=WAIT)


class Microphone:
    '''The phone's microphone hearing something: one playback stream into the microphone's sink for the
    whole test, fed in real time with silence or, once asked, a signal. One stream throughout, since a
    stream joining the sink shifts the timing of what its monitor records once.'''

    def __init__(self):
        self.process = subprocess.Popen(['pacat', '--playback', '--raw', '--format=s16le', '--rate=16000',
                                         '--channels=1', '--latency-msec=20', '-d', MIC_SINK],
                                        stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self._queue = []
        self._lock = threading.Lock()
        self._played = threading.Event()
        self._running = True
        self._thread = threading.Thread(target=self._feed, daemon=True)
        self._thread.start()

    def _feed(self):
        due = time.monotonic()
        silence = bytes(640)
        while self._running:
            with self._lock:
                chunk, self._queue = self._queue[:320], self._queue[320:]
                if not self._queue and chunk:
                    self._played.set()
            data = b''.join(s.to_bytes(2, 'little', signed=True) for s in chunk) + silence[2 * len(chunk):]
            try:
                self.process.stdin.write(data)
                self.process.stdin.flush()
            except (BrokenPipeError, ValueError):
                return
            due += 0.02
            time.sleep(max(0.0, due - time.monotonic()))

    def play(self, samples):
        '''Queues the samples; returns once the last of them has gone to the sound server.'''
        self._played.clear()
        with self._lock:
            self._queue = list(samples)
        if not self._played.wait(timeout=WAIT + len(samples) / 16000):
            raise AssertionError('the signal was not played in time')
        time.sleep(0.1)  # what pacat holds

    def stop(self):
        self._running = False
        self._thread.join(timeout=WAIT)
        harness.end_process(self.process)


def load_microphone():
    '''A null sink at the link's format and a source on its monitor (as "BlackHole 2ch" is made): recorded
    at 16 kHz mono, what is played into the sink comes back sample for sample. (The bare monitor of a 16 kHz
    mono null sink hands out nothing while a recording asks for 20 ms fragments.) Returns an unloader.'''
    modules = [run(['pactl', 'load-module', 'module-null-sink', f'sink_name={MIC_SINK}', 'rate=16000', 'channels=1',
                    'format=s16le', 'norewinds=1', 'sink_properties=device.description=Phone_Speaker']).stdout.strip()]
    modules.append(run(['pactl', 'load-module', 'module-remap-source', f'source_name={MIC_SOURCE}',
                        f'master={MIC_SINK}.monitor',
                        'source_properties=device.description=Phone_Microphone']).stdout.strip())

    def unload():
        for module in reversed(modules):
            run(['pactl', 'unload-module', module], check=False)
    return unload


class LiveMicrophone(harness.KorvaneTestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.unload_microphone = load_microphone()
        cls.mock.control.AddComputer(COMPUTER, COMPUTER_NAME)
        cls.microphone = Microphone()

    @classmethod
    def tearDownClass(cls):
        cls.microphone.stop()
        cls.unload_microphone()
        try:
            cls.stop_korvane(cls.korvane)
        finally:
            cls.korvane.kill()

    @staticmethod
    def stop_korvane(korvane):
        '''SIGTERM: korvane exits 0 with its own profiles withdrawn (korvane-phone's are not its own).'''
        korvane.process.send_signal(signal.SIGTERM)
        status, _ = korvane.exited()
        assert status == 0, f'korvane exited with status {status}'
        states = [r['State'] for r in korvane.own_registrations() if r['Path'].startswith('/org/korvane/profile')]
        assert states and all(s == 'unregistered' for s in states), f'profile registrations: {states}'

    def links(self):
        return [{k: str(v) for k, v in link.items()} for link in self.mock.control.ProfileLinks()]

    def phone(self, *extra):
        phone = Phone('mic', '--live', '--source', MIC_SOURCE, '--computer', COMPUTER_NAME, *extra)
        self.addCleanup(phone.kill)
        return phone

    def test_1_streams_the_recorded_source_bit_exact_until_interrupted(self):
        # 1.5 s: within the time in which korvane's playout plays every sample as converted (later it may
        # steer its delay by leaving out or repeating single samples, which would part from the expectation).
        sent = known_signal(75 * harness.FRAME_SAMPLES)
        # Silence follows the signal in the stream: the conversion's last two samples lead down from it.
        expected = converted(sent + [0])[:-2]
        links_before = len(self.links())
        start = self.korvane.mark()
        recorder = Recorder(LOOPBACK_SOURCE)
        try:
            phone = self.phone()
            phone.wait_ready()
            self.korvane.wait_for_line(STATUS['listening'], start=start)
            self.microphone.play(sent)
            try:
                wait_until(lambda: recorder.nonzero() >= len(expected), WAIT, 'the whole signal to be recorded')
            except AssertionError:
                pass  # the comparison below says what is missing
            time.sleep(0.2)  # the silence after it too
            status = phone.interrupt()
        finally:
            recorder.stop()
        self.assertEqual(status, 0, phone.err)
        self.assertIn('stopped by a signal; closing the channel', phone.out)
        dropped = [line for line in phone.out if line.startswith('frames dropped: ')]
        self.assertEqual(dropped, ['frames dropped: 0 (the oldest, while the link could not take them)'])
        # The stream ended as a phone ending it: korvane saw the channel close.
        self.korvane.wait_for_line(STATUS['idle'], start=start)
        self.assertEqual(harness.without_figures(self.korvane.since(start)),
                         [CONNECTED, STATUS['listening'], harness.ENDED, STATUS['idle']])
        wait_until(lambda: self.links()[links_before:] and self.links()[-1]['State'] == 'closed', WAIT,
                   'the link to close')
        link = self.links()[-1]
        self.assertEqual((link['UUID'], len(self.links()) - links_before), (UUID, 1))

        recorded = recorder.samples()
        sound = [i for i, v in enumerate(recorded) if v]
        self.assertTrue(sound, 'nothing but silence was recorded')
        played = recorded[sound[0]:sound[-1] + 1]
        # A live capture hands its frames over as the sound server delivers them, which on a busy machine
        # can be in bursts: korvane then catches the backlog up (it says so at the stream's end), and from
        # there the recording is no longer the plain conversion. Up to that point it must be; without one
        # it must be throughout.
        ended = next(line for line in self.korvane.since(start) if harness.STREAM_ENDED.fullmatch(line))
        changed = float(re.search(r'([\d.]+) ms compressed or slipped', ended).group(1))
        try:
            gaps, missing = compare_stretches(played, expected)
        except AssertionError as parted:
            if not changed:
                raise
            self.assertEqual(list(played[:9600]), expected[:9600], f'before korvane changed anything ({ended})')
            print(f'note: korvane caught up a burst of the capture ({ended}); {parted}')
            return
        if gaps:
            print(f'note: {gaps // 2} frames of silence within the stream (late frames under load)')
        self.assertEqual(missing, 0, f'{missing // 2} frames of the signal were lost')

    def test_2_connects_again_after_the_link_drops(self):
        links_before = len(self.links())
        start = self.korvane.mark()
        phone = self.phone('--reconnect')
        phone.wait_ready()
        self.korvane.wait_for_line(STATUS['listening'], start=start)
        self.mock.control.DropLinks()
        phone.wait_ready(count=2)
        phone.wait_for(phone.err, lambda line: line == 'korvane-phone: attempt 2: connected', what='attempt 2')
        self.assertIn('korvane-phone: the link was lost; connecting again in 1 s', phone.err)
        self.assertEqual([link['State'] for link in self.links()[links_before:]], ['dropped', 'open'])
        # korvane saw the first channel end and a second stream start.
        self.korvane.wait_for_line(STATUS['listening'], start=start, count=2)
        self.assertEqual(phone.interrupt(), 0, phone.err)
        self.korvane.wait_for_line(STATUS['idle'], start=start, count=2)

    def test_3_connects_again_after_korvane_restarts(self):
        phone = self.phone('--reconnect')
        phone.wait_ready()
        first = self.korvane
        self.stop_korvane(first)  # its profile withdrawn: ConnectProfile fails until a new korvane registers
        phone.wait_for(phone.err, lambda line: line.startswith('korvane-phone: attempt 3 failed: '),
                       timeout=WAIT, what='two failed attempts')
        failures = [line for line in phone.err if ' failed: ' in line]
        self.assertTrue(all('br-connection-profile-unavailable' in line for line in failures), failures)
        # One line per attempt, each wait twice the one before.
        self.assertEqual([line.rsplit(' in ', 1)[1] for line in failures[:2]], ['2 s', '4 s'])
        type(self).korvane = Korvane(self.mock, config_home=first.config_home)
        self.korvane.wait_started()
        phone.wait_ready(count=2, timeout=WAIT + 30)
        self.korvane.wait_for_line(STATUS['listening'])
        self.assertEqual(phone.interrupt(signal.SIGTERM), 0, phone.err)
        self.korvane.wait_for_line(STATUS['idle'])


class LiveOverADescriptor(unittest.TestCase):
    '''The live stream against a scripted computer: one that stops reading gets no more than a few frames
    queued, the oldest dropped and counted; a microphone that goes away ends the stream.'''

    def streaming(self):
        '''A live stream on one end of a socket pair, the computer's end the other, its handshake answered:
        (the computer's end, the phone).'''
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        with theirs:
            phone = Phone('mic', '--live', '--source', MIC_SOURCE, '--fd', str(theirs.fileno()),
                          pass_fds=[theirs.fileno()])
        self.addCleanup(phone.kill)
        ours.settimeout(WAIT)
        self.assertEqual(ours.recv(8, socket.MSG_WAITALL), b'KRV1MIC!')
        ours.sendall(b'KRV1RDY!')
        return ours, phone

    def test_the_oldest_frames_are_dropped_and_counted(self):
        self.addCleanup(load_microphone())
        ours, phone = self.streaming()
        with ours:
            time.sleep(2.0)  # 100 frames captured meanwhile, none read
            ours.setblocking(False)
            held = 0
            try:
                while True:
                    held += len(ours.recv(65536))
            except BlockingIOError:
                pass
            status = phone.interrupt()
        self.assertEqual(status, 0, phone.err)
        dropped = [int(line.split()[2]) for line in phone.out if line.startswith('frames dropped: ')]
        self.assertEqual(len(dropped), 1, phone.out)
        # What waited for the computer: the socket's few frames, the frame being written and the capture's
        # queue of 8 (more arrive while the test reads); everything older was dropped.
        self.assertLessEqual(held, 24 * 644, phone.out)
        self.assertGreaterEqual(dropped[0], 100 - 24, phone.out)


    def test_a_recording_that_stops_ends_the_stream(self):
        unload = load_microphone()
        self.addCleanup(unload)
        ours, phone = self.streaming()
        with ours:
            self.assertTrue(ours.recv(644, socket.MSG_WAITALL).startswith(b'PCM!'))
            closed = threading.Event()

            def drain():  # what is sent before the end; then the phone closes the channel
                while ours.recv(65536):
                    pass
                closed.set()
            threading.Thread(target=drain, daemon=True).start()
            unload()  # the microphone goes away (nothing on this server moves its recording elsewhere)
            status = phone.finish()
            self.assertTrue(closed.wait(WAIT), 'the channel stayed open')
        self.assertEqual(status, 2, phone.err)
        self.assertTrue(any(line.startswith('korvane-phone: the recording stopped') for line in phone.err),
                        phone.err)


class ComputerNotFound(unittest.TestCase):
    '''Failures before any link: each a line and exit status 2, nothing registered for long.'''

    def test_unknown_or_unpaired_computers_are_refused(self):
        mock = harness.Mock()
        mock.control.AddPhone('AA:BB:CC:00:11:99', False)
        cases = [
            ('Nobody', 'no paired device is named "Nobody"'),
            ('Phone AA:BB:CC:00:11:99', 'is not paired; pair the two devices first'),
            ('AA:BB:CC:00:11:98', 'BlueZ knows no device AA:BB:CC:00:11:98'),
        ]
        for computer, error in cases:
            with self.subTest(computer=computer):
                result = run([Paths.phone, 'mic', '--live', '--computer', computer], check=False)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(error, result.stderr)
        # Nothing of korvane-phone stays registered once it has gone.
        self.assertFalse([r for r in mock.registrations() if r['State'] == 'active' and
                          r['UUID'] == UUID and r['Options'].get('Role') == 'client'])


if __name__ == '__main__':
    os.environ.setdefault('LANG', 'C.UTF-8')
    harness.main()
