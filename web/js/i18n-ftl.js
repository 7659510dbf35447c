// The subset of the Fluent syntax the catalog uses: "id = value" messages with indented
// continuation lines, select expressions on one argument, and "{ $name }" placeables.

export function parseFtl(text) {
  const messages = new Map();
  let id = null;
  let lines = [];
  const finish = () => {
    if (id !== null) messages.set(id, lines.join('\n').trim());
    id = null;
    lines = [];
  };
  for (const raw of String(text).split(/\r?\n/)) {
    if (raw.trim() === '' || raw.startsWith('#')) {
      finish();
      continue;
    }
    if (/^\s/.test(raw)) {
      if (id !== null) lines.push(raw.trim());
      continue;
    }
    const eq = raw.indexOf('=');
    const name = eq > 0 ? raw.slice(0, eq).trim() : '';
    finish();
    if (!name) continue;
    id = name;
    lines = [raw.slice(eq + 1).trim()];
  }
  finish();
  return messages;
}

// Index just past the brace that closes the one opened before `from` (depth 1 at `from`).
function closingBrace(text, from) {
  let depth = 1;
  for (let i = from; i < text.length; i++) {
    if (text[i] === '{') depth++;
    else if (text[i] === '}' && --depth === 0) return i;
  }
  return -1;
}

function parseVariants(body) {
  const variants = [];
  const pattern = /(\*?)\[([^\]]*)\]/g;
  const marks = [];
  let found;
  while ((found = pattern.exec(body)) !== null) {
    // A bracket inside a nested placeable is text, not a variant key.
    let depth = 0;
    for (let i = 0; i < found.index; i++) depth += body[i] === '{' ? 1 : body[i] === '}' ? -1 : 0;
    if (depth === 0) marks.push({ at: found.index, end: pattern.lastIndex, star: found[1] === '*', key: found[2].trim() });
  }
  marks.forEach((mark, index) => {
    const stop = index + 1 < marks.length ? marks[index + 1].at : body.length;
    variants.push({ key: mark.key, star: mark.star, text: body.slice(mark.end, stop).trim() });
  });
  return variants;
}

function chooseVariant(variants, value) {
  if (!variants.length) return '';
  const text = value === undefined || value === null ? undefined : String(value);
  const exact = variants.find((v) => v.key === text);
  if (exact) return exact.text;
  if (text !== undefined && text.trim() !== '' && !Number.isNaN(Number(text))) {
    const category = Number(text) === 1 ? 'one' : 'other';
    const plural = variants.find((v) => v.key === category);
    if (plural) return plural.text;
  }
  const fallback = variants.find((v) => v.star) || variants[0];
  return fallback.text;
}

export function resolveSelects(value, args) {
  const opener = /\{\s*\$([A-Za-z0-9_-]+)\s*->/;
  let out = value;
  for (;;) {
    const found = opener.exec(out);
    if (!found) return out;
    const bodyStart = found.index + found[0].length;
    const close = closingBrace(out, bodyStart);
    const bodyEnd = close < 0 ? out.length : close;
    const chosen = chooseVariant(parseVariants(out.slice(bodyStart, bodyEnd)), args[found[1]]);
    out = out.slice(0, found.index) + chosen + out.slice(close < 0 ? out.length : close + 1);
  }
}

export function formatMessage(value, args) {
  return resolveSelects(value, args).replace(/\{\s*\$([A-Za-z0-9_-]+)\s*\}/g, (_, name) => {
    const arg = args[name];
    return arg === undefined || arg === null ? '' : String(arg);
  });
}
