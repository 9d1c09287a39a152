import { describe, expect, it } from "vitest";
import { reloadDelay } from "./load";

describe("reloadDelay", () => {
  it.each([
    [0, 10_000, 2000, 0], // long since the last load: at once
    [9_000, 10_000, 2000, 1000], // one second ago: wait out the rest
    [10_000, 10_000, 5000, 5000],
  ])("last %d now %d every %d -> %d", (last, now, every, want) => {
    expect(reloadDelay(last, now, every)).toBe(want);
  });
});
