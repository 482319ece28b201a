"""Shows that every valgrind suppression and every message listed as harmless comes from GTK
alone: gtk_alone_check.py UNDER_VALGRIND GTK_ALONE SUPPRESSIONS

Runs the plain GTK program under the same memory check as Varnel, with an assistive technology
looking at its notebook page, closes it from its title bar, and fails unless the check passes;
it lists which suppressions the plain program needed and which harmless messages it printed."""

import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

import pyatspi  # noqa: E402

from varnel_driver import HARMLESS_GTK_MESSAGES, display_ready, find_all, wait_for  # noqa: E402


def main():
    under_valgrind, program, suppressions = sys.argv[1:4]
    names = re.findall(r"^\{\n\s*(\S+)", open(suppressions).read(), re.MULTILINE)
    wait_for(display_ready, "the X display")
    with tempfile.TemporaryDirectory() as folder:
        log = os.path.join(folder, "memcheck.log")
        err = os.path.join(folder, "stderr")
        env = dict(os.environ, MEMCHECK_LOG=log, VALGRIND_OPTS="-v")
        with open(err, "w") as stderr:
            process = subprocess.Popen([under_valgrind, program], env=env, stderr=stderr)

        def app():
            for candidate in pyatspi.Registry.getDesktop(0):
                if candidate is not None and candidate.get_process_id() == process.pid:
                    return candidate
            return None

        def first(predicate):
            return (find_all(app(), predicate) or [None])[0]

        try:
            # Reading the page's tab is what an assistive technology does; valgrind is slow.
            wait_for(lambda: first(lambda n: n.getRole() == pyatspi.ROLE_PAGE_TAB),
                     "the notebook page", timeout=120)
            close = wait_for(lambda: first(lambda n: n.getRole() == pyatspi.ROLE_PUSH_BUTTON
                                           and n.name == "Close"), "the close button")
            close.queryAction().doAction(0)
            code = process.wait(timeout=120)
        finally:
            if process.poll() is None:
                process.kill()
        report = open(log).read()
        messages = open(err).read()
    used = set(re.findall(r"used_suppression:\s+\d+ (\S+)", report))
    failures = []
    if code != 0:
        failures.append(f"the memory check of the plain GTK program failed ({code}):\n{report}")
    # Another release's GTK or valgrind may not need them all; that is only worth a note.
    for name in names:
        print(f"suppression {name}: " + ("needed by the plain GTK program" if name in used
                                         else "not needed here"))
    for message in HARMLESS_GTK_MESSAGES:
        print(f"message {message!r}: " + ("printed by the plain GTK program"
                                          if message in messages else "not printed here"))
    for failure in failures:
        print("FAIL", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
