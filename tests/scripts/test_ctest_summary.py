#!/usr/bin/python3
"""scripts/ctest-summary.py over a JUnit file of CTest's, its tests' output as the test programs
print it: which tests it counts, and the reason it gives for each skip."""

import os
import sys
import tempfile
import types
import unittest
from xml.sax.saxutils import escape

SCRIPT = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..", "scripts",
                                                                 "ctest-summary.py")
# The script's name is not a module's: its text is run into one.
summary = types.ModuleType("ctest_summary")
with open(SCRIPT, encoding="utf-8") as f:
    exec(compile(f.read(), SCRIPT, "exec"), summary.__dict__)

GTEST_SKIPPED = """Running main() from ./googletest/src/gtest_main.cc
Note: Google Test filter = LocalServerAccess.APeerOutsideTheGroupIsTurnedAway
[==========] Running 1 test from 1 test suite.
[ RUN      ] LocalServerAccess.APeerOutsideTheGroupIsTurnedAway
/src/tests/server/test_server.cpp:452: Skipped
needs root to make a test user and group
(CI runs as root)

[  SKIPPED ] LocalServerAccess.APeerOutsideTheGroupIsTurnedAway (0 ms)
[==========] 1 test from 1 test suite ran. (0 ms total)
[  PASSED  ] 0 tests.
[  SKIPPED ] 1 test, listed below:
[  SKIPPED ] LocalServerAccess.APeerOutsideTheGroupIsTurnedAway
"""

GTEST_SKIPPED_SILENTLY = """[ RUN      ] Files.Unnamed
/src/tests/files/test_wholefile.cpp:70: Skipped

[  SKIPPED ] Files.Unnamed (0 ms)
[  SKIPPED ] 1 test, listed below:
[  SKIPPED ] Files.Unnamed
"""

# A GoogleTest program that CTest runs whole: it passes with one case skipped.
GTEST_PROGRAM = """[ RUN      ] A.Runs
[       OK ] A.Runs (1 ms)
[ RUN      ] A.NeedsNginx
/src/tests/a.cpp:9: Skipped
nginx is missing
[  SKIPPED ] A.NeedsNginx (0 ms)
[ RUN      ] Cases/B.Each/1
[       OK ] Cases/B.Each/1 (0 ms)
[  PASSED  ] 2 tests.
[  SKIPPED ] 1 test, listed below:
[  SKIPPED ] A.NeedsNginx
"""

QTEST_PROGRAM = """********* Start testing of ActionsTest *********
PASS   : ActionsTest::getExt(plain)
SKIP   : ActionsTest::foldersAndLinksOfAnotherUser() needs a second user (CI runs as root)
   Loc: [/src/tests/viewer/test_actions.cpp(740)]
SKIP   : ActionsTest::perCase(with tag) no reason here either? one
   Loc: [/src/tests/viewer/test_actions.cpp(800)]
Totals: 1 passed, 0 failed, 2 skipped, 0 blacklisted, 12ms
"""


def case(name, status, output, skipped=None, failure=False):
    extra = ""
    if skipped:
        extra += '<skipped message="%s"/>' % skipped
    if failure:
        extra += '<failure message=""/>'
    return ('<testcase name="%s" classname="%s" time="0.01" status="%s">%s<system-out>%s</system-out></testcase>'
            % (name, name, status, extra, escape(output)))


class Summary(unittest.TestCase):
    def run_on(self, *cases):
        with tempfile.NamedTemporaryFile("w", suffix=".xml", delete=False, encoding="utf-8") as f:
            f.write('<?xml version="1.0" encoding="UTF-8"?>\n<testsuite name="x" tests="%d">%s</testsuite>'
                    % (len(cases), "".join(cases)))
        try:
            return summary.summarise(f.name)
        finally:
            os.unlink(f.name)

    def test_counts_and_reasons(self):
        got = self.run_on(
            case("plain", "run", "[ RUN      ] P.Q\n[       OK ] P.Q (0 ms)\n"),
            case("LocalServerAccess.APeerOutsideTheGroupIsTurnedAway", "notrun", GTEST_SKIPPED,
                 skipped="SKIP_REGULAR_EXPRESSION_MATCHED"),
            case("Files.Unnamed", "notrun", GTEST_SKIPPED_SILENTLY, skipped="SKIP_REGULAR_EXPRESSION_MATCHED"),
            case("viewer.actions", "run", QTEST_PROGRAM),
            case("whole.gtest", "run", GTEST_PROGRAM),
            case("broken", "fail", "boom\n", failure=True),
            case("missing", "notrun", "", skipped="Unable to find executable: /b/bin/missing"),
        )
        self.assertEqual(got.splitlines(), [
            "6 tests ran: 3 passed, 1 failed, 2 skipped; 3 cases skipped inside passing tests.",
            "Skipped:",
            "  LocalServerAccess.APeerOutsideTheGroupIsTurnedAway: needs root to make a test user and group "
            "(CI runs as root)",
            "  Files.Unnamed: (it gives no reason)",
            "Cases skipped inside passing tests:",
            "  viewer.actions, ActionsTest::foldersAndLinksOfAnotherUser(): needs a second user (CI runs as root)",
            "  viewer.actions, ActionsTest::perCase(with tag): no reason here either? one",
            "  whole.gtest, A.NeedsNginx: nginx is missing",
            "Not run:",
            "  missing: Unable to find executable: /b/bin/missing",
            "Failed: broken",
        ])

    def test_nothing_skipped(self):
        got = self.run_on(case("a", "run", "PASS   : T::a()\n"), case("b", "run", ""))
        self.assertEqual(got, "2 tests ran: 2 passed, 0 failed, 0 skipped.")


if __name__ == "__main__":
    unittest.main()
