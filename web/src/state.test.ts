import { describe, expect, it } from "vitest";
import type { RequestRecord } from "./api";
import { MAX_REQUESTS, mergeRequests, parseEvent } from "./state";

const rec = (id: string): RequestRecord => ({ id });
const ids = (l: RequestRecord[]) => l.map((r) => r.id);

describe("merging live records", () => {
  it("puts the newest first", () => {
    expect(ids(mergeRequests([rec("a")], [rec("b"), rec("c")]))).toEqual(["c", "b", "a"]);
  });
  it("skips ids already listed, also within one batch", () => {
    expect(ids(mergeRequests([rec("a")], [rec("a"), rec("b"), rec("b")]))).toEqual(["b", "a"]);
  });
  it("keeps the list object when nothing is new", () => {
    const l = [rec("a")];
    expect(mergeRequests(l, [rec("a")])).toBe(l);
    expect(mergeRequests(l, [])).toBe(l);
  });
  it(`never holds more than ${MAX_REQUESTS}`, () => {
    const list = Array.from({ length: MAX_REQUESTS }, (_, i) => rec("old" + i));
    const out = mergeRequests(list, [rec("new1"), rec("new2")]);
    expect(out).toHaveLength(MAX_REQUESTS);
    expect(ids(out).slice(0, 3)).toEqual(["new2", "new1", "old0"]);
  });
  it("skips events that do not parse", () => {
    expect(parseEvent("{bad")).toBeNull();
    expect(parseEvent('{"no":"id"}')).toBeNull();
    expect(parseEvent('{"id":"x","status":200}')).toEqual({ id: "x", status: 200 });
  });
});
