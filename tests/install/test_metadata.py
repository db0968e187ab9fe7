#!/usr/bin/env python3
"""The installed launcher and AppStream metadata pass their validators, and the metadata
names this version, the licence, the project's address, the launcher and the committed
screenshot (at the project's address, where a software centre fetches it).

    test_metadata.py <prefix> <app id> <version> <source folder> <project address>
"""
import pathlib
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

prefix, app_id, version, source, homepage = sys.argv[1:6]
share = pathlib.Path(prefix) / "share"
desktop = share / f"applications/{app_id}.desktop"
metainfo = share / f"metainfo/{app_id}.metainfo.xml"
failures = []


def check(what, got, expected):
    if got != expected:
        failures.append(f"{what}: {got!r}, expected {expected!r}")


result = subprocess.run(["desktop-file-validate", str(desktop)], capture_output=True, text=True)
check("desktop-file-validate", (result.returncode, result.stdout + result.stderr), (0, ""))

# Everything appstreamcli reports fails, down to infos, except one pedantic note: the id keeps
# the upper case letters of its name. Then again with the network checks on: the only ones
# allowed to fail are those that fetch the project's address and screenshot (this machine may
# have no network, and the example address does not resolve); every other check must still
# pass in that mode.
NEEDS_THE_SITE = {("W", "url-not-reachable"), ("W", "screenshot-image-not-found")}
for mode, allowed in ((["--no-net"], set()), ([], NEEDS_THE_SITE)):
    result = subprocess.run(["appstreamcli", "validate", *mode, "--pedantic", "--no-color",
                             str(metainfo)], capture_output=True, text=True, timeout=300)
    issues = [i for i in re.findall(r"^([EWIP]): \S+: (\S+)", result.stdout, re.M)
              if i != ("P", "cid-contains-uppercase-letter") and i not in allowed]
    check(f"appstreamcli validate {' '.join(mode)}",
          (result.returncode if not allowed else 0, issues), (0, []))
    if issues or (not allowed and result.returncode != 0):
        print(result.stdout + result.stderr)

root = ET.parse(metainfo).getroot()
check("component id", root.findtext("id"), app_id)
check("launchable", root.findtext("launchable[@type='desktop-id']"), f"{app_id}.desktop")
check("icon", root.findtext("icon[@type='stock']"), app_id)
check("release versions", [r.get("version") for r in root.iter("release")], [version])
check("project licence", root.findtext("project_license"), "MIT")
check("homepage", root.findtext("url[@type='homepage']"), homepage)
domain = re.fullmatch(r"https://([^/]+)/", homepage).group(1)
check("update contact's domain", root.findtext("update_contact", "").rpartition("@")[2], domain)
check("content rating", [c.get("type") for c in root.iter("content_rating")], ["oars-1.1"])

# The screenshot the metadata shows is the one committed under docs/, at its real size.
images = list(root.iter("image"))
check("screenshot images", len(images), 1)
check("screenshot address", images[0].text.strip(), homepage + "docs/screenshot.png")
shot = pathlib.Path(source) / "docs/screenshot.png"
size = subprocess.run(["identify", "-format", "%m %wx%h", str(shot)], capture_output=True,
                      text=True).stdout
check("docs/screenshot.png type and size", size,
      f"PNG {images[0].get('width')}x{images[0].get('height')}")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("desktop entry and metadata valid: all checks passed")
