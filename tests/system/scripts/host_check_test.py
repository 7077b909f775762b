#!/usr/bin/env python3
"""scripts/test.sh's check of the host runs however the script ends: a phase that fails still gets
the check, the script's status stays that of the failure, and a network link left behind is
reported. The script runs in a network namespace of its own (its links and routes are that
namespace's), with a `cmake` in front of the real one that stands in for the first phase: it fails,
and may leave a TUN link behind first."""

import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[3]
TEST_SH = ROOT / "scripts" / "test.sh"
PHASE_STATUS = 3  # what the failing phase exits with

FAKE_CMAKE = f"""#!/bin/sh
if [ -n "$LEAVE_LINK" ]; then ip tuntap add "$LEAVE_LINK" mode tun || exit 99; fi
exit {PHASE_STATUS}
"""


def run_test_script(leave_link):
    with tempfile.TemporaryDirectory(prefix="tarvelo-host-check-") as tmp:
        shim = pathlib.Path(tmp)
        (shim / "cmake").write_text(FAKE_CMAKE)
        (shim / "cmake").chmod(0o755)
        env = dict(os.environ, PATH=f"{shim}:{os.environ['PATH']}", LEAVE_LINK=leave_link,
                   HOST_CHECK_SETTLE_SECONDS="0")
        return subprocess.run(["unshare", "--net", "--", "bash", str(TEST_SH)], env=env, capture_output=True,
                              text=True, timeout=100)


class HostCheck(unittest.TestCase):
    # (what is left behind, the link's line in the report or None)
    CASES = [
        ("", None),
        ("tvleft0", "+ tvleft0 tun down mtu 1500"),
    ]

    def test_a_failing_phase_still_gets_the_check(self):
        for link, reported in self.CASES:
            with self.subTest(link=link or "nothing"):
                r = run_test_script(link)
                out = r.stdout + r.stderr
                self.assertEqual(r.returncode, PHASE_STATUS, out)
                self.assertIn("== the host as the tests found it", r.stdout, out)
                self.assertRegex(out, r"host check( FAILED)?:", out)
                self.assertNotIn("== done", r.stdout, out)
                if reported is None:
                    self.assertNotIn("the network links", out, out)
                else:
                    self.assertIn("changed: the network links (ip link) (- before, + after)", r.stderr, out)
                    self.assertIn(reported, r.stderr, out)


if __name__ == "__main__":
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        print("needs root and unshare (a network namespace of its own)")
        sys.exit(77)
    unittest.main()
