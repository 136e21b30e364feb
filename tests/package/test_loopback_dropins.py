#!/usr/bin/python3
'''The sound-server configuration that the package installs, read by a private server at its start
(KORVANE_TEST_LOOPBACK=shipped scripts/env/with-pulse, on PulseAudio or on PipeWire's PulseAudio server):
it alone makes the loopback input "BlackHole 2ch" exist, once, without korvane-loopback; and
korvane-loopback then adds nothing, in the session or permanently.'''

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ARGS = None
DESCRIPTION = 'BlackHole 2ch'


def pactl(*args):
    done = subprocess.run(['pactl', *args], capture_output=True, text=True, timeout=20,
                          env=dict(os.environ, LC_ALL='C'))
    if done.returncode != 0:
        raise AssertionError(f'pactl {" ".join(args)} failed: {done.stderr}')
    return done.stdout


def devices(kind):
    '''(name, description, is monitor, sample format) of each sink or source.'''
    found = []
    for block in pactl('list', kind).split('\n\n'):
        name = re.search(r'^\s*Name: (.*)$', block, re.M)
        description = re.search(r'^\s*Description: (.*)$', block, re.M)
        sample_format = re.search(r'^\s*Sample Speci\w+: (.*)$', block, re.M)
        monitor = re.search(r'^\s*Monitor of Sink: (.*)$', block, re.M)
        if name:
            found.append((name.group(1), description.group(1) if description else '',
                          bool(monitor and monitor.group(1) != 'n/a'), sample_format.group(1) if sample_format else ''))
    return found


def helper(*args, env=None):
    return subprocess.run([ARGS.helper, *args], capture_output=True, text=True, timeout=30,
                          env=dict(os.environ, **(env or {})))


class ShippedLoopback(unittest.TestCase):
    def test_one_input_named_blackhole_2ch_from_the_drop_in_alone(self):
        inputs = [d for d in devices('sources') if d[1] == DESCRIPTION and not d[2]]
        self.assertEqual([d[0] for d in inputs], ['blackhole_2ch'], devices('sources'))
        self.assertRegex(inputs[0][3], r'2ch 48000Hz')
        outputs = [d for d in devices('sinks') if d[1] == DESCRIPTION + ' Output']
        self.assertEqual([d[0] for d in outputs], ['korvane_loopback'])
        self.assertRegex(outputs[0][3], r'2ch 48000Hz')
        modules = pactl('list', 'short', 'modules')
        self.assertRegex(modules, r'module-null-sink\s+sink_name=korvane_loopback norewinds=1 rate=48000')
        self.assertRegex(modules, r'module-remap-source\s+source_name=blackhole_2ch master=korvane_loopback.monitor')

    def test_korvane_loopback_adds_nothing_in_the_session(self):
        before = pactl('list', 'short', 'modules')
        done = helper()
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn('already exists', done.stdout)
        self.assertEqual(pactl('list', 'short', 'modules'), before)

    def test_korvane_loopback_writes_nothing_permanent_where_the_system_creates_it(self):
        with tempfile.TemporaryDirectory() as root:
            # The package's files as installed below a system root of the test's own.
            for source, target in (
                    ('pipewire/pipewire-pulse.conf.d/korvane-loopback.conf',
                     'usr/share/pipewire/pipewire-pulse.conf.d/korvane-loopback.conf'),
                    ('pulse/default.pa.d/korvane-loopback.pa', 'etc/pulse/default.pa.d/korvane-loopback.pa')):
                os.makedirs(os.path.dirname(os.path.join(root, target)), exist_ok=True)
                shutil.copy(os.path.join(ARGS.shipped, source), os.path.join(root, target))
            config = os.environ['XDG_CONFIG_HOME']
            before = sorted(os.walk(config))
            done = helper('--permanent', env={'KORVANE_LOOPBACK_SYSTEM_ROOT': root})
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertIn("the system's configuration already creates", done.stdout)
            self.assertEqual(sorted(os.walk(config)), before, 'nothing written to the user configuration')


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument('--helper', required=True)
    parser.add_argument('--shipped', required=True)
    ARGS, rest = parser.parse_known_args()
    if os.environ.get('KORVANE_TEST_LOOPBACK') != 'shipped':
        sys.exit('run under KORVANE_TEST_LOOPBACK=shipped scripts/env/with-pulse')
    unittest.main(argv=[sys.argv[0], '-v'] + rest)


if __name__ == '__main__':
    main()
