#!/usr/bin/python3
'''A StatusNotifierItem host on the private session bus, so that korvane's tray item and its menu are
exported over D-Bus (org.kde.StatusNotifierItem, com.canonical.dbusmenu) where a test can read them.

Run as a script it is the watcher (org.kde.StatusNotifierWatcher, with a host registered); TrayHost starts
it before korvane, since the toolkit looks for a watcher once, when the first tray item is made.'''

import subprocess
import sys
import time

import dbus

WATCHER = 'org.kde.StatusNotifierWatcher'
WATCHER_PATH = '/StatusNotifierWatcher'
ITEM = 'org.kde.StatusNotifierItem'
MENU = 'com.canonical.dbusmenu'

INTROSPECTION = '''<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="v" direction="out"/></method>
    <method name="GetAll"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect"><arg type="s" direction="out"/></method>
  </interface>
</node>'''


def serve():
    import dbus.service
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib

    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()

    class Watcher(dbus.service.Object):
        def __init__(self):
            super().__init__(bus, WATCHER_PATH)
            self.items = []

        @dbus.service.method('org.freedesktop.DBus.Introspectable', out_signature='s')
        def Introspect(self):
            return INTROSPECTION

        @dbus.service.method(WATCHER, in_signature='s', sender_keyword='sender')
        def RegisterStatusNotifierItem(self, service, sender=None):
            # The toolkit passes its service name, or an object path on its own connection.
            name = service if not service.startswith('/') else sender
            self.items.append(f'{name}{service if service.startswith("/") else ""}')
            print(f'item {name}', flush=True)
            self.StatusNotifierItemRegistered(service)

        @dbus.service.method(WATCHER, in_signature='s')
        def RegisterStatusNotifierHost(self, service):
            pass

        @dbus.service.signal(WATCHER, signature='s')
        def StatusNotifierItemRegistered(self, service):
            pass

        def properties(self):
            return {'RegisteredStatusNotifierItems': dbus.Array(self.items, signature='s'),
                    'IsStatusNotifierHostRegistered': dbus.Boolean(True),
                    'ProtocolVersion': dbus.Int32(0)}

        @dbus.service.method('org.freedesktop.DBus.Properties', in_signature='ss', out_signature='v')
        def Get(self, interface, name):
            return self.properties()[name]

        @dbus.service.method('org.freedesktop.DBus.Properties', in_signature='s', out_signature='a{sv}')
        def GetAll(self, interface):
            return self.properties()

    watcher = Watcher()
    bus.request_name(WATCHER)
    print('ready', flush=True)
    GLib.MainLoop().run()
    del watcher


class TrayHost:
    '''The watcher in a process of its own, and a reader of the menu of the item that registers with it.'''

    def __init__(self):
        self.process = subprocess.Popen([sys.executable, __file__], stdout=subprocess.PIPE, text=True)
        if self.process.stdout.readline().strip() != 'ready':
            raise AssertionError('the tray host did not start')
        self.bus = dbus.SessionBus()

    def item(self, timeout):
        '''The bus name of the first registered item.'''
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            line = self.process.stdout.readline()
            if line.startswith('item '):
                return line.split(' ', 1)[1].strip()
        raise AssertionError('no tray item registered')

    def menu_labels(self, name):
        '''The labels of the item's menu, top to bottom (separators as "---", submenus not entered).'''
        item = self.bus.get_object(name, '/StatusNotifierItem')
        path = item.Get(ITEM, 'Menu', dbus_interface='org.freedesktop.DBus.Properties')
        menu = dbus.Interface(self.bus.get_object(name, path), MENU)
        _, layout = menu.GetLayout(0, 1, ['label', 'type'])
        labels = []
        for child in layout[2]:
            properties = child[1]
            labels.append('---' if properties.get('type') == 'separator' else str(properties.get('label', '')))
        return labels

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


if __name__ == '__main__':
    serve()
