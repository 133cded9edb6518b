#!/usr/bin/env python3
"""The layering rules of the library, checked over its sources.

    check-layers.py ROOT          checks the tree at ROOT; exit 1 with one line per fault
    check-layers.py --self-test ROOT
                                  runs the checker over small trees with known faults (and
                                  over a copy of ROOT with a fault injected) and expects each
                                  fault to be found

The rules, for every source of the layers above platform/ (api/, http/,
protocol/, transport/, events/, support/):
  - no operating-system header: an angle-bracket include is a C or C++
    standard header, a libevent header (event2/) or a JsonCpp header (json/);
  - no test of the system: none of _WIN32, _WIN64, __linux__, __unix__,
    __APPLE__, __MINGW32__, __MINGW64__, __CYGWIN__, _MSC_VER;
  - dependencies point down: api > http > protocol > transport > events >
    support > platform, a layer includes its own headers and those of the
    layers below it; of platform/ only the neutral headers (no *Linux.h,
    *Win.h or *Posix.h, which belong to its sources); the public header
    (include/KestrumClient.h) only from api/.
Comments and string literals are not looked at.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

# Highest first; each layer may include its own rank and below.
LAYERS = ["api", "http", "protocol", "transport", "events", "support", "platform"]
RANK = {name: len(LAYERS) - i for i, name in enumerate(LAYERS)}
CHECKED = LAYERS[:-1]
PUBLIC_HEADER = "KestrumClient.h"

CXX_HEADERS = """
algorithm any array atomic bitset cassert ccomplex cctype cerrno cfenv cfloat charconv chrono cinttypes
ciso646 climits clocale cmath codecvt complex condition_variable csetjmp csignal cstdalign cstdarg
cstdbool cstddef cstdint cstdio cstdlib cstring ctgmath ctime cuchar cwchar cwctype deque exception
execution filesystem forward_list fstream functional future initializer_list iomanip ios iosfwd iostream
istream iterator limits list locale map memory memory_resource mutex new numeric optional ostream queue
random ratio regex scoped_allocator set shared_mutex sstream stack stdexcept streambuf string
string_view system_error thread tuple type_traits typeindex typeinfo unordered_map unordered_set utility
valarray variant vector
""".split()
C_HEADERS = """
assert.h complex.h ctype.h errno.h fenv.h float.h inttypes.h iso646.h limits.h locale.h math.h setjmp.h
signal.h stdalign.h stdarg.h stdatomic.h stdbool.h stddef.h stdint.h stdio.h stdlib.h stdnoreturn.h
string.h tgmath.h threads.h time.h uchar.h wchar.h wctype.h
""".split()
STANDARD = set(CXX_HEADERS) | set(C_HEADERS)
LIBRARY_PREFIXES = ("event2/", "json/")
SYSTEM_MACROS = ["_WIN32", "_WIN64", "__linux__", "__unix__", "__APPLE__", "__MINGW32__", "__MINGW64__",
                 "__CYGWIN__", "_MSC_VER"]
SYSTEM_MACRO_RE = re.compile(r"(?<![A-Za-z0-9_])(%s)(?![A-Za-z0-9_])" % "|".join(SYSTEM_MACROS))
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
PRIVATE_PLATFORM_RE = re.compile(r"^platform/Platform\w*(Linux|Win|Posix)\.h$")
SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")


def strip_comments_and_strings(text):
    """The text with comments and the contents of string and character literals blanked out
    (newlines kept, so line numbers stay). An include's quoted name survives: it is read from
    the original line."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("".join(ch if ch == "\n" else " " for ch in text[i:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (min(j, n) - i - 1) + (c if j < n else ""))
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def check_file(root, layer, path):
    rel = os.path.relpath(path, root).replace(os.sep, "/")
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    faults = []
    code_lines = strip_comments_and_strings(text).split("\n")
    for number, (line, code) in enumerate(zip(text.split("\n"), code_lines), start=1):
        where = "%s:%d" % (rel, number)
        m = INCLUDE_RE.match(line)
        if m and code.lstrip().startswith("#"):
            kind, name = m.group(1), m.group(2).strip()
            if kind == "<":
                if name not in STANDARD and not name.startswith(LIBRARY_PREFIXES):
                    faults.append("%s: includes <%s>, an operating-system header (only platform/ may)"
                                  % (where, name))
            else:
                faults.extend(check_quoted(root, layer, path, where, name))
            continue
        m = SYSTEM_MACRO_RE.search(code)
        if m:
            faults.append("%s: tests %s (only platform/ may tell the systems apart)" % (where, m.group(1)))
    return faults


def check_quoted(root, layer, path, where, name):
    if name == PUBLIC_HEADER:
        return [] if layer == "api" else ["%s: includes the public header %s (only api/ may)" % (where, name)]
    first = name.split("/", 1)[0]
    if first in RANK and "/" in name:
        if RANK[first] > RANK[layer]:
            return ["%s: includes %s, a layer above %s/ (dependencies point down: %s)"
                    % (where, name, layer, " > ".join(LAYERS))]
        if PRIVATE_PLATFORM_RE.match(name):
            return ["%s: includes %s, a header of one system's platform sources" % (where, name)]
        return []
    if os.path.exists(os.path.join(os.path.dirname(path), name)):
        return []  # a header beside the file, in its own layer
    return ["%s: includes \"%s\", which is in no layer" % (where, name)]


def check_tree(root):
    faults = []
    for layer in CHECKED:
        top = os.path.join(root, layer)
        for folder, dirs, files in os.walk(top):
            dirs.sort()
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    faults.extend(check_file(root, layer, os.path.join(folder, name)))
    return faults


def run_check(root):
    faults = check_tree(root)
    for fault in faults:
        print(fault)
    if faults:
        print("%d layering fault(s)" % len(faults))
        return 1
    print("layering clean: %s" % ", ".join(CHECKED))
    return 0


# The self-test: small trees, each with one known fault (or none), and the
# text each report must hold.
CLEAN = {
    "api/Exports.cpp": '#include "KestrumClient.h"\n#include "http/HTTPClient.h"\n#include <mutex>\n',
    "http/HTTPClient.h": '#pragma once\n#include "protocol/URLCache.h"\n#include <event2/http.h>\n',
    "protocol/URLCache.h": '#pragma once\n#include "transport/KwMessage.h"\n#include <json/json.h>\n',
    "transport/KwMessage.h": '#pragma once\n#include "events/KwEvent.h"\n#include <cstdint>\n',
    "events/KwEvent.h": '#pragma once\n#include "support/DebugLog.h"\n#include "platform/PlatformSocket.h"\n',
    "support/DebugLog.h": ("#pragma once\n// Not <sys/socket.h>, and no _WIN32 here: comments do not count.\n"
                           "/* #include <windows.h> */\n#include <stdio.h>\n"
                           'const char* kText = "_WIN32 <unistd.h>";\n'),
    "support/DebugLog.cpp": '#include "DebugLog.h"\n',
}
FAULTS = [
    ("transport/Extra.cpp", "#include <sys/socket.h>\n", "includes <sys/socket.h>"),
    ("support/Extra.cpp", "#include <windows.h>\n", "includes <windows.h>"),
    ("http/Extra.cpp", "#  include   <unistd.h>\n", "includes <unistd.h>"),
    ("events/Extra.cpp", "#ifdef _WIN32\n#endif\n", "tests _WIN32"),
    ("api/Extra.cpp", "#if defined(__linux__) && 1\n#endif\n", "tests __linux__"),
    ("transport/Extra.cpp", '#include "protocol/URLCache.h"\n', "a layer above transport/"),
    ("support/Extra.cpp", '#include "events/KwEvent.h"\n', "a layer above support/"),
    ("events/Extra.cpp", '#include "transport/KwMessage.h"\n', "a layer above events/"),
    ("http/Extra.cpp", '#include "platform/PlatformDatagramWin.h"\n', "one system's platform sources"),
    ("http/Extra.cpp", '#include "KestrumClient.h"\n', "only api/ may"),
    ("protocol/Extra.cpp", '#include "Missing.h"\n', "in no layer"),
]


def write_tree(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


def self_test(real_root):
    me = os.path.abspath(__file__)
    failures = []

    def run(root):
        done = subprocess.run([sys.executable, me, root], stdout=subprocess.PIPE, universal_newlines=True)
        return done.returncode, done.stdout

    with tempfile.TemporaryDirectory() as tmp:
        clean = os.path.join(tmp, "clean")
        write_tree(clean, CLEAN)
        status, out = run(clean)
        if status != 0:
            failures.append("the clean tree was refused:\n" + out)
        for i, (rel, text, expected) in enumerate(FAULTS):
            root = os.path.join(tmp, "fault%d" % i)
            write_tree(root, dict(CLEAN, **{rel: text}))
            status, out = run(root)
            if status != 1 or expected not in out or rel not in out:
                failures.append("%s with %r: status %d, expected %r in:\n%s" % (rel, text, status, expected, out))
        # The real tree with one include injected into a real source.
        copy = os.path.join(tmp, "real")
        for layer in LAYERS + ["include"]:
            if os.path.isdir(os.path.join(real_root, layer)):
                shutil.copytree(os.path.join(real_root, layer), os.path.join(copy, layer))
        victim = os.path.join(copy, "transport", "ReliableUDPSocket.cpp")
        with open(victim, "a", encoding="utf-8") as f:
            f.write("#include <arpa/inet.h>\n")
        status, out = run(copy)
        if status != 1 or "transport/ReliableUDPSocket.cpp" not in out or "<arpa/inet.h>" not in out:
            failures.append("the injected <arpa/inet.h> was not found: status %d:\n%s" % (status, out))
    for failure in failures:
        print("FAIL:", failure)
    if failures:
        return 1
    print("self-test: the clean tree passes, %d injected faults found" % (len(FAULTS) + 1))
    return 0


def main(argv):
    args = argv[1:]
    if len(args) == 2 and args[0] == "--self-test":
        return self_test(args[1])
    if len(args) == 1 and not args[0].startswith("-"):
        return run_check(args[0])
    print(__doc__.strip().split("\n\n")[1], file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
