// The tab set, in rail order, and the routing helpers the views and the shortcuts share.
export const TABS = [
  { tab: 'account', label: 'Account', message: 'nav-account', key: '1', count: false },
  { tab: 'marketplace', label: 'Marketplace', message: 'nav-marketplace', key: '2', count: true },
  { tab: 'agents', label: 'Agents', message: 'nav-agents', key: '3', count: true },
  { tab: 'settings', label: 'Settings', message: 'nav-settings', key: '4', count: false },
  { tab: 'status', label: 'Status', message: 'nav-status', key: '5', count: false },
  { tab: 'activity', label: 'Activity', message: 'nav-activity', key: '6', count: false },
];

export const DEFAULT_TAB = 'account';

export function modKey() {
  return document.body.classList.contains('is-platform-macos') ? '⌘' : 'Ctrl+';
}

export function shortcut(key) {
  return modKey() + key;
}

export function readInitialTab() {
  return DEFAULT_TAB;
}

export function tabForKey(key) {
  const row = TABS.find((t) => t.key === key);
  return row ? row.tab : null;
}

export function isTextInput(target) {
  if (!target || !(target instanceof Element)) return false;
  const tag = target.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || target.isContentEditable;
}

// Hides every tab panel but the active one; focuses it when the switch came from the keyboard
// or a link.
export function showTabPanel(tab, { focus = false } = {}) {
  for (const panel of document.querySelectorAll('.nb-tab__panel')) panel.hidden = panel.getAttribute('data-tab') !== tab;
  const active = document.getElementById('nb-panel-' + tab);
  if (active && focus) active.focus();
  return !!active;
}

// Asks the rail to switch; false when there is no rail.
export function activateRailTab(tab, options) {
  const rail = document.querySelector('nb-rail');
  if (!rail || typeof rail.activate !== 'function') return false;
  rail.activate(tab, options || {});
  return true;
}
