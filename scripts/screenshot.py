#!/usr/bin/python3
"""Takes docs/screenshot.png: the real program showing the sample inventory.

Run by scripts/screenshot.sh inside a virtual display and its own session bus.
Usage: screenshot.py BINARY INVENTORY OUTPUT.png
"""

import os
import subprocess
import sys

import gi

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from varnel_driver import Varnel, wait_for  # noqa: E402
import pyatspi  # noqa: E402

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402


WIDTH, HEIGHT = 1500, 520


def main():
    binary, inventory, output = sys.argv[1:4]
    varnel = Varnel(binary)
    try:
        varnel.choose_file(os.path.abspath(inventory))
        wait_for(lambda: len(varnel.rows()) > 0, "the sample's rows")
        frame = varnel.main_window()
        # Wide enough for all twelve columns; the program itself sets no width.
        window = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid",
                                 str(varnel.process.pid)], check=True, capture_output=True,
                                text=True).stdout.split()[0]
        subprocess.run(["xdotool", "windowsize", window, str(WIDTH), str(HEIGHT)], check=True)
        wait_for(lambda: frame.queryComponent().getExtents(pyatspi.DESKTOP_COORDS).width
                 == WIDTH, "the wider window")
        table = varnel.device_table().queryTable()
        last = table.getColumnHeader(table.nColumns - 1).queryComponent()
        box = frame.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        edge = last.getExtents(pyatspi.DESKTOP_COORDS)
        if edge.x + edge.width > box.x + box.width:
            raise SystemExit(f"the last column ends at {edge.x + edge.width}, beyond the window")
        box = frame.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        Gdk.Display.get_default().sync()
        root = Gdk.get_default_root_window()
        picture = Gdk.pixbuf_get_from_window(root, box.x, box.y, box.width, box.height)
        picture.savev(output, "png", [], [])
        print(f"wrote {output} ({box.width}x{box.height})")
    finally:
        varnel.kill()


if __name__ == "__main__":
    main()
