import { describe, expect, it } from "vitest";
import { reloadDelay, retriesOnLive } from "./load";

describe("reloadDelay", () => {
  it.each([
    [0, 10_000, 2000, 0], // long since the last load: at once
    [9_000, 10_000, 2000, 1000], // one second ago: wait out the rest
    [10_000, 10_000, 5000, 5000],
  ])("last %d now %d every %d -> %d", (last, now, every, want) => {
    expect(reloadDelay(last, now, every)).toBe(want);
  });
});

describe("retriesOnLive", () => {
  it.each([
    [false, true, true, true], // the stream is back and the load had failed: load again
    [false, true, false, false], // nothing failed
    [true, true, true, false], // still live: no reconnect to follow
    [true, false, true, false], // the stream just went down
  ])("was live %s, live %s, failed %s -> %s", (wasLive, live, failed, want) => {
    expect(retriesOnLive(wasLive, live, failed)).toBe(want);
  });
});
