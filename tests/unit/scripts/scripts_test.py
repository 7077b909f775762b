#!/usr/bin/env python3
"""The project's own scripts on inputs of their own: the deb-src entries that setup.sh derives from
the machine's package sources, and the check for values made inside co_await expressions."""

import pathlib
import subprocess
import sys
import tempfile
import textwrap
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[3]
SCRIPTS = ROOT / "scripts"


def derive(files):
    with tempfile.TemporaryDirectory() as etc:
        base = pathlib.Path(etc)
        (base / "sources.list.d").mkdir()
        for name, text in files.items():
            (base / name).write_text(textwrap.dedent(text))
        out = subprocess.run([str(SCRIPTS / "deb-src-sources.sh"), etc], capture_output=True, text=True, check=True)
        return out.stdout


class DebSrcEntries(unittest.TestCase):
    CASES = [
        ("deb822 behind a mirror, two stanzas, comments kept out",
         {"sources.list.d/debian.sources": """\
             Types: deb
             # a comment
             URIs: http://mirror.example.net/debian
             Suites: bookworm bookworm-updates
             Components: main contrib
             Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

             Types: deb
             URIs: http://mirror.example.net/debian-security
             Suites: bookworm-security
             Components: main
             """},
         """\
             Types: deb-src
             URIs: http://mirror.example.net/debian
             Suites: bookworm bookworm-updates
             Components: main contrib
             Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

             Types: deb-src
             URIs: http://mirror.example.net/debian-security
             Suites: bookworm-security
             Components: main

             """),
        ("one-line entries with options; deb-src lines and comments are not copied",
         {"sources.list": """\
             # deb http://commented.example/debian bookworm main
             deb [arch=amd64 signed-by=/etc/apt/keys/m.gpg] https://mirror.example.org/debian/ bookworm main non-free-firmware
             deb-src http://other.example/debian bookworm main
             deb http://mirror.example.org/debian bookworm-updates main # trailing comment
             """},
         """\
             Types: deb-src
             URIs: https://mirror.example.org/debian/
             Suites: bookworm
             Components: main non-free-firmware
             Architectures: amd64
             Signed-By: /etc/apt/keys/m.gpg

             Types: deb-src
             URIs: http://mirror.example.org/debian
             Suites: bookworm-updates
             Components: main

             """),
        ("disabled stanzas, source-only stanzas and this script's own file are left out",
         {"sources.list.d/off.sources": """\
             Types: deb
             URIs: http://off.example/debian
             Suites: bookworm
             Components: main
             Enabled: no
             """,
          "sources.list.d/src.sources": """\
             Types: deb-src
             URIs: http://src.example/debian
             Suites: bookworm
             Components: main
             """,
          "sources.list.d/tarvelo-src.sources": """\
             Types: deb
             URIs: http://stale.example/debian
             Suites: bookworm
             Components: main
             """,
          "sources.list.d/both.sources": """\
             Types: deb deb-src
             URIs: http://both.example/debian
             Suites: bookworm
             Components: main
             """},
         """\
             Types: deb-src
             URIs: http://both.example/debian
             Suites: bookworm
             Components: main

             """),
        ("nothing configured", {}, ""),
    ]

    def test_cases(self):
        for name, files, expected in self.CASES:
            with self.subTest(name):
                self.assertEqual(derive(files), textwrap.dedent(expected))


class CoAwaitTemporaries(unittest.TestCase):
    # Each line marked "finding" must be reported, and no other line. (Written with a placeholder
    # for the keyword so that checks run over the tree do not take these lines for real code.)
    CODE = """\
        void f() {
          CO_AWAIT tx.send(Event{name, 1});                           // finding
          CO_AWAIT rt::spawn([conn] { return serve(conn); }).join();  // finding
          CO_AWAIT rt::spawn_blocking([receiver] {                    // finding
            return receiver->recv();
          });
          co_return CO_AWAIT make(Holder{std::move(p)}, 3);           // finding
          auto v = CO_AWAIT table[i](y);
          CO_AWAIT eventually([&] { return done; });
          CO_AWAIT eventually([&done, this] { return done; });
          CO_AWAIT send(std::span<const std::uint8_t>{});
          CO_AWAIT write(Frame{"text", data});  // coawait-ok: Frame has a constructor
          auto s = "CO_AWAIT spawn([p] {})";
          auto named = [p] { return p; };
          CO_AWAIT rt::spawn_blocking(std::move(named));
          if (CO_AWAIT ready(Token{t})) {}                            // finding
        }
        """

    def code(self):
        return textwrap.dedent(self.CODE).replace("CO_AWAIT", "co_await")

    def test_marked_lines_exactly(self):
        with tempfile.TemporaryDirectory() as folder:
            path = pathlib.Path(folder) / "cases.cpp"
            path.write_text(self.code())
            out = subprocess.run([sys.executable, str(SCRIPTS / "check-coawait-temporaries.py"), folder],
                                 capture_output=True, text=True)
            self.assertEqual(out.returncode, 1, out.stdout + out.stderr)
            reported = sorted({int(line.split(":")[1]) for line in out.stdout.splitlines()})
            marked = [i + 1 for i, line in enumerate(self.code().splitlines()) if "// finding" in line]
            self.assertEqual(reported, marked, out.stdout)

    def test_the_tree_has_none(self):
        out = subprocess.run([sys.executable, str(SCRIPTS / "check-coawait-temporaries.py")], capture_output=True,
                             text=True)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)


if __name__ == "__main__":
    unittest.main()
