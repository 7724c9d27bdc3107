#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Makes DIR a directory of links to the commands that a fresh Debian machine would have after
installing only the packages named: those of every package of priority "required" (what a
minimal Debian system holds), and of the named packages with everything they depend on. With
PATH=DIR, a script that runs a command it never installed fails with "command not found", as it
would on a fresh machine.

    scripts/fresh-path.py DIR PACKAGE...
"""
import os
import re
import subprocess
import sys

COMMAND_DIRS = ("/usr/bin", "/bin", "/usr/sbin", "/sbin")
FIELDS = "${Package}\t${Priority}\t${Provides}\t${Pre-Depends}, ${Depends}\t${db:Status-Abbrev}\n"


def installed_packages():
    """name -> (priority, [[alternative, ...], ...]), and virtual name -> providers."""
    listing = subprocess.run(["dpkg-query", "-W", f"-f={FIELDS}"], check=True,
                             capture_output=True, text=True).stdout
    packages, providers = {}, {}
    for line in listing.splitlines():
        name, priority, provides, depends, status = line.split("\t")
        if not status.startswith("ii"):
            continue
        packages[name] = (priority, [
            [re.split(r"[ :(]", alternative.strip())[0] for alternative in group.split("|")]
            for group in depends.split(",") if group.strip()])
        for virtual in provides.split(","):
            if virtual.strip():
                providers.setdefault(re.split(r"[ (]", virtual.strip())[0], []).append(name)
    return packages, providers


def closure(roots, packages, providers):
    chosen, pending = set(), list(roots)
    while pending:
        name = pending.pop()
        if name in chosen:
            continue
        chosen.add(name)
        for group in packages[name][1]:
            candidates = [c for a in group for c in ([a] if a in packages else providers.get(a, []))]
            if candidates and not any(c in chosen for c in candidates):
                pending.append(candidates[0])
    return chosen


def link_alternatives(target, commands):
    """Names made by update-alternatives (awk, for one) belong to no package's file list: each
    gets the first of its choices that the fresh machine has, whatever this machine chose."""
    names = subprocess.run(["update-alternatives", "--get-selections"], check=True,
                           capture_output=True, text=True).stdout.split()[::3]
    for name in names:
        query = subprocess.run(["update-alternatives", "--query", name], capture_output=True,
                               text=True).stdout.splitlines()
        link = next((line.split(": ", 1)[1] for line in query if line.startswith("Link: ")), "")
        choices = [line.split(": ", 1)[1] for line in query if line.startswith("Alternative: ")]
        present = [choice for choice in choices if os.path.realpath(choice) in commands]
        if (os.path.dirname(link) in COMMAND_DIRS and present
                and not os.path.lexists(os.path.join(target, os.path.basename(link)))):
            os.symlink(present[0], os.path.join(target, os.path.basename(link)))


def main(argv):
    if len(argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    target, wanted = argv[1], argv[2:]
    packages, providers = installed_packages()
    missing = [name for name in wanted if name not in packages]
    if missing:
        sys.stderr.write(f"fresh-path: not installed: {' '.join(missing)}\n")
        return 1
    required = [name for name, (priority, _) in packages.items() if priority == "required"]
    commands = set()
    for package in closure(required + wanted, packages, providers):
        files = subprocess.run(["dpkg-query", "-L", package], check=True, capture_output=True,
                               text=True).stdout.splitlines()
        commands.update(os.path.realpath(path) for path in files
                        if os.path.dirname(path) in COMMAND_DIRS and os.path.isfile(path))
    os.makedirs(target, exist_ok=True)
    link_alternatives(target, commands)
    for directory in COMMAND_DIRS:
        for name in sorted(os.listdir(directory)):
            path = os.path.join(directory, name)
            link = os.path.join(target, name)
            if (os.path.realpath(path) in commands and os.access(path, os.X_OK)
                    and not os.path.lexists(link)):
                os.symlink(path, link)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
