"""Runs every test of this folder (unittest discovery, verbose). Fails when a test fails
or errs, and in CI (CI set to anything but "", "0" or "false") when any test was
skipped: a test that cannot run on the CI machine is a fault, never a pass."""

import os
import sys
import unittest


def running_in_ci():
    return os.environ.get("CI", "") not in ("", "0", "false")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    suite = unittest.defaultTestLoader.discover(here, top_level_dir=here)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    if running_in_ci() and result.skipped:
        for test, reason in result.skipped:
            print("skipped in CI, a failure: %s: %s" % (test.id(), reason), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
