"""End-to-end scenarios of the varnel binary: shell_e2e.py BINARY SCENARIO.

Runs inside a virtual display and its own session bus, so that the accessibility bus is there.
"""

import contextlib
import os
import sqlite3
import subprocess
import sys
import tempfile

import pyatspi

from varnel_driver import STARTED, TestFailure, Varnel, centre, click_with_pointer, find_all, \
    gtk_complaints, is_showing, on_wayland, press, role_named, wait_for, xdotool

COLUMNS = ["kbwID", "serialNo", "vendor", "model", "cpuArch", "ramSize", "hddSize", "mac", "os",
           "hostName", "onLine", "notice"]


def device(prefix):
    return [f"{prefix}-{i}" for i in range(12)]


def make_inventory(path, tables, journal_mode="delete"):
    with contextlib.closing(sqlite3.connect(path)) as db, db:
        db.execute(f"PRAGMA journal_mode={journal_mode}")
        for name, rows in tables.items():
            db.execute(f'CREATE TABLE "{name}" ({", ".join(c + " TEXT" for c in COLUMNS)})')
            db.executemany(f'INSERT INTO "{name}" VALUES ({",".join("?" * 12)})', rows)


def add_device(path, table, row):
    with contextlib.closing(sqlite3.connect(path)) as db, db:
        db.execute(f'INSERT INTO "{table}" VALUES ({",".join("?" * 12)})', row)


def start_on_inventory(binary, folder, tables):
    """Varnel started on a new inventory of `tables`, chosen in its file chooser."""
    path = os.path.join(folder, "inventory.sqlite")
    make_inventory(path, tables)
    varnel = Varnel(binary)
    varnel.choose_file(path)
    return varnel, path


def expect(condition, message):
    if not condition:
        raise TestFailure(message)


def expect_stop(varnel, stderr_part):
    code = varnel.wait_exit()
    expect(code != 0, f"exit status {code}, expected a stop")
    expect(stderr_part in varnel.stderr(), f"stderr {varnel.stderr()!r} lacks {stderr_part!r}")


def close_main_window(varnel):
    close = varnel.find(lambda n: n.getRole() == pyatspi.ROLE_PUSH_BUTTON and n.name == "Close"
                        and is_showing(n), "the header bar's close button")
    close.queryAction().doAction(0)
    code = varnel.wait_exit()
    expect(code == 0, f"closing the main window ended with {code}: {varnel.stderr()}")
    complaints = gtk_complaints(varnel.stderr())
    expect(not complaints, f"GTK complained: {complaints}")


def scenario_decline_cancel(binary, folder):
    varnel = Varnel(binary)
    varnel.chooser()
    varnel.press_chooser_button("Cancel")
    expect_stop(varnel, "Please select a file!\n")
    expect(varnel.stdout() == "", "unexpected standard output")


def scenario_decline_close(binary, folder):
    varnel = Varnel(binary)
    chooser = varnel.chooser()
    # Escape closes the dialog window, as the window's close does.
    x, y = centre(chooser)
    xdotool("mousemove", str(x), str(y), "key", "Escape")
    expect_stop(varnel, "Please select a file!\n")


def scenario_accept_shows_rows_and_close_ends(binary, folder):
    varnel, _ = start_on_inventory(
        binary, folder, {"Zimmer": [device("z1")], "Beta": [device("b1"), device("b2")]})
    expect(varnel.headers() == COLUMNS, f"headers {varnel.headers()}")
    varnel.wait_rows([device("b1"), device("b2"), device("z1")], "the inventory's rows")
    close_main_window(varnel)


def scenario_refresh_shows_changes(binary, folder):
    varnel, path = start_on_inventory(binary, folder, {"Raum": [device("r1")]})
    varnel.wait_rows([device("r1")], "the first rows")
    add_device(path, "Raum", device("r2"))
    with contextlib.closing(sqlite3.connect(path)) as db, db:
        db.execute('UPDATE "Raum" SET notice = ? WHERE kbwID = ?', ("geändert", "r1-0"))
    click_refresh(varnel)
    varnel.wait_rows([device("r1")[:11] + ["geändert"], device("r2")], "the refreshed rows")

    # A refresh after the file went away stops with the path named, and creates nothing.
    os.remove(path)
    click_refresh(varnel)
    expect_stop(varnel, path)
    expect(not os.path.exists(path), "the refresh created the missing inventory")


def about_dialog(varnel):
    """The about dialog, once it shows."""
    # GTK titles the dialog after its program name, in GTK's own language.
    return varnel.find(lambda n: n.getRole() == pyatspi.ROLE_DIALOG and "Varnel" in n.name
                       and is_showing(n), "the about dialog")


def close_dialog(varnel, dialog):
    """Presses the Close button of `dialog` and waits until it hides."""
    close = varnel.find(lambda n: n.getRole() == pyatspi.ROLE_PUSH_BUTTON and n.name == "Close"
                        and is_showing(n) and _inside(n, dialog), "the dialog's close button")
    close.queryAction().doAction(0)
    wait_for(lambda: not is_showing(dialog), "the dialog to hide")


def scenario_about_opens_repeatedly(binary, folder):
    varnel, _ = start_on_inventory(binary, folder, {})
    varnel.wait_rows([], "an empty device table")
    for _ in range(2):
        menu = varnel.find(role_named(pyatspi.ROLE_TOGGLE_BUTTON, "Menu"), "the help menu")
        if not menu.getState().contains(pyatspi.STATE_CHECKED):  # it may still be open
            menu.queryAction().doAction(0)
        entry = varnel.find(role_named(pyatspi.ROLE_PUSH_BUTTON, "Über Varnel"), "the about entry")
        click_with_pointer(entry)
        dialog = about_dialog(varnel)
        labels = [n.name for n in find_all(dialog, lambda n: n.getRole() == pyatspi.ROLE_LABEL)]
        expect(any("Varnel" in label for label in labels), f"about labels {labels}")
        expect(any("3.0" in label for label in labels), f"no version in {labels}")
        close_dialog(varnel, dialog)
    close_main_window(varnel)


def scenario_record_controls_open_nothing(binary, folder):
    """The edit menu's four entries and the lend and return buttons open no record dialog."""
    varnel, _ = start_on_inventory(binary, folder, {})
    varnel.wait_rows([], "an empty device table")
    for name in ["Gerät hinzufügen", "Person hinzufügen", "Gerät entfernen", "Person entfernen"]:
        menu = varnel.find(role_named(pyatspi.ROLE_TOGGLE_BUTTON, "Edit"), "the edit menu")
        if not menu.getState().contains(pyatspi.STATE_CHECKED):  # it may still be open
            menu.queryAction().doAction(0)
        click_with_pointer(varnel.find(role_named(pyatspi.ROLE_PUSH_BUTTON, name), name))
    for name in ["Gerät ausleihen", "Gerät zurückgeben"]:
        click_with_pointer(varnel.find(role_named(pyatspi.ROLE_PUSH_BUTTON, name), name))
    # Clicks are handled in order: once the about dialog, opened last, shows, every click
    # before it has had its effect.
    menu = varnel.find(role_named(pyatspi.ROLE_TOGGLE_BUTTON, "Menu"), "the help menu")
    if not menu.getState().contains(pyatspi.STATE_CHECKED):
        menu.queryAction().doAction(0)
    click_with_pointer(varnel.find(role_named(pyatspi.ROLE_PUSH_BUTTON, "Über Varnel"),
                                   "the about entry"))
    about = about_dialog(varnel)
    shown = [n.name for n in find_all(varnel.app(), role_named(pyatspi.ROLE_DIALOG))]
    expect(shown == [about.name], f"dialogs showing: {shown}")
    close_dialog(varnel, about)
    close_main_window(varnel)


def _inside(node, ancestor):
    while node is not None:
        if node == ancestor:
            return True
        node = node.parent
    return False


def scenario_arguments_change_nothing(binary, folder):
    path = os.path.join(folder, "inventory.sqlite")
    make_inventory(path, {"a": [device("a1")]})
    other = os.path.join(folder, "other.sqlite")
    make_inventory(other, {"b": [device("b1")]})
    # Were --display honoured, no window would reach this display.
    varnel = Varnel(binary, ["--display=:4242", "--gtk-debug=all", "--name=x", other])
    varnel.choose_file(path)
    varnel.wait_rows([device("a1")], "the chosen file's rows")
    expect(varnel.stderr() == "", f"stderr {varnel.stderr()!r}")
    close_main_window(varnel)


def scenario_no_display(binary, folder):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    varnel = Varnel(binary, env=env)
    code = varnel.wait_exit()
    expect(varnel.stdout() == "Failed to initialize GTK.\n", f"stdout {varnel.stdout()!r}")
    expect(code == 1, f"exit status {code}")


def snapshot(folder):
    """Every file in `folder` with its bytes."""
    files = {}
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            files[name] = f.read()
    return files


def click_refresh(varnel):
    refresh = varnel.find(lambda n: n.name == "Refresh" and is_showing(n), "the refresh button")
    refresh.queryAction().doAction(0)


def scenario_files_untouched(binary, folder):
    for mode in ("delete", "wal"):
        inventory = os.path.join(folder, mode)
        os.mkdir(inventory)
        path = os.path.join(inventory, "inventory.sqlite")
        make_inventory(path, {"a": [device("a1")], "b": [device("b1")]}, journal_mode=mode)
        before = snapshot(inventory)
        expect(list(before) == ["inventory.sqlite"], f"{mode}: writer left {list(before)}")
        varnel = Varnel(binary)
        varnel.choose_file(path)
        varnel.wait_rows([device("a1"), device("b1")], f"{mode}: the first load")
        click_refresh(varnel)
        varnel.wait_rows([device("a1"), device("b1")], f"{mode}: the refresh")
        close_main_window(varnel)
        after = snapshot(inventory)
        expect(list(after) == list(before), f"{mode}: files now {list(after)}")
        expect(after == before, f"{mode}: the inventory's bytes changed")


class ExclusiveLock:
    """Another process's exclusive lock on an inventory in rollback journal mode."""

    def __init__(self, path):
        self.db = sqlite3.connect(path, isolation_level=None)
        self.db.execute("BEGIN EXCLUSIVE")

    def release(self):
        self.db.execute("COMMIT")
        self.db.close()


def has_open(pid, path):
    fds = f"/proc/{pid}/fd"
    for fd in os.listdir(fds):
        try:
            if os.readlink(os.path.join(fds, fd)) == path:
                return True
        except OSError:
            pass
    return False


def scenario_lock_at_startup_stops(binary, folder):
    path = os.path.join(folder, "inventory.sqlite")
    make_inventory(path, {"a": [device("a1")]})
    lock = ExclusiveLock(path)
    varnel = Varnel(binary)
    varnel.choose_file(path)
    expect_stop(varnel, "SQLite error 5:")
    expect(path in varnel.stderr(), f"no path in {varnel.stderr()!r}")
    lock.release()


def scenario_lock_on_refresh_stops(binary, folder):
    varnel, path = start_on_inventory(binary, folder, {"a": [device("a1")]})
    varnel.wait_rows([device("a1")], "the first load")
    lock = ExclusiveLock(path)
    click_refresh(varnel)
    expect_stop(varnel, "SQLite error 5:")
    lock.release()


def scenario_lock_released_in_time_loads(binary, folder):
    path = os.path.join(folder, "inventory.sqlite")
    make_inventory(path, {"a": [device("a1")]})
    lock = ExclusiveLock(path)
    varnel = Varnel(binary)
    varnel.choose_file(path)
    # Once the reader has the file open it is waiting on the lock; let go of it then.
    wait_for(lambda: has_open(varnel.process.pid, path), "varnel to open the inventory")
    lock.release()
    varnel.wait_rows([device("a1")], "the load after the lock went")
    close_main_window(varnel)


def scenario_accessible_names(binary, folder):
    varnel, path = start_on_inventory(binary, folder, {"a": [device("a1")]})
    expect(varnel.headers() == COLUMNS, f"column headers {varnel.headers()}")
    # The icon-only controls of the header bar, found by kind rather than by name.
    frame = varnel.main_window()
    labelled = {"Gerät ausleihen", "Gerät zurückgeben", "Edit", "Minimize", "Maximize", "Close"}
    buttons = find_all(frame, lambda n: n.getRole() == pyatspi.ROLE_PUSH_BUTTON and is_showing(n)
                       and n.name not in labelled)
    toggles = find_all(frame, lambda n: n.getRole() == pyatspi.ROLE_TOGGLE_BUTTON
                       and is_showing(n) and n.name not in labelled)
    expect(len(buttons) == 1, f"icon-only buttons {[b.name for b in buttons]}")
    expect(len(toggles) == 1, f"icon-only menu buttons {[t.name for t in toggles]}")
    refresh, help_menu = buttons[0], toggles[0]
    print(f"announced: refresh button {refresh.name!r}, help menu {help_menu.name!r}")
    expect(refresh.name.strip() != "", "the refresh button has no accessible name")
    expect(help_menu.name.strip() != "", "the help menu button has no accessible name")
    # The names belong to the controls that act: the refresh button reloads.
    add_device(path, "a", device("a2"))
    refresh.queryAction().doAction(0)
    varnel.wait_rows([device("a1"), device("a2")], "the rows after the named refresh")
    help_menu.queryAction().doAction(0)
    varnel.find(role_named(pyatspi.ROLE_PUSH_BUTTON, "Über Varnel"), "the help menu's entry")
    close_main_window(varnel)


def scenario_non_utf8_file_name(binary, folder):
    name = b"Ger\xe4te.sqlite"  # Latin-1: not UTF-8, yet a valid file name
    rows = [device("g1")]

    def prepare(home):
        path = os.path.join(folder, "inventory.sqlite")
        make_inventory(path, {"Raum": rows})
        os.rename(path, os.path.join(os.fsencode(home), name))

    varnel = Varnel(binary, prepare_home=prepare)
    files = varnel.find(lambda n: n.getRole() == pyatspi.ROLE_TABLE and n.name == "Files"
                        and is_showing(n), "the chooser's file list")
    table = files.queryTable()

    def file_row():  # the only row with a size is the inventory; folders have none
        sized = [r for r in range(table.nRows) if table.getAccessibleAt(r, 1).name]
        return sized[0] + 1 if len(sized) == 1 else None

    row = wait_for(file_row, "the inventory in the file list") - 1
    click_with_pointer(table.getAccessibleAt(row, 1))
    wait_for(lambda: table.isRowSelected(row), "the inventory to be selected")
    varnel.press_chooser_button("Open")
    varnel.wait_rows(rows, "the rows of the file with the Latin-1 name")

    raw_path = os.path.join(os.fsencode(varnel.home), name)
    add_device(raw_path, "Raum", device("g2"))
    click_refresh(varnel)
    varnel.wait_rows([device("g1"), device("g2")], "the refreshed rows of the same file")
    close_main_window(varnel)
    expect(os.listdir(os.fsencode(varnel.home)).count(name) == 1, "the file was not kept")


def scenario_journey(binary, folder):
    """The whole life of the program in one run, for the memory checker: the chooser confirmed
    with Return, the load, the edit menu, a refresh, a header sort, the help menu and the about
    dialog twice, and the close with the help menu still open. GTK reports nothing on the way.
    The same on X11 and, with GDK_BACKEND=wayland, under a Wayland compositor."""
    path = os.path.join(folder, "inventory.sqlite")
    make_inventory(path, {"Raum": [device("r2"), device("r1")]})
    varnel = Varnel(binary)
    varnel.choose_file(path, confirm="return")
    varnel.wait_rows([device("r2"), device("r1")], "the first load")
    if on_wayland():
        # GTK falls back to no other backend, but a window on the X display would give it away.
        windows = subprocess.run(["xdotool", "search", "--pid", str(varnel.process.pid)],
                                 stdout=subprocess.PIPE, check=False).stdout
        expect(not windows.strip(), "varnel has a window on the X display, not under Wayland")
    edit = varnel.find(role_named(pyatspi.ROLE_TOGGLE_BUTTON, "Edit"), "the edit menu")
    edit.queryAction().doAction(0)
    press(varnel.find(role_named(pyatspi.ROLE_PUSH_BUTTON, "Gerät hinzufügen"),
                      "the edit menu's first entry"))
    add_device(path, "Raum", device("r3"))
    click_refresh(varnel)
    varnel.wait_rows([device("r2"), device("r1"), device("r3")], "the refreshed rows")
    varnel.device_table().queryTable().getColumnHeader(0).queryAction().doAction(0)
    varnel.wait_rows([device("r1"), device("r2"), device("r3")], "the rows sorted by kbwID")
    # The page's tab takes the focus, which the help menu hands back when it closes. A pointer
    # click, so that the tab has the focus before the menu opens; a tab takes no keyboard focus
    # through the accessibility bus, so on Wayland the table keeps it.
    if not on_wayland():
        click_with_pointer(varnel.find(role_named(pyatspi.ROLE_PAGE_TAB),
                                       "the devices page's tab"))
    for _ in range(2):
        menu = varnel.find(role_named(pyatspi.ROLE_TOGGLE_BUTTON, "Menu"), "the help menu")
        if not menu.getState().contains(pyatspi.STATE_CHECKED):  # it may still be open
            press(menu)
        press(varnel.find(role_named(pyatspi.ROLE_PUSH_BUTTON, "Über Varnel"), "the about entry"))
        close_dialog(varnel, about_dialog(varnel))
    # The help menu stays open after the about dialog, and the window is closed with it open.
    varnel.find(role_named(pyatspi.ROLE_PUSH_BUTTON, "Über Varnel"), "the open help menu")
    close_main_window(varnel)


def list_scenarios():
    return [name[len("scenario_"):] for name in globals() if name.startswith("scenario_")]


def main():
    if sys.argv[1:] == ["--list"]:
        print("\n".join(list_scenarios()))
        return 0
    binary, name = sys.argv[1], sys.argv[2]
    scenario = globals()[f"scenario_{name}"]
    with tempfile.TemporaryDirectory() as folder:
        try:
            scenario(binary, folder)
        except TestFailure as failure:
            print(f"FAIL {name}: {failure}")
            for varnel in STARTED:
                print(f"varnel exit {varnel.process.poll()}, stdout:\n{varnel.stdout()}"
                      f"stderr:\n{varnel.stderr()}")
            print("0 passed, 1 failed")
            return 1
        finally:
            for varnel in STARTED:
                varnel.kill()
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
