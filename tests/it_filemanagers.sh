#!/usr/bin/env bash
# "Send with Tidewright" in the file managers: for Dolphin's service menu, Thunar's Send To entry
# and the Nemo action, the command line each declares is expanded as that file manager expands
# it (Dolphin and Thunar by the desktop entry rules, each path one argument; Nemo by quoting
# each path for a shell and splitting the line again); the extension for Files is imported with
# small stand-ins for its modules and its menu item activated. A stand-in `tidewright` first on
# PATH records its arguments: paths with spaces, quotes and letters outside ASCII must arrive
# whole, one argument each, after --send. The entries are checked for what their file manager
# reads, the desktop files by desktop-file-validate.
#
#   it_filemanagers.sh BUILD_DIR
#
# Needs python3 and desktop-file-validate; exits 77 (skipped) without them.
set -euo pipefail
src="${TW_SOURCE_DIR:-$(cd "$(dirname "$0")/.." && pwd)}"
fm="$src/packaging/filemanagers"
for tool in python3 desktop-file-validate; do
  command -v "$tool" >/dev/null || { echo "$tool is missing"; exit 77; }
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
status=0

# The files a user selects.
mkdir -p "$work/sel/Ünïcødé dir" "$work/sel/a \"quoted\" folder" "$work/bin"
touch "$work/sel/Ünïcødé dir/a b.txt" "$work/sel/it's.pdf" "$work/sel/\$HOME & \`back\\slash\`.txt" \
  "$work/sel/-starts with a dash" "$work/sel/日本語 ファイル.png"
selected=("$work/sel/Ünïcødé dir/a b.txt" "$work/sel/it's.pdf" "$work/sel/a \"quoted\" folder"
  "$work/sel/\$HOME & \`back\\slash\`.txt" "$work/sel/-starts with a dash"
  "$work/sel/日本語 ファイル.png")

# The stand-in app: one argument a line.
cat >"$work/bin/tidewright" <<'EOF'
#!/usr/bin/env bash
printf '%s\n' "$@" >"$TW_RECORD"
EOF
chmod +x "$work/bin/tidewright"
expected="$work/expected"
printf '%s\n' --send "${selected[@]}" >"$expected"

# check NAME: the recorded arguments are --send and the selection, in order.
check() {
  if [ ! -f "$work/record" ]; then
    echo "FAIL $1: tidewright was not run"; status=1
  elif ! cmp -s "$expected" "$work/record"; then
    echo "FAIL $1: arguments differ"; diff "$expected" "$work/record" || true; status=1
  else
    echo "ok   $1"
  fi
  rm -f "$work/record"
}
export TW_RECORD="$work/record"
export PATH="$work/bin:$PATH"

# run ENTRY GROUP STYLE: runs the Exec= of GROUP in ENTRY for the selection, expanded in STYLE
# ("desktop": the desktop entry rules; "nemo": each path quoted for a shell into the line).
run() {
  python3 - "$@" "${selected[@]}" <<'EOF'
import configparser, shlex, subprocess, sys
from urllib.parse import quote

entry, group, style, paths = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
keys = configparser.RawConfigParser(interpolation=None, strict=True)
keys.optionxform = str
with open(entry, encoding="utf-8") as f:
    keys.read_file(f)
value = keys[group]["Exec"]

def unescape(value):
    # Escapes of a desktop file's string values.
    out, i = "", 0
    while i < len(value):
        if value[i] == "\\" and i + 1 < len(value):
            out += {"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}.get(value[i + 1], "\\" + value[i + 1])
            i += 2
        else:
            out += value[i]
            i += 1
    return out

line = unescape(value)
if style == "nemo":
    # %F is each selected path quoted for a shell, then the line is split like a shell would.
    line = line.replace("%F", " ".join(shlex.quote(p) for p in paths))
    argv = shlex.split(line)
else:
    argv = []
    for word in shlex.split(line):
        if word == "%F":
            argv += paths
        elif word == "%U":
            argv += ["file://" + quote(p) for p in paths]
        elif word in ("%f", "%u"):
            sys.exit("a field code for one file: the entry would start once per file")
        else:
            argv.append(word.replace("%%", "%"))
sys.exit(subprocess.run(argv).returncode)
EOF
}

# ---- Dolphin ------------------------------------------------------------------------------
dolphin="$fm/tidewright-send.desktop"
run "$dolphin" "Desktop Action sendWithTidewright" desktop && check "Dolphin service menu"
# Service menus are KDE's own kind of desktop file: the validator knows neither their type nor
# their "all/all"; anything else it says is a fault.
other="$(desktop-file-validate "$dolphin" 2>&1 | grep -v \
  -e 'the type is "Service" while this key is only valid for type "Application"' \
  -e 'value "all/all;" for key "MimeType"' \
  -e 'required key "Name" in group "Desktop Entry"' || true)"
[ -z "$other" ] || { echo "FAIL Dolphin service menu does not validate:"; echo "$other"; status=1; }
if ! grep -qx 'X-KDE-ServiceTypes=KonqPopupMenu/Plugin' "$dolphin" ||
  ! grep -qx 'Actions=sendWithTidewright;' "$dolphin"; then
  echo "FAIL Dolphin service menu: not a popup menu plugin"; status=1
fi

# ---- Thunar -------------------------------------------------------------------------------
thunar="$fm/tidewright-thunar.desktop"
run "$thunar" "Desktop Entry" desktop && check "Thunar Send To"
desktop-file-validate "$thunar" || { echo "FAIL Thunar Send To does not validate"; status=1; }

# ---- Nemo ---------------------------------------------------------------------------------
nemo="$fm/tidewright.nemo_action"
run "$nemo" "Nemo Action" nemo && check "Nemo action"
python3 - "$nemo" <<'EOF' || status=1
import configparser, re, sys
keys = configparser.RawConfigParser(interpolation=None, strict=True)
keys.optionxform = str
with open(sys.argv[1], encoding="utf-8") as f:
    keys.read_file(f)
if keys.sections() != ["Nemo Action"]:
    sys.exit("FAIL Nemo action: one group, [Nemo Action]")
action = keys["Nemo Action"]
known = {"Active", "Name", "Comment", "Exec", "Icon-Name", "Selection", "Extensions",
         "Mimetypes", "Dependencies", "Conditions", "Quote", "EscapeSpaces", "Terminal",
         "Separator", "UriScheme", "Files", "Locations"}
for key in action:
    if re.sub(r"\[[A-Za-z_@]+\]$", "", key) not in known:
        sys.exit(f"FAIL Nemo action: unknown key {key}")
for key in ("Name", "Exec", "Selection"):
    if key not in action:
        sys.exit(f"FAIL Nemo action: no {key}")
if "Extensions" not in action and "Mimetypes" not in action:
    sys.exit("FAIL Nemo action: neither Extensions nor Mimetypes")
if action["Selection"].lower() not in ("s", "m", "any", "notnone", "none") and not action["Selection"].isdigit():
    sys.exit("FAIL Nemo action: Selection " + action["Selection"])
EOF

# ---- the labels: "Send with Tidewright" in the same languages everywhere --------------------
for entry in "$dolphin" "$thunar" "$nemo"; do
  langs="$(grep -o '^Name\[[^]]*\]' "$entry" | sort | tr '\n' ' ')"
  want="Name[de] Name[es] Name[fr] Name[id] Name[ja] Name[ko] Name[pt_BR] Name[ru] Name[th] Name[vi] Name[zh_CN] Name[zh_TW] "
  [ "$langs" = "$want" ] || { echo "FAIL $(basename "$entry"): labels in $langs"; status=1; }
  cmp -s <(grep '^Name' "$entry" | sort) <(grep '^Name' "$thunar" | sort) ||
    { echo "FAIL $(basename "$entry"): labels differ from Thunar's"; status=1; }
done

# ---- Files (Nautilus) ---------------------------------------------------------------------
stubs="$work/stubs"
mkdir -p "$stubs/gi/repository"
cat >"$stubs/gi/__init__.py" <<'EOF'
versions = {}
def require_version(name, version):
    versions[name] = version
EOF
cat >"$stubs/gi/repository/__init__.py" <<'EOF'
EOF
cat >"$stubs/gi/repository/GObject.py" <<'EOF'
class GObject:
    pass
EOF
cat >"$stubs/gi/repository/Nautilus.py" <<'EOF'
class MenuProvider:
    pass

class MenuItem:
    def __init__(self, **properties):
        self.properties = properties
        self.handlers = {}
    def connect(self, signal, handler, *data):
        self.handlers[signal] = (handler, data)
EOF
LANGUAGE='' LC_ALL=C.UTF-8 PYTHONPATH="$stubs" python3 - "$fm/tidewright-nautilus.py" "${selected[@]}" <<'EOF' || status=1
import os, runpy, sys

class Location:
    def __init__(self, path): self.path = path
    def get_path(self): return self.path

class File:
    def __init__(self, path): self.location = Location(path)
    def get_location(self): return self.location

extension = runpy.run_path(sys.argv[1])
menu = extension["TidewrightMenu"]()
files = [File(p) for p in sys.argv[2:]]

for args in ((files,), (object(), files)):  # Files 43 and later; earlier ones
    items = menu.get_file_items(*args)
    if len(items) != 1 or items[0].properties.get("label") != "Send with Tidewright":
        sys.exit("FAIL Files extension: no menu item")
    handler, data = items[0].handlers["activate"]
    handler(items[0], *data).wait()
    with open(os.environ["TW_RECORD"], encoding="utf-8") as f:
        got = f.read().splitlines()
    if got != ["--send", *sys.argv[2:]]:
        sys.exit(f"FAIL Files extension: arguments {got}")
    os.remove(os.environ["TW_RECORD"])

# A file that is not on this computer (no local path): no item.
if menu.get_file_items(files + [File(None)]):
    sys.exit("FAIL Files extension: an item for a remote file")
print("ok   Files extension")
EOF
# Its labels are the desktop entries' ones, picked by the user's language.
LANGUAGE='' LC_ALL='' LC_MESSAGES='' LANG=pt_BR.UTF-8 PYTHONPATH="$stubs" python3 - \
  "$fm/tidewright-nautilus.py" "$thunar" <<'EOF' || status=1
import configparser, os, runpy, sys
extension = runpy.run_path(sys.argv[1])
label, labels = extension["label"], extension["LABELS"]
keys = configparser.RawConfigParser(interpolation=None)
keys.optionxform = str
with open(sys.argv[2], encoding="utf-8") as f:
    keys.read_file(f)
entry = keys["Desktop Entry"]
names = {k[5:-1]: v for k, v in entry.items() if k.startswith("Name[")}
names["en"] = entry["Name"]
if names != labels:
    sys.exit(f"FAIL Files extension: labels differ from the desktop entries': {labels}")
for lang, want in (("pt_BR.UTF-8", names["pt_BR"]), ("zh_TW.UTF-8", names["zh_TW"]),
                   ("de_AT.UTF-8", names["de"]), ("C.UTF-8", names["en"])):
    os.environ["LANG"] = lang
    if label() != want:
        sys.exit(f"FAIL Files extension: label for {lang}: {label()}")
os.environ["LANGUAGE"] = "xx:ru"
if label() != names["ru"]:
    sys.exit("FAIL Files extension: LANGUAGE's second choice")
EOF

[ $status -eq 0 ] && echo "file manager entries ok"
exit $status
