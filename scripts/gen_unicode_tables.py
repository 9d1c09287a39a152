#!/usr/bin/env python3
"""Writes src/base/text_unicode_tables.cc: the Unicode properties behind base/text.h.

Run by hand when the Unicode version should move; the output is committed and the build never
needs Python. Usage: scripts/gen_unicode_tables.py [--unicodedata] > src/base/text_unicode_tables.cc

Tables:
  kPrintRanges  runes Go's unicode.IsPrint accepts: categories L, M, N, P, S and U+0020.
  kCaseRanges   simple upper/lower case mappings (UnicodeData fields 12 and 13); stride 0
                marks a run of alternating upper/lower pairs.
  kFoldRanges   a canonical member of each simple case-folding class (CaseFolding C + S),
                so two runes fold equal exactly when their canonical members match.

Go's unicode package is at Unicode 15.0. Python 3.11's unicodedata is at 14.0, so the data
comes from the system's ICU (libicuuc, read through ctypes; ICU 72 is Unicode 15.0) when it is
there, and from unicodedata otherwise.

unicodedata exposes only the full (SpecialCasing) mappings, so the simple ones are recovered:
  - lower(): a single rune is the simple mapping; U+0130 is the one multi-rune case and its
    simple lower case is U+0069.
  - upper(): when multi-rune, the simple mapping is title() if that is a single rune (the Greek
    iota-subscript letters: U+1F80 -> U+1F88), else none (sharp s, ligatures).
  - casefold(): a single rune is the C fold; runes whose full fold is multi-rune are in one class
    with the other runes sharing that full fold (ß with ẞ, U+1F80 with U+1F88), which is where
    the S entries live. (This over-joins U+0390/U+1FD3, U+03B0/U+1FE3 and U+FB05/U+FB06, which
    have no S entry in Unicode 15.0; ICU gets them right.)
"""

import ctypes
import ctypes.util
import glob
import re
import sys
import unicodedata

MAX_RUNE = 0x10FFFF


def runes():
    return (c for c in range(MAX_RUNE + 1) if not 0xD800 <= c <= 0xDFFF)


class UnicodedataSource:
    def __init__(self):
        self.version = unicodedata.unidata_version
        self.name = "Python unicodedata"

    def is_print(self, c):
        if c == 0x20:
            return True
        return unicodedata.category(chr(c))[0] in "LMNPS"

    def simple_lower(self, c):
        s = chr(c).lower()
        if len(s) == 1:
            return ord(s)
        assert c == 0x130, hex(c)
        return 0x69

    def simple_upper(self, c):
        s = chr(c).upper()
        if len(s) == 1:
            return ord(s)
        t = chr(c).title()
        if len(t) == 1:
            return ord(t)
        return c

    def fold_canonical(self):
        canon = {}
        multi = {}
        for c in runes():
            f = chr(c).casefold()
            if len(f) == 1:
                if ord(f) != c:
                    canon[c] = ord(f)
            else:
                multi.setdefault(f, []).append(c)
        for members in multi.values():
            rep = min(members)
            for c in members:
                if c != rep:
                    canon[c] = rep
        return canon


class ICUSource:
    # UCharCategory values of the L, M, N, P and S categories.
    PRINT_CATEGORIES = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28,
                        29}

    def __init__(self, lib, suffix):
        def fn(name, restype, *argtypes):
            f = getattr(lib, name + suffix)
            f.restype = restype
            f.argtypes = list(argtypes)
            return f

        self._char_type = fn("u_charType", ctypes.c_int8, ctypes.c_int32)
        self._lower = fn("u_tolower", ctypes.c_int32, ctypes.c_int32)
        self._upper = fn("u_toupper", ctypes.c_int32, ctypes.c_int32)
        self._fold = fn("u_foldCase", ctypes.c_int32, ctypes.c_int32, ctypes.c_uint32)
        version = (ctypes.c_uint8 * 4)()
        fn("u_getUnicodeVersion", None, ctypes.c_void_p)(ctypes.cast(version, ctypes.c_void_p))
        self.version = "%d.%d.%d" % (version[0], version[1], version[2])
        self.name = "ICU" + suffix.replace("_", " ")

    def is_print(self, c):
        return c == 0x20 or self._char_type(c) in self.PRINT_CATEGORIES

    def simple_lower(self, c):
        return self._lower(c)

    def simple_upper(self, c):
        return self._upper(c)

    def fold_canonical(self):
        # U_FOLD_CASE_DEFAULT: the C and S foldings, without the Turkic ones.
        return {c: f for c in runes() for f in [self._fold(c, 0)] if f != c}


def load_source():
    for path in sorted(glob.glob("/usr/lib/*/libicuuc.so.*")) + sorted(
            glob.glob("/usr/lib/libicuuc.so.*")):
        m = re.search(r"libicuuc\.so\.(\d+)$", path)
        if not m:
            continue
        try:
            return ICUSource(ctypes.CDLL(path), "_" + m.group(1))
        except (OSError, AttributeError):
            continue
    return UnicodedataSource()


def ranges_of(pred):
    out = []
    start = None
    for c in range(MAX_RUNE + 2):
        ok = c <= MAX_RUNE and pred(c)
        if ok and start is None:
            start = c
        elif not ok and start is not None:
            out.append((start, c - 1))
            start = None
    return out


def delta_ranges(entries):
    """entries: sorted [(rune, deltas)] -> [(lo, hi, stride, deltas)], stride 0 marking an
    alternating run of upper/lower pairs (lo upper case, lo+1 its lower case, and so on)."""
    out = []
    i = 0
    while i < len(entries):
        c, d = entries[i]
        # Alternating pairs: (0, +1) then (-1, 0), repeated.
        j = i
        while (j + 1 < len(entries) and entries[j][1] == (0, 1) and entries[j + 1][1] == (-1, 0)
               and entries[j + 1][0] == entries[j][0] + 1
               and (j == i or entries[j][0] == entries[j - 1][0] + 1)):
            j += 2
        if j - i >= 4:
            out.append((c, entries[j - 1][0], 0, (0, 0)))
            i = j
            continue
        if out:
            lo, hi, stride, pd = out[-1]
            if stride != 0 and pd == d and lo == hi and c - hi in (1, 2):
                out[-1] = (lo, c, c - hi, d)
                i += 1
                continue
            if stride != 0 and pd == d and lo != hi and c - hi == stride:
                out[-1] = (lo, c, stride, d)
                i += 1
                continue
        out.append((c, c, 1, d))
        i += 1
    return out


def main():
    src = UnicodedataSource() if "--unicodedata" in sys.argv[1:] else load_source()
    w = sys.stdout.write
    w("// Generated by scripts/gen_unicode_tables.py from Unicode %s (%s). Do not edit.\n"
      % (src.version, src.name))
    w('#include "base/text_unicode_tables.h"\n\n')
    w("namespace zuvo::text::internal {\n\n")
    w("// clang-format off\n")

    prints = ranges_of(src.is_print)
    w("const RuneRange kPrintRanges[] = {\n")
    for lo, hi in prints:
        w("    {0x%X, 0x%X},\n" % (lo, hi))
    w("};\n")
    w("const size_t kPrintRangesSize = sizeof(kPrintRanges) / sizeof(kPrintRanges[0]);\n\n")

    case = []
    for c in runes():
        up, low = src.simple_upper(c), src.simple_lower(c)
        if up != c or low != c:
            case.append((c, (up - c, low - c)))
    w("const CaseRange kCaseRanges[] = {\n")
    for lo, hi, stride, (du, dl) in delta_ranges(case):
        w("    {0x%X, 0x%X, %d, %d, %d},\n" % (lo, hi, stride, du, dl))
    w("};\n")
    w("const size_t kCaseRangesSize = sizeof(kCaseRanges) / sizeof(kCaseRanges[0]);\n\n")

    canon = src.fold_canonical()
    fold = [(c, (canon[c] - c,)) for c in sorted(canon)]
    w("const FoldRange kFoldRanges[] = {\n")
    for lo, hi, stride, (d,) in delta_ranges(fold):
        w("    {0x%X, 0x%X, %d, %d},\n" % (lo, hi, stride, d))
    w("};\n")
    w("const size_t kFoldRangesSize = sizeof(kFoldRanges) / sizeof(kFoldRanges[0]);\n\n")

    w("// clang-format on\n\n")
    w("}  // namespace zuvo::text::internal\n")


if __name__ == "__main__":
    main()
