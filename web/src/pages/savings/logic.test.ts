import { describe, expect, it } from "vitest";
import type { Effective } from "../../apis/savings";
import { banner, listOf, listPlaceholders, numberOf, setMember } from "./logic";

describe("savings banners", () => {
  it.each([
    [{ enabled: false, mode: "enforce" }, "off"],
    [{ enabled: false, mode: "shadow" }, "off"],
    [{ enabled: true, mode: "shadow" }, "shadow"],
    // A hand-edited mode that is neither word behaves as shadow.
    [{ enabled: true, mode: "Enforce" }, "shadow"],
    [{ enabled: true, mode: "enforce" }, null],
  ])("%j gives %s", (eff, want) => {
    expect(banner({ effective: eff as Effective })).toBe(want);
  });
});

describe("editing the stored prune section", () => {
  it("sets present members and removes cleared ones, keeping the rest (prices included)", () => {
    const s = { preset: "aggressive", keep_errors: true, prices: { x: { input: 1, output: 2, cache_read: 0, cache_write: 0 } } };
    expect(setMember(s, "keep_errors", false)).toEqual({ ...s, keep_errors: false });
    expect(setMember(s, "keep_errors", undefined)).toEqual({ preset: "aggressive", prices: s.prices });
    expect(setMember(s, "preset", "")).toEqual({ keep_errors: true, prices: s.prices });
    expect(setMember(s, "edit_tools", [])).toEqual(s);
    expect(setMember(s, "keep_threshold", 0)).toEqual({ ...s, keep_threshold: 0 });
    expect(s.keep_errors).toBe(true);
  });
  it.each([
    ["", undefined],
    ["  ", undefined],
    ["0", 0],
    [" 0.25 ", 0.25],
    ["0,25", 0.25],
    ["abc", NaN],
  ])("number %j reads as %s", (text, want) => {
    expect(numberOf(text)).toBe(want);
  });
  it("reads tool lists typed with commas", () => {
    expect(listOf(" Edit, Write ,,apply_patch ")).toEqual(["Edit", "Write", "apply_patch"]);
    expect(listOf(" , ")).toEqual([]);
  });
});

describe("list placeholders", () => {
  it.each([
    [[], [""]],
    [["Edit"], ["Edit"]],
    [
      ["Edit", "Write", "MultiEdit"],
      ["Edit, Write, MultiEdit", "Edit, Write, …", "Edit, …"],
    ],
  ])("%j, then shorter", (items, want) => expect(listPlaceholders(items)).toEqual(want));
});
