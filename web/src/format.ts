// Number and time formats the pages share, so one figure reads the same on every page.

const usdFormats = new Map<string, Intl.NumberFormat>();

function usdFormat(locale: string, digits: number): Intl.NumberFormat {
  const key = locale + "/" + digits;
  let f = usdFormats.get(key);
  if (!f) {
    f = new Intl.NumberFormat(locale, {
      style: "currency",
      currency: "USD",
      currencyDisplay: "narrowSymbol",
      minimumFractionDigits: digits,
      maximumFractionDigits: digits,
    });
    usdFormats.set(key, f);
  }
  return f;
}

// The smallest amount written with digits; anything nearer zero reads "< $0.0001".
export const USD_FLOOR = 0.0001;

// An estimated cost in US dollars: cents from a dollar up, four decimals below (single calls
// cost fractions of a cent), zero as $0.00.
export function formatUsd(v: number, locale = "en"): string {
  if (!Number.isFinite(v) || v === 0) return usdFormat(locale, 2).format(0);
  const a = Math.abs(v);
  if (a < USD_FLOOR) return v > 0 ? "< " + usdFormat(locale, 4).format(USD_FLOOR) : "> " + usdFormat(locale, 4).format(-USD_FLOOR);
  return usdFormat(locale, a >= 1 ? 2 : 4).format(v);
}

const BYTE_UNITS = ["KB", "MB", "GB", "TB"];

// A size as the gateway writes sizes in its own texts (the storage reports, the command line):
// under 1024 in bytes ("512 B"), else 1024-based in KB, MB, GB or TB with one decimal, rounded
// half to even, and a ".0" dropped ("1.5 KB", "1024 KB", "2 GB"). Only the decimal sign follows
// the language, and the space is a no-break one, so a size never wraps between number and unit.
export function formatBytes(n: number, locale = "en"): string {
  if (!Number.isFinite(n)) n = 0;
  n = Math.trunc(n);
  if (n < 1024) return `${n}\u00a0B`;
  let unit = 0;
  let div = 1024n;
  while (n / Number(div) >= 1024 && unit < BYTE_UNITS.length - 1) {
    div *= 1024n;
    unit++;
  }
  // Tenths, rounded on exact integers as the gateway's printf-style rounding does.
  const ten = BigInt(n) * 10n;
  let q = ten / div;
  const twice = (ten % div) * 2n;
  if (twice > div || (twice === div && q % 2n === 1n)) q++;
  const whole = q % 10n === 0n;
  const f = new Intl.NumberFormat(locale, { useGrouping: false, minimumFractionDigits: whole ? 0 : 1, maximumFractionDigits: 1 });
  return `${f.format(Number(q) / 10)}\u00a0${BYTE_UNITS[unit]}`;
}

// A point in time the gateway reported, in the browser's local time; "—" when there is none.
export function when(s: unknown): string {
  if (typeof s !== "string" || !s) return "—";
  const d = new Date(s);
  return Number.isNaN(d.getTime()) ? s : d.toLocaleString();
}
