#!/usr/bin/python3
'''The loopback device created and removed with pactl while the real korvane runs: within two seconds
the status ("ready" or "text_only") and the menu's set-up item follow, read from korvane's log and from
its tray menu as a StatusNotifierItem host sees it; a microphone connection in progress carries on.'''

import time

import harness
from harness import (CONNECTED, FRAME_SAMPLES, LOOPBACK_SOURCE, MIC_HANDSHAKE, READY_REPLY, STATUS, WAIT, Channel,
                     run, streaming, wait_until)
from tray_host import TrayHost

DRIVER = 'Set Up Loopback Device…'  # the menu's set-up item (resources/translations/korvane_en.ts)
NOTICED = 2.0  # seconds within which a change of the devices must show
ACK = 0x06
LOOPBACK_MODULE = ('module-remap-source', 'source_name=blackhole_2ch', 'master=korvane_loopback.monitor',
                   'source_properties="device.description=\'BlackHole 2ch\' device.class=sound"')


def loopback_module():
    '''The index of the module that makes "BlackHole 2ch", from pactl; None when there is none.'''
    for line in run(['pactl', 'list', 'short', 'modules']).stdout.splitlines():
        fields = line.split('\t')
        if len(fields) >= 3 and fields[1] == 'module-remap-source' and 'source_name=blackhole_2ch' in fields[2]:
            return fields[0]
    return None


def remove_loopback():
    module = loopback_module()
    assert module is not None, 'no loopback device to remove'
    run(['pactl', 'unload-module', module])
    wait_until(lambda: LOOPBACK_SOURCE not in run(['pactl', 'list', 'short', 'sources']).stdout, WAIT,
               'the server to remove the loopback source')
    return time.monotonic()


def add_loopback():
    run(['pactl', 'load-module', *LOOPBACK_MODULE])
    return time.monotonic()


class LiveDevices(harness.KorvaneTestCase):

    @classmethod
    def setUpClass(cls):
        cls.tray = TrayHost()  # before korvane: the toolkit looks for a tray host once
        try:
            super().setUpClass()
            cls.item = cls.tray.item(WAIT)
        except BaseException:
            cls.tray.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            cls.tray.stop()

    def tearDown(self):
        super().tearDown()
        if loopback_module() is None:  # a failed test leaves the devices as it found them
            start = self.korvane.mark()
            add_loopback()
            self.korvane.wait_for_line(STATUS['ready'], start=start)

    def menu(self):
        return self.tray.menu_labels(self.item)

    def wait_menu(self, driver, since):
        '''Waits until the menu offers the set-up item (or not); the seconds it took from `since`.'''
        wait_until(lambda: (DRIVER in self.menu()) == driver, WAIT, f'the set-up item {"in" if driver else "out"}')
        return time.monotonic() - since

    def wait_status(self, key, start, since):
        self.korvane.wait_for_line(STATUS[key], start=start)
        return time.monotonic() - since

    def test_1_status_and_menu_follow_the_loopback_device(self):
        labels = self.menu()
        self.assertEqual(labels[0], STATUS['ready'])
        self.assertNotIn(DRIVER, labels)

        start = self.korvane.mark()
        removed = remove_loopback()
        self.assertLessEqual(self.wait_status('text_only', start, removed), NOTICED)
        self.assertLessEqual(self.wait_menu(True, removed), NOTICED)
        labels = self.menu()
        self.assertEqual(labels[0], STATUS['text_only'])
        self.assertEqual(labels[labels.index('---') + 1], DRIVER, 'the set-up item comes first after the separator')

        start = self.korvane.mark()
        added = add_loopback()
        self.assertLessEqual(self.wait_status('ready', start, added), NOTICED)
        self.assertLessEqual(self.wait_menu(False, added), NOTICED)
        self.assertEqual(self.menu()[0], STATUS['ready'])
        self.assertEqual(self.korvane.since(start), [STATUS['ready']])

    def test_2_a_microphone_connection_in_progress_is_not_disturbed(self):
        start = self.korvane.mark()
        channel = Channel(self.mock.open_channel())
        channel.send(MIC_HANDSHAKE)
        channel.expect(READY_REPLY)
        with streaming(channel, [1000 if i % 2 else -1000 for i in range(FRAME_SAMPLES)]):
            self.korvane.wait_for_line(STATUS['listening'], start=start)
            removed = remove_loopback()
            self.assertLessEqual(self.wait_menu(True, removed), NOTICED)
            acks = channel.received.count(ACK)
            # Half a second more of sound is still played and acknowledged on the same connection.
            channel.wait(lambda: channel.received.count(ACK) >= acks + 2, WAIT, 'acknowledgements after the change')
            self.assertFalse(channel.closed)
            self.assertEqual(self.korvane.since(start), [CONNECTED, STATUS['listening']])
        channel.end()
        self.korvane.wait_for_line(STATUS['idle'], start=start)

        start = self.korvane.mark()
        added = add_loopback()
        self.assertLessEqual(self.wait_status('ready', start, added), NOTICED)
        self.assertLessEqual(self.wait_menu(False, added), NOTICED)


if __name__ == '__main__':
    harness.main()
