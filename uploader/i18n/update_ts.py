#!/usr/bin/env python3
"""Collects the uploader's texts into the English translation file.

Qt's lupdate finds tr() in the pages and TH_TR("context", "text") in the Qt-free layers. Core
code often names its context by a constant (TH_TR(kCtx, "...")), which lupdate cannot follow;
those calls are resolved here and handed to lupdate as literal TH_TR calls of a generated
file. Existing translations are kept; new texts arrive unfinished.

    python3 uploader/i18n/update_ts.py            # update vrauploadmedia_en.ts
    python3 uploader/i18n/update_ts.py --ts OUT   # write another file (the completeness test)
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TS = os.path.join(ROOT, "uploader", "i18n", "vrauploadmedia_en.ts")
SOURCES = ["uploader/ui", "uploader/main.cpp", "uploader/core", "common"]

LITERALS = r'(?:"(?:[^"\\\n]|\\.)*"\s*)+'
CALL = re.compile(r'TH_TR\(\s*([A-Za-z_][A-Za-z0-9_:]*)\s*,\s*(' + LITERALS + r')\)')
CONST = r'\b{}\s*=\s*"((?:[^"\\]|\\.)*)"'


def lupdate():
    for cand in (os.environ.get("LUPDATE"), "/usr/lib/qt6/bin/lupdate", "lupdate6", "lupdate"):
        if cand and shutil.which(cand):
            return shutil.which(cand)
    sys.exit("lupdate not found (package qt6-l10n-tools)")


def source_files():
    for rel in SOURCES:
        path = os.path.join(ROOT, rel)
        if os.path.isfile(path):
            yield path
            continue
        for dirpath, _, names in os.walk(path):
            for n in sorted(names):
                if n.endswith((".cpp", ".h")):
                    yield os.path.join(dirpath, n)


def constant_context_calls():
    """TH_TR calls with the context constant replaced by its text."""
    lines = []
    for path in source_files():
        with open(path, encoding="utf-8") as f:
            text = f.read()
        for m in CALL.finditer(text):
            name = m.group(1).split("::")[-1]
            if name in ("context",):  # the macro's own definition
                continue
            const = re.search(CONST.format(re.escape(name)), text)
            if not const:
                sys.exit("%s: cannot resolve the context %s of a TH_TR call" % (path, m.group(1)))
            lines.append('TH_TR("%s", %s);' % (const.group(1), m.group(2).strip()))
    return lines


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ts", default=TS)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        generated = os.path.join(tmp, "core_texts.cpp")
        with open(generated, "w", encoding="utf-8") as f:
            f.write("// Generated: TH_TR calls with a named context.\nvoid texts() {\n")
            f.write("\n".join(constant_context_calls()) + "\n}\n")
        if args.ts != TS and os.path.exists(TS) and not os.path.exists(args.ts):
            shutil.copyfile(TS, args.ts)
        cmd = [lupdate(), "-silent", "-I", ROOT, "-locations", "none", "-no-obsolete",
               "-tr-function-alias", "QT_TRANSLATE_NOOP+=TH_TR",
               "-source-language", "zh_CN", "-target-language", "en_US"]
        cmd += [os.path.join(ROOT, s) for s in SOURCES] + [generated, "-ts", args.ts]
        subprocess.run(cmd, check=True)


if __name__ == "__main__":
    main()
