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

The client's side of a profile, as a phone's bluetoothd offers it to an app that connects by service:

  AddComputer(s address, s alias) -> o
                                 a paired device of that alias whose org.bluez.Device1.ConnectProfile(uuid)
                                 connects the caller's own client profile of that UUID (registered with
                                 Role "client") to the newest active server profile of the same UUID, as
                                 bluetoothd connects two RFCOMM endpoints: the server's NewConnection gets
                                 the phone device of ConnectProfilePeer, the client's this device, each
                                 one end of a socket pair; ConnectProfile answers once the
                                 client took its end. Without such a server it fails
                                 (org.bluez.Error.Failed "br-connection-profile-unavailable")
  SetConnectProfilePeer(o device) the device the server sees connecting (default: AddPhone's
                                 00:11:22:33:44:55, added paired when missing)
  ProfileLinks() -> aa{sv}       every link ConnectProfile made: Client s (the caller), Server s, UUID s,
                                 State s ("open"; "closed" once the client's end was shut down or both
                                 ends closed; "dropped")
  DropLinks()                    drops every open link at once, both ends seeing it close, as when the
                                 radio link is lost
'''

import inspect
import os
import socket

import dbus
import dbus.service
from gi.repository import GLib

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


# --- ConnectProfile: a client profile connected to a server profile through a relayed link ----------

DEVICE_IFACE = 'org.bluez.Device1'
DEFAULT_PEER = '00:11:22:33:44:55'


class _Link:
    """One connection's two RFCOMM endpoints: the two ends of a socket pair. The mock keeps a copy of the
    client's end, through which it can drop the link as a lost radio link would (shutdown acts on the
    socket, whoever holds it); it lets the copy go once the link has closed, so that it never keeps
    either side open (a side that closes shuts its socket down, which the copy sees as a hang-up)."""

    def __init__(self, record, client_end):
        self.record = record
        self.copy = socket.socket(fileno=os.dup(client_end.fileno()))
        self.watch = GLib.io_add_watch(self.copy.fileno(), GLib.PRIORITY_DEFAULT, GLib.IO_HUP | GLib.IO_ERR,
                                       self._hung_up)

    def _hung_up(self, _fd, _condition):
        self.watch = None
        self.close('closed')
        return False

    def close(self, state):
        if self.record['State'] != 'open':
            return
        self.record['State'] = state
        if self.watch is not None:
            GLib.source_remove(self.watch)
            self.watch = None
        if state == 'dropped':
            try:
                self.copy.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self.copy.close()


def _hand_over(obj, registration, device, sock, replied, failed):
    """NewConnection(device, fd, {}) on a registration's profile with a copy of `sock`'s descriptor."""
    handed = dbus.types.UnixFd(sock.fileno())  # a copy of its own for the message
    try:
        _profile(obj, registration).NewConnection(
            dbus.ObjectPath(device), handed, dbus.Dictionary({}, signature='sv'), dbus_interface=PROFILE_IFACE,
            reply_handler=replied, error_handler=failed, timeout=10)
    finally:
        leftover = handed.take()
        if leftover >= 0:
            os.close(leftover)
    sock.close()  # the profile's copy is the only one: its peer sees the end when the profile closes it


def _peer_device(obj):
    manager = _manager()
    if manager.korvane_connect_peer:
        return manager.korvane_connect_peer
    path = '/org/bluez/%s/dev_%s' % (ADAPTER, DEFAULT_PEER.replace(':', '_'))
    if path not in mockobject.objects:
        path = str(AddPhone(obj, DEFAULT_PEER, True))
    return path


@dbus.service.method(DEVICE_IFACE, in_signature='s', out_signature='', sender_keyword='sender',
                     path_keyword='path', async_callbacks=('reply', 'fail'))
def _ConnectProfile(self, uuid, sender=None, path=None, reply=None, fail=None):
    manager = _manager()
    manager.log(f'ConnectProfile {path} {uuid} from {sender}')
    uuid = str(uuid).lower()
    active = [r for r in manager.korvane_registrations if r['State'] == 'active' and r['UUID'].lower() == uuid]
    clients = [r for r in active if r['Sender'] == sender and str(r['Options'].get('Role', '')) == 'client']
    servers = [r for r in active if str(r['Options'].get('Role', '')) != 'client']
    if not clients:
        fail(dbus.exceptions.DBusException('Operation currently not available', name='org.bluez.Error.NotAvailable'))
        return
    if not servers:
        fail(dbus.exceptions.DBusException('br-connection-profile-unavailable', name='org.bluez.Error.Failed'))
        return
    client, server = clients[-1], servers[-1]
    record = {'Client': client['Sender'], 'Server': server['Sender'], 'UUID': uuid, 'State': 'open'}
    client_sock, server_sock = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    link = _Link(record, client_sock)
    manager.korvane_links.append(link)

    def client_failed(error):
        link.close('closed')
        fail(error)

    # The server first, as the remote side accepts before the local side is told.
    _hand_over(self, server, _peer_device(self), server_sock, _ignore, _log_error)
    _hand_over(self, client, path, client_sock, lambda *_: reply(), client_failed)


@dbus.service.method(CONTROL_IFACE, in_signature='ss', out_signature='o')
def AddComputer(self, address, alias):
    path = str(AddPhone(self, address, True))
    device = mockobject.objects[path]
    device.props[DEVICE_IFACE]['Alias'] = dbus.String(alias, variant_level=1)
    device.props[DEVICE_IFACE]['Name'] = dbus.String(alias, variant_level=1)
    device.methods[DEVICE_IFACE]['ConnectProfile'] = ('s', '', '', _ConnectProfile)
    return dbus.ObjectPath(path)


@dbus.service.method(CONTROL_IFACE, in_signature='o', out_signature='')
def SetConnectProfilePeer(_self, device):
    _manager().korvane_connect_peer = str(device)


@dbus.service.method(CONTROL_IFACE, in_signature='', out_signature='aa{sv}')
def ProfileLinks(_self):
    return dbus.Array([dbus.Dictionary({k: dbus.String(v, variant_level=1) for k, v in link.record.items()},
                                       signature='sv') for link in _manager().korvane_links], signature='a{sv}')


@dbus.service.method(CONTROL_IFACE, in_signature='', out_signature='')
def DropLinks(_self):
    for link in _manager().korvane_links:
        link.close('dropped')


def _load_connect_profile(manager):
    manager.korvane_links = []
    manager.korvane_connect_peer = ''


def load(mock, parameters):
    bluez5.load(mock, parameters)
    manager = _manager()
    manager.korvane_registrations = []
    manager.korvane_connections = []
    manager.korvane_register_reply = ''
    manager.korvane_stalled = []
    _install_profile_manager(manager)
    _load_connect_profile(manager)

    def owner_changed(name, _old, new):
        if new == '' and name.startswith(':'):
            for registration in manager.korvane_registrations:
                if registration['State'] == 'active' and registration['Sender'] == name:
                    registration['State'] = 'exited'

    mock.connection.add_signal_receiver(owner_changed, signal_name='NameOwnerChanged',
                                        dbus_interface='org.freedesktop.DBus', bus_name='org.freedesktop.DBus',
                                        path='/org/freedesktop/DBus')
