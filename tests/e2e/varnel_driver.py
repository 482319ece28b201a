"""Drives the real varnel binary through the accessibility bus and xdotool."""

import os
import subprocess
import tempfile
import time

import pyatspi

# How long any one wait may take; a run under valgrind, many times slower, sets more.
TIMEOUT = float(os.environ.get("VARNEL_E2E_TIMEOUT", "30"))

# What GTK itself reports on standard error, with none of Varnel's code involved (the
# memcheck-gtk-alone test shows each with a plain GTK program); the README lists them.
HARMLESS_GTK_MESSAGES = [
    # An assistive technology asks a notebook page for its tab while the window goes.
    "gtk_notebook_get_tab_label: assertion 'list != NULL' failed",
]


def gtk_complaints(text):
    """The lines in which GLib or GTK reports a CRITICAL or a WARNING that is not harmless."""
    return [line for line in text.splitlines()
            if ("-CRITICAL **" in line or "-WARNING **" in line)
            and not any(message in line for message in HARMLESS_GTK_MESSAGES)]


class TestFailure(AssertionError):
    pass


def wait_for(predicate, what, timeout=TIMEOUT):
    """Polls `predicate` until it returns a true value, which is returned."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = predicate()
        except Exception as error:  # the tree changes under us while widgets come and go
            value, last_error = None, error
        if value:
            return value
        if time.monotonic() > deadline:
            # A mistake in the predicate itself shows here rather than as a bare timeout.
            cause = f"; the last try raised {last_error!r}" if last_error else ""
            raise TestFailure(f"timed out waiting for {what}{cause}")
        time.sleep(0.1)


def find_all(root, predicate):
    found = []
    stack = [root]
    while stack:
        node = stack.pop()
        if node is None:
            continue
        try:
            if predicate(node):
                found.append(node)
            stack.extend(reversed([node[i] for i in range(node.childCount)]))
        except Exception:
            continue
    return found


def is_showing(node):
    return node.getState().contains(pyatspi.STATE_SHOWING)


def role_named(role, name=None, showing=True):
    def predicate(node):
        return (node.getRole() == role and (name is None or node.name == name)
                and (not showing or is_showing(node)))
    return predicate


def centre(node):
    box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return box.x + box.width // 2, box.y + box.height // 2


def xdotool(*args):
    subprocess.run(["xdotool", *args], check=True)


def click_with_pointer(node):
    """A real pointer click, for buttons whose handler runs a modal dialog."""
    x, y = centre(node)
    # One xdotool run: the server takes the move and the click in order. (--sync would wait
    # forever when the pointer is already there.)
    xdotool("mousemove", str(x), str(y), "click", "1")


def on_wayland():
    return os.environ.get("GDK_BACKEND") == "wayland"


def press(node):
    """Presses a button as a user would, also one whose handler runs a modal dialog (an
    accessible action would wait for the dialog to end): a pointer click on X11; on Wayland,
    where no client knows where its windows are on the screen, the keyboard: the focus, then
    Return."""
    if not on_wayland():
        click_with_pointer(node)
        return
    node.queryComponent().grabFocus()
    wait_for(lambda: node.getState().contains(pyatspi.STATE_FOCUSED), f"the focus on {node.name}")
    xdotool("key", "Return")


STARTED = []


def display_ready():
    """True once the X server takes connections; xvfb-run may start us a little before that."""
    return subprocess.run(["xdotool", "getdisplaygeometry"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


class Varnel:
    def __init__(self, binary, args=(), env=None, prepare_home=None, launcher=None):
        """Starts `binary` with `args`; or runs `launcher` (such as gtk-launch), which starts
        the program as the desktop does, and then finds it on the bus by its name."""
        # A home of its own: no recent files shape the chooser, and the user's stay untouched.
        self._home = tempfile.TemporaryDirectory()
        settings = os.path.join(self._home.name, "config", "glib-2.0", "settings")
        os.makedirs(settings)
        with open(os.path.join(settings, "keyfile"), "w") as keyfile:
            # The chooser opens on a folder, where a typed path is taken as given.
            keyfile.write("[org/gtk/settings/file-chooser]\nstartup-mode='cwd'\n")
        self.home = self._home.name
        if prepare_home:
            prepare_home(self.home)  # the chooser opens on this folder
        gtk_settings = os.path.join(self._home.name, "config", "gtk-3.0")
        os.makedirs(gtk_settings)
        with open(os.path.join(gtk_settings, "settings.ini"), "w") as ini:
            # Popovers then take clicks as soon as they show.
            ini.write("[Settings]\ngtk-enable-animations=0\n")
        if env is None:
            env = dict(os.environ)
        env = dict(env, HOME=self._home.name, GSETTINGS_BACKEND="keyfile",
                   XDG_DATA_HOME=os.path.join(self._home.name, "data"),
                   XDG_CONFIG_HOME=os.path.join(self._home.name, "config"),
                   XDG_CACHE_HOME=os.path.join(self._home.name, "cache"))
        if env is None or "DISPLAY" in env:
            wait_for(display_ready, "the X display")
        self._out = tempfile.TemporaryFile()
        self._err = tempfile.TemporaryFile()
        self.launched = launcher is not None
        command = launcher if self.launched else [os.path.abspath(binary), *args]
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                        stdout=self._out, stderr=self._err, env=env,
                                        cwd=self._home.name)
        STARTED.append(self)
        self.returncode = None

    def app(self):
        def lookup():
            for app in pyatspi.Registry.getDesktop(0):
                if app is None:
                    continue
                if app.get_process_id() == self.process.pid or (self.launched
                                                                and app.name == "varnel"):
                    return app
            return None
        return wait_for(lookup, "varnel on the accessibility bus")

    def find(self, predicate, what, timeout=TIMEOUT):
        return wait_for(lambda: (find_all(self.app(), predicate) or [None])[0], what, timeout)

    def chooser(self):
        return self.find(role_named(pyatspi.ROLE_FILE_CHOOSER, "Datenbank öffnen"),
                         "the file chooser")

    def choose_file(self, path, confirm="button"):
        """Types `path` into the chooser's location bar and opens it with the Open button, or
        with the Return key when `confirm` is "return"."""
        x, y = centre(self.chooser())
        xdotool("mousemove", str(x), str(y), "key", "ctrl+l")
        entry = self.find(lambda n: n.getRole() == pyatspi.ROLE_TEXT and is_showing(n)
                          and n.getState().contains(pyatspi.STATE_FOCUSED), "the location entry")
        # Typed keys race the entry's inline completion; setting the text does not.
        entry.queryEditableText().setTextContents(path)
        self.find(lambda n: n.getRole() == pyatspi.ROLE_TEXT and is_showing(n)
                  and n.queryText().getText(0, -1) == path, "the typed path")
        if confirm == "return":
            xdotool("key", "Return")
        else:
            self.press_chooser_button("Open")

    def press_chooser_button(self, label):
        button = self.find(lambda n: n.getRole() == pyatspi.ROLE_PUSH_BUTTON and n.name == label
                           and is_showing(n), f"the chooser's {label} button")
        button.queryAction().doAction(0)

    def main_window(self):
        return self.find(role_named(pyatspi.ROLE_FRAME), "the main window")

    def device_table(self):
        self.main_window()
        return self.find(role_named(pyatspi.ROLE_TABLE), "the device table")

    def headers(self):
        table = self.device_table().queryTable()
        return [table.getColumnHeader(i).name for i in range(table.nColumns)]

    def rows(self):
        table = self.device_table().queryTable()
        return [[table.getAccessibleAt(r, c).name for c in range(table.nColumns)]
                for r in range(table.nRows)]

    def wait_rows(self, expected, what):
        wait_for(lambda: self.rows() == expected, what)

    def wait_exit(self, timeout=TIMEOUT):
        try:
            self.returncode = self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            raise TestFailure("varnel did not end")
        return self.returncode

    def stdout(self):
        self._out.seek(0)
        return self._out.read().decode("utf-8", "replace")

    def stderr(self):
        self._err.seek(0)
        return self._err.read().decode("utf-8", "replace")

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
