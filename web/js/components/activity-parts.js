// Markup of the activity view's fixed parts: the totals header, the filter bar and the help
// block. The counters and the log container are owned by script (data-preserve).
import { t } from '../i18n.js';
import { attr, escapeHtml } from '../utils/escape.js';
import { TABS, shortcut } from '../utils/rail-tabs.js';

const msg = (id, fallback, args) => t(id, args) ?? fallback;

function counter(name, id, fallback) {
  return `<span class="nb-log-totals__item"><span class="nb-log-totals__value" data-stat="${name}" data-preserve>0</span> ${escapeHtml(msg(id, fallback))}</span>`;
}

export function activityTotalsMarkup() {
  return (
    `<div class="nb-log-totals" role="group" aria-label="${attr(msg('activity-totals-aria', 'Proxy totals'))}">` +
    counter('messages', 'activity-msgs', 'msgs') +
    counter('tokens-in', 'activity-tin', 'tok in') +
    counter('tokens-out', 'activity-tout', 'tok out') +
    '</div>'
  );
}

const LEVEL_BUTTONS = [
  ['all', 'activity-level-all', 'All'],
  ['warn', 'activity-level-warn', 'Warnings'],
  ['error', 'activity-level-error', 'Errors'],
];

export function activityToolbarMarkup(level) {
  const placeholder = msg('activity-search-placeholder', 'Filter activity');
  const buttons = LEVEL_BUTTONS.map(
    ([value, id, fallback]) =>
      `<button type="button" class="nb-btn-ghost nb-log-bar__level" data-action="level" data-level="${value}" aria-pressed="${level === value ? 'true' : 'false'}">${escapeHtml(msg(id, fallback))}</button>`,
  ).join('');
  return (
    '<div class="nb-log-bar">' +
    `<input type="search" class="nb-log-bar__search" data-input="query" placeholder="${attr(placeholder)}" aria-label="${attr(placeholder)}">` +
    `<div class="nb-log-bar__levels">${buttons}</div>` +
    `<button type="button" class="nb-btn-ghost" data-action="copy">${escapeHtml(msg('activity-copy', 'Copy'))}</button>` +
    '</div>'
  );
}

function shortcutRow(keys, label) {
  return `<li class="nb-log-help__shortcut"><kbd class="nb-kbd">${escapeHtml(keys)}</kbd> <span>${escapeHtml(label)}</span></li>`;
}

export function activityHelpMarkup() {
  const rows =
    TABS.map((row) => shortcutRow(shortcut(row.key), msg(row.message, row.label))).join('') +
    shortcutRow(shortcut('F'), msg('activity-shortcut-search', 'Search the marketplace')) +
    shortcutRow('Esc', msg('activity-shortcut-escape', 'Close a drawer, dialog or menu'));
  return (
    `<section class="nb-log-help" aria-label="${attr(msg('activity-help-aria', 'Activity help'))}">` +
    `<h3 class="nb-log-help__title">${escapeHtml(msg('activity-help-title', 'Help'))}</h3>` +
    '<div class="nb-log-help__actions">' +
    `<button type="button" class="nb-btn-ghost" data-action="open-log-folder">${escapeHtml(msg('activity-open-log-folder', 'Open log folder'))}</button>` +
    `<button type="button" class="nb-btn-ghost" data-action="export-bundle">${escapeHtml(msg('activity-export-bundle', 'Export diagnostic bundle'))}</button>` +
    '</div>' +
    `<details class="nb-log-help__shortcuts"><summary>${escapeHtml(msg('activity-shortcuts-title', 'Keyboard shortcuts'))}</summary><ul>${rows}</ul></details>` +
    '</section>'
  );
}
