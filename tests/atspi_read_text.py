#!/usr/bin/python3
# Reads one accessible of a running program through the accessibility bus, as a screen reader
# does, and prints what it found as JSON: its role, whether it is read-only and multi-line, its
# whole text and the line at a given offset. Arguments: the program's process id, the
# accessible's name, the offset of the line to read.
import json
import sys
import time
import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def find(node, name, depth=0):
    if node is None or depth > 60:
        return None
    try:
        if node.get_name() == name:
            return node
        count = node.get_child_count()
    except Exception:
        return None
    for i in range(count):
        found = find(node.get_child_at_index(i), name, depth + 1)
        if found is not None:
            return found
    return None


def main():
    pid, name, line_offset = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            if app is None or app.get_process_id() != pid:
                continue
            node = find(app, name)
            if node is None:
                continue
            states = node.get_state_set()
            count = Atspi.Text.get_character_count(node)
            # The boundary form: Qt's bridge does not answer the newer granularity form.
            warnings.simplefilter("ignore", DeprecationWarning)
            line = Atspi.Text.get_text_at_offset(node, line_offset, Atspi.TextBoundaryType.LINE_START)
            print(json.dumps({
                "role": node.get_role_name(),
                "readOnly": states.contains(Atspi.StateType.READ_ONLY),
                "multiLine": states.contains(Atspi.StateType.MULTI_LINE),
                "editable": states.contains(Atspi.StateType.EDITABLE),
                "count": count,
                "text": Atspi.Text.get_text(node, 0, count),
                "line": line.content,
            }))
            return 0
        time.sleep(0.1)
    print(json.dumps({"error": "no accessible named %s in process %d" % (name, pid)}))
    return 1


if __name__ == "__main__":
    sys.exit(main())
