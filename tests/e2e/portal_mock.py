#!/usr/bin/python3
'''The desktop portal's appearance setting on the private session bus: org.freedesktop.portal.Settings
answers Read("org.freedesktop.appearance", "color-scheme") with the scheme given (0 none, 1 dark,
2 light), as xdg-desktop-portal does, and knows no other setting. Prints "ready" once it owns its name.'''

import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = 'org.freedesktop.portal.Desktop'
PATH = '/org/freedesktop/portal/desktop'
SETTINGS = 'org.freedesktop.portal.Settings'


def main():
    scheme = int(sys.argv[1])
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()

    class Settings(dbus.service.Object):
        @dbus.service.method(SETTINGS, in_signature='ss', out_signature='v')
        def Read(self, group, key):
            if (group, key) != ('org.freedesktop.appearance', 'color-scheme'):
                raise dbus.exceptions.DBusException('Requested setting not found',
                                                    name='org.freedesktop.portal.Error.NotFound')
            return dbus.UInt32(scheme, variant_level=2)  # a variant in the variant, as the portal sends

    settings = Settings(bus, PATH)
    bus.request_name(NAME)
    print('ready', flush=True)
    GLib.MainLoop().run()
    del settings


if __name__ == '__main__':
    main()
