// The problem banner above the agent rows: the first listed agent waiting on the user (tone warn
// or err with an action) leads, the others are counted.
import { t } from '../i18n.js';
import { attr, escapeHtml } from '../utils/escape.js';
import { hostName, statusOf } from '../utils/host-actions.js';

const BANNER_STATES = new Set([
  'needs-approval',
  'approval-expired',
  'needs-admin-approval',
  'not-set-up',
  'needs-reapply',
  'restart-needed',
  'down',
]);

// {host, status, others} for the leader, or null when no agent waits.
export function waitingLeader(listed) {
  const waiting = listed
    .map((host) => ({ host, status: statusOf(host) }))
    .filter(({ status }) => (status.tone === 'warn' || status.tone === 'err') && status.action);
  if (!waiting.length) return null;
  return { ...waiting[0], others: waiting.length - 1 };
}

export function problemBannerMarkup(leader, busy) {
  if (!leader) return '';
  const { host, status, others } = leader;
  const name = hostName(host);
  const key = BANNER_STATES.has(status.state) ? status.state : 'attention';
  const title = t(`agents-banner-${key}`, { name }) ?? `${name} needs attention`;
  const more = others > 0 ? ` · ${t('agents-banner-more', { count: others }) ?? `${others} more`}` : '';
  const label = busy ? (t('agent-action-working') ?? 'Working…') : status.action.label;
  return (
    `<div class="nb-agents-banner nb-agents-banner--${attr(status.tone)}" data-key="problem-banner" role="status">` +
    `<div class="nb-agents-banner__text"><strong class="nb-agents-banner__title">${escapeHtml(title)}</strong>` +
    `<span class="nb-agents-banner__detail">${escapeHtml(status.reason + more)}</span></div>` +
    `<button type="button" class="nb-btn-primary" data-action="banner-action"${busy ? ' disabled aria-busy="true"' : ''}>${escapeHtml(label)}</button>` +
    `</div>`
  );
}
