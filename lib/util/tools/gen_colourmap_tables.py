#!/usr/bin/env python3
"""Generates lib/util/colourmap_tables.cpp: the 256-entry colour maps as 16-bit
channels (published value x 65535, truncated), from the published tables as
Debian packages them.

  magma, inferno, plasma, viridis, turbo: matplotlib's _cm_listed.py
      (package python3-matplotlib)
  cividis, first published form: option "E" of R's viridisLite data
      (package r-cran-viridislite; fetch and unpack it without installing:
       apt-get download r-cran-viridislite && dpkg -x r-cran-viridislite_*.deb DIR)
  parula: a CSV file of 256 "r,g,b" rows in 0..1, when one is given; without it
      only the two end colours are generated.

Values are converted from their decimal text with exact decimal arithmetic, so
no binary rounding can move a truncated value across an integer.

usage: gen_colourmap_tables.py --viridislite DIR/usr/lib/R/site-library/viridisLite
           [--matplotlib .../_cm_listed.py] [--parula FILE.csv] [-o OUT.cpp]
"""
import argparse
import decimal
import re
import struct
import sys
import zlib

MATPLOTLIB = "/usr/lib/python3/dist-packages/matplotlib/_cm_listed.py"
SCALE = decimal.Decimal(65535)

# Parula's two end colours as the map's documentation gives them (16-bit channels).
PARULA_ENDS = [(13637, 10898, 34681), (63981, 64427, 3525)]


def to16(text):
    v = (decimal.Decimal(text) * SCALE).to_integral_value(rounding=decimal.ROUND_FLOOR)
    if not 0 <= v <= 65535:
        sys.exit("value out of range: %s" % text)
    return int(v)


def matplotlib_map(source, name):
    m = re.search(r"^_%s_data = \[(.*?)\]\]" % name, source, re.S | re.M)
    if not m:
        sys.exit("no _%s_data in matplotlib source" % name)
    rows = re.findall(r"\[\s*([-0-9.e]+),\s*([-0-9.e]+),\s*([-0-9.e]+)\s*\]", m.group(1) + "]")
    return [tuple(to16(c) for c in row) for row in rows]


# --- R serialisation (XDR), enough for a data frame of doubles and strings ---
class RReader:
    def __init__(self, data):
        self.b, self.p, self.refs = data, 0, []

    def int(self):
        v = struct.unpack(">i", self.b[self.p:self.p + 4])[0]
        self.p += 4
        return v

    def item(self):
        flags = self.int()
        kind, has_attr, has_tag = flags & 0xFF, flags & (1 << 9), flags & (1 << 10)
        if kind in (254, 242, 253):  # NULL, empty and global environments
            return None
        if kind == 255:  # reference to an earlier symbol
            return self.refs[(flags >> 8) - 1]
        if kind == 1:  # symbol
            sym = ("sym", self.item())
            self.refs.append(sym)
            return sym
        if kind == 9:  # CHARSXP
            n = self.int()
            if n < 0:
                return None
            s = self.b[self.p:self.p + n].decode("utf-8")
            self.p += n
            return s
        if kind == 2:  # pairlist
            if has_attr:
                self.item()
            tag = self.item() if has_tag else None
            car = self.item()
            cdr = self.item()
            return [(tag, car)] + (cdr if isinstance(cdr, list) else [])
        n = self.int()
        if kind == 14:
            value = list(struct.unpack(">%dd" % n, self.b[self.p:self.p + 8 * n]))
            self.p += 8 * n
        elif kind in (10, 13):
            value = list(struct.unpack(">%di" % n, self.b[self.p:self.p + 4 * n]))
            self.p += 4 * n
        elif kind in (16, 19):
            value = [self.item() for _ in range(n)]
        else:
            raise ValueError("R type %d" % kind)
        if has_attr:
            return ("obj", value, dict((t[1], v) for t, v in self.item()))
        return value


def r_unserialize(data):
    if data[:2] != b"X\n":
        raise ValueError("not XDR")
    r = RReader(data)
    r.p = 2
    version = r.int()
    r.int()
    r.int()
    if version == 3:
        r.p += 4 + r.int()
    return r.item()


def viridislite_cividis(pkgdir):
    """Option E of viridisLite's colour table, from its lazy-load database."""
    blob = open(pkgdir + "/R/viridisLite.rdb", "rb").read()
    i = 0
    while i < len(blob) - 6:
        if blob[i + 4] == 0x78:  # zlib stream behind a 4-byte length
            try:
                z = zlib.decompressobj()
                raw = z.decompress(blob[i + 4:])
                if len(raw) == struct.unpack(">I", blob[i:i + 4])[0]:
                    obj = r_unserialize(raw)
                    if (isinstance(obj, tuple) and obj[0] == "obj"
                            and obj[2].get("names") == ["R", "G", "B", "opt"]):
                        cols = dict(zip(obj[2]["names"], obj[1]))
                        rows = [(repr(cols["R"][k]), repr(cols["G"][k]), repr(cols["B"][k]))
                                for k, o in enumerate(cols["opt"]) if o == "E"]
                        return [tuple(to16(c) for c in row) for row in rows]
            except (zlib.error, ValueError, IndexError, struct.error):
                pass
        i += 1
    sys.exit("no colour table found in viridisLite")


def parula_csv(path):
    rows = []
    for line in open(path):
        line = line.strip()
        if line and not line.startswith("#"):
            rows.append(tuple(to16(c.strip()) for c in line.split(",")))
    return rows


def emit(name, rows, out):
    out.append("const ColorMapRgb_t %sMap[%sLen] = {\n" % (name, name))
    for k in range(0, len(rows), 4):
        out.append("    " + " ".join("{%d, %d, %d}," % r for r in rows[k:k + 4]) + "\n")
    out.append("};\n\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--matplotlib", default=MATPLOTLIB)
    ap.add_argument("--viridislite", required=True)
    ap.add_argument("--parula")
    ap.add_argument("-o", "--output", default="-")
    args = ap.parse_args()

    source = open(args.matplotlib).read()
    maps = [("Parula", parula_csv(args.parula) if args.parula else PARULA_ENDS)]
    maps += [("Turbo", matplotlib_map(source, "turbo"))]
    for name in ("magma", "inferno", "plasma", "viridis"):
        maps.append((name.capitalize(), matplotlib_map(source, name)))
    maps.append(("Cividis", viridislite_cividis(args.viridislite)))
    for name, rows in maps:
        want = 256 if name != "Parula" or args.parula else 2
        if len(rows) != want:
            sys.exit("%s: %d entries, want %d" % (name, len(rows), want))

    out = ["// Generated by lib/util/tools/gen_colourmap_tables.py; do not edit.\n",
           "// Published values x 65535, truncated.\n",
           '#include "util/colourmap.h"\n\n']
    for name, rows in maps:
        emit(name, rows, out)
    text = "".join(out).rstrip("\n") + "\n"
    if args.output == "-":
        sys.stdout.write(text)
    else:
        open(args.output, "w").write(text)


if __name__ == "__main__":
    main()
