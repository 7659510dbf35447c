// Page-internal events: the forwarded DOM events, the keyboard shortcuts and jump links.
import { activateRailTab, isTextInput, tabForKey } from '../utils/rail-tabs.js';

const FORWARDED = ['mkt:count', 'setup-open', 'nb:toast'];
const handlers = new Map(FORWARDED.map((name) => [name, new Set()]));

export function onOstrelEvent(name, handler) {
  const set = handlers.get(name);
  if (!set) throw new Error('unknown ostrel event: ' + name);
  set.add(handler);
  return () => set.delete(handler);
}

function focusMarketplaceSearch() {
  const panel = document.getElementById('nb-panel-marketplace');
  if (!panel) return false;
  const focusField = () => {
    const field = document.getElementById('mkt-search');
    if (!field) return false;
    field.focus();
    if (typeof field.select === 'function') field.select();
    return true;
  };
  if (!panel.hidden) return focusField();
  if (!activateRailTab('marketplace', { focus: false })) return false;
  requestAnimationFrame(focusField);
  return true;
}

export function initOstrelEvents(doc = document) {
  for (const name of FORWARDED) {
    doc.addEventListener(name, (event) => {
      for (const handler of Array.from(handlers.get(name))) {
        try {
          handler(event);
        } catch (err) {
          console.error('ostrel-events handler for ' + name + ' threw', err);
        }
      }
    });
  }
  doc.addEventListener('keydown', (event) => {
    if (!(event.ctrlKey || event.metaKey)) return;
    if (isTextInput(event.target)) return;
    const key = event.key.toLowerCase();
    if (key === 'f') {
      if (focusMarketplaceSearch()) event.preventDefault();
      return;
    }
    const tab = tabForKey(key);
    if (tab) {
      event.preventDefault();
      activateRailTab(tab, { focus: true });
    }
  });
  doc.addEventListener('click', (event) => {
    const jump = event.target instanceof Element ? event.target.closest('[data-jump-tab]') : null;
    if (!jump) return;
    event.preventDefault();
    activateRailTab(jump.getAttribute('data-jump-tab'), { focus: true });
  });
}
