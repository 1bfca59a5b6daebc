# Sort with comparator blocks: 1 million values ordered by keys of the
# common kinds, written as Python programs write them (key functions).
import sys


def main(n, only):
    x = 42

    def rnd():
        nonlocal x
        x = (x * 1103515245 + 12345) % 2147483648
        return x
    fl, txt, st, recs, hrs, h, idx, names = [], [], [], [], [], {}, [], []
    for i in range(n):
        r = rnd()
        fl.append((r % 1000003) / 8)
        txt.append(str(r % 100000))
        st.append("w%d%s" % (r % 50000, "ab" if i % 3 else "AB"))
        recs.append((r % 1000, "s%d" % (r % 7919)))
        hrs.append({"age": r % 100, "name": "n%d" % (r % 99991)})
        idx.append(i)
        names.append("k%d" % i)
        h["k%d" % i] = r % 1000
    forms = {
        "floats": lambda: [fl[i] for i in sorted(idx, key=lambda i: fl[i])],
        "plainfloats": lambda: sorted(fl),
        "texts": lambda: sorted(txt, key=float),
        "hashage": lambda: [r["age"] for r in sorted(hrs, key=lambda r: r["age"])],
        "rowstr": lambda: [r[1] for r in sorted(recs, key=lambda r: r[1])],
        "hashstr": lambda: [h[k] for k in sorted(names, key=lambda k: str(h[k]))],
        "hashname": lambda: [r["name"] for r in sorted(hrs, key=lambda r: r["name"])],
        "lc": lambda: [s.lower() for s in sorted(st, key=str.lower)],
        "length": lambda: [len(s) for s in sorted(st, key=len)],
        "tiebreak": lambda: ["%d/%s" % r for r in sorted(recs, key=lambda r: (r[0], r[1]))],
        "hashtie": lambda: sorted(names, key=lambda k: (-h[k], k)),
        "lcbare": lambda: [s.lower() for s in sorted(st, key=str.lower)],
        "reverse": lambda: [r["age"] for r in reversed(sorted(hrs, key=lambda r: r["age"]))],
        "namedsub": lambda: sorted(fl),
    }
    for name in sorted(forms):
        if only is not None and name != only:
            continue
        s = forms[name]()
        print(name, fmt(s[0]), fmt(s[n // 2]), fmt(s[-1]))


def fmt(v):
    if isinstance(v, float):
        return "%.15g" % v
    return str(v)


main(int(sys.argv[1]) if len(sys.argv) > 1 else 1000000, sys.argv[2] if len(sys.argv) > 2 else None)
