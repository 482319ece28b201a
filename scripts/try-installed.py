#!/usr/bin/python3
"""Starts the installed Varnel as the desktop does (gtk-launch on its desktop entry), chooses
the installed example inventory, prints what the device table shows, and closes the window.

Run by scripts/try-installed.sh inside a virtual display and its own session bus.
"""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from varnel_driver import Varnel, is_showing, wait_for  # noqa: E402
import pyatspi  # noqa: E402

EXAMPLE = "/usr/share/doc/varnel/examples/sample-inventory.sqlite"


def main():
    varnel = Varnel(None, launcher=["gtk-launch", "org.example.Varnel"])
    pid = varnel.app().get_process_id()
    print(f"started from its desktop entry: {os.readlink(f'/proc/{pid}/exe')} (pid {pid})")
    varnel.choose_file(EXAMPLE)
    rows = wait_for(lambda: varnel.rows() or None, "the example's rows")
    print(f"chose {EXAMPLE}")
    print(f"columns: {', '.join(varnel.headers())}")
    print(f"{len(rows)} rows, the first: {' | '.join(rows[0])}")
    close = varnel.find(lambda n: n.getRole() == pyatspi.ROLE_PUSH_BUTTON and n.name == "Close"
                        and is_showing(n), "the header bar's close button")
    close.queryAction().doAction(0)
    wait_for(lambda: not os.path.exists(f"/proc/{pid}"), "varnel to end")
    print("closed the window; varnel ended")
    return 0


if __name__ == "__main__":
    sys.exit(main())
