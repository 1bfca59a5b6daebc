# Patterns: matching and substitution over 10 MB of log-like text.
import re
import sys


def main(n):
    text = "".join("%06d GET /item/%d?x=%d status=%d\n" % (i, i % 977, i % 13, 200 if i % 7 else 404)
                   for i in range(1, n + 1))
    matches = len(re.findall("status=404", text))
    items = 0
    for m in re.finditer(r"item/(\d+)\?x=(\d+)", text):
        items += int(m.group(1)) + int(m.group(2))
    copy = re.sub(r"GET (/\w+)", r"POST \1", text)
    copy, n2 = re.subn(r"\d{6}", "N", copy)
    print(len(text), matches, items, len(copy), n2)


main(int(sys.argv[1]) if len(sys.argv) > 1 else 200000)
