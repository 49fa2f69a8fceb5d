#!/usr/bin/env python3
"""Writes the cells of an .xlsx as JSON, read with nothing but zipfile and ElementTree.

Usage: xlsx_cells.py book.xlsx cells.json

{"sheets": [{"name": "...", "rows": [[cell, ...], ...]}]} with each cell null (empty),
{"t": "n", "v": 1.5} (a number; "f" gives its number format code when the cell has one)
or {"t": "s", "v": "text"}. Rows and columns keep their places: gaps are nulls.
"""
import json
import re
import sys
import zipfile
import xml.etree.ElementTree as ET

NS = {"m": "http://schemas.openxmlformats.org/spreadsheetml/2006/main",
      "r": "http://schemas.openxmlformats.org/officeDocument/2006/relationships",
      "p": "http://schemas.openxmlformats.org/package/2006/relationships"}
BUILTIN_FORMATS = {14: "mm-dd-yy", 22: "m/d/yy h:mm"}


def text_of(node):
    # A shared or inline string: its text, or its runs' texts joined (phonetic runs left out).
    parts = []
    for child in node:
        if child.tag == "{%s}t" % NS["m"]:
            parts.append(child.text or "")
        elif child.tag == "{%s}r" % NS["m"]:
            parts.extend(t.text or "" for t in child.findall("m:t", NS))
    return "".join(parts)


def column_index(ref):
    letters = re.match(r"[A-Z]+", ref).group(0)
    n = 0
    for ch in letters:
        n = n * 26 + ord(ch) - 64
    return n - 1


def main(path, out_path):
    z = zipfile.ZipFile(path)
    strings = []
    if "xl/sharedStrings.xml" in z.namelist():
        for si in ET.fromstring(z.read("xl/sharedStrings.xml")).findall("m:si", NS):
            strings.append(text_of(si))
    formats = []
    if "xl/styles.xml" in z.namelist():
        styles = ET.fromstring(z.read("xl/styles.xml"))
        codes = {int(f.get("numFmtId")): f.get("formatCode")
                 for f in styles.iter("{%s}numFmt" % NS["m"])}
        xfs = styles.find("m:cellXfs", NS)
        for xf in (xfs if xfs is not None else []):
            fid = int(xf.get("numFmtId", "0"))
            formats.append(codes.get(fid, BUILTIN_FORMATS.get(fid)))
    rels = {r.get("Id"): r.get("Target")
            for r in ET.fromstring(z.read("xl/_rels/workbook.xml.rels")).findall("p:Relationship", NS)}
    out = []
    workbook = ET.fromstring(z.read("xl/workbook.xml"))
    for sheet in workbook.find("m:sheets", NS).findall("m:sheet", NS):
        target = rels[sheet.get("{%s}id" % NS["r"])]
        target = target[1:] if target.startswith("/") else "xl/" + target
        rows = []
        for row in ET.fromstring(z.read(target)).iter("{%s}row" % NS["m"]):
            r = int(row.get("r")) - 1
            while len(rows) <= r:
                rows.append([])
            cells = rows[r]
            for c in row.findall("m:c", NS):
                col = column_index(c.get("r"))
                while len(cells) <= col:
                    cells.append(None)
                kind = c.get("t", "n")
                v = c.find("m:v", NS)
                if kind == "s":
                    cells[col] = {"t": "s", "v": strings[int(v.text)]}
                elif kind == "inlineStr":
                    cells[col] = {"t": "s", "v": text_of(c.find("m:is", NS))}
                elif kind == "str":
                    cells[col] = {"t": "s", "v": v.text or ""}
                elif v is not None:
                    cell = {"t": "n", "v": float(v.text)}
                    style = int(c.get("s", "0"))
                    if style < len(formats) and formats[style]:
                        cell["f"] = formats[style]
                    cells[col] = cell
        out.append({"name": sheet.get("name"), "rows": rows})
    with open(out_path, "w", encoding="utf-8") as f:
        json.dump({"sheets": out}, f, ensure_ascii=False)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
