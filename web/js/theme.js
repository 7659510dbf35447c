// Light or dark: the brand may force dark; else the stored choice; else the system's.
import { subscribe } from './ostrel.js';

const STORAGE_KEY = 'ostrel.theme';
const DARK_QUERY = '(prefers-color-scheme: dark)';
const CONTRAST_QUERY = '(prefers-contrast: more)';

// The choice of this page, for when storage refuses it.
let pageChoice = null;

export function forcedDark() {
  return window.__NB_FORCE_DARK__ === true;
}

export function themePreference() {
  if (forcedDark()) return 'dark';
  let stored = null;
  try {
    stored = window.localStorage.getItem(STORAGE_KEY);
  } catch {
    stored = pageChoice;
  }
  return stored === 'light' || stored === 'dark' ? stored : 'system';
}

function applyTheme() {
  const preference = themePreference();
  const dark = preference === 'system' ? window.matchMedia(DARK_QUERY).matches : preference === 'dark';
  const root = document.documentElement;
  root.setAttribute('data-theme', dark ? 'dark' : 'light');
  root.setAttribute('data-contrast', window.matchMedia(CONTRAST_QUERY).matches ? 'elevated' : 'default');
}

export function setTheme(value) {
  pageChoice = value === 'system' ? null : value;
  try {
    if (value === 'system') window.localStorage.removeItem(STORAGE_KEY);
    else window.localStorage.setItem(STORAGE_KEY, value);
  } catch {
    // Without storage the choice holds for this page only.
  }
  applyTheme();
}

// Held for the page's life: a query list nobody references may be collected with its listener.
const watched = [];

export function initTheme() {
  applyTheme();
  for (const query of [DARK_QUERY, CONTRAST_QUERY]) {
    const list = window.matchMedia(query);
    list.addEventListener('change', applyTheme);
    watched.push(list);
  }
  subscribe('os.theme-changed', applyTheme);
}
