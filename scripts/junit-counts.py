#!/usr/bin/env python3
"""Reads a JUnit file of ctest (--output-junit) or scripts/fuzz.sh.

Prints "passed failed skipped", then each failed case's name on a line of its own; exits
non-zero when the file cannot be read. ctest marks a test it could not start (a missing
executable or required file) as skipped; it counts here as failed, as in ctest's own
summary. A skip the test asked for (SKIP_RETURN_CODE, SKIP_REGULAR_EXPRESSION) and a
disabled test count as skipped.
"""
import sys
import xml.etree.ElementTree as ET

ASKED_SKIPS = ("SKIP_RETURN_CODE", "SKIP_REGULAR_EXPRESSION")

passed = skipped = 0
bad = []
for case in ET.parse(sys.argv[1]).getroot().iter("testcase"):
    name = case.get("name")
    status = case.get("status")
    skip = case.find("skipped")
    if case.find("failure") is not None or case.find("error") is not None or status == "fail":
        bad.append(name)
    elif status == "disabled":
        skipped += 1
    elif skip is not None:
        if status is None or skip.get("message", "").startswith(ASKED_SKIPS):
            skipped += 1
        else:
            bad.append(name + " (not run: " + skip.get("message", "") + ")")
    elif status in (None, "run"):
        passed += 1
    else:
        bad.append(name + " (" + status + ")")
print(passed, len(bad), skipped)
for name in bad:
    print(name)
