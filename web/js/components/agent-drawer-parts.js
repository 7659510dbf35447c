// Markup pieces the agent row and the agent drawer share: the host logo, the state badge and
// labelled sections.
import { attr, escapeHtml } from '../utils/escape.js';
import { badgeSuffix, toneBadge } from '../utils/verdict.js';

// A placeholder the logo is cloned into after the render (see fillHostLogos).
export function hostLogoMarkup(host, extraClass = '') {
  const icon = String((host && host.icon) ?? '');
  return `<span class="nb-host-logo${extraClass ? ` ${extraClass}` : ''}" data-preserve data-icon="${attr(icon)}" aria-hidden="true"></span>`;
}

// Clones "tpl-host-logo-<icon>" into each placeholder whose icon changed; a missing template
// leaves the icon empty.
export function fillHostLogos(root) {
  for (const slot of root.querySelectorAll('.nb-host-logo[data-icon]')) {
    const icon = slot.getAttribute('data-icon');
    if (slot.__nbIcon === icon) continue;
    slot.__nbIcon = icon;
    const template = icon ? document.getElementById(`tpl-host-logo-${icon}`) : null;
    if (template instanceof HTMLTemplateElement) slot.replaceChildren(template.content.cloneNode(true));
    else if (slot.firstChild) slot.replaceChildren();
  }
}

export function stateBadgeMarkup(status) {
  return `<span class="nb-badge nb-badge--${badgeSuffix(status.state)}">${escapeHtml(status.label)}</span>`;
}

export function toneBadgeMarkup(tone, text) {
  return `<span class="nb-badge nb-badge--${toneBadge(tone)}">${escapeHtml(text)}</span>`;
}

export function sectionMarkup(key, title, body) {
  return (
    `<section class="nb-agent-drawer__section" data-key="${attr(key)}" aria-labelledby="nb-agent-drawer-${attr(key)}">` +
    `<h3 class="nb-agent-drawer__section-title" id="nb-agent-drawer-${attr(key)}">${escapeHtml(title)}</h3>${body}</section>`
  );
}

export function buttonMarkup({ action, label, style = 'ghost', busy = false, disabled = false, data = '' }) {
  const off = busy || disabled;
  return (
    `<button type="button" class="nb-btn-${style}" data-action="${attr(action)}"${data}${off ? ' disabled' : ''}${busy ? ' aria-busy="true"' : ''}>` +
    `${escapeHtml(label)}</button>`
  );
}
