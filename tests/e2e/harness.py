'''Shared pieces of the end-to-end tests: the real korvane process, the BlueZ mock, the phone's side of a
channel, the X server and the private sound server.

The tests run inside scripts/env/with-pulse, with-bluez and with-x, which provide PULSE_SERVER,
DBUS_SYSTEM_BUS_ADDRESS and DISPLAY. Every wait here is bounded; the bounds are generous because CI runs
many tests at once.
'''

import argparse
import array
import contextlib
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import dbus

# The English texts of the status keys (resources/translations/korvane_en.ts).
STATUS = {
    'bt_start': 'Starting the Bluetooth service…',
    'bt_error': 'The Bluetooth service could not start',
    'ready': 'Ready, waiting for the phone',
    'text_only': 'Ready for text and Fn only (“BlackHole 2ch” not found)',
    'timeout': 'Connection timed out',
    'idle': 'The phone stopped streaming',
    'open_error': 'Could not open the loopback audio output',
    'interrupted': 'Audio stream interrupted',
    'listening': 'Receiving the phone’s microphone',
    'bt_lost': 'Bluetooth connection lost',
}
CONNECTED = 'Korvane RFCOMM connected'
CHANNEL_LINE = re.compile(r'^Korvane RFCOMM channel (\d+)$')

WAIT = 20.0  # the usual bound of a wait, in seconds; nothing here normally takes more than a fraction of it
PHONE = '00:11:22:33:44:55'

# Handshakes, replies and frames of the link protocol (link/protocol.h).
TEXT_HANDSHAKE = b'KRV1TXT!'
FUNCTION_HANDSHAKE = b'KRV1FUN!'
MIC_HANDSHAKE = b'KRV1MIC!'
INPUT_REPLY = b'KRV1INP!'
READY_REPLY = b'KRV1RDY!'
PASTED_REPLY = b'KRV1PST!'
PRESSED_REPLY = b'KRV1OK!!'
ACCESS_REPLY = b'KRV1AX!!'
FRAME_SAMPLES = 320
# The line at each microphone stream's end, with its figures; ENDED stands for it in without_figures.
STREAM_ENDED = re.compile(r'Korvane microphone stream ended: delay (unknown|\d+\.\d ms), drift (unknown|-?\d+ ppm), '
                          r'(unknown|\d+) hiccups caught up, \d+\.\d ms dropped, \d+\.\d ms compressed or slipped, '
                          r'(\d+) acknowledges sent')
ENDED = 'Korvane microphone stream ended'


def without_figures(lines):
    '''The lines with each stream's end line cut to ENDED: its figures depend on timing.'''
    return [ENDED if STREAM_ENDED.fullmatch(line) else line for line in lines]


def text_request(payload, length=None):
    '''A text request: the 4-byte big-endian length, then the bytes.'''
    return struct.pack('>I', len(payload) if length is None else length) + payload


def pcm_frame(samples, tag=b'PCM!'):
    assert len(samples) == FRAME_SAMPLES
    return tag + struct.pack('<320h', *samples)


# --- command line -------------------------------------------------------------------------------------

class Paths:
    korvane = None
    phone = None
    artifacts = None


@contextlib.contextmanager
def streaming(channel, samples):
    '''The phone streams a frame of `samples` every 20 ms on `channel` while the block runs.'''
    running = threading.Event()
    running.set()
    frame = pcm_frame(samples)

    def stream():
        due = time.monotonic()
        while running.is_set() and channel.send(frame):
            due += 0.02
            time.sleep(max(0.0, due - time.monotonic()))

    sender = threading.Thread(target=stream, daemon=True)
    sender.start()
    try:
        yield
    finally:
        running.clear()
        sender.join(timeout=WAIT)


def main():
    '''Runs the calling test module: its own arguments first, the rest go to unittest.'''
    parser = argparse.ArgumentParser()
    parser.add_argument('--korvane', required=True)
    parser.add_argument('--phone', required=True)
    parser.add_argument('--artifacts', default=tempfile.gettempdir())
    args, rest = parser.parse_known_args()
    Paths.korvane = os.path.abspath(args.korvane)
    Paths.phone = os.path.abspath(args.phone)
    Paths.artifacts = os.path.abspath(args.artifacts)
    os.makedirs(Paths.artifacts, exist_ok=True)
    for variable in ('PULSE_SERVER', 'DBUS_SYSTEM_BUS_ADDRESS'):
        if not os.environ.get(variable):
            sys.exit(f'{variable} is not set: run this under scripts/env/with-pulse, with-bluez and with-x')
    if not os.environ.get('DISPLAY') and not os.environ.get('WAYLAND_DISPLAY'):
        sys.exit('neither DISPLAY nor WAYLAND_DISPLAY is set: run this under scripts/env/with-x or with-wayland')
    unittest.main(argv=[sys.argv[0], '-v'] + rest)


def wait_until(condition, timeout, what):
    '''Polls `condition` until it returns something true; fails the test after `timeout` seconds.'''
    deadline = time.monotonic() + timeout
    while True:
        result = condition()
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError(f'timed out after {timeout} s waiting for {what}')
        time.sleep(0.02)


def end_process(process):
    '''Stops a helper process of the test: asked first, killed when it does not go in time.'''
    if process.poll() is None:
        process.terminate()
    try:
        process.wait(timeout=WAIT)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(timeout=WAIT)


def run(command, timeout=WAIT, check=True):
    return subprocess.run(command, capture_output=True, text=True, timeout=timeout, check=check)


# --- the BlueZ mock -----------------------------------------------------------------------------------

class Mock:
    '''org.korvane.Mock on the private system bus of with-bluez.'''

    def __init__(self):
        self.bus = dbus.SystemBus()
        root = self.bus.get_object('org.bluez', '/')
        self.control = dbus.Interface(root, 'org.korvane.Mock')
        self.objects = dbus.Interface(root, 'org.freedesktop.DBus.ObjectManager')
        self.accepted = 0  # channels opened that the receiver is expected to accept

    def registrations(self):
        return [{k: (str(v) if k != 'Options' else dict(v)) for k, v in r.items()}
                for r in self.control.Registrations()]

    def phone(self, address=PHONE, paired=True):
        '''The device object of a phone, added on first use.'''
        path = '/org/bluez/hci0/dev_' + address.upper().replace(':', '_')
        if dbus.ObjectPath(path) in self.objects.GetManagedObjects():
            return path
        return str(self.control.AddPhone(address, paired))

    def open_channel(self, address=PHONE, paired=True, accepted=None):
        '''Opens a channel from the phone to the receiver; returns the phone's end, a connected socket.
        `accepted` says whether the receiver should take it: by default, when the phone is paired.'''
        self.accepted += int(paired if accepted is None else accepted)
        device = self.phone(address, paired)
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        with ours:
            self.control.OpenChannel(dbus.ObjectPath(device), dbus.types.UnixFd(ours.fileno()))
        return theirs


def mock_service(action):
    '''Stops the BlueZ mock ("stop") or starts it again ("start"), as bluetoothd leaving the system bus and
    coming back would (tests/support/bluez/mock_service). A Mock made before is of no use afterwards.'''
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support', 'bluez', 'mock_service')
    subprocess.run([script, action], check=True, timeout=WAIT + 10)


# --- the phone's side ---------------------------------------------------------------------------------

class Channel:
    '''The phone's end of one channel, read by a thread of its own so that nothing blocks the test.'''

    opened = []  # every channel of the test run, for end_open_channels

    def __init__(self, sock):
        Channel.opened.append(self)
        self.sock = sock
        self.received = bytearray()
        self.closed = False  # the receiver closed its end (end of file)
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        while True:
            try:
                chunk = self.sock.recv(65536)
            except OSError:
                chunk = b''
            with self._cond:
                if not chunk:
                    self.closed = True
                    self._cond.notify_all()
                    return
                self.received += chunk
                self._cond.notify_all()

    def send(self, data):
        '''Sends everything; false when the receiver has closed the channel already.'''
        try:
            self.sock.sendall(data)
            return True
        except (BrokenPipeError, ConnectionResetError):
            return False

    def wait(self, predicate, timeout, what):
        deadline = time.monotonic() + timeout
        with self._cond:
            while not predicate():
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f'timed out after {timeout} s waiting for {what}; '
                                         f'received {bytes(self.received)!r}, closed: {self.closed}')
                self._cond.wait(left)
            return bytes(self.received)

    def expect(self, data, timeout=WAIT):
        '''Waits until exactly `data` has been received in total (more is a failure).'''
        got = self.wait(lambda: len(self.received) >= len(data) or self.closed, timeout, repr(data))
        assert got == data, f'expected {data!r}, received {got!r} (closed: {self.closed})'

    def wait_closed(self, timeout=WAIT):
        '''Waits until the receiver has closed its end; returns everything received.'''
        got = self.wait(lambda: self.closed, timeout, 'the receiver to close the channel')
        self.sock.close()
        return got

    def end(self, timeout=WAIT):
        '''Closes the phone's side and waits until the receiver has closed its own: from then on the
        receiver has no connection and takes the next channel.'''
        try:
            self.sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        return self.wait_closed(timeout)


def end_open_channels():
    '''Ends the channels that a failed test left open, so that the next test finds no connection.'''
    for channel in Channel.opened:
        if channel.sock.fileno() >= 0:
            try:
                channel.end()
            except AssertionError:
                pass
    Channel.opened.clear()


def phone(mock, *args, timeout=60):
    '''Runs korvane-phone on a new channel, then ends the channel as Channel.end does. The test keeps a copy
    of the phone's socket, so the receiver sees the close only after korvane-phone has exited.'''
    sock = mock.open_channel()
    command = [Paths.phone, '--fd', str(sock.fileno()), *args]
    try:
        result = subprocess.run(command, capture_output=True, text=True, timeout=timeout, pass_fds=[sock.fileno()])
    except BaseException:
        sock.close()
        raise
    Channel(sock).end()  # read only now: the replies were korvane-phone's
    return result


# --- korvane ------------------------------------------------------------------------------------------

class Korvane:
    '''The real korvane binary with a configuration directory of its own; its standard error is read line by
    line in a thread.'''

    def __init__(self, mock, config_home=None, wrapper=(), environment=None):
        '''`wrapper` is a command that runs korvane (its arguments first); `environment` changes korvane's
        environment, None for a variable removes it.'''
        self.mock = mock
        self.config_home = config_home or tempfile.mkdtemp(prefix='korvane-e2e-config-')
        self.lines = []
        self._cond = threading.Condition()
        self._known = len(mock.registrations())
        env = dict(os.environ)
        for variable in ('LC_ALL', 'LC_MESSAGES'):
            env.pop(variable, None)
        env.update(LANGUAGE='en', LANG='C.UTF-8', XDG_CONFIG_HOME=self.config_home)
        for variable, value in (environment or {}).items():
            if value is None:
                env.pop(variable, None)
            else:
                env[variable] = value
        # The test reads korvane's log on its standard error. JOURNAL_STREAM names this pipe as the log's
        # reader, so that korvane writes there and not to the host's syslog socket (platform/linux/desktop/log.h).
        reader, writer = os.pipe()
        stream = os.fstat(writer)
        env['JOURNAL_STREAM'] = f'{stream.st_dev}:{stream.st_ino}'
        try:
            self.process = subprocess.Popen([*wrapper, Paths.korvane], stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=writer, env=env)
        except BaseException:
            os.close(reader)
            raise
        finally:
            os.close(writer)
        self.process.stderr = os.fdopen(reader, 'rb')
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.process.stderr:
            line = raw.decode('utf-8', 'replace').rstrip('\n')
            sys.stderr.write(f'  korvane| {line}\n')
            with self._cond:
                self.lines.append(line)
                self._cond.notify_all()
        with self._cond:
            self.lines.append(None)  # end of the stream
            self._cond.notify_all()

    def mark(self):
        '''The index of the next line: a starting point for wait_for_line and since.'''
        with self._cond:
            return len(self.lines)

    def since(self, start):
        with self._cond:
            return [line for line in self.lines[start:] if line is not None]

    def wait_for_line(self, pattern, timeout=WAIT, start=0, count=1):
        '''Waits until `count` lines from index `start` on match `pattern` (a regular expression matched in
        full, or a plain string compared exactly); returns the index of the last of them.'''
        matches = (lambda line: line == pattern) if isinstance(pattern, str) else pattern.fullmatch
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = [i for i in range(start, len(self.lines))
                         if self.lines[i] is not None and matches(self.lines[i])]
                if len(found) >= count:
                    return found[count - 1]
                ended = self.lines and self.lines[-1] is None
                left = deadline - time.monotonic()
                if ended or left <= 0:
                    why = 'korvane exited' if ended else f'timed out after {timeout} s'
                    shown = pattern if isinstance(pattern, str) else pattern.pattern
                    raise AssertionError(f'{why} waiting for {count} line(s) {shown!r}; lines since: '
                                         f'{self.since(start)}')
                self._cond.wait(left)

    def wait_started(self, status='ready'):
        '''Waits for the service to be published; returns its RFCOMM channel.'''
        index = self.wait_for_line(CHANNEL_LINE)
        self.wait_for_line(STATUS[status], start=index)
        return int(CHANNEL_LINE.fullmatch(self.lines[index]).group(1))

    def own_registrations(self):
        return self.mock.registrations()[self._known:]

    def settings(self):
        '''The keys of Korvane.conf.'''
        path = os.path.join(self.config_home, 'Korvane', 'Korvane.conf')
        values = {}
        with open(path, encoding='utf-8') as conf:
            for line in conf:
                key, sep, value = line.strip().partition('=')
                if sep and not key.startswith('['):
                    values[key] = value
        return values

    def exited(self, timeout=WAIT):
        '''Waits for korvane to end by itself; its exit status and every line it wrote.'''
        status = self.process.wait(timeout=timeout)
        self._reader.join(timeout=WAIT)
        self.process.stderr.close()
        return status, self.since(0)

    def stop(self, signo=signal.SIGTERM):
        '''SIGTERM (or `signo`); korvane must withdraw its profile and exit 0.'''
        if self.process.poll() is None:
            self.process.send_signal(signo)
        try:
            status = self.process.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout=WAIT)
            raise AssertionError(f'korvane did not exit within 20 s of signal {signo}')
        self._reader.join(timeout=WAIT)
        self.process.stderr.close()
        assert status == 0, f'korvane exited with status {status}'
        states = [r['State'] for r in self.own_registrations()]
        assert states and all(s == 'unregistered' for s in states), f'profile registrations: {states}'

    def kill(self):
        '''Last resort after a failure: no process outlives its test.'''
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=WAIT)


class ConnectionLog:
    '''What korvane logs for one connection. Cases run one after another in one korvane, each between two
    syncs: complete text requests on channels of their own. korvane logs one "connected" line for every
    channel it accepts; the mock counts the channels the test expects to be accepted, so the sync's line is
    found by number, and lines that come late (a status shown as the channel closed) are still counted to
    the case before it. Every channel of the test class must be opened through the same Mock.'''

    def __init__(self, korvane, mock):
        self.korvane = korvane
        self.mock = mock
        self.base = mock.accepted  # korvane has logged no acceptance yet
        self.serial = 0

    def _sync(self):
        self.serial += 1
        text = f'sync {self.serial}'
        channel = Channel(self.mock.open_channel())
        channel.send(TEXT_HANDSHAKE + text_request(text.encode()))
        channel.expect(INPUT_REPLY + PASTED_REPLY)
        channel.end()
        index = self.korvane.wait_for_line(CONNECTED, count=self.mock.accepted - self.base)
        return index, text

    def begin(self):
        '''Syncs; returns the index of the case's first line, and the text that the sync left on the
        clipboard.'''
        index, text = self._sync()
        return index + 1, text

    def lines_until_sync(self, start):
        '''Syncs; returns the lines from `start` up to the sync's acceptance.'''
        index, _ = self._sync()
        return self.korvane.since(start)[:index - start]


# --- X ------------------------------------------------------------------------------------------------

PROMPT_SIZE = (472, 162)


class KorvaneTestCase(unittest.TestCase):
    '''One korvane for all tests of the class, started with a fresh mock connection; channels a test
    leaves open are ended after it, and korvane is stopped (killed if it will not stop) at the end.'''

    started_status = 'ready'

    @classmethod
    def setUpClass(cls):
        cls.mock = Mock()
        cls.korvane = Korvane(cls.mock)
        try:
            cls.korvane.wait_started(status=cls.started_status)
        except BaseException:
            cls.korvane.kill()
            raise
        cls.log = ConnectionLog(cls.korvane, cls.mock)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.korvane.stop()
        finally:
            cls.korvane.kill()

    def tearDown(self):
        end_open_channels()


def clipboard():
    return run(['xclip', '-o', '-selection', 'clipboard']).stdout


def prompt_windows():
    '''The switch prompts on screen: mapped windows titled "Korvane" of the prompt's size, as (id, x, y).'''
    found = run(['xdotool', 'search', '--onlyvisible', '--name', '^Korvane$'], check=False)
    windows = []
    for window in found.stdout.split():
        shell = run(['xdotool', 'getwindowgeometry', '--shell', window], check=False)
        geometry = dict(line.split('=', 1) for line in shell.stdout.split() if '=' in line)
        try:
            size = (int(geometry['WIDTH']), int(geometry['HEIGHT']))
            if size == PROMPT_SIZE:
                windows.append((window, int(geometry['X']), int(geometry['Y'])))
        except (KeyError, ValueError):
            continue  # the window went away meanwhile
    return windows


def wait_for_prompt(timeout=WAIT):
    windows = wait_until(prompt_windows, timeout, 'the switch prompt')
    assert len(windows) == 1, f'more than one prompt on screen: {windows}'
    return windows[0]


def wait_no_prompt(timeout=WAIT):
    wait_until(lambda: not prompt_windows(), timeout, 'the switch prompt to close')


def click_confirm(prompt):
    '''Clicks the middle of the confirm button: frame 320, 12, 132 by 34 from the bottom-left corner of the
    162-point-high content. There is no window manager on the test's X server, so the window's origin
    is the content's.'''
    _, x, y = prompt
    run(['xdotool', 'mousemove', str(x + 320 + 66), str(y + PROMPT_SIZE[1] - 12 - 17), 'click', '1'])


def screenshot(name):
    path = os.path.join(Paths.artifacts, name)
    run(['import', '-window', 'root', path])
    print(f'screenshot: {path}', file=sys.stderr)
    return path


# --- the sound server ---------------------------------------------------------------------------------

LOOPBACK_SOURCE = 'blackhole_2ch'
BUILTIN_SOURCE = 'builtin_mic'


def default_source():
    return run(['pactl', 'get-default-source']).stdout.strip()


def wait_default_source(name, timeout=WAIT):
    wait_until(lambda: default_source() == name, timeout, f'the default source to become {name}')


class Recorder:
    '''parec on a source, 48 kHz s16le stereo, collected by a thread.'''

    SETTLE_BYTES = 48000 * 4 // 5  # 200 ms

    def __init__(self, source):
        before = self._outputs()
        self.data = bytearray()
        self._lock = threading.Lock()
        self.process = subprocess.Popen(
            ['parec', '--raw', '--format=s16le', '--rate=48000', '--channels=2', '-d', source],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        # Recording has begun once the server lists the new source output. What its first reads bring may
        # be older than that: PipeWire's server hands a new recorder the source's last cycles (the previous
        # stream's tail). Nothing plays yet, so what came within the first SETTLE of recording is left out.
        wait_until(lambda: len(self._outputs()) > len(before), WAIT, 'parec to start recording')
        wait_until(lambda: len(self.data) >= self.SETTLE_BYTES, WAIT, 'parec to deliver its first audio')
        with self._lock:
            del self.data[:]

    @staticmethod
    def _outputs():
        return run(['pactl', 'list', 'short', 'source-outputs']).stdout.splitlines()

    def _read(self):
        while True:
            chunk = self.process.stdout.read1(65536)
            if not chunk:
                return
            with self._lock:
                self.data += chunk

    def samples(self):
        '''Everything recorded so far, interleaved left and right, as an array of signed 16-bit values.'''
        with self._lock:
            usable = len(self.data) // 2 * 2
            recorded = array.array('h', bytes(self.data[:usable]))
        if sys.byteorder != 'little':
            recorded.byteswap()
        return recorded

    def nonzero(self):
        recorded = self.samples()
        return len(recorded) - recorded.count(0)

    def stop(self):
        end_process(self.process)
        self._reader.join(timeout=WAIT)
        self.process.stdout.close()
