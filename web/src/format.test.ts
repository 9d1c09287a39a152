import { describe, expect, it } from "vitest";
import { formatBytes } from "./format";

describe("sizes", () => {
  // The gateway's own size texts (store FormatBytes) for the same bytes, and the decimal sign of
  // the language.
  it.each([
    ["en", 0, "0 B"],
    ["en", 512, "512 B"],
    ["en", 1023, "1023 B"],
    ["en", 1024, "1 KB"],
    ["en", 1536, "1.5 KB"],
    ["en", 308429, "301.2 KB"],
    ["en", 1280, "1.2 KB"], // 1.25 exactly: half to even, as printf rounds
    ["en", 1331, "1.3 KB"], // 1.2998…
    ["en", 1048575, "1024 KB"],
    ["en", 2147483648, "2 GB"],
    ["en", 5 * 2 ** 50, "5120 TB"],
    ["en", -5, "-5 B"],
    ["en", Number.NaN, "0 B"],
    ["es", 308429, "301,2 KB"],
    ["pt-BR", 1536, "1,5 KB"],
    ["es", 1024 * 1024 * 1500, "1,5 GB"],
  ])("%s %d reads %s", (locale, n, want) => {
    expect(formatBytes(n as number, locale as string)).toBe(want.replace(" ", "\u00a0"));
  });
});
