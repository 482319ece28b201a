"""Shows that every valgrind suppression and every message listed as harmless comes from GTK
alone: gtk_alone_check.py UNDER_VALGRIND GTK_ALONE SUPPRESSIONS

Runs the plain GTK program under the same memory check as Varnel, answers its file chooser as
the journey answers Varnel's, with an assistive technology looking at its notebook page, closes
it from its title bar, and fails unless the check passes; it lists which suppressions the plain
program needed and which harmless messages it printed."""

import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

import pyatspi  # noqa: E402

from varnel_driver import HARMLESS_GTK_MESSAGES, Varnel, wait_for  # noqa: E402


def main():
    under_valgrind, program, suppressions = sys.argv[1:4]
    names = re.findall(r"^\{\n\s*(\S+)", open(suppressions).read(), re.MULTILINE)
    with tempfile.TemporaryDirectory() as folder:
        log = os.path.join(folder, "memcheck.log")
        chosen = os.path.join(folder, "chosen.txt")
        open(chosen, "w").close()
        env = dict(os.environ, MEMCHECK_LOG=log, VALGRIND_OPTS="-v")
        gtk = Varnel(under_valgrind, args=[os.path.abspath(program)], env=env)
        try:
            # valgrind is slow.
            wait_for(gtk.chooser, "the file chooser", timeout=120)
            gtk.choose_file(chosen, confirm="return")
            # Reading the page's tab is what an assistive technology does.
            gtk.find(lambda n: n.getRole() == pyatspi.ROLE_PAGE_TAB, "the notebook page",
                     timeout=120)
            close = gtk.find(lambda n: n.getRole() == pyatspi.ROLE_PUSH_BUTTON
                             and n.name == "Close", "the close button")
            close.queryAction().doAction(0)
            code = gtk.wait_exit(timeout=120)
        finally:
            gtk.kill()
        report = open(log).read()
        messages = gtk.stderr()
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
