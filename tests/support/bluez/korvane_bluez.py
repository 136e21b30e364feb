'''BlueZ mock for Korvane's integration and end-to-end tests.

The stock python-dbusmock "bluez5" template (adapters and devices: org.bluez.Mock.AddAdapter, AddDevice,
PairDevice on "/") plus:

- org.bluez.ProfileManager1 on /org/bluez that behaves like bluetoothd's for external profiles: it records
  every RegisterProfile with its caller, object path, UUID and options (the SDP record XML among them),
  refuses a second registration of the same caller and path (AlreadyExists) and an UnregisterProfile of
  an unknown one (DoesNotExist), and drops the registrations of a caller that leaves the bus.
- org.korvane.Mock on "/", to look at the registrations and to play the Bluetooth side:

  Registrations() -> aa{sv}      every registration, oldest first: Sender s, Path o, UUID s, Options a{sv},
                                 State s ("active", "unregistered", "exited" when the caller left the bus,
                                 "released" after ReleaseProfile)
  SetRegisterReply(s mode)       how later RegisterProfile calls are answered: "" success (the default),
                                 "stall" never answered, or any other string: an error of that name
  AddPhone(s address, b paired) -> o
                                 a device on adapter hci0 (created when missing), paired or not
  OpenChannel(o device, h fd) -> u
                                 calls org.bluez.Profile1.NewConnection(device, fd, {}) on the newest active
                                 registration, handing over a copy of `fd` (one end of the caller's
                                 socketpair; the caller keeps the other end as the phone's side). Returns the
                                 connection's index in Connections(). The call is asynchronous: the mock
                                 never waits for the profile
  OpenChannelNamingNoInterface(o device, h fd) -> u
                                 as OpenChannel, but the NewConnection call carries no interface field
  Connections() -> aa{sv}        every OpenChannel: Device o, Profile o, Reply s ("pending", "ok", or the
                                 error name the profile answered)
  RequestDisconnection(o device) calls org.bluez.Profile1.RequestDisconnection(device) on the newest active
                                 registration (asynchronously)
  ReleaseProfile()               calls org.bluez.Profile1.Release on the newest active registration and
                                 drops it, as bluetoothd does when it shuts down
'''

import inspect
import os

import dbus
import dbus.service

from dbusmock import mockobject
from dbusmock.templates import bluez5
# The stock template's methods (AddAdapter, AddDevice, PairDevice, ...) are found by AddTemplate among this
# module's names.
from dbusmock.templates.bluez5 import *  # noqa: F401,F403 pylint: disable=wildcard-import,unused-wildcard-import

BUS_NAME = bluez5.BUS_NAME
MAIN_OBJ = bluez5.MAIN_OBJ
SYSTEM_BUS = True
IS_OBJECT_MANAGER = True

CONTROL_IFACE = 'org.korvane.Mock'
PROFILE_MANAGER_IFACE = bluez5.PROFILE_MANAGER_IFACE
PROFILE_IFACE = 'org.bluez.Profile1'
ADAPTER = 'hci0'


def _manager():
    return mockobject.objects['/org/bluez']


def _newest_active():
    for registration in reversed(_manager().korvane_registrations):
        if registration['State'] == 'active':
            return registration
    raise dbus.exceptions.DBusException('No active profile registration', name=CONTROL_IFACE + '.NoProfile')


def _profile(obj, registration):
    return obj.connection.get_object(registration['Sender'], registration['Path'], introspect=False)


def _as_dbus(record):
    return dbus.Dictionary({
        'Sender': dbus.String(record['Sender'], variant_level=1),
        'Path': dbus.ObjectPath(record['Path'], variant_level=1),
        'UUID': dbus.String(record['UUID'], variant_level=1),
        'Options': dbus.Dictionary(record['Options'], signature='sv', variant_level=1),
        'State': dbus.String(record['State'], variant_level=1),
    }, signature='sv')


@dbus.service.method(CONTROL_IFACE, in_signature='', out_signature='aa{sv}')
def Registrations(_self):
    return dbus.Array([_as_dbus(r) for r in _manager().korvane_registrations], signature='a{sv}')


@dbus.service.method(CONTROL_IFACE, in_signature='s', out_signature='')
def SetRegisterReply(_self, mode):
    _manager().korvane_register_reply = str(mode)


@dbus.service.method(CONTROL_IFACE, in_signature='sb', out_signature='o')
def AddPhone(self, address, paired):
    if '/org/bluez/' + ADAPTER not in mockobject.objects:
        bluez5.AddAdapter(self, ADAPTER, 'korvane-test')
    path = bluez5.AddDevice(self, ADAPTER, address, 'Phone ' + address)
    if paired:
        _pair(self, address)
    return dbus.ObjectPath(path)


def _pair(self, address):
    # python-dbusmock 0.28 (Debian 12) sets the device class when pairing; 0.34 (Debian 13) has AddDevice
    # set it and PairDevice take none.
    if 'class_' in inspect.signature(bluez5.PairDevice).parameters:
        bluez5.PairDevice(self, ADAPTER, address, bluez5.MOCK_PHONE_CLASS)
    else:
        bluez5.PairDevice(self, ADAPTER, address)


@dbus.service.method(CONTROL_IFACE, in_signature='oh', out_signature='u')
def OpenChannel(self, device, fd):
    return _open_channel(self, device, fd, PROFILE_IFACE)


@dbus.service.method(CONTROL_IFACE, in_signature='oh', out_signature='u')
def OpenChannelNamingNoInterface(self, device, fd):
    return _open_channel(self, device, fd, None)


def _open_channel(self, device, fd, interface):
    registration = _newest_active()
    connections = _manager().korvane_connections
    record = {'Device': dbus.ObjectPath(device, variant_level=1),
              'Profile': dbus.ObjectPath(registration['Path'], variant_level=1),
              'Reply': 'pending'}
    connections.append(record)

    def replied(*_):
        record['Reply'] = 'ok'

    def failed(error):
        record['Reply'] = error.get_dbus_name() or 'error'

    received = fd.take()
    try:
        handed = dbus.types.UnixFd(received)  # a copy of its own for the message
    finally:
        os.close(received)
    try:
        _profile(self, registration).NewConnection(
            dbus.ObjectPath(device), handed, dbus.Dictionary({}, signature='sv'),
            dbus_interface=interface, reply_handler=replied, error_handler=failed, timeout=10)
    finally:
        # The queued message holds its own descriptor: ours must go, or the peer would never see EOF.
        leftover = handed.take()
        if leftover >= 0:
            os.close(leftover)
    return dbus.UInt32(len(connections) - 1)


@dbus.service.method(CONTROL_IFACE, in_signature='', out_signature='aa{sv}')
def Connections(_self):
    return dbus.Array([dbus.Dictionary({
        'Device': c['Device'],
        'Profile': c['Profile'],
        'Reply': dbus.String(c['Reply'], variant_level=1),
    }, signature='sv') for c in _manager().korvane_connections], signature='a{sv}')


def _ignore(*_):
    pass


def _log_error(error):
    _manager().log('Profile call failed: ' + str(error))


@dbus.service.method(CONTROL_IFACE, in_signature='o', out_signature='')
def RequestDisconnection(self, device):
    _profile(self, _newest_active()).RequestDisconnection(
        dbus.ObjectPath(device), dbus_interface=PROFILE_IFACE, reply_handler=_ignore, error_handler=_log_error,
        timeout=10)


@dbus.service.method(CONTROL_IFACE, in_signature='', out_signature='')
def ReleaseProfile(self):
    registration = _newest_active()
    registration['State'] = 'released'
    _profile(self, registration).Release(dbus_interface=PROFILE_IFACE, reply_handler=_ignore,
                                         error_handler=_log_error, timeout=10)


def _install_profile_manager(manager):
    '''RegisterProfile/UnregisterProfile that know their caller (the stock ones are no-ops).'''

    @dbus.service.method(PROFILE_MANAGER_IFACE, in_signature='osa{sv}', out_signature='',
                         sender_keyword='sender', async_callbacks=('reply', 'fail'))
    def RegisterProfile(self, path, uuid, options, sender=None, reply=None, fail=None):
        self.log(f'RegisterProfile {path} {uuid} from {sender}')
        mode = self.korvane_register_reply
        if mode == 'stall':
            self.korvane_stalled.append(reply)  # never answered
            return
        if mode:
            fail(dbus.exceptions.DBusException('Registration refused by the test', name=mode))
            return
        for registration in self.korvane_registrations:
            if registration['State'] == 'active' and registration['Sender'] == sender \
                    and registration['Path'] == path:
                fail(dbus.exceptions.DBusException('Already Exists', name='org.bluez.Error.AlreadyExists'))
                return
        if len(options) == 0:
            fail(dbus.exceptions.DBusException('Invalid arguments', name='org.bluez.Error.InvalidArguments'))
            return
        self.korvane_registrations.append({'Sender': str(sender), 'Path': str(path), 'UUID': str(uuid),
                                           'Options': options, 'State': 'active'})
        reply()

    @dbus.service.method(PROFILE_MANAGER_IFACE, in_signature='o', out_signature='', sender_keyword='sender')
    def UnregisterProfile(self, path, sender=None):
        self.log(f'UnregisterProfile {path} from {sender}')
        for registration in self.korvane_registrations:
            if registration['State'] == 'active' and registration['Sender'] == sender \
                    and registration['Path'] == path:
                registration['State'] = 'unregistered'
                return
        raise dbus.exceptions.DBusException('Does Not Exist', name='org.bluez.Error.DoesNotExist')

    manager.methods.setdefault(PROFILE_MANAGER_IFACE, {})
    manager.methods[PROFILE_MANAGER_IFACE]['RegisterProfile'] = ('osa{sv}', '', '', RegisterProfile)
    manager.methods[PROFILE_MANAGER_IFACE]['UnregisterProfile'] = ('o', '', '', UnregisterProfile)


def load(mock, parameters):
    bluez5.load(mock, parameters)
    manager = _manager()
    manager.korvane_registrations = []
    manager.korvane_connections = []
    manager.korvane_register_reply = ''
    manager.korvane_stalled = []
    _install_profile_manager(manager)

    def owner_changed(name, _old, new):
        if new == '' and name.startswith(':'):
            for registration in manager.korvane_registrations:
                if registration['State'] == 'active' and registration['Sender'] == name:
                    registration['State'] = 'exited'

    mock.connection.add_signal_receiver(owner_changed, signal_name='NameOwnerChanged',
                                        dbus_interface='org.freedesktop.DBus', bus_name='org.freedesktop.DBus',
                                        path='/org/freedesktop/DBus')
