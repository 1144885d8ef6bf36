#!/usr/bin/python3
# Reads a running program through AT-SPI, as a screen reader does, and acts on it.
#   atspi_probe.py PID tree [TEXT_FILE]   the window tree of the program with process PID as
#                                         JSON lines on stdout (one object per accessible), and
#                                         indented for a person in TEXT_FILE
#   atspi_probe.py PID do ROLE NAME ACTION   performs ACTION on the first accessible of that
#                                            role and name; exits 1 when there is none
# SPDX-License-Identifier: MIT
import json
import sys
import time

import pyatspi


def application(pid):
    # The registry may take a moment to list an application that registered just now.
    for _ in range(50):
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is not None and app.get_process_id() == pid:
                return app
        time.sleep(0.1)
    sys.exit("no accessible application with process id %d" % pid)


def describe(node, path):
    try:
        action = node.queryAction()
        actions = [action.getName(i) for i in range(action.nActions)]
    except NotImplementedError:
        actions = []
    states = node.getState()
    labelled_by = []
    for relation in node.getRelationSet():
        if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY:
            labelled_by += [relation.getTarget(i).name for i in range(relation.getNTargets())]
    return {
        "path": path,
        "role": node.getRoleName(),
        "name": node.name,
        "description": node.description,
        "actions": actions,
        "checked": states.contains(pyatspi.STATE_CHECKED),
        "selected": states.contains(pyatspi.STATE_SELECTED),
        "showing": states.contains(pyatspi.STATE_SHOWING),
        "labelledBy": labelled_by,
    }


def walk(node, path="0"):
    yield node, describe(node, path)
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            yield from walk(child, "%s.%d" % (path, i))


def main():
    pid = int(sys.argv[1])
    command = sys.argv[2]
    app = application(pid)
    if command == "tree":
        lines = []
        for _, info in walk(app):
            print(json.dumps(info), flush=True)
            extra = ""
            if info["description"]:
                extra += " description=%r" % info["description"]
            if info["labelledBy"]:
                extra += " labelled-by=%r" % info["labelledBy"]
            if info["actions"]:
                extra += " actions=%s" % ",".join(info["actions"])
            if info["checked"]:
                extra += " checked"
            if info["selected"]:
                extra += " selected"
            depth = info["path"].count(".")
            lines.append("%s%s %r%s" % ("  " * depth, info["role"], info["name"], extra))
        if len(sys.argv) > 3:
            with open(sys.argv[3], "w", encoding="utf-8") as out:
                out.write("\n".join(lines) + "\n")
    elif command == "do":
        role, name, wanted = sys.argv[3], sys.argv[4], sys.argv[5]
        for node, info in walk(app):
            if info["role"] == role and info["name"] == name:
                action = node.queryAction()
                for i in range(action.nActions):
                    if action.getName(i) == wanted:
                        sys.exit(0 if action.doAction(i) else 2)
                sys.exit("%s %r has no action %s" % (role, name, wanted))
        sys.exit("no %s named %r" % (role, name))
    else:
        sys.exit("unknown command " + command)


main()
