// A coding agent's turn as Claude Code sends it: a task, then twelve tool results, most of them
// long reads of a file that a later read of the same file supersedes (pruning drops those
// without asking a selector, so no decision backend is needed).
export function agentTurn() {
  const fileText = (name, version, lines) =>
    Array.from({ length: lines }, (_, i) => `${String(i + 1).padStart(4)}  export function ${name}_${version}_${i}(x: number): number { return x * ${i} + ${version}; }`).join('\n');
  const messages = [{ role: 'user', content: [{ type: 'text', text: 'Fix the rounding bug in src/money.ts and make the tests pass.' }] }];
  // Each file is read four times; the last read of each is short, so it stays below the size
  // pruning asks about, and every earlier one is superseded by it.
  const files = ['src/money.ts', 'src/tax.ts', 'src/report.ts'];
  for (let i = 0; i < 12; i++) {
    const file = files[i % 3];
    const id = `toolu_${String(i).padStart(2, '0')}`;
    const lines = i >= 9 ? 12 : 90;
    messages.push({ role: 'assistant', content: [{ type: 'text', text: `Reading ${file}.` }, { type: 'tool_use', id, name: 'Read', input: { file_path: file } }] });
    messages.push({ role: 'user', content: [{ type: 'tool_result', tool_use_id: id, content: fileText(file.replace(/\W/g, '_'), i, lines) }] });
  }
  messages.push({ role: 'assistant', content: [{ type: 'text', text: 'I have read the files.' }] });
  messages.push({ role: 'user', content: [{ type: 'text', text: 'Go on.' }] });
  return {
    model: 'claude-mock-1', max_tokens: 64, stream: false,
    system: [{ type: 'text', text: 'You are a coding agent.' }],
    tools: [{ name: 'Read', description: 'Reads a file', input_schema: { type: 'object', properties: { file_path: { type: 'string' } } } }],
    messages,
  };
}
