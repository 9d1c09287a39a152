import { describe, expect, it } from "vitest";
import { bodyError, requestTurns, responseTurn } from "./conversation";

describe("conversation turns", () => {
  it.each([
    [
      "anthropic with system, tool use and an error result",
      undefined,
      {
        system: "be nice",
        messages: [
          { role: "user", content: "hi" },
          { role: "assistant", content: [{ type: "tool_use", name: "Read", input: { p: 1 } }] },
          { role: "user", content: [{ type: "tool_result", is_error: true, content: [{ type: "text", text: "nope" }] }] },
        ],
      },
      [
        ["system", "text:be nice"],
        ["user", "text:hi"],
        ["assistant", 'tool_use:{"p":1}'],
        ["user", "tool_result:nope!"],
      ],
    ],
    [
      "openai chat with a tool call and a tool answer",
      "openai-chat",
      {
        messages: [
          { role: "user", content: [{ type: "text", text: "q" }] },
          { role: "assistant", content: null, tool_calls: [{ function: { name: "f", arguments: "{}" } }] },
          { role: "tool", content: "42" },
        ],
      },
      [
        ["user", "text:q"],
        ["assistant", "tool_use:{}"],
        ["tool", "tool_result:42"],
      ],
    ],
    [
      "openai responses with instructions and a text input",
      "openai-responses",
      { instructions: "sys", input: "hello" },
      [
        ["system", "text:sys"],
        ["user", "text:hello"],
      ],
    ],
  ])("%s", (_n, protocol, body, want) => {
    const got = requestTurns(protocol, JSON.stringify(body)).map((t) => [t.role, t.parts.map((p) => `${p.kind}:${p.text}${p.error ? "!" : ""}`).join("|")]);
    expect(got).toEqual(want);
  });

  it.each([
    [
      "anthropic: system pieces, text content and block lists",
      undefined,
      {
        system: [
          { type: "text", text: "a" },
          { type: "text", text: "b" },
        ],
        messages: [
          { role: "user", content: "hi" },
          {
            role: "assistant",
            content: [
              { type: "text", text: "x" },
              { type: "tool_use", name: "Read", input: {} },
            ],
          },
        ],
      },
      ["-1:sys.0,sys.1", "0:m0.b0", "1:m1.b0,m1.b1"],
    ],
    [
      "chat: tool calls numbered on after the content, a system message is message 0",
      "openai-chat",
      {
        messages: [
          { role: "system", content: "s" },
          { role: "assistant", content: "t", tool_calls: [{ function: { name: "f", arguments: "{}" } }, { function: { name: "g", arguments: "{}" } }] },
          { role: "tool", content: "r" },
        ],
      },
      ["0:m0.b0", "1:m1.b0,m1.b1,m1.b2", "2:m2.b0"],
    ],
    [
      "responses: instructions are sys.0, items keep their index past a skipped one",
      "openai-responses",
      { instructions: "i", input: [{ role: "user", content: "q" }, 7, { type: "function_call", name: "f", arguments: "{}" }] },
      ["-1:sys.0", "0:m0.b0", "2:m2.b0"],
    ],
  ])("names each block by its x-ray key: %s", (_n, protocol, body, want) => {
    const got = requestTurns(protocol, JSON.stringify(body)).map((t) => `${t.msg}:${t.parts.map((p) => p.key).join(",")}`);
    expect(got).toEqual(want);
  });

  it("gives the answer no block keys", () => {
    const t = responseTurn(JSON.stringify({ output: [{ type: "message", role: "assistant", content: [{ type: "output_text", text: "hi" }] }] }));
    expect(t?.parts.map((p) => p.key)).toEqual([undefined]);
  });

  it.each([
    ["a whole anthropic error", JSON.stringify({ type: "error", error: { type: "overloaded_error", message: "Overloaded" } }), "Overloaded"],
    [
      "an error event after content in a stream",
      'data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"}}\n\nevent: error\ndata: {"type":"error","error":{"message":"Overloaded"}}\n\n',
      "Overloaded",
    ],
    ["a failed responses stream", 'data: {"type":"response.failed","response":{"error":{"message":"quota"}}}\n\n', "quota"],
    ["a complete answer", JSON.stringify({ content: [{ type: "text", text: "ok" }] }), ""],
  ])("finds the error in a logged answer: %s", (_n, body, want) => {
    expect(bodyError(body)).toBe(want);
  });

  it("reads nothing from a body that is not JSON", () => {
    expect(requestTurns(undefined, "{oops")).toEqual([]);
    expect(responseTurn("")).toBeNull();
  });

  it.each([
    ["a whole anthropic answer", JSON.stringify({ content: [{ type: "text", text: "Hello" }] }), "text:Hello"],
    ["a whole chat answer", JSON.stringify({ choices: [{ message: { role: "assistant", content: "Hi" } }] }), "text:Hi"],
    [
      "an anthropic stream",
      'event: content_block_start\ndata: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}}\n\nevent: content_block_delta\ndata: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}}\n\ndata: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lo"}}\n\n',
      "text:Hello",
    ],
    ["a chat stream", 'data: {"choices":[{"delta":{"content":"A"}}]}\n\ndata: {"choices":[{"delta":{"content":"B"}}]}\n\ndata: [DONE]\n\n', "text:AB"],
    ["a responses stream", 'data: {"type":"response.output_text.delta","delta":"x"}\n\ndata: {"type":"response.output_text.delta","delta":"y"}\n\n', "text:xy"],
  ])("answer: %s", (_n, body, want) => {
    const t = responseTurn(body);
    expect(t?.parts.map((p) => `${p.kind}:${p.text}`).join("|")).toBe(want);
  });
});
