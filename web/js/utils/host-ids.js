// The host app ids: the only place the page spells them.
export const HOST_ID = Object.freeze({
  CLAUDE_CODE: 'claude-code',
  CLAUDE_DESKTOP: 'claude-desktop',
  CODEX: 'codex',
  CODEX_CLI: 'codex-cli',
  OPENCODE: 'opencode',
  OPENCODE_CLI: 'opencode-cli',
  HERMES: 'hermes',
});

export const HOST_IDS = Object.freeze(Object.values(HOST_ID));
