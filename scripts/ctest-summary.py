#!/usr/bin/env python3
"""Says how many tests ran, and which were skipped and why, from CTest's JUnit file.

A test CTest counts as skipped is named with the reason its own output gives (GoogleTest's
GTEST_SKIP() << "reason", a Qt Test QSKIP, or any last line before the skip). A Qt Test or
GoogleTest program that CTest runs whole passes with cases skipped inside it: those cases are
listed too, each under its program's test.
"""

import re
import sys
import xml.etree.ElementTree as ET

# A case's own line, "[  SKIPPED ] Suite.Case (0 ms)", not the count at the program's end.
GTEST_SKIPPED = re.compile(r"^\[  SKIPPED \] (\S+\.\S+)(?: \(\d+ ms\))?$")
GTEST_SKIP_AT = re.compile(r"^.*:\d+: Skipped$")
# "SKIP   : Class::function(data tag) reason": a tag may hold blanks.
QTEST_SKIP = re.compile(r"^SKIP   : ([^\s(]+\(.*?\))\s*(.*)$")


def gtest_skips(output):
    """(case, reason) for each GoogleTest case skipped in output, in order."""
    found = []
    reason = []
    collecting = False
    for line in output.splitlines():
        if line.startswith("[ RUN      ]"):
            reason, collecting = [], False
        elif GTEST_SKIP_AT.match(line):
            reason, collecting = [], True
        elif GTEST_SKIPPED.match(line):
            # The summary at a program's end lists the skipped cases once more, with no reason.
            name = GTEST_SKIPPED.match(line).group(1)
            if collecting or not any(n == name for n, _ in found):
                found.append((name, " ".join(r for r in reason if r) or None))
            reason, collecting = [], False
        elif collecting:
            reason.append(line.strip())
    return found


def qtest_skips(output):
    return [(m.group(1), m.group(2).strip() or None)
            for m in (QTEST_SKIP.match(line) for line in output.splitlines()) if m]


def summarise(path):
    root = ET.parse(path).getroot()
    cases = root.iter("testcase")
    ran = passed = failed = 0
    skipped, inner, not_run, failures = [], [], [], []
    for case in cases:
        name = case.get("name")
        status = case.get("status")
        output = case.findtext("system-out") or ""
        if status == "run":
            ran += 1
            passed += 1
            for sub, why in qtest_skips(output) + gtest_skips(output):
                inner.append((name, sub, why))
        elif status == "fail":
            ran += 1
            failed += 1
            failures.append(name)
        elif status == "notrun" and case.find("skipped") is not None and \
                case.find("skipped").get("message") in ("SKIP_REGULAR_EXPRESSION_MATCHED", "SKIP_RETURN_CODE"):
            ran += 1
            reasons = [why for _sub, why in gtest_skips(output) + qtest_skips(output) if why]
            skipped.append((name, "; ".join(reasons) or None))
        else:
            message = case.find("skipped").get("message") if case.find("skipped") is not None else status
            not_run.append((name, message))

    lines = ["%d tests ran: %d passed, %d failed, %d skipped." % (ran, passed, failed, len(skipped))]
    if inner:
        lines[0] = lines[0][:-1] + "; %d case%s skipped inside passing tests." % (len(inner), "" if len(inner) == 1 else "s")
    if skipped:
        lines.append("Skipped:")
        lines += ["  %s: %s" % (n, why or "(it gives no reason)") for n, why in skipped]
    if inner:
        lines.append("Cases skipped inside passing tests:")
        lines += ["  %s, %s: %s" % (n, sub, why or "(it gives no reason)") for n, sub, why in inner]
    if not_run:
        lines.append("Not run:")
        lines += ["  %s: %s" % (n, why) for n, why in not_run]
    if failures:
        lines.append("Failed: " + ", ".join(failures))
    return "\n".join(lines)


def main():
    if len(sys.argv) != 2:
        print("usage: ctest-summary.py CTEST-JUNIT-FILE", file=sys.stderr)
        return 2
    try:
        print(summarise(sys.argv[1]))
    except (OSError, ET.ParseError) as e:
        print("No test summary: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
