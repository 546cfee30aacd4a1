#!/usr/bin/env python3
"""Reads an .xls file with xlrd and prints what it holds, one fact per line, for the C++ tests.

    read_xls.py FILE [s:r:c ...]

Lines (tab-separated):
    sheet  INDEX  NAME  NROWS  NCOLS
    width  SHEET  COL  WIDTH(1/256 char)  HIDDEN
    cell   SHEET  ROW  COL  TYPE  VALUE(JSON)  FORMAT(JSON)  BOLD  HALIGN
TYPE is xlrd's cell type name (empty, text, number, date, boolean, error, blank). Dates are
printed as "yyyy-mm-dd hh:mm:ss". Without cell addresses every cell of every sheet is printed.
"""
import json
import sys

import xlrd

TYPES = {xlrd.XL_CELL_EMPTY: "empty", xlrd.XL_CELL_TEXT: "text", xlrd.XL_CELL_NUMBER: "number",
         xlrd.XL_CELL_DATE: "date", xlrd.XL_CELL_BOOLEAN: "boolean", xlrd.XL_CELL_ERROR: "error",
         xlrd.XL_CELL_BLANK: "blank"}


def main():
    book = xlrd.open_workbook(sys.argv[1], formatting_info=True)
    out = sys.stdout
    for i, sh in enumerate(book.sheets()):
        out.write("sheet\t%d\t%s\t%d\t%d\n" % (i, sh.name, sh.nrows, sh.ncols))
        for c in sorted(sh.colinfo_map):
            info = sh.colinfo_map[c]
            out.write("width\t%d\t%d\t%d\t%d\n" % (i, c, info.width, info.hidden))

    def cell(s, r, c):
        sh = book.sheet_by_index(s)
        if r >= sh.nrows or c >= sh.ncols:
            out.write("cell\t%d\t%d\t%d\tempty\tnull\t\"\"\t0\t0\n" % (s, r, c))
            return
        ce = sh.cell(r, c)
        value = ce.value
        if ce.ctype == xlrd.XL_CELL_DATE:
            t = xlrd.xldate_as_tuple(value, book.datemode)
            value = "%04d-%02d-%02d %02d:%02d:%02d" % t
        elif ce.ctype == xlrd.XL_CELL_BOOLEAN:
            value = bool(value)
        xf = book.xf_list[ce.xf_index]
        fmt = book.format_map[xf.format_key].format_str
        bold = book.font_list[xf.font_index].bold
        out.write("cell\t%d\t%d\t%d\t%s\t%s\t%s\t%d\t%d\n" % (
            s, r, c, TYPES[ce.ctype], json.dumps(value, ensure_ascii=False),
            json.dumps(fmt, ensure_ascii=False), bold, xf.alignment.hor_align))

    if len(sys.argv) > 2:
        for addr in sys.argv[2:]:
            s, r, c = (int(x) for x in addr.split(":"))
            cell(s, r, c)
    else:
        for s, sh in enumerate(book.sheets()):
            for r in range(sh.nrows):
                for c in range(sh.ncols):
                    cell(s, r, c)


if __name__ == "__main__":
    main()
