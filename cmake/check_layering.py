#!/usr/bin/env python3
"""Checks every #include of src/ and tools/ against the layering table (src/layering.txt).

usage: check_layering.py ROOT   (ROOT holds src/layering.txt, src/ and tools/)

A quoted include is resolved beside the including file, then under src/ (and, for a tool, its own
folder and tests/); it must land in the same library or in one the table lets the includer use. An angle
include must be a standard or known library header; an OS or SDL header only where the table
allows that group. Exits 1 and prints file:line: reason for each violation.
"""
import os
import re
import sys

SOURCE_SUFFIXES = ('.h', '.hpp', '.cpp', '.c', '.inc', '.h.in', '.cpp.in')
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')

# C++ and C standard library headers: every library may use them.
STANDARD = set('''
algorithm any array atomic bit bitset cassert cctype cerrno cfloat charconv chrono cinttypes climits
clocale cmath compare concepts condition_variable csetjmp csignal cstdarg cstddef cstdint cstdio
cstdlib cstring ctime cwchar cwctype deque exception execution filesystem format forward_list
fstream functional future initializer_list iomanip ios iosfwd iostream istream iterator limits
list locale map memory memory_resource mutex new numbers numeric optional ostream queue random
ranges ratio regex scoped_allocator set shared_mutex source_location span sstream stack stdexcept
stop_token streambuf string string_view system_error thread tuple type_traits typeindex typeinfo
unordered_map unordered_set utility valarray variant vector version
assert.h ctype.h errno.h float.h inttypes.h limits.h locale.h math.h setjmp.h stdarg.h stdbool.h
stddef.h stdint.h stdio.h stdlib.h string.h time.h wchar.h
'''.split())

# Headers of the other libraries the build links (not the OS's): anyone whose CMake target links
# them may include them.
KNOWN_LIBRARIES = ('openssl/', 'zlib.h', 'libdeflate.h', 'stb/', 'imgui.h', 'gtest/', 'gmock/',
                   'benchmark/')

SDL = re.compile(r'^(SDL2?/.*|SDL(_\w+)?\.h|imgui_impl_sdl\w*\.h)$')
OS = re.compile(r'^(sys/.*|netinet/.*|arpa/.*|net/.*|linux/.*|X11/.*|xcb/.*|unistd\.h|fcntl\.h|'
                r'dlfcn\.h|pthread\.h|spawn\.h|poll\.h|dirent\.h|netdb\.h|ifaddrs\.h|link\.h|'
                r'pwd\.h|grp\.h|sched\.h|signal\.h|strings\.h|elf\.h|termios\.h|semaphore\.h|'
                r'syslog\.h|ucontext\.h|execinfo\.h)$')


def header_group(name):
    if SDL.match(name):
        return 'sdl'
    if OS.match(name):
        return 'os'
    if name in STANDARD or name.startswith(KNOWN_LIBRARIES):
        return None
    return 'unknown'


class Table:
    def __init__(self, path):
        self.folders = {}    # library -> folder relative to ROOT
        self.uses = {}       # library -> set of libraries it may include
        self.groups = {}     # 'os' / 'sdl' -> set of libraries
        self.common = set()  # libraries every library may use
        self.exceptions = {}  # (file, library or header group) -> line of the table
        self.errors = []
        with open(path, encoding='utf-8') as f:
            for number, raw in enumerate(f, 1):
                line = raw.split('#', 1)[0].split()
                if not line:
                    continue
                kind, args = line[0], line[1:]
                where = f'{path}:{number}'
                if kind == 'library' and len(args) >= 2:
                    name, folder = args[0], args[1].rstrip('/')
                    self.folders[name] = folder
                    self.uses[name] = set(a for a in args[2:] if a != '-')
                elif kind == 'common' and args:
                    self.common.update(args)
                elif kind in ('os', 'sdl') and args:
                    self.groups.setdefault(kind, set()).update(args)
                elif kind == 'exception' and len(args) == 2:
                    self.exceptions[(args[0], args[1])] = where
                else:
                    self.errors.append(f'{where}: cannot read this line')
        for name, used in self.uses.items():
            for u in used:
                if u not in self.folders:
                    self.errors.append(f'{path}: {name} may use {u}, which is no library')
        for kind, names in list(self.groups.items()) + [('common', self.common)]:
            for n in names:
                if n not in self.folders:
                    self.errors.append(f'{path}: {kind} names {n}, which is no library')
        # Longest folder first, so that src/armv4t/codegen wins over src/armv4t.
        self.by_folder = sorted(self.folders.items(), key=lambda kv: -len(kv[1]))

    def library_of(self, rel):
        for name, folder in self.by_folder:
            if rel == folder or rel.startswith(folder + '/'):
                return name
        return None


def sources(root, top):
    for folder, dirs, files in os.walk(os.path.join(root, top)):
        dirs.sort()
        for f in sorted(files):
            if f.endswith(SOURCE_SUFFIXES):
                yield os.path.relpath(os.path.join(folder, f), root).replace(os.sep, '/')


def resolve(root, table, rel, name):
    """The ROOT-relative path of a quoted include, or None when no file of ours is meant."""
    bases = [os.path.dirname(rel), 'src']
    lib = table.library_of(rel)
    if lib and table.folders[lib].startswith('tools/'):
        bases += [table.folders[lib], 'tests']
    for base in bases:
        candidate = os.path.normpath(os.path.join(base, name)).replace(os.sep, '/')
        if os.path.isfile(os.path.join(root, candidate)) or \
                os.path.isfile(os.path.join(root, candidate + '.in')):
            return candidate
    return None


def check(root):
    table = Table(os.path.join(root, 'src', 'layering.txt'))
    problems = list(table.errors)
    used_exceptions = set()
    for rel in [s for top in ('src', 'tools') for s in sources(root, top)]:
        lib = table.library_of(rel)
        if lib is None:
            problems.append(f'{rel}: belongs to no library of src/layering.txt')
            continue
        with open(os.path.join(root, rel), encoding='utf-8', errors='replace') as f:
            lines = f.readlines()
        for number, line in enumerate(lines, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            quote, name = m.groups()
            where = f'{rel}:{number}'
            if quote == '<':
                group = header_group(name)
                if group is None or lib in table.groups.get(group, ()):
                    continue
                if (rel, group) in table.exceptions:
                    used_exceptions.add((rel, group))
                    continue
                if group == 'unknown':
                    problems.append(f'{where}: <{name}> is neither a standard, a known library nor an '
                                    'OS or SDL header (name it in cmake/check_layering.py)')
                else:
                    problems.append(f'{where}: {lib} may not include the {group.upper()} header <{name}>')
                continue
            target = resolve(root, table, rel, name)
            if target is None:
                continue  # a header the build generates
            used = table.library_of(target)
            if used is None or used == lib or used in table.uses[lib] or used in table.common:
                continue
            if (rel, used) in table.exceptions:
                used_exceptions.add((rel, used))
                continue
            problems.append(f'{where}: {lib} may not use {used} ("{name}")')
    # An exception that nothing needs any more goes, so the table stays the truth.
    for key, where in sorted(table.exceptions.items(), key=lambda kv: kv[1]):
        if key not in used_exceptions:
            problems.append(f'{where}: exception {key[0]} {key[1]} is not needed')
    return problems


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    problems = check(sys.argv[1])
    for p in problems:
        print(p)
    if problems:
        print(f'layering: {len(problems)} problem(s) with src/layering.txt')
        return 1
    print('layering: every include follows src/layering.txt')
    return 0


if __name__ == '__main__':
    sys.exit(main())
