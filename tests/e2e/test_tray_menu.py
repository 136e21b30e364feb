#!/usr/bin/python3
'''The tray menu as a StatusNotifierItem host sees it over com.canonical.dbusmenu: after a change of the
interface language and after a change of status, the layout it reads holds the new texts under the ids it
has already shown, and it was told of each change by a signal (ItemsPropertiesUpdated naming the item
with its new label, or LayoutUpdated); the language entries are radio items with exactly one on; no item
shows a shortcut.'''

import time

import dbus
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

import harness
from harness import FRAME_SAMPLES, MIC_HANDSHAKE, READY_REPLY, STATUS, WAIT, Channel, streaming, wait_until
from tray_host import ITEM, MENU, TrayHost

JA_READY = 'スマートフォンからの接続を待機しています'  # "ready" (resources/translations/korvane_ja.ts)
LANGUAGES = ['简体中文', '日本語', 'English']  # the fixed names after the "system" entry


def flatten(node, parent=-1, out=None):
    '''{id: (parent id, properties)} of a GetLayout tree.'''
    out = {} if out is None else out
    identifier, properties, children = node
    out[int(identifier)] = (parent, {str(k): v for k, v in properties.items()})
    for child in children:
        flatten(child, int(identifier), out)
    return out


class Signals:
    '''The menu's signals, on a connection of their own with a main loop that wait() turns.'''

    def __init__(self, name, path):
        self.bus = dbus.SessionBus(mainloop=DBusGMainLoop(), private=True)
        self.received = []
        for member in ('LayoutUpdated', 'ItemsPropertiesUpdated'):
            self.bus.add_signal_receiver(lambda *args, member=member: self.received.append((member, args)),
                                         signal_name=member, dbus_interface=MENU, path=path)
        self.pump(0.2)

    def pump(self, seconds):
        context = GLib.MainContext.default()
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            while context.iteration(False):
                pass
            time.sleep(0.01)

    def told(self, identifier, label, since):
        '''Whether a signal after index `since` told of item `identifier` now being `label`.'''
        for member, args in self.received[since:]:
            if member == 'LayoutUpdated':
                return True  # the host reads the layout again
            for updated, properties in args[0]:
                if int(updated) == identifier and str(properties.get('label', '')) == label:
                    return True
        return False


class TrayMenu(harness.KorvaneTestCase):

    @classmethod
    def setUpClass(cls):
        cls.tray = TrayHost()  # before korvane: the toolkit looks for a tray host once
        try:
            super().setUpClass()
            cls.name = cls.tray.item(WAIT)
            item = cls.tray.bus.get_object(cls.name, '/StatusNotifierItem')
            cls.path = item.Get(ITEM, 'Menu', dbus_interface='org.freedesktop.DBus.Properties')
            cls.menu = dbus.Interface(cls.tray.bus.get_object(cls.name, cls.path), MENU)
            cls.signals = Signals(cls.name, cls.path)
        except BaseException:
            cls.tray.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            cls.tray.stop()

    def layout(self):
        _, root = self.menu.GetLayout(0, -1, [])
        return flatten(root)

    def find(self, layout, label):
        return next(i for i, (_, p) in layout.items() if str(p.get('label', '')) == label)

    def wait_label(self, identifier, label):
        def shown():
            self.signals.pump(0.05)
            return str(self.layout().get(identifier, (0, {}))[1].get('label', '')) == label
        wait_until(shown, WAIT, f'item {identifier} to read {label!r}')

    def entries(self, layout):
        parent = layout[self.find(layout, '日本語')][0]
        return [(i, p) for i, (up, p) in layout.items() if up == parent]

    def check_entries(self, layout, chosen):
        entries = self.entries(layout)
        self.assertEqual([str(p.get('label')) for _, p in entries][1:], LANGUAGES)
        for _, properties in entries:
            self.assertEqual(properties.get('toggle-type'), 'radio')
        self.assertEqual([str(p.get('label')) for _, p in entries if int(p.get('toggle-state', 0)) == 1], [chosen])

    def test_language_then_status_reach_the_ids_the_host_has_shown(self):
        before = self.layout()
        _, root = self.menu.GetLayout(0, 1, [])
        info = int(root[2][0][0])  # the first row
        self.assertEqual(str(before[info][1]['label']), STATUS['ready'])
        self.check_entries(before, self.entries(before)[0][1]['label'])
        for _, properties in before.values():
            self.assertNotIn('shortcut', properties)

        # The host clicks 日本語, as its user would.
        since = len(self.signals.received)
        self.menu.Event(self.find(before, '日本語'), 'clicked', dbus.Int32(0, variant_level=1), dbus.UInt32(0))
        self.wait_label(info, JA_READY)
        after = self.layout()
        self.assertEqual(sorted(after), sorted(before), 'the ids of the rows the host has shown')
        self.check_entries(after, '日本語')
        changed = [i for i in before if before[i][1].get('label') != after[i][1].get('label')]
        self.assertIn(info, changed)
        self.signals.pump(0.3)
        for identifier in changed:
            self.assertTrue(self.signals.told(identifier, str(after[identifier][1].get('label', '')), since),
                            f'no signal told of item {identifier}: {self.signals.received[since:]}')

        # A change of status: the phone's microphone starts.
        since = len(self.signals.received)
        channel = Channel(self.mock.open_channel())
        channel.send(MIC_HANDSHAKE)
        channel.expect(READY_REPLY)
        with streaming(channel, [1000 if i % 2 else -1000 for i in range(FRAME_SAMPLES)]):
            def streaming_shown():
                self.signals.pump(0.05)
                return str(self.layout()[info][1].get('label')) != JA_READY
            wait_until(streaming_shown, WAIT, 'the info row to show the stream')
            label = str(self.layout()[info][1].get('label'))
            self.assertTrue(self.signals.told(info, label, since), f'no signal told of {label!r}')
            self.assertEqual(sorted(self.layout()), sorted(before))
        channel.end()


if __name__ == '__main__':
    harness.main()
