// Accounts connected from other services: one watcher for the whole page, shared by every
// mounted Account view, refreshed on a user or gateway change, on focus and on becoming visible.
import { t } from '../i18n.js';
import { ostrel } from '../ostrel.js';
import { escapeHtml, attr } from '../utils/escape.js';

const STATUS_TEXT = {
  verification_required: 'Verification required',
  no_auth_required: 'No authorization required',
  not_configured: 'Not configured',
  not_connected: 'Not connected',
  connected: 'Connected',
  reconnect_required: 'Reconnect required',
  temporarily_unavailable: 'Temporarily unavailable',
};
const WARN_STATUSES = new Set(['reconnect_required', 'verification_required', 'temporarily_unavailable']);
const PROVIDER_NAMES = { atlassian: 'Atlassian', salesforce: 'Salesforce' };

const watch = {
  user: '',
  gateway: '',
  epoch: 0,
  record: null,
  checkedAt: null,
  unavailable: false,
  outdated: false,
  inFlight: false,
  views: new Set(),
  listening: false,
};

function redraw() {
  for (const view of watch.views) view.invalidate();
}

// Which providers an agent can use: only a change here calls for a sync.
function usableProviders(record) {
  const rows = record && Array.isArray(record.connections) ? record.connections : [];
  return rows
    .filter((c) => c.configured && c.entitled && (c.status === 'connected' || c.status === 'temporarily_unavailable') && c.verified_at)
    .map((c) => String(c.provider))
    .sort()
    .join('\n');
}

function refreshConnections() {
  if (!watch.user || !watch.views.size || watch.inFlight || document.visibilityState === 'hidden') return;
  const epoch = watch.epoch;
  watch.inFlight = true;
  ostrel.profileFetch().then(
    (profile) => {
      if (epoch !== watch.epoch) return;
      watch.inFlight = false;
      if (!watch.views.size) return;
      const extra = profile && profile.identity && profile.identity.extra;
      const record = extra && extra.connections;
      if (!record || record.version !== 1) {
        watch.outdated = true;
        watch.unavailable = true;
      } else if (record.user_id !== watch.user) {
        watch.unavailable = true;
      } else if (watch.record && Number(record.revision) < Number(watch.record.revision)) {
        return;
      } else {
        const before = watch.record;
        watch.record = record;
        watch.unavailable = false;
        watch.outdated = false;
        watch.checkedAt = new Date();
        if (before && usableProviders(before) !== usableProviders(record)) ostrel.sync().catch(() => {});
      }
      redraw();
    },
    () => {
      if (epoch !== watch.epoch) return;
      watch.inFlight = false;
      watch.unavailable = true;
      redraw();
    },
  );
}

function listen() {
  if (watch.listening) return;
  watch.listening = true;
  window.addEventListener('focus', refreshConnections);
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') refreshConnections();
  });
}

// Follows the snapshot: a new user or gateway forgets what was known and refreshes.
export function connectionsSnapshot(snapshot) {
  const who = snapshot && snapshot.verified_identity;
  const user = (who && who.user_id) || '';
  const gateway = (snapshot && snapshot.gateway_url) || '';
  if (user === watch.user && gateway === watch.gateway) return;
  watch.user = user;
  watch.gateway = gateway;
  watch.epoch += 1;
  watch.record = null;
  watch.checkedAt = null;
  watch.unavailable = false;
  watch.outdated = false;
  watch.inFlight = false;
  redraw();
  refreshConnections();
}

export function watchConnections(view) {
  listen();
  watch.views.add(view);
  return () => watch.views.delete(view);
}

export function connectorsUrl(gateway, userId) {
  return `${String(gateway).replace(/\/+$/, '')}/admin/connectors?expected_user=${encodeURIComponent(userId)}`;
}

export function openConnectors() {
  return ostrel.openExternalUrl(connectorsUrl(watch.gateway, watch.user));
}

function checkedTime(date) {
  return date ? date.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' }) : '—';
}

function connectionRow(row) {
  const name = row.display_name || PROVIDER_NAMES[row.provider] || String(row.provider ?? '');
  const tone = row.status === 'connected' ? 'ok' : WARN_STATUSES.has(row.status) ? 'warn' : 'unknown';
  let where = '';
  if (!row.entitled) where = 'An active account is required to connect providers';
  else if (row.resource_name) {
    try {
      where = new URL(row.resource_name).host;
    } catch {
      where = row.resource_name;
    }
  } else where = row.account_name || '';
  const verified = row.verified_at && !Number.isNaN(Date.parse(row.verified_at)) ? `verified ${checkedTime(new Date(row.verified_at))}` : '';
  const meta = [where, verified].filter(Boolean).join(' · ');
  const manage = row.entitled && row.configured && row.requires_auth;
  return `<li class="nb-profile-conn">
    <span class="nb-dot nb-dot--${tone}" aria-hidden="true"></span>
    <span class="nb-profile-conn__name">${escapeHtml(name)}</span>
    <span class="nb-profile-conn__meta">${escapeHtml(meta)}</span>
    <span class="nb-profile-conn__status">${escapeHtml(STATUS_TEXT[row.status] || 'Unavailable')}</span>
    ${manage ? `<button type="button" class="nb-btn-ghost" data-action="connectors" aria-label="${attr(`${row.status === 'connected' ? 'Manage' : 'Connect'} ${name}`)}">${row.status === 'connected' ? 'Manage' : 'Connect'}</button>` : ''}
  </li>`;
}

export function connectionsCard() {
  const record = watch.record;
  let body;
  let count = '';
  const lastKnown = `<p class="nb-profile-conn__note" role="status">${escapeHtml(`Last known state (${checkedTime(watch.checkedAt)}). Server unavailable.`)}</p>`;
  if (watch.outdated) {
    body = '<p class="nb-profile-empty">Update the server and ostrel to manage connected accounts.</p>';
  } else if (!record) {
    body = watch.unavailable ? lastKnown : `<p class="nb-profile-empty">${escapeHtml(t('profile-loading'))}</p>`;
  } else {
    const rows = Array.isArray(record.connections) ? record.connections : [];
    const counted = rows.filter((c) => c.configured && c.requires_auth);
    count = `${counted.filter((c) => c.status === 'connected').length} / ${counted.length} connected`;
    body = `<ul class="nb-profile-conns">${rows.map(connectionRow).join('')}</ul>`;
    if (watch.unavailable) body += lastKnown;
  }
  return `<section class="nb-card nb-profile-card nb-profile-card--connections" data-card="connections" aria-labelledby="nb-profile-conn-h">
    <h3 id="nb-profile-conn-h">Connected accounts${count ? ` <span class="nb-profile-conn__count">${escapeHtml(count)}</span>` : ''}</h3>${body}</section>`;
}
