// korvane-phone's own D-Bus: the wire format both ways, bus addresses, and finding the computer among
// BlueZ's devices.
#include "tools/phone/dbus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/phone/bluez.h"

namespace korvane::phone::dbus {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Wire, ValuesComeBackAsTheyWereWritten) {
  Writer w;
  w.Byte(7);
  w.String("/org/bluez/hci0");
  // A dictionary is an array of entries, and an entry is laid out like a struct aligned to 8
  // bytes, so BeginStruct opens it. Neither has an end marker on the wire; only the array needs
  // closing, since its byte length stands in front.
  const auto dict = w.BeginArray('{');
  w.BeginStruct();
  w.String("Role");
  w.Signature("s");
  w.String("client");
  w.BeginStruct();
  w.String("AutoConnect");
  w.Signature("b");
  w.Bool(true);
  w.EndArray(dict);
  const auto empty = w.BeginArray('(');  // still aligned to its elements
  w.EndArray(empty);
  // A value after the empty array shows that the padding for its elements was written and skipped
  // alike; otherwise 513 would be read from the wrong offset.
  w.U16(513);

  std::vector<Value> v;
  // One Value comes out per complete type in the signature: y, s, a{sv}, a(yv) and q make five.
  ASSERT_TRUE(Decode(w.bytes(), "ysa{sv}a(yv)q", v));
  ASSERT_EQ(v.size(), 5u);
  EXPECT_EQ(v[0].number, 7u);
  EXPECT_EQ(v[1].text, "/org/bluez/hci0");
  EXPECT_EQ(v[1].Find("Role"), nullptr);  // not a dictionary: nothing
  ASSERT_NE(v[2].Find("Role"), nullptr);
  // Find returns the value inside the variant, so its text or number is read directly.
  EXPECT_EQ(v[2].Find("Role")->text, "client");
  EXPECT_EQ(v[2].Find("AutoConnect")->number, 1u);
  EXPECT_EQ(v[2].Find("Missing"), nullptr);
  EXPECT_EQ(v[2].items.size(), 2u);
  EXPECT_TRUE(v[3].items.empty());
  EXPECT_EQ(v[4].number, 513u);
}

TEST(Wire, MalformedBodiesAreRefused) {
  struct Case {
    const char* what;
    Bytes body;
    const char* signature;
  };
  // Lengths are little-endian and count bytes: the first row promises 5 characters and brings 2,
  // and the array of length 2 cannot hold a 4-byte u. In the nesting row the body is a valid empty
  // array, so the refusal has to come from the signature alone.
  const Case cases[] = {
      {"string cut short", {5, 0, 0, 0, 'a', 'b'}, "s"},
      {"string without its zero", {2, 0, 0, 0, 'a', 'b', 'c'}, "s"},
      {"string holding a zero", {3, 0, 0, 0, 'a', 0, 'c', 0}, "s"},
      {"padding not zero", {1, 9, 9, 9, 1, 0, 0, 0}, "yu"},
      {"boolean of 2", {2, 0, 0, 0}, "b"},
      {"array longer than the body", {200, 0, 0, 0, 1, 0, 0, 0}, "au"},
      {"array cutting an element", {2, 0, 0, 0, 1, 0, 0, 0}, "au"},
      {"bytes left over", {1, 0, 0, 0, 1}, "u"},
      {"array without an element type", {0, 0, 0, 0}, "a"},
      {"unclosed struct", {0, 0, 0, 0, 0, 0, 0, 0, 1}, "(y"},
      {"dict entry outside an array", {0, 0, 0, 0, 0, 0, 0, 0, 1, 1}, "{yy}"},
      {"variant of two types", {2, 'y', 'y', 0, 1, 1}, "v"},
      {"unknown type", {0}, "z"},
      {"nesting too deep", {0, 0, 0, 0}, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaay"},
  };
  for (const Case& c : cases) {
    std::vector<Value> v;
    EXPECT_FALSE(Decode(c.body, c.signature, v)) << c.what;
  }
}

TEST(Wire, MessagesRoundTripWithTheirHeaderFields) {
  Message m = MethodCall("org.bluez", "/org/bluez/hci0/dev_AA", "org.bluez.Device1", "ConnectProfile", "s");
  Writer body;
  body.String("a94845f2-540e-4f93-b3e0-a575fb9b1e13");
  m.body = body.bytes();
  // Not usual in a method call; set so that these optional header fields make the round trip too.
  m.reply_serial = 12;
  m.unix_fds = 1;
  const Bytes wire = Serialize(m, 77);
  // The header is padded to a multiple of 8, so only the body decides the remainder: 4 bytes of
  // length, 36 characters and a zero make 41, which leaves 1.
  EXPECT_EQ(wire.size() % 8, (m.body.size()) % 8);  // the body starts at an 8-byte boundary

  EXPECT_EQ(MessageLength(std::span(wire).first(15)), 0u);  // the fixed header is not complete yet
  // A single missing byte still gives 0; the length is reported only once the whole message is
  // there.
  EXPECT_EQ(MessageLength(std::span(wire).first(wire.size() - 1)), 0u);
  EXPECT_EQ(MessageLength(wire), wire.size());
  const auto parsed = Parse(wire);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->type, MessageType::kMethodCall);
  EXPECT_EQ(parsed->serial, 77u);
  EXPECT_EQ(parsed->destination, "org.bluez");
  EXPECT_EQ(parsed->path, "/org/bluez/hci0/dev_AA");
  EXPECT_EQ(parsed->interface, "org.bluez.Device1");
  EXPECT_EQ(parsed->member, "ConnectProfile");
  EXPECT_EQ(parsed->signature, "s");
  EXPECT_EQ(parsed->reply_serial, 12u);
  EXPECT_EQ(parsed->unix_fds, 1u);
  EXPECT_EQ(parsed->body, m.body);

  // Each copy spoils one byte of a valid message: byte 0 is the byte order mark, byte 3 the
  // protocol version, and byte 7 the highest byte of the little-endian body length.
  Bytes other_order = wire;
  other_order[0] = 'x';
  EXPECT_FALSE(MessageLength(other_order));
  Bytes version = wire;
  version[3] = 2;
  EXPECT_FALSE(MessageLength(version));
  Bytes huge = wire;
  huge[7] = 0x7F;  // a body of about 2 GiB
  EXPECT_FALSE(MessageLength(huge));
  EXPECT_FALSE(Parse(std::span(wire).first(wire.size() - 1)));
}

TEST(Address, TheUnixSocketOfABusAddress) {
  struct Case {
    const char* address;
    std::optional<std::string> path;
  };
  // Keys before the path are skipped, %20 is decoded, and a transport other than unix gives way to
  // the next address after the semicolon. An abstract name begins with a zero byte, so its
  // expected string needs an explicit length: 1 + 11 = 12. Half an escape or an empty path yields
  // nothing.
  const Case cases[] = {
      {"unix:path=/run/dbus/system_bus_socket", "/run/dbus/system_bus_socket"},
      {"unix:guid=0123,path=/tmp/a%20b", "/tmp/a b"},
      {"tcp:host=localhost,port=1;unix:path=/second", "/second"},
      {"unix:abstract=/tmp/dbus-x", std::string("\0/tmp/dbus-x", 12)},
      {"unix:path=/broken%2", std::nullopt},
      {"unix:path=", std::nullopt},
      {"tcp:host=localhost,port=1", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(SocketPathOf(c.address), c.path) << c.address;
}

// BlueZ's objects as GetManagedObjects returns them: each device its address, alias, name and paired state.
struct Device {
  // The path becomes the key in the outer dictionary, the other members properties of
  // org.bluez.Device1.
  std::string path, address, alias;
  bool paired;
};

Value Objects(const std::vector<Device>& devices) {
  Writer w;
  const auto objects = w.BeginArray('{');
  // Writes one a{sv} entry with a string value; call it only while a property array is open.
  const auto text = [&](const char* key, const std::string& value) {
    w.BeginStruct();
    w.String(key);
    w.Signature("s");
    w.String(value);
  };
  // The adapter, which is no device.
  w.BeginStruct();
  w.String("/org/bluez/hci0");
  const auto adapter = w.BeginArray('{');
  w.BeginStruct();
  w.String("org.bluez.Adapter1");
  const auto adapter_props = w.BeginArray('{');
  text("Address", "00:01:02:03:04:05");
  text("Alias", "Korvane Desk");
  w.EndArray(adapter_props);
  w.EndArray(adapter);
  for (const Device& d : devices) {
    w.BeginStruct();
    w.String(d.path);
    const auto interfaces = w.BeginArray('{');
    w.BeginStruct();
    w.String("org.bluez.Device1");
    const auto props = w.BeginArray('{');
    text("Address", d.address);
    text("Alias", d.alias);
    // Differs from the alias, so that a match by name can be told from a match by alias.
    text("Name", d.alias + " (name)");
    w.BeginStruct();
    w.String("Paired");
    w.Signature("b");
    w.Bool(d.paired);
    // Arrays are closed from the innermost outwards: properties, interfaces, then all objects
    // after the loop.
    w.EndArray(props);
    w.EndArray(interfaces);
  }
  w.EndArray(objects);
  std::vector<Value> v;
  EXPECT_TRUE(Decode(w.bytes(), "a{oa{sa{sv}}}", v));
  // An ASSERT cannot be used in a function that returns a value, so a failed decode is noted above
  // and an empty Value returned.
  return v.empty() ? Value{} : v[0];
}

TEST(Computer, FoundByAddressOrByThePairedAlias) {
  // Device F appears under two adapters with the unpaired entry first, so taking the first
  // matching address would give the wrong path.
  const Value objects = Objects({
      {"/org/bluez/hci0/dev_A", "AA:BB:CC:DD:EE:01", "Desk", true},
      {"/org/bluez/hci0/dev_B", "AA:BB:CC:DD:EE:02", "Laptop", true},
      {"/org/bluez/hci0/dev_C", "AA:BB:CC:DD:EE:03", "Laptop", true},
      {"/org/bluez/hci0/dev_D", "AA:BB:CC:DD:EE:04", "Stranger", false},
      {"/org/bluez/hci0/dev_E", "AA:BB:CC:DD:EE:05", "Desk", false},
      {"/org/bluez/hci1/dev_F", "AA:BB:CC:DD:EE:06", "Twice", false},
      {"/org/bluez/hci0/dev_F", "AA:BB:CC:DD:EE:06", "Twice", true},
  });
  struct Case {
    const char* computer;
    const char* path;
    const char* error;
  };
  // Addresses match in either case, names only exactly: "desk" does not find "Desk". The adapter's
  // alias finds nothing, and an unpaired name gets a different error from an unknown one.
  const Case cases[] = {
      {"Desk", "/org/bluez/hci0/dev_A", ""},  // the unpaired namesake does not count
      {"Desk (name)", "/org/bluez/hci0/dev_A", ""},
      {"aa:bb:cc:dd:ee:02", "/org/bluez/hci0/dev_B", ""},
      {"AA:BB:CC:DD:EE:04", "/org/bluez/hci0/dev_D", ""},  // by address, an unpaired device may be tried
      {"AA:BB:CC:DD:EE:06", "/org/bluez/hci0/dev_F", ""},  // the adapter where it is paired
      {"Laptop", "", "several paired devices are named \"Laptop\" (AA:BB:CC:DD:EE:02, AA:BB:CC:DD:EE:03)"},
      {"Stranger", "", "the device \"Stranger\" is not paired"},
      {"Korvane Desk", "", "no paired device is named \"Korvane Desk\""},
      {"desk", "", "no paired device is named \"desk\""},
      {"AA:BB:CC:DD:EE:99", "", "BlueZ knows no device AA:BB:CC:DD:EE:99"},
  };
  for (const Case& c : cases) {
    const FoundDevice found = FindDevice(objects, c.computer);
    EXPECT_EQ(found.path, c.path) << c.computer;
    // Only a part of the error has to match, so the text around it may change.
    EXPECT_NE(found.error.find(c.error), std::string::npos) << c.computer << ": " << found.error;
  }
}

}  // namespace
}  // namespace korvane::phone::dbus
