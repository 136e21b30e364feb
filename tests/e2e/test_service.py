#!/usr/bin/python3
'''The service across starts of the real korvane: the RFCOMM channel rotates through "lastChannel", and
SIGTERM withdraws the profile and exits 0 (harness.Korvane.stop checks both).'''

import tempfile
import unittest

import harness
from harness import Korvane, Mock


class Service(unittest.TestCase):

    def test_channel_rotates_across_starts(self):
        mock = Mock()
        config = tempfile.mkdtemp(prefix='korvane-e2e-config-')
        for expected in [18, 19, 20]:
            with self.subTest(channel=expected):
                korvane = Korvane(mock, config_home=config)
                try:
                    self.assertEqual(korvane.wait_started(), expected)
                    self.assertEqual(korvane.since(0)[-3:], [harness.STATUS['bt_start'],
                                                             f'Korvane RFCOMM channel {expected}',
                                                             harness.STATUS['ready']])
                    registrations = korvane.own_registrations()
                    self.assertEqual(len(registrations), 1)
                    self.assertEqual(registrations[0]['State'], 'active')
                    self.assertEqual(int(registrations[0]['Options']['Channel']), expected)
                    self.assertEqual(korvane.settings().get('lastChannel'), str(expected))
                    korvane.stop()
                finally:
                    korvane.kill()


if __name__ == '__main__':
    harness.main()
