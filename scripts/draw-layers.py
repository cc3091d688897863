#!/usr/bin/env python3
"""Draws the layers of the build from its targets, or checks the README's picture against them.

Configures the project into a temporary folder with `cmake --graphviz`, keeps the project's own
libraries and executables (test programs, benchmarks and imported targets left out), reduces the
link graph to its direct edges and prints one line per target, from the top layer down:

    LEVEL  TARGET  → DIRECT DEPENDENCIES

The level of a target is one more than the highest level among the targets it links (0 for a target
that links none of ours), so every arrow points to a lower line.

Usage:
  draw-layers.py REPOSITORY_ROOT            prints the picture
  draw-layers.py REPOSITORY_ROOT --check    compares it with the README block that follows
                                            "### Layers and build targets"; exit 1 on a difference
"""

import os
import re
import subprocess
import sys
import tempfile

NODE = re.compile(r'^\s*"(node\d+)" \[ label = "([^"]+)"')
EDGE = re.compile(r'^\s*"(node\d+)" -> "(node\d+)"')
NOT_OURS = re.compile(r"::|/|^benchmark|^<")
TEST_PROGRAM = re.compile(r"_(tests|bench|child)$|^stun_test_server$|^stun_load$|^layering_probe_")
README_HEADING = "### Layers and build targets"


def graph(root):
    with tempfile.TemporaryDirectory() as build:
        dot = os.path.join(build, "targets.dot")
        subprocess.run(
            ["cmake", "-S", root, "-B", build, "-G", "Ninja", f"--graphviz={dot}"],
            check=True, stdout=subprocess.DEVNULL)
        with open(dot, encoding="utf-8") as file:
            text = file.read()
    names = {}
    edges = []
    for line in text.splitlines():
        if match := NODE.match(line):
            names[match.group(1)] = match.group(2)
        elif match := EDGE.match(line):
            edges.append((match.group(1), match.group(2)))
    ours = {
        node: name for node, name in names.items()
        if not NOT_OURS.search(name) and not TEST_PROGRAM.search(name) and name != "Legend"}
    links = {name: set() for name in ours.values()}
    for source, target in edges:
        if source in ours and target in ours:
            links[ours[source]].add(ours[target])
    return links


def reachable(links, start):
    seen = set()
    stack = list(links[start])
    while stack:
        name = stack.pop()
        if name not in seen:
            seen.add(name)
            stack.extend(links[name])
    return seen


def direct(links):
    """The transitive reduction: a link is kept unless another link already reaches its target."""
    result = {}
    for name, targets in links.items():
        result[name] = {
            target for target in targets
            if not any(target in reachable(links, other) for other in targets if other != target)}
    return result


def levels(links):
    level = {}

    def of(name):
        if name not in level:
            level[name] = 1 + max((of(target) for target in links[name]), default=-1)
        return level[name]

    for name in links:
        of(name)
    return level


def picture(root):
    links = graph(root)
    reduced = direct(links)
    level = levels(links)
    width = max(len(name) for name in links)
    lines = []
    for name in sorted(links, key=lambda n: (-level[n], n)):
        targets = ", ".join(sorted(reduced[name], key=lambda n: (-level[n], n)))
        arrow = f"  → {targets}" if targets else ""
        lines.append(f"{level[name]:>2}  {name:<{width}}{arrow}".rstrip())
    return lines


def readme_picture(root):
    with open(os.path.join(root, "README.md"), encoding="utf-8") as readme:
        lines = readme.read().splitlines()
    start = lines.index(README_HEADING)
    fence = next(i for i in range(start + 1, len(lines)) if lines[i].startswith("```"))
    end = next(i for i in range(fence + 1, len(lines)) if lines[i].startswith("```"))
    return lines[fence + 1:end]


def main():
    if len(sys.argv) not in (2, 3) or (len(sys.argv) == 3 and sys.argv[2] != "--check"):
        raise SystemExit(__doc__)
    root = sys.argv[1]
    drawn = picture(root)
    if len(sys.argv) == 2:
        print("\n".join(drawn))
        return 0
    documented = readme_picture(root)
    if documented == drawn:
        print(f"README Layers: {len(drawn)} targets, the picture matches the build")
        return 0
    print("README Layers: the picture differs from the build's targets; it should read:")
    print("\n".join(drawn))
    return 1


if __name__ == "__main__":
    sys.exit(main())
