#!/bin/sh
# The library's folders include only the folders below them (api, scan,
# calibration, chip, transport, platform, top to bottom; include/ is the
# public header any of them may use), and no library folder includes a host,
# the simulator or a test. Fails with the offending lines.
set -eu
cd "$(dirname "$0")/../.."
exec python3 - <<'PY'
import os, re, sys
order = ["api", "scan", "calibration", "chip", "transport", "platform"]
include = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
faults = []
for rank, folder in enumerate(order):
    allowed = set(order[rank:])  # itself and every folder below it
    for root, _, files in os.walk(folder):
        for name in sorted(files):
            if not name.endswith((".h", ".cpp", ".c")):
                continue
            path = os.path.join(root, name)
            with open(path, encoding="utf-8") as source:
                for number, line in enumerate(source, 1):
                    match = include.match(line)
                    if not match:
                        continue
                    target = match.group(1)
                    top = target.split("/")[0] if "/" in target else None
                    if top is None:
                        continue  # a header beside it, or the public zeltold.h
                    if top not in allowed:
                        faults.append(f"{path}:{number}: {folder}/ includes {target}")
for fault in faults:
    print(fault)
print(f"include layers: {len(faults)} fault(s)")
sys.exit(1 if faults else 0)
PY
