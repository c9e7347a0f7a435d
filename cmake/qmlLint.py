#!/usr/bin/env python3
"""Runs qmllint over the QML module and fails on any warning it prints, except two kinds that
Qt 6.4's qmllint cannot be told about: an unqualified access to a root-context property the
program publishes (named in qml/qmllint-context.txt) and the false reports listed below.

usage: qmlLint.py <qmllint> <import dir> <source dir> <file>...
"""
import json
import os
import re
import subprocess
import sys
import tempfile

# What Qt 6.4's qmllint reports although the code is right.
FALSE_REPORTS = [
    # Qt.callLater is a documented method; 6.4 types it as a plain QJSValue property.
    r'^Property "callLater" is a QJSValue property',
    # ScriptAction.script takes a script, which 6.4 checks as if it were a value binding.
    r'^Cannot assign binding of type \w+ to QQmlScriptString',
    # Debian's Qt5Compat package installs GraphicalEffects without its private qmltypes.
    r'^Warnings occurred while importing module "Qt5Compat\.GraphicalEffects"',
    r'^QML types file does not exist: .*/Qt5Compat/GraphicalEffects/private/plugins\.qmltypes',
    # Qt.application is a QQuickApplication at run time, which adds `state`.
    r'^Property "state" not found on type "QQmlApplication"',
]


def main():
    qmllint, import_dir, source_dir, files = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
    with open(os.path.join(source_dir, "qml", "qmllint-context.txt"), encoding="utf-8") as f:
        context_names = {line.split("#")[0].strip() for line in f} - {""}
    with tempfile.TemporaryDirectory() as tmp:
        report = os.path.join(tmp, "lint.json")
        # Ids on objects of deferred properties (a control's contentItem) are the house style.
        subprocess.run([qmllint, "-I", import_dir, "--deferred-property-id", "disable",
                        "--json", report] + files,
                       cwd=source_dir, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(report, encoding="utf-8") as f:
            result = json.load(f)

    problems = []
    for entry in result.get("files", []):
        path = entry["filename"]
        with open(path, encoding="utf-8") as f:
            text = f.read()
        lines = text.split("\n")
        ids = set(re.findall(r"^\s*id:\s*(\w+)", text, re.M))
        for warning in entry.get("warnings", []):
            if warning.get("type") not in ("warning", "critical"):
                continue
            message = warning.get("message", "")
            line, column = warning.get("line", 0), warning.get("column", 0)
            if message == "Unqualified access" and line > 0:
                name = re.match(r"\w*", lines[line - 1][column - 1:]).group(0)
                # Qt 6.4's qmllint reports every use of a document's own ids inside a delegate or
                # other component of that document, which the engine resolves; 6.5 lets a file
                # say so (ComponentBehavior: Bound), 6.4 cannot.
                if name in context_names or name in ids:
                    continue
                message += ": " + name
            elif any(re.search(pattern, message) for pattern in FALSE_REPORTS):
                continue
            problems.append("%s:%d:%d: %s" % (os.path.relpath(path, source_dir), line, column,
                                              message.splitlines()[0]))
        if not entry.get("success", True) and not entry.get("warnings"):
            problems.append("%s: qmllint failed" % os.path.relpath(path, source_dir))

    for problem in problems:
        print(problem)
    print("qmllint: %d file(s), %d problem(s)" % (len(result.get("files", [])), len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
