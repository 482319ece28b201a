#!/usr/bin/python3
"""Takes docs/screenshot.png: the real program showing the sample inventory.

Run by scripts/screenshot.sh inside a virtual display and its own session bus.
Usage: screenshot.py BINARY INVENTORY OUTPUT.png
"""

import os
import sys

import gi

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from varnel_driver import Varnel, wait_for  # noqa: E402
import pyatspi  # noqa: E402

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402


def main():
    binary, inventory, output = sys.argv[1:4]
    varnel = Varnel(binary)
    try:
        varnel.choose_file(os.path.abspath(inventory))
        wait_for(lambda: len(varnel.rows()) > 0, "the sample's rows")
        frame = varnel.main_window()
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
