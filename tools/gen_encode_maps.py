#!/usr/bin/env python3
"""Writes (or checks) the normalised mapping file of every encoding table.

Usage: gen_encode_maps.py [--check] <repository> <vendor-data-dir> [name...]

Each table's mapping file, ext/<library>/tables/<name>.map, is made once
from the source named below and kept in the repository: the build reads
only those files (tools/gen_encode_tables.py), so it needs none of the
sources. The first lines of each file record where it came from. With
--check the files are compared, mapping line by mapping line, with what
the sources give now; tables whose source is missing on this machine are
skipped (exit status 77 when every table was skipped).

Sources:
    python:<codec>   Python's codecs: every byte sequence that decodes to
                     text on its own (1 to 3 bytes), and every character
                     U+0000-U+10FFFF encoded by itself.
    glibc:<charmap>  glibc's charmap /usr/share/i18n/charmaps/<charmap>.gz.
    iconv:<from>     glibc's iconv converter, driven by a prefix (below).
    apple:<file>     Apple's Mac OS tables (direction hints dropped; the
                     ASCII controls, which the files leave out, added).
    adobe:<file>     Adobe's tables (Unicode first, then the code).
    icu:<file>       an ICU .ucm file.
    nmsu:<file>      a two-column table (code, Unicode).
    raw:<map>:<lead> a double-byte set taken from an EUC table's map: its
                     codes of two bytes 0xA1-0xFE (after <lead> when given),
                     less 0x8080.
    identity:<last>  code points U+0000..<last> as their own byte.
A character that several codes decode to is encoded as the first of them
(the lowest code) unless the source says otherwise; the others decode
only. Text of several characters decodes only.
"""
import codecs
import ctypes
import gzip
import os
import re
import sys

TABLES = {
    # library Encode (built in)
    "Encode": [
        ("ascii", "identity:7f", "US-ASCII: U+0000-U+007F as their own byte"),
        ("ascii-ctrl", "identity:1f", "the ASCII controls U+0000-U+001F as their own byte"),
        ("iso-8859-1", "identity:ff", "ISO/IEC 8859-1: U+0000-U+00FF as their own byte"),
        ("null", "identity:-1", "no character at all"),
    ],
    "Encode-Byte": [
        ("AdobeStandardEncoding", "adobe:stdenc.txt", None),
        ("MacArabic", "apple:ARABIC.TXT", None),
        ("MacCentralEurRoman", "apple:CENTEURO.TXT", None),
        ("MacCroatian", "apple:CROATIAN.TXT", None),
        ("MacCyrillic", "apple:CYRILLIC.TXT", None),
        ("MacFarsi", "apple:FARSI.TXT", None),
        ("MacGreek", "apple:GREEK.TXT", None),
        ("MacHebrew", "apple:HEBREW.TXT", None),
        ("MacIcelandic", "apple:ICELAND.TXT", None),
        ("MacRoman", "apple:ROMAN.TXT", None),
        ("MacRomanian", "python:mac_romanian", None),
        ("MacRumanian", "apple:ROMANIAN.TXT", None),
        ("MacSami", "glibc:MAC-SAMI", None),
        ("MacThai", "apple:THAI.TXT", None),
        ("MacTurkish", "apple:TURKISH.TXT", None),
        ("MacUkrainian", "glibc:MAC-UK", None),
        ("cp1006", "python:cp1006", None),
        ("cp1250", "python:cp1250", None),
        ("cp1251", "python:cp1251", None),
        ("cp1252", "python:cp1252", None),
        ("cp1253", "python:cp1253", None),
        ("cp1254", "python:cp1254", None),
        ("cp1255", "python:cp1255", None),
        ("cp1256", "python:cp1256", None),
        ("cp1257", "python:cp1257", None),
        ("cp1258", "python:cp1258", None),
        ("cp424", "python:cp424", None),
        ("cp437", "python:cp437", None),
        ("cp737", "python:cp737", None),
        ("cp775", "python:cp775", None),
        ("cp850", "python:cp850", None),
        ("cp852", "python:cp852", None),
        ("cp855", "python:cp855", None),
        ("cp856", "python:cp856", None),
        ("cp857", "python:cp857", None),
        ("cp858", "python:cp858", None),
        ("cp860", "python:cp860", None),
        ("cp861", "python:cp861", None),
        ("cp862", "python:cp862", None),
        ("cp863", "python:cp863", None),
        ("cp864", "python:cp864", None),
        ("cp865", "python:cp865", None),
        ("cp866", "python:cp866", None),
        ("cp869", "python:cp869", None),
        ("cp874", "python:cp874", None),
        ("hp-roman8", "python:hp_roman8", None),
        ("iso-8859-2", "python:iso8859_2", None),
        ("iso-8859-3", "python:iso8859_3", None),
        ("iso-8859-4", "python:iso8859_4", None),
        ("iso-8859-5", "python:iso8859_5", None),
        ("iso-8859-6", "python:iso8859_6", None),
        ("iso-8859-7", "python:iso8859_7", None),
        ("iso-8859-8", "python:iso8859_8", None),
        ("iso-8859-9", "python:iso8859_9", None),
        ("iso-8859-10", "python:iso8859_10", None),
        ("iso-8859-11", "python:iso8859_11", None),
        ("iso-8859-13", "python:iso8859_13", None),
        ("iso-8859-14", "python:iso8859_14", None),
        ("iso-8859-15", "python:iso8859_15", None),
        ("iso-8859-16", "python:iso8859_16", None),
        ("koi8-f", "nmsu:KOI8UNI.TXT", None),
        ("koi8-r", "python:koi8_r", None),
        ("koi8-u", "python:koi8_u", None),
        ("nextstep", "glibc:NEXTSTEP", None),
        ("viscii", "glibc:VISCII", None),
    ],
    "Encode-JP": [
        ("jis0201-raw", "glibc:JIS_X0201", None),
        ("jis0208-raw", "raw:euc-jp:", None),
        ("euc-jp", "python:euc_jp", None),
        ("cp932", "python:cp932", None),
        ("jis0212-raw", "raw:euc-jp:8f", None),
        ("shiftjis", "python:shift_jis", None),
        ("MacJapanese", "apple:JAPANESE.TXT", None),
    ],
    "Encode-Symbol": [
        ("AdobeSymbol", "adobe:symbol.txt", None),
        ("AdobeZdingbat", "adobe:zdingbat.txt", None),
        ("MacDingbats", "apple:DINGBATS.TXT", None),
        ("MacSymbol", "apple:SYMBOL.TXT", None),
        ("dingbats", "adobe:zdingbat.txt", None),
        ("symbol", "adobe:symbol.txt", None),
    ],
    "Encode-CN": [
        ("euc-cn", "python:gb2312", None),
        ("cp936", "glibc:GBK", None),
        ("iso-ir-165", "iconv:ISO-2022-CN-EXT", None),
        ("MacChineseSimp", "apple:CHINSIMP.TXT", None),
        ("gb2312-raw", "raw:euc-cn:", None),
    ],
    "Encode-EBCDIC": [
        ("cp1026", "python:cp1026", None),
        ("cp1047", "glibc:IBM1047", None),
        ("cp37", "python:cp037", None),
        ("cp500", "python:cp500", None),
        ("cp875", "python:cp875", None),
        ("posix-bc", "icu:osd-EBCDIC-DF04-1.ucm", None),
    ],
    "Encode-KR": [
        ("MacKorean", "apple:KOREAN.TXT", None),
        ("ksc5601-raw", "raw:euc-kr:", None),
        ("johab", "python:johab", None),
        ("euc-kr", "python:euc_kr", None),
        ("cp949", "python:cp949", None),
    ],
    "Encode-TW": [
        ("big5-hkscs", "python:big5hkscs", None),
        ("MacChineseTrad", "apple:CHINTRAD.TXT", None),
        ("cp950", "python:cp950", None),
        ("big5-eten", "python:big5", None),
    ],
}

CHARMAPS = "/usr/share/i18n/charmaps"


class Unavailable(Exception):
    pass


def decode_ok(codec, data):
    """The text of data, "incomplete" when it is the start of a longer
    sequence, or None."""
    try:
        return data.decode(codec)
    except UnicodeDecodeError as e:
        if e.start == 0 and e.end == len(data) and "incomplete" in e.reason:
            return "incomplete"
        return None


def from_python(codec):
    try:
        codecs.lookup(codec)
    except LookupError:
        raise Unavailable(f"Python has no codec {codec}")
    dec = {}
    prefixes = [b""]
    for _ in range(3):
        longer = []
        for p in prefixes:
            for b in range(256):
                data = p + bytes([b])
                text = decode_ok(codec, data)
                if text == "incomplete":
                    longer.append(data)
                elif text:
                    # Only prefixes that cannot stand alone are extended,
                    # so the whole sequence is one unit of the encoding.
                    dec[data] = text
        prefixes = longer
    enc = {}
    for cp in range(0x110000):
        if 0xD800 <= cp <= 0xDFFF:
            continue
        try:
            enc[chr(cp)] = chr(cp).encode(codec)
        except UnicodeEncodeError:
            pass
    # Sequences longer than any code (the 8-byte Hangul make-up sequences
    # of euc_kr) are the codec's own, not the character set's.
    longest = max(len(k) for k in dec)
    dropped = [c for c, b in enc.items() if len(b) > longest]
    for c in dropped:
        del enc[c]
    version = "%d.%d.%d" % sys.version_info[:3]
    how = (f'Python {version} codecs, codec "{codec}": every byte sequence that decodes '
           f'to text by itself, and every character U+0000-U+10FFFF encoded by itself')
    if dropped:
        how += f"; {len(dropped)} characters it writes as sequences longer than any code are left out"
    return dec, enc, how


def charmap_lines(path):
    with gzip.open(path, "rt", encoding="ascii", errors="replace") as f:
        inside = False
        for raw in f:
            line = raw.strip()
            if line == "CHARMAP":
                inside = True
            elif line == "END CHARMAP":
                inside = False
            elif inside and line and not line.startswith("%"):
                yield line
            elif inside and line.startswith("%IRREVERSIBLE%"):
                yield line


def from_glibc(name):
    path = os.path.join(CHARMAPS, name + ".gz")
    if not os.path.exists(path):
        raise Unavailable(f"no charmap {path}")
    pairs = []
    for line in charmap_lines(path):
        one_way = line.startswith("%IRREVERSIBLE%")
        if one_way:
            line = line[len("%IRREVERSIBLE%"):]
        m = re.match(r"<U([0-9A-Fa-f]+)>\s+((?:/x[0-9A-Fa-f]{2})+)", line)
        if not m:
            if re.match(r"<U[0-9A-Fa-f]+>\.\.", line):
                sys.exit(f"{path}: ranges are not read: {line}")
            continue
        code = bytes(int(h, 16) for h in m.group(2).split("/x")[1:])
        pairs.append((code, chr(int(m.group(1), 16)), one_way))
    dec, enc = pairs_to_dicts(pairs)
    return dec, enc, f"glibc charmap {path}"


def pairs_to_dicts(pairs):
    """(code, text, decode-only) in source order -> the two directions: a
    code decodes as its first line; a character encodes as its first
    two-way line."""
    dec, enc = {}, {}
    for code, text, one_way in pairs:
        dec.setdefault(code, text)
        if len(text) == 1 and not one_way:
            enc.setdefault(text, code)
    return dec, enc


def from_iconv(name):
    """The double-byte set of ISO-2022-CN-EXT designated by ESC $ ) E
    (ISO-IR-165) and shifted in with SO: each code 0x2121-0x7E7E read
    by itself through glibc's converter."""
    libc = ctypes.CDLL("libc.so.6", use_errno=True)
    libc.iconv_open.restype = ctypes.c_void_p
    libc.iconv_open.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    libc.iconv.restype = ctypes.c_size_t
    libc.iconv.argtypes = [ctypes.c_void_p] + [ctypes.c_void_p] * 4
    libc.iconv_close.argtypes = [ctypes.c_void_p]
    pairs = []
    for hi in range(0x21, 0x7F):
        for lo in range(0x21, 0x7F):
            cd = libc.iconv_open(b"UTF-32BE", name.encode())
            if cd == ctypes.c_void_p(-1).value:
                raise Unavailable(f"iconv cannot convert from {name}")
            data = b"\x1b$)E\x0e" + bytes([hi, lo])
            inbuf = ctypes.create_string_buffer(data, len(data))
            outbuf = ctypes.create_string_buffer(64)
            inp = ctypes.c_char_p(ctypes.addressof(inbuf))
            outp = ctypes.c_char_p(ctypes.addressof(outbuf))
            inleft = ctypes.c_size_t(len(data))
            outleft = ctypes.c_size_t(64)
            r = libc.iconv(cd, ctypes.byref(inp), ctypes.byref(inleft),
                           ctypes.byref(outp), ctypes.byref(outleft))
            libc.iconv_close(cd)
            if r == ctypes.c_size_t(-1).value or inleft.value:
                continue
            out = outbuf.raw[:64 - outleft.value]
            text = "".join(chr(int.from_bytes(out[i:i + 4], "big")) for i in range(0, len(out), 4))
            if text:
                pairs.append((bytes([hi, lo]), text, False))
    dec, enc = pairs_to_dicts(pairs)
    return dec, enc, (f'glibc iconv "{name}": each code 0x2121-0x7E7E of the set designated '
                      f"by ESC $ ) E, read by itself after SO")


NOTICES = {}


def read_vendor(path):
    """The text of a vendor file; its copyright line is kept for the
    header of the map made from it."""
    if not os.path.exists(path):
        raise Unavailable(f"no file {path}")
    with open(path, encoding="latin-1") as f:
        text = f.read()
    for line in text.splitlines():
        if "Copyright" in line:
            NOTICES[path] = line.lstrip("#% ").strip()
            break
    return text


def unicode_text(field):
    """A Unicode field: "0x0041", "<LR>+0x0021", "0x0041+0x030A"."""
    parts = [p for p in field.split("+") if not p.startswith("<")]
    return "".join(chr(int(p, 16)) for p in parts)


def from_apple(data_dir, name):
    path = os.path.join(data_dir, "apple", name)
    text = read_vendor(path)
    pairs = []
    for raw in text.splitlines():
        line = raw.split("#", 1)[0].split()
        if len(line) < 2:
            continue
        code = int(line[0], 16)
        width = (len(line[0]) - 2 + 1) // 2
        pairs.append((code.to_bytes(width, "big"), unicode_text(line[1]), False))
    if "Control character mappings are not shown" in text:
        have = {c for c, _, _ in pairs}
        for b in list(range(0x20)) + [0x7F]:
            if bytes([b]) not in have:
                pairs.append((bytes([b]), chr(b), False))
    # The lowest code of a character encodes it (Apple's right-left
    # duplicates of ASCII punctuation sit above 0x80).
    pairs.sort(key=lambda p: (len(p[0]), p[0]))
    dec, enc = pairs_to_dicts(pairs)
    return dec, enc, (f"Apple's Mac OS mapping {name} (unicode.org VENDORS/APPLE), direction "
                      f"hints dropped, ASCII controls added where the file says they are not shown")


def from_adobe(data_dir, name):
    path = os.path.join(data_dir, "adobe", name)
    pairs = []
    for raw in read_vendor(path).splitlines():
        line = raw.split("#", 1)[0].split()
        if len(line) < 2:
            continue
        pairs.append((bytes([int(line[1], 16)]), chr(int(line[0], 16)), False))
    dec, enc = {}, {}
    for code, ch, _ in pairs:
        dec.setdefault(code, ch)
        enc.setdefault(ch, code)
    return dec, enc, (f"Adobe's mapping {name} (unicode.org VENDORS/ADOBE); a code listed "
                      f"with two characters decodes as the first")


def from_icu(data_dir, name):
    path = os.path.join(data_dir, "icu", name)
    dec, enc = {}, {}
    for raw in read_vendor(path).splitlines():
        m = re.match(r"<U([0-9A-Fa-f]+)>\s+((?:\\x[0-9A-Fa-f]{2})+)\s*\|(\d)", raw)
        if not m:
            continue
        code = bytes(int(h, 16) for h in m.group(2).split("\\x")[1:])
        ch, kind = chr(int(m.group(1), 16)), m.group(3)
        if kind in ("0", "3"):
            dec.setdefault(code, ch)
        if kind in ("0", "1"):
            enc.setdefault(ch, code)
    return dec, enc, f"ICU mapping {name} (icu-data charset/data/ucm), |0 both ways, |1 encode, |3 decode"


def from_nmsu(data_dir, name):
    path = os.path.join(data_dir, "nmsu", name)
    pairs = []
    for raw in read_vendor(path).splitlines():
        line = raw.split("#", 1)[0].split()
        if len(line) < 2:
            continue
        pairs.append((bytes([int(line[0], 16)]), chr(int(line[1], 16)), False))
    dec, enc = pairs_to_dicts(pairs)
    return dec, enc, f"New Mexico State University's table {name} (KOI8 Unified)"


def from_identity(last):
    last = int(last, 16) if last != "-1" else -1
    dec = {bytes([b]): chr(b) for b in range(last + 1)}
    enc = {chr(b): bytes([b]) for b in range(last + 1)}
    return dec, enc, None


def from_raw(repo, lib, base, lead):
    path = os.path.join(repo, "ext", lib, "tables", base + ".map")
    dec, enc = {}, {}
    lead = bytes.fromhex(lead)
    n = len(lead) + 2
    for code, text, flag in read_map(path):
        if len(code) != n or code[:len(lead)] != lead:
            continue
        if not all(0xA1 <= c <= 0xFE for c in code[len(lead):]):
            continue
        raw = bytes(c - 0x80 for c in code[len(lead):])
        if flag != ">":
            dec[raw] = text
        if flag != "<":
            enc[text] = raw
    where = f"the codes {lead.hex().upper()} xx xx" if lead else "the two-byte codes"
    return dec, enc, (f"derived from {base}.map: {where} with both bytes in 0xA1-0xFE, "
                      f"less 0x80 each")


def read_map(path):
    out = []
    with open(path, encoding="ascii") as f:
        for raw in f:
            line = raw.split("#", 1)[0].split()
            if not line:
                continue
            code = bytes.fromhex(line[0][2:])
            text = "".join(chr(int(cp, 16)) for cp in re.findall(r"U\+([0-9A-Fa-f]+)", line[1]))
            out.append((code, text, line[2] if len(line) > 2 else ""))
    return out


def map_lines(dec, enc):
    lines = []
    for code, text in dec.items():
        both = len(text) == 1 and enc.get(text) == code
        lines.append((code, text, "" if both else "<"))
    for text, code in enc.items():
        if dec.get(code) != text:
            lines.append((code, text, ">"))
    lines.sort(key=lambda l: (len(l[0]), l[0], l[2], l[1]))
    return [f"0x{c.hex().upper()} " + "+".join(f"U+{ord(ch):04X}" for ch in t) + (f" {fl}" if fl else "")
            for c, t, fl in lines]


def produce(repo, data_dir, lib, name, source):
    kind, _, arg = source.partition(":")
    if kind == "python":
        return from_python(arg)
    if kind == "glibc":
        return from_glibc(arg)
    if kind == "iconv":
        return from_iconv(arg)
    if kind == "apple":
        return from_apple(data_dir, arg)
    if kind == "adobe":
        return from_adobe(data_dir, arg)
    if kind == "icu":
        return from_icu(data_dir, arg)
    if kind == "nmsu":
        return from_nmsu(data_dir, arg)
    if kind == "identity":
        return from_identity(arg)
    if kind == "raw":
        base, _, lead = arg.partition(":")
        return from_raw(repo, lib, base, lead)
    sys.exit(f"unknown source {source}")


def main():
    args = sys.argv[1:]
    check = args and args[0] == "--check"
    if check:
        args = args[1:]
    if len(args) < 2:
        sys.exit(__doc__)
    repo, data_dir, wanted = args[0], args[1], set(args[2:])
    checked = failed = 0
    # Derived tables read the maps of their base tables: those come first.
    order = [(lib, t) for lib, ts in TABLES.items() for t in ts]
    order.sort(key=lambda e: e[1][1].startswith("raw:"))
    for lib, (name, source, description) in order:
            if wanted and name not in wanted:
                continue
            path = os.path.join(repo, "ext", lib, "tables", name + ".map")
            try:
                NOTICES.clear()
                dec, enc, how = produce(repo, data_dir, lib, name, source)
            except Unavailable as e:
                print(f"skip {name}: {e}")
                continue
            lines = map_lines(dec, enc)
            if check:
                checked += 1
                have = [" ".join(l.split("#", 1)[0].split()) for l in open(path)]
                have = [l for l in have if l]
                if have != lines:
                    failed += 1
                    print(f"{path}: differs from its source {source}")
                continue
            header = [f"# {name}", f"# source: {how or description}"]
            header += [f"# notice of the source: {n}" for n in NOTICES.values()]
            NOTICES.clear()
            with open(path, "w") as f:
                f.write("\n".join(header + lines) + "\n")
            print(f"wrote {path}: {len(lines)} mappings")
    if check:
        print(f"{checked} tables checked against their sources, {failed} differ")
        if failed:
            return 1
        if checked == 0:
            return 77
    return 0


if __name__ == "__main__":
    sys.exit(main())
