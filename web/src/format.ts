// Number formats the pages share, so one figure reads the same on every page.

const usdFormats = new Map<string, Intl.NumberFormat>();

function usdFormat(locale: string, digits: number): Intl.NumberFormat {
  const key = locale + "/" + digits;
  let f = usdFormats.get(key);
  if (!f) {
    f = new Intl.NumberFormat(locale, { style: "currency", currency: "USD", currencyDisplay: "narrowSymbol", minimumFractionDigits: digits, maximumFractionDigits: digits });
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
