#!/usr/bin/env python3
"""Checks that the folders read top-down: app/ over link/ audio/ keys/ devices/ ui/ over platform/.

- A core folder includes its own headers and those of the folders below it; the middle row may also
  include headers beside it (devices/ looks texts up in ui/). Nothing but app/ includes app/, except the
  executable's entry (platform/linux/main.cpp) and the tests, benchmarks and fuzz targets of the Receiver.
- The core and the platform/ interfaces include the C++ standard library and nothing else of the system:
  no platform/linux/, no toolkit, no operating-system header.
Prints every offending include with its file and line; exits 1 when there is one.
"""
import os
import re
import sys

RANK = {"app": 3, "link": 2, "audio": 2, "keys": 2, "devices": 2, "ui": 2, "platform": 1}
CORE = ("app", "link", "audio", "keys", "devices", "ui")
# Outside the core, these may include app/: they compose or test the Receiver.
APP_USERS = ("platform/linux/main.cpp", "tests/", "fuzz/", "bench/")

STANDARD = set("""
algorithm any array atomic barrier bit bitset cassert cctype cerrno cfenv cfloat charconv chrono cinttypes
climits clocale cmath codecvt compare complex concepts condition_variable coroutine csetjmp csignal cstdarg
cstddef cstdint cstdio cstdlib cstring ctime cuchar cwchar cwctype deque exception execution expected
filesystem format forward_list fstream functional future initializer_list iomanip ios iosfwd iostream
istream iterator latch limits list locale map memory memory_resource mutex new numbers numeric optional
ostream queue random ranges ratio regex scoped_allocator semaphore set shared_mutex source_location span
sstream stack stdexcept stop_token streambuf string string_view syncstream system_error thread tuple
type_traits typeindex typeinfo unordered_map unordered_set utility valarray variant vector version
""".split())

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def sources(top):
    for folder in CORE + ("platform",):
        for root, dirs, files in os.walk(os.path.join(top, folder)):
            rel_root = os.path.relpath(root, top)
            if rel_root.startswith(os.path.join("platform", "linux")):
                dirs[:] = []
                continue
            for name in files:
                if name.endswith((".h", ".cpp")):
                    yield os.path.join(rel_root, name)


def everything(top):
    skip = {"build", ".git"}
    for root, dirs, files in os.walk(top):
        dirs[:] = [d for d in dirs if d not in skip and not d.startswith("build")]
        for name in files:
            if name.endswith((".h", ".cpp")):
                yield os.path.relpath(os.path.join(root, name), top)


def includes(top, path):
    with open(os.path.join(top, path), encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if m:
                yield number, m.group(1), m.group(2)


def main():
    top = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../.."))
    faults = []
    for path in sources(top):
        folder = path.split(os.sep)[0]
        for number, kind, name in includes(top, path):
            where = f"{path}:{number}: {name}"
            if kind == "<":
                if name not in STANDARD:
                    faults.append(f"{where}: not the C++ standard library")
                continue
            target = name.split("/")[0]
            if name.startswith("platform/linux/"):
                faults.append(f"{where}: the core includes the backend")
            elif target not in RANK:
                faults.append(f"{where}: outside the core and platform/")
            elif RANK[target] > RANK[folder]:
                faults.append(f"{where}: includes a folder above its own")
    for path in everything(top):
        if path.startswith("app" + os.sep) or path.startswith(APP_USERS):
            continue
        for number, kind, name in includes(top, path):
            if kind == '"' and name.startswith("app/"):
                faults.append(f"{path}:{number}: {name}: only app/ includes app/")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
