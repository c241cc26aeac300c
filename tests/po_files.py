#!/usr/bin/env python3
"""The translators' files in po/: gettext takes each of them (msgfmt --check), they are up to
date with the template (scripts/l10n-template --check), every one of them is built in, and the
build's check (scripts/l10n-tables) refuses each kind of broken file.

Usage: po_files.py SOURCE_DIR BUILT_TABLES PO_FILE...   (the template first, as the build has them)
"""
import os, re, shutil, subprocess, sys, tempfile

source, built_tables, po_files = sys.argv[1], sys.argv[2], sys.argv[3:]
tables = os.path.join(source, "scripts", "l10n-tables")
failures = []


def fail(what):
    failures.append(what)
    print("FAIL: " + what)


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, **kw)


# Every file in po/ is one the build reads: a language file left out would never be shown.
in_folder = sorted(os.path.join(source, "po", f) for f in os.listdir(os.path.join(source, "po"))
                   if f.endswith(".po") or f.endswith(".pot"))
if in_folder != sorted(os.path.realpath(f) for f in po_files):
    fail("po/ holds %s, the build reads %s" % (in_folder, sorted(po_files)))

# gettext's own check, with no warning either.
if shutil.which("msgfmt") is None:
    fail("msgfmt is missing (scripts/deps.sh test installs gettext)")
else:
    for f in po_files:
        r = run(["msgfmt", "--check", "-o", os.devnull, f])
        if r.returncode != 0 or r.stderr.strip():
            fail("msgfmt --check %s: %s" % (f, r.stderr.strip()))
    r = run(["bash", os.path.join(source, "scripts", "l10n-template"), "--check"])
    if r.returncode != 0:
        fail("scripts/l10n-template --check: " + (r.stderr or r.stdout).strip())

# The files as they are make the tables the program was built with.
with tempfile.TemporaryDirectory() as tmp:
    out = os.path.join(tmp, "catalogue.inc")
    r = run([sys.executable, tables, "--tables", out] + po_files)
    if r.returncode != 0:
        fail("l10n-tables on po/: " + r.stderr.strip())
    elif open(out, encoding="ascii").read() != open(built_tables, encoding="ascii").read():
        fail("the built tables are not those of po/ (%s)" % built_tables)

# Broken files: (what, file, text in it, its replacement, what the refusal says).
BROKEN = [
    ("a key missing", "de.po", 'msgctxt "peer.add"\nmsgid "Add"\nmsgstr "Hinzufügen"\n\n', "",
     "not in this language: peer.add"),
    ("a key twice", "es.po", 'msgctxt "peer.add"\n',
     'msgctxt "peer.add"\nmsgid "Add"\nmsgstr "Añadir"\n\nmsgctxt "peer.add"\n', "peer.add twice"),
    ("an entry the template lacks", "fr.po", 'msgctxt "peer.add"\n',
     'msgctxt "peer.gone"\nmsgid "Gone"\nmsgstr "Parti"\n\nmsgctxt "peer.add"\n',
     "'peer.gone' is not in the template"),
    ("an obsolete entry", "pt_BR.po", 'msgctxt "peer.add"\n',
     '#~ msgctxt "peer.old"\n#~ msgid "Old"\n#~ msgstr "Velho"\n\nmsgctxt "peer.add"\n',
     "obsolete entry"),
    ("a placeholder lost", "ja.po", 'msgid "This device: %@"\nmsgstr "このデバイス：%@"',
     'msgid "This device: %@"\nmsgstr "このデバイス"', "header.thisDevice has 0 %@, the English 1"),
    ("a placeholder too many", "ru.po", 'msgstr[2] "%@ файлов"', 'msgstr[2] "%@ файлов %@"',
     "count.files has 2 %@, the English 1"),
    ("a plural form missing", "ru.po", 'msgstr[2] "%@ файлов"\n', "",
     "count.files needs the forms msgstr[0] to msgstr[2]"),
    ("a plural form too many", "de.po", 'msgstr[1] "%@ Dateien"\n',
     'msgstr[1] "%@ Dateien"\nmsgstr[2] "%@ Dateien"\n', "count.files needs the forms"),
    ("a counted text as one text", "ko.po", 'msgid_plural "%@ files"\nmsgstr[0] "파일 %@개"',
     'msgstr "파일 %@개"', "the English differs"),
    ("a fuzzy translation", "es.po", 'msgctxt "peer.add"\n', '#, fuzzy\nmsgctxt "peer.add"\n',
     "peer.add is marked fuzzy"),
    ("an untranslated text", "vi.po", 'msgid "Add"\nmsgstr "Thêm"', 'msgid "Add"\nmsgstr ""',
     "peer.add is not translated"),
    ("an empty plural form", "fr.po", 'msgstr[0] "%@ fichier"', 'msgstr[0] ""',
     "count.files is not translated"),
    ("English older than the template", "th.po", 'msgid "Add"\n', 'msgid "Add it"\n',
     "peer.add: the English differs from the template"),
    ("another language's Plural-Forms", "ru.po", "nplurals=3; plural=(n%10==1",
     "nplurals=2; plural=(n%10==1", "gives form 2"),
    ("a form no count takes", "fr.po", "nplurals=2; plural=(n > 1);", "nplurals=2; plural=0;",
     "no count up to 200 takes form [1]"),
    ("a broken plural expression", "ru.po", "(n%10==1 && n%100!=11 ? 0 :",
     "(n%10==1 && ? 0 :", "plural expression"),
    ("a plural expression with more than numbers", "de.po", "plural=(n != 1);",
     "plural=(system(1));", "cannot read the plural expression"),
    ("no Plural-Forms", "id.po", '"Plural-Forms: nplurals=1; plural=0;\\n"\n', "",
     "no Plural-Forms"),
    ("another language's file", "de.po", '"Language: de\\n"', '"Language: fr\\n"',
     "the header's Language ('fr') must be the file's name"),
    ("not UTF-8", "zh_Hans.po", "charset=UTF-8", "charset=GB2312", "charset=UTF-8"),
    ("a bad escape", "zh_Hant.po", 'msgstr "加入"', 'msgstr "加\\q入"', "an escape"),
    ("a template key twice", "tidewright.pot", 'msgctxt "peer.remove"\nmsgid "Remove"',
     'msgctxt "peer.add"\nmsgid "Remove"', "peer.add twice"),
    ("a template text translated", "tidewright.pot", 'msgid "Add"\nmsgstr ""',
     'msgid "Add"\nmsgstr "Add"', "the template leaves msgstr empty"),
    ("a key of one part", "tidewright.pot", 'msgctxt "peer.add"', 'msgctxt "peeradd"',
     "every entry needs a key"),
]

for what, name, old, new, said in BROKEN:
    with tempfile.TemporaryDirectory() as tmp:
        copies = []
        for f in po_files:
            copies.append(os.path.join(tmp, os.path.basename(f)))
            shutil.copy(f, copies[-1])
        path = os.path.join(tmp, name)
        text = open(path, encoding="utf-8").read()
        if old not in text:
            fail("%s: %r is not in %s" % (what, old, name))
            continue
        open(path, "w", encoding="utf-8").write(text.replace(old, new, 1))
        out = os.path.join(tmp, "out", "catalogue.inc")
        r = run([sys.executable, tables, "--tables", out] + copies)
        if r.returncode == 0 or said not in r.stderr or os.path.exists(out):
            fail("%s: l10n-tables gave %d and said %r" % (what, r.returncode, r.stderr.strip()))

# A language file that is not there stops the build too.
r = run([sys.executable, tables] + po_files + [os.path.join(source, "po", "xx.po")])
if r.returncode == 0 or "cannot read" not in r.stderr:
    fail("a missing file: l10n-tables gave %d and said %r" % (r.returncode, r.stderr.strip()))

print("%d faults" % len(failures) if failures else "po files ok")
sys.exit(1 if failures else 0)
