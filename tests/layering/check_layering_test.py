#!/usr/bin/env python3
"""The layering check fails on a planted include: over a small tree, and over a copy of ours.

usage: check_layering_test.py SOURCE_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = None

TABLE = '''
library low      src/low       -
library platform src/platform  -
library host     src/host      platform
library high     src/high      low platform
library tool     tools/tool    low
os platform
sdl host
exception src/high/legacy.cpp os
'''

FILES = {
    'src/low/low.h': '#pragma once\n#include <cstdint>\n',
    'src/low/low.cpp': '#include "low/low.h"\n#include "low.h"\n#include <vector>\n',
    'src/platform/socket.cpp': '#include <sys/socket.h>\n#include <unistd.h>\n',
    'src/host/window.cpp': '#include <SDL.h>\n#include "platform/socket.cpp"\n',
    'src/high/high.cpp': '#include "low/low.h"\n#include "../low/low.h"\n#include "generated_here.h"\n',
    'src/high/legacy.cpp': '#include <fcntl.h>\n',
    'tools/tool/main.cpp': '#include "low/low.h"\n#include <openssl/evp.h>\n',
}


def run_check(root):
    script = os.path.join(SOURCE_DIR, 'cmake', 'check_layering.py')
    done = subprocess.run([sys.executable, script, root], capture_output=True, text=True)
    return done.returncode, done.stdout + done.stderr


class SmallTree(unittest.TestCase):
    def fresh_tree(self):
        self.root = tempfile.mkdtemp(prefix='layering-')
        self.addCleanup(shutil.rmtree, self.root)
        self.write('src/layering.txt', TABLE)
        for path, text in FILES.items():
            self.write(path, text)

    def write(self, path, text, append=False):
        full = os.path.join(self.root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, 'a' if append else 'w') as f:
            f.write(text)

    def test_clean_tree_passes(self):
        self.fresh_tree()
        code, out = run_check(self.root)
        self.assertEqual(code, 0, out)

    def test_planted_faults_fail(self):
        cases = [
            # (file, text appended, what the report must say): planted includes
            ('src/low/low.cpp', '#include "high/high.cpp"\n', 'src/low/low.cpp:4: low may not use high'),
            ('src/low/low.cpp', '#include "../high/high.cpp"\n', 'low may not use high ("../high/high.cpp")'),
            ('src/high/high.cpp', '#include "host/window.cpp"\n', 'high may not use host'),
            ('tools/tool/main.cpp', '#include "platform/socket.cpp"\n', 'tool may not use platform'),
            ('src/low/low.cpp', '#include <arpa/inet.h>\n', 'low may not include the OS header <arpa/inet.h>'),
            ('src/high/high.cpp', '  #  include <pthread.h>\n', 'high may not include the OS header <pthread.h>'),
            ('src/high/high.cpp', '#include <netinet/in.h>\n', 'the OS header <netinet/in.h>'),
            ('src/high/high.cpp', '#include <dlfcn.h>\n', 'the OS header <dlfcn.h>'),
            ('src/host/window.cpp', '#include <unistd.h>\n', 'host may not include the OS header <unistd.h>'),
            ('src/high/high.cpp', '#include <SDL.h>\n', 'high may not include the SDL header <SDL.h>'),
            ('src/platform/socket.cpp', '#include <SDL2/SDL_events.h>\n', 'platform may not include the SDL header'),
            ('src/high/high.cpp', '#include <imgui_impl_sdl.h>\n', 'the SDL header <imgui_impl_sdl.h>'),
            ('src/high/high.cpp', '#include <mystery.h>\n', '<mystery.h> is neither a standard'),
            # faults of the table itself
            ('src/other/file.cpp', '#include <vector>\n', 'src/other/file.cpp: belongs to no library'),
            ('src/layering.txt', 'library odd src/odd nowhere\n', 'odd may use nowhere, which is no library'),
            ('src/layering.txt', 'exception src/low/low.cpp os\n', 'exception src/low/low.cpp os is not needed'),
            ('src/layering.txt', 'lirbary typo src/typo\n', 'cannot read this line'),
        ]
        for path, text, expected in cases:
            with self.subTest(path=path, text=text):
                self.fresh_tree()
                self.write(path, text, append=True)
                code, out = run_check(self.root)
                self.assertEqual(code, 1, out)
                self.assertIn(expected, out)


class OurTree(unittest.TestCase):
    """Our own sources pass, and fail once a lower layer includes a higher one or the OS."""

    def test_planted_include_in_a_copy_fails(self):
        root = tempfile.mkdtemp(prefix='layering-copy-')
        try:
            for top in ('src', 'tools'):
                shutil.copytree(os.path.join(SOURCE_DIR, top), os.path.join(root, top))
            code, out = run_check(root)
            self.assertEqual(code, 0, out)
            with open(os.path.join(root, 'src/machine/gba_bus.cpp'), 'a') as f:
                f.write('#include "session/run_game.h"\n')
            with open(os.path.join(root, 'src/product/online_room.cpp'), 'a') as f:
                f.write('#include <arpa/inet.h>\n')
            code, out = run_check(root)
            self.assertEqual(code, 1, out)
            self.assertIn('machine may not use session ("session/run_game.h")', out)
            self.assertIn('product may not include the OS header <arpa/inet.h>', out)
        finally:
            shutil.rmtree(root)


if __name__ == '__main__':
    SOURCE_DIR = sys.argv.pop(1)
    unittest.main()
