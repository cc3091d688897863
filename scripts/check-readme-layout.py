#!/usr/bin/env python3
"""Checks that the README's Layout section matches the tracked tree.

The Layout section is the first fenced block after "## Layout". Its entries are folder paths that
end in "/": a line starting at column 0 names a top-level folder (or a deeper path such as
"network/http/server"); a line indented by two spaces lists sub-folders of the last top-level folder
(one or several, as "utils/ utils/db/ aio/"). Deeper-indented lines continue a description.

Two rules:
  1. every listed folder holds tracked files;
  2. every tracked top-level folder is listed, and where the README lists sub-folders of a
     top-level folder, every tracked folder below it lies in one of the listed ones.

Usage: check-readme-layout.py REPOSITORY_ROOT. Exit code 0 when both hold, 1 with one line per
mismatch otherwise.
"""

import os
import subprocess
import sys

CONTINUATION_INDENT = 4


def layout_block(readme_text):
    lines = readme_text.splitlines()
    try:
        start = next(i for i, line in enumerate(lines) if line.strip() == "## Layout")
    except StopIteration:
        raise SystemExit("README has no '## Layout' section")
    fence = next(i for i in range(start + 1, len(lines)) if lines[i].startswith("```"))
    end = next(i for i in range(fence + 1, len(lines)) if lines[i].startswith("```"))
    return lines[fence + 1:end]


def listed_folders(block):
    """Returns the listed folder paths, without trailing slashes."""
    folders = []
    top = None
    for line in block:
        if not line.strip():
            continue
        indent = len(line) - len(line.lstrip(" "))
        if indent >= CONTINUATION_INDENT:
            continue
        tokens = line.split()
        if indent == 0:
            top = tokens[0].rstrip("/")
            folders.append(top)
            continue
        if top is None:
            raise SystemExit(f"README Layout: indented entry before any folder: {line!r}")
        for token in tokens:
            if not token.endswith("/"):
                break
            folders.append(f"{top}/{token.rstrip('/')}")
    return folders


def tracked_files(root):
    try:
        output = subprocess.run(
            ["git", "-C", root, "ls-files"], check=True, capture_output=True, text=True).stdout
        return [path for path in output.splitlines() if path]
    except (OSError, subprocess.CalledProcessError):
        files = []
        for folder, subfolders, names in os.walk(root):
            subfolders[:] = [
                name for name in subfolders
                if not name.startswith(".") and not name.startswith("build")]
            for name in names:
                files.append(os.path.relpath(os.path.join(folder, name), root))
        return files


def tracked_folders(files):
    folders = set()
    for path in files:
        parts = path.split("/")[:-1]
        if not parts or parts[0].startswith("."):
            continue
        for depth in range(1, len(parts) + 1):
            folders.add("/".join(parts[:depth]))
    return folders


def is_within(folder, ancestor):
    return folder == ancestor or folder.startswith(ancestor + "/")


def mismatches(listed, tracked):
    problems = []
    for folder in listed:
        if folder not in tracked:
            problems.append(f"listed but holds no tracked file: {folder}/")
    listed_tops = {folder.split("/")[0] for folder in listed}
    for folder in sorted(tracked):
        top = folder.split("/")[0]
        if "/" not in folder:
            if top not in listed_tops:
                problems.append(f"tracked but not listed: {folder}/")
            continue
        below = [entry for entry in listed if "/" in entry and entry.split("/")[0] == top]
        if any(is_within(entry, folder) for entry in below):
            continue  # a folder on the way to a listed one
        if below and not any(is_within(folder, entry) for entry in below):
            problems.append(f"tracked but in no listed folder: {folder}/")
    return problems


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    root = sys.argv[1]
    with open(os.path.join(root, "README.md"), encoding="utf-8") as readme:
        listed = listed_folders(layout_block(readme.read()))
    problems = mismatches(listed, tracked_folders(tracked_files(root)))
    for problem in problems:
        print(f"README Layout: {problem}")
    if problems:
        return 1
    print(f"README Layout: {len(listed)} folders listed, all match the tree")
    return 0


if __name__ == "__main__":
    sys.exit(main())
