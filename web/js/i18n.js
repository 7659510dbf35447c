// The message catalog: en-US with the browser locale's built-in file over it. Every text is
// plain text: hydrate sets text content and attribute values, never markup.
import { formatMessage, parseFtl } from './i18n-ftl.js';

const BASE_LOCALE = 'en-US';
const FALLBACK_APP = 'nimbrel ostrel';
const FALLBACK_VENDOR = 'nimbrel';

let messages = new Map();
let ready = false;

export function locale() {
  const language = (typeof navigator !== 'undefined' && navigator.language) || '';
  return language ? language.replace(/_/g, '-') : BASE_LOCALE;
}

export function isReady() {
  return ready;
}

function meta(name) {
  const el = document.querySelector(`meta[name="${name}"]`);
  const content = el && el.getAttribute('content');
  return content || null;
}

export function brandArgs() {
  return { app: meta('nb-brand-app') || FALLBACK_APP, vendor: meta('nb-brand-vendor') || FALLBACK_VENDOR };
}

export function t(id, args) {
  const value = messages.get(id);
  if (value === undefined) return undefined;
  return formatMessage(value, { ...brandArgs(), ...(args || {}) });
}

const HYDRATED = [
  ['data-l10n-id', (el, text) => (el.textContent = text)],
  ['data-l10n-placeholder', (el, text) => el.setAttribute('placeholder', text)],
  ['data-l10n-aria', (el, text) => el.setAttribute('aria-label', text)],
];

export function hydrate(root) {
  const scope = root || document;
  for (const [attribute, apply] of HYDRATED) {
    for (const el of scope.querySelectorAll(`[${attribute}]`)) {
      const id = el.getAttribute(attribute);
      const text = t(id);
      if (text === undefined) {
        if (ready) console.warn('i18n: no message', id, attribute);
        continue;
      }
      apply(el, text);
    }
  }
}

async function load(tag) {
  try {
    const response = await fetch(`/assets/i18n/${tag}/ostrel.ftl`);
    if (!response.ok) return null;
    return parseFtl(await response.text());
  } catch {
    return null;
  }
}

export async function init() {
  const requested = locale();
  const merged = new Map((await load(BASE_LOCALE)) || []);
  if (requested !== BASE_LOCALE) {
    for (const [id, value] of (await load(requested)) || []) merged.set(id, value);
  }
  messages = merged;
  ready = true;
  hydrate(document);
  document.dispatchEvent(new CustomEvent('nb-i18n-ready'));
}
