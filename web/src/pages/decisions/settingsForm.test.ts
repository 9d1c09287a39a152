import { describe, expect, it } from "vitest";
import type { DecisionSettings } from "../../apis/decisions";
import { formFrom, formInput, losesToken } from "./settingsForm";

const view: DecisionSettings = {
  backends: [
    { name: "economy", base_url: "http://127.0.0.1:9000", auth: "key", has_token: true, provider: "open-zuvo", implicit: true },
    { name: "local", base_url: "http://127.0.0.1:8080", auth: "key", token_env: "LOCAL_TOKEN", has_token: true, provider: "acme" },
    { name: "shared", base_url: "http://127.0.0.1:8081", auth: "passthrough", has_token: false, provider: "open-zuvo" },
  ],
  default_backend: "economy",
  models: { "gpt-4o*": "local" },
  mirror: { backend: "local", sample_rate: 0.25 },
  log_internal: true,
};

describe("decision settings form", () => {
  it("round-trips a view into the same settings, without the implicit backend or any token", () => {
    const r = formInput(formFrom(view));
    expect(r).toEqual({
      input: {
        backends: {
          local: { base_url: "http://127.0.0.1:8080", token: "", token_env: "LOCAL_TOKEN", auth: "key", provider: "acme", clear_token: false },
          shared: { base_url: "http://127.0.0.1:8081", token: "", token_env: "", auth: "passthrough", provider: "open-zuvo", clear_token: false },
        },
        default_backend: "economy",
        models: { "gpt-4o*": "local" },
        mirror: { backend: "local", sample_rate: 0.25 },
        log_internal: true,
      },
    });
  });
  it("sends no token for a passthrough backend and no mirror when none is set", () => {
    const f = formFrom({ ...view, mirror: null });
    f.backends[0] = { ...f.backends[0], auth: "passthrough", token: "secret", clear_token: true };
    const r = formInput(f);
    if (!("input" in r)) throw new Error("no input");
    expect(r.input.backends.local).toMatchObject({ token: "", token_env: "", clear_token: false });
    expect(r.input.mirror).toBeUndefined();
  });
  it("derives the provider again when the URL changed and the provider was the derived one", () => {
    const f = formFrom(view);
    f.backends[1].base_url = "https://api.example.test";
    f.backends[0].base_url = "https://api.example.test";
    const r = formInput(f);
    if (!("input" in r)) throw new Error("no input");
    expect(r.input.backends.shared.provider).toBe("");
    expect(r.input.backends.local.provider).toBe("acme");
  });
  it.each([
    [(f: ReturnType<typeof formFrom>) => (f.backends[0].name = " "), "decisions.needName"],
    [(f: ReturnType<typeof formFrom>) => (f.backends[1].name = "local"), "decisions.duplicateName"],
    [(f: ReturnType<typeof formFrom>) => (f.mirror_rate = "half"), "decisions.rateNumber"],
    [(f: ReturnType<typeof formFrom>) => f.models.push({ key: "gpt-4o*", backend: "economy" }), "decisions.duplicateModel"],
  ])("refuses %s before sending", (edit, problem) => {
    const f = formFrom(view);
    edit(f);
    expect(formInput(f)).toMatchObject({ problem });
  });
  it("warns that a renamed backend leaves its stored token behind unless one is typed", () => {
    const b = formFrom(view).backends[0];
    expect(losesToken(b)).toBe(false);
    expect(losesToken({ ...b, name: "local2" })).toBe(true);
    expect(losesToken({ ...b, name: "local2", token: "t" })).toBe(false);
    expect(losesToken({ ...b, name: "local2", clear_token: true })).toBe(false);
  });
  it("reads a decimal comma in the sample rate", () => {
    const f = formFrom(view);
    f.mirror_rate = "0,5";
    expect(formInput(f)).toMatchObject({ input: { mirror: { backend: "local", sample_rate: 0.5 } } });
  });
  it("keeps a mirror that still has a backend, and leaves blank model rows out", () => {
    const f = formFrom(view);
    f.mirror_rate = "";
    f.models.push({ key: "", backend: "" });
    const r = formInput(f);
    if (!("input" in r)) throw new Error("no input");
    expect(r.input.mirror).toEqual({ backend: "local", sample_rate: 0 });
    expect(r.input.models).toEqual({ "gpt-4o*": "local" });
  });
});
