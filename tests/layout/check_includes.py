#!/usr/bin/env python3
"""Fails when a source includes a layer to its right: the folders under src/ stand in the order
text, runtime, console, {audio, net}, services, app, and a file includes only its own folder and
those before it (audio and net never include each other)."""
import os
import re
import sys

RANK = {"text": 0, "runtime": 1, "console": 2, "audio": 3, "net": 3, "services": 4, "app": 5}

src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src")
faults = []
for folder, _, files in os.walk(src):
    layer = os.path.relpath(folder, src)
    for name in sorted(files):
        path = os.path.join(layer, name)
        if layer not in RANK:
            faults.append(f"{path}: not in a layer folder")
            continue
        with open(os.path.join(folder, name), encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                match = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
                if not match:
                    continue
                target = match.group(1).split("/")[0] if "/" in match.group(1) else None
                if target not in RANK:
                    faults.append(f"{path}:{number}: includes {match.group(1)}, outside the layers")
                elif target != layer and RANK[target] >= RANK[layer]:
                    faults.append(f"{path}:{number}: {layer}/ includes {match.group(1)}")
for fault in faults:
    print(fault)
sys.exit(1 if faults else 0)
