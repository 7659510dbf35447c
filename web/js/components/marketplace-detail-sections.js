// The marketplace detail's sections: nothing selected, the title with its chips, the contents
// of a plugin, the README and the path. Every text from the manifest or a plugin is escaped; the
// README is shown as text, never interpreted.
import { t } from '../i18n.js';
import { attr, escapeHtml } from '../utils/escape.js';
import { CHILD_KIND_ORDER, itemLine, kindItems, kindSingular } from '../utils/marketplace-kinds.js';
import { shortcut } from '../utils/rail-tabs.js';

const msg = (id, fallback, args) => t(id, args) ?? fallback;

export function detailEmptyMarkup() {
  return (
    '<div class="nb-mkt-detail-empty" data-key="empty">' +
    `<p class="nb-mkt-detail-empty__title">${escapeHtml(msg('marketplace-empty-title', 'Nothing selected'))}</p>` +
    `<p class="nb-mkt-detail-empty__hint">${escapeHtml(`Choose an item to see what it holds, or press ${shortcut('F')} to search.`)}</p>` +
    '</div>'
  );
}

export function detailHeadMarkup(item, kind) {
  const chips = [kindSingular(kind), item.source, item.version ? `v${item.version}` : '']
    .filter((text) => typeof text === 'string' && text !== '')
    .map((text) => `<li class="nb-chip">${escapeHtml(text)}</li>`)
    .join('');
  const line = itemLine(item);
  const lineMarkup = line
    ? `<p class="nb-mkt-detail__summary${line.error ? ' nb-mkt-detail__summary--error' : ''}">${escapeHtml(line.text)}</p>`
    : '';
  return (
    `<header class="nb-mkt-detail__head" data-key="head"><h3 class="nb-mkt-detail__title">${escapeHtml(item.name || item.id)}</h3>` +
    `<ul class="nb-chip-list nb-mkt-detail__chips">${chips}</ul>${lineMarkup}</header>`
  );
}

// The children in kind order (skills, rules, agents, mcp, hooks), each a button that is enabled
// only when the listing holds that id under that kind.
export function detailContentsMarkup(item, listing) {
  const children = Array.isArray(item.children) ? item.children : [];
  if (!children.length) return '';
  const rank = (child) => {
    const at = CHILD_KIND_ORDER.indexOf(child.kind);
    return at < 0 ? CHILD_KIND_ORDER.length : at;
  };
  const ordered = children.map((child, i) => [child, i]).sort((a, b) => rank(a[0]) - rank(b[0]) || a[1] - b[1]);
  const buttons = ordered
    .map(([child], i) => {
      const present = kindItems(listing, child.kind).some((other) => other.id === child.id);
      const shared = child.shared ? `<span class="nb-mkt-child__shared">${escapeHtml('shared')}</span>` : '';
      return (
        `<li data-key="c${i}"><button type="button" class="nb-mkt-child" data-action="navigate" data-kind="${attr(child.kind)}" data-id="${attr(child.id)}"${present ? '' : ' disabled'}>` +
        `<span class="nb-mkt-child__name">${escapeHtml(child.name || child.id)}</span>${shared}` +
        `<span class="nb-mkt-child__kind">${escapeHtml(kindSingular(child.kind))}</span></button></li>`
      );
    })
    .join('');
  return (
    `<section class="nb-mkt-section" data-key="contents"><h4 class="nb-mkt-section__title">${escapeHtml(`${msg('marketplace-detail-contents', 'Contents')} (${children.length})`)}</h4>` +
    `<ul class="nb-mkt-children">${buttons}</ul></section>`
  );
}

export function detailReadmeMarkup(item) {
  if (typeof item.readme !== 'string' || item.readme === '') return '';
  return (
    `<section class="nb-mkt-section" data-key="readme"><h4 class="nb-mkt-section__title">${escapeHtml(msg('marketplace-detail-readme', 'README'))}</h4>` +
    `<pre class="nb-log nb-mkt-readme" tabindex="0">${escapeHtml(item.readme)}</pre></section>`
  );
}

export function detailPathMarkup(item, copied) {
  if (typeof item.path !== 'string' || item.path === '') return '';
  const label = copied ? msg('marketplace-detail-copied', 'Copied') : msg('marketplace-detail-copy', 'Copy');
  return (
    `<section class="nb-mkt-section" data-key="path"><h4 class="nb-mkt-section__title">${escapeHtml(msg('marketplace-detail-path', 'Path'))}</h4>` +
    `<div class="nb-mkt-path"><code class="nb-mkt-path__text">${escapeHtml(item.path)}</code>` +
    `<button type="button" class="nb-btn-ghost" data-action="copy-path">${escapeHtml(label)}</button></div></section>`
  );
}
