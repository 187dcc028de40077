#!/usr/bin/env python3
"""include_edges.py against small trees in temporary folders that hold the real
docs/DESIGN.md: a tree along the arrows passes, and each kind of forbidden include
makes it fail and name the include.

    include_edges_test.py SOURCE_ROOT
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE_ROOT = None
CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "include_edges.py")

# A tree that keeps to the picture: one file in most parts, each including below it.
GOOD = {
    "platform/Error.h": "",
    "platform/File.h": '#include "platform/Error.h"\n',
    "core/Launcher.h": '#include "platform/File.h"\n',
    "update/list/Crc.h": '#include "core/Launcher.h"\n',
    "update/net/Download.h": '#include "platform/Error.h"\n',
    "update/zip/ZipReader.h": '#include "update/list/Crc.h"\n',
    "update/trust/SignedList.h": '#include "update/net/Download.h"\n#include "update/list/Crc.h"\n',
    "update/chunks/ChunkIndex.h": '#include "update/trust/SignedList.h"\n',
    "update/pass/CheckPass.h": '#include "update/chunks/ChunkIndex.h"\n#include "update/zip/ZipReader.h"\n',
    "update/pass/CheckPass.cpp": '#include "update/pass/CheckPass.h"\n#include "platform/File.h"\n',
    "publish/Publish.cpp": '#include "update/chunks/ChunkIndex.h"\n#include "update/list/Crc.h"\n',
    "ui/Gauge.h": "#include <QWidget>\n",
    "app/UnitMain.cpp": '#include "ui/Gauge.h"\n#include "update/pass/CheckPass.h"\n#include <QTimer>\n',
    "app/UnitMain_test.cpp": '#include "publish/Publish.h"\n#include "testing/TempDir.h"\n',
    "tools/CmdPublish.cpp": '#include "publish/Publish.h"\n#include "update/pass/CheckPass.h"\n',
    "options/Frm2.cpp": '#include "ui/Gauge.h"\n#include "options/GameOptions.h"\n',
    "options/GameOptions.h": '#include "core/Launcher.h"\n',
    "testing/TempDir.h": '#include "update/pass/CheckPass.h"\n',
}


class IncludeEdgesTest(unittest.TestCase):
    def run_on(self, changes):
        root = tempfile.mkdtemp(prefix="include_edges_")
        self.addCleanup(shutil.rmtree, root)
        os.makedirs(os.path.join(root, "docs"))
        shutil.copy(os.path.join(SOURCE_ROOT, "docs", "DESIGN.md"), os.path.join(root, "docs"))
        files = dict(GOOD)
        files.update(changes)
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        run = subprocess.run([sys.executable, CHECKER, root], capture_output=True, text=True)
        return run.returncode, run.stdout

    def test_a_tree_along_the_arrows_passes(self):
        code, out = self.run_on({})
        self.assertEqual(code, 0, out)
        self.assertIn("every include along an arrow", out)

    def test_each_forbidden_include_fails_and_is_named(self):
        cases = [
            ("an upward arrow between rooms", "update/list/Crc.h",
             '#include "update/pass/CheckPass.h"\n', "update/list/Crc.h:1: update/list includes update/pass"),
            ("a room reaching sideways", "update/zip/ZipReader.h",
             '#include "update/net/Download.h"\n', "update/zip includes update/net"),
            ("the engine reaching a tool", "update/trust/SignedList.h",
             '#include "publish/Publish.h"\n', "update/trust includes publish"),
            ("ui reaching the engine", "ui/Gauge.h",
             '#include "core/Launcher.h"\n', "ui/Gauge.h:1: ui includes core"),
            ("the window reaching publish", "app/UnitMain.cpp",
             '#include "publish/Publish.h"\n', "app/UnitMain.cpp:1: app includes publish"),
            ("the option mapping reaching the dialog's toolkit", "options/GameOptions.h",
             '#include "ui/Gauge.h"\n', "options/GameOptions.h:1: options includes ui"),
            ("platform reaching up", "platform/File.h",
             '#include "core/Launcher.h"\n', "platform includes core"),
            ("product code reaching the test helpers", "core/Launcher.h",
             '#include "testing/TempDir.h"\n', 'includes "testing/TempDir.h", which lies in no part'),
            ("Qt outside the window code", "update/pass/CheckPass.cpp",
             '#include <QString>\n', "update/pass includes Qt (<QString>)"),
            ("a folder the picture does not name", "launcher/Main.cpp",
             '#include "core/Launcher.h"\n', "launcher/Main.cpp: lies in no part"),
        ]
        for what, path, text, expected in cases:
            with self.subTest(what):
                code, out = self.run_on({path: text})
                self.assertEqual(code, 1, out)
                self.assertIn(expected, out)

    def test_modules_in_a_circle_fail_even_inside_one_room(self):
        code, out = self.run_on({
            "update/pass/PassSteps.h": '#include "update/pass/CheckPass.h"\n',
            "update/pass/CheckPass.cpp": '#include "update/pass/CheckPass.h"\n'
                                         '#include "update/pass/PassSteps.h"\n',
        })
        self.assertEqual(code, 1, out)
        self.assertIn("modules include each other in a circle: update/pass/CheckPass, "
                      "update/pass/PassSteps", out)

    def test_a_system_file_counts_as_its_module(self):
        # Fetch_win.cpp is Fetch's own source: through it Fetch uses Download, which
        # uses Fetch again. Its own header is no circle.
        code, out = self.run_on({
            "update/net/Fetch.h": "",
            "update/net/Fetch_win.cpp": '#include "update/net/Fetch.h"\n'
                                        '#include "update/net/Download.h"\n',
            "update/net/Download.h": '#include "update/net/Fetch.h"\n',
        })
        self.assertEqual(code, 1, out)
        self.assertEqual(out.strip(), "modules include each other in a circle: "
                         "update/net/Download, update/net/Fetch")

if __name__ == "__main__":
    SOURCE_ROOT = sys.argv.pop(1)
    unittest.main(verbosity=2)
