// The cloud and proxy cards of the Status tab as plain records: the snapshot's verdicts mapped
// to the words each card shows. Every text here is raw; the views escape it.
import { t } from '../i18n.js';
import { fmtRelative } from './format.js';

const DASH = '—';
const PENDING = '…';

const msg = (id, args, fallback) => t(id, args) ?? fallback;

// {tone, value, label, error, details [[term, text]], footer}
export function reachabilityCard(snapshot) {
  const status = (snapshot && snapshot.gateway_status) || {};
  const tone = status.tone || 'unknown';
  const code = status.code || 'unknown';
  const latency = status.latency_ms ?? '?';
  const reason = status.reason || 'unknown error';
  let value = DASH;
  if (tone === 'ok') value = `${status.latency_ms ?? '?'} ms`;
  else if (tone === 'probing') value = PENDING;
  const when = fmtRelative(snapshot && snapshot.last_probe_at_unix);
  return {
    tone,
    value,
    label: msg(`gateway-state-${code}`, { latency, reason }, code),
    error: tone === 'err' ? reason : '',
    details: [
      ['URL', (snapshot && snapshot.gateway_url) || '(none)'],
      ['error', status.reason || DASH],
      ['last probe', when],
    ],
    footer: `probed ${when}`,
  };
}

function tokenDetail(snapshot) {
  const token = snapshot.cached_token;
  if (token) return `JWT · ${token.length} bytes · ttl ${token.ttl_seconds}s`;
  return snapshot.pat_present ? 'PAT stored — JWT will refresh on next probe' : 'none';
}

function tokenSummary(snapshot) {
  if (snapshot.cached_token) return `JWT · ${snapshot.cached_token.ttl_seconds}s`;
  return snapshot.pat_present ? 'PAT stored' : 'no token';
}

// {tone, value, label, details, footer, canSignOut}
export function identityCard(snapshot) {
  const s = snapshot || {};
  const verdict = s.identity || {};
  const tone = verdict.tone || 'unknown';
  const code = verdict.code || 'signed-out';
  const who = s.verified_identity || {};
  let value = DASH;
  if (tone === 'ok') value = who.email || who.user_id || DASH;
  else if (tone === 'probing') value = PENDING;
  return {
    tone,
    value,
    label: msg(`identity-${code}`, { email: who.email || '' }, code),
    details: [
      ['user id', who.user_id || DASH],
      ['tenant', who.tenant_id || DASH],
      ['token', tokenDetail(s)],
    ],
    footer: tokenSummary(s),
    canSignOut: s.signed_in === true || !!s.cached_token || s.pat_present === true,
  };
}

// {tone, value, label, error, details, canReset}
export function proxyHealthCard(snapshot) {
  const proxy = (snapshot && snapshot.local_proxy) || {};
  const verdict = proxy.verdict || {};
  const tone = verdict.tone || 'unknown';
  const code = verdict.code || 'unknown';
  const latency = proxy.latency_ms ?? null;
  const state = msg(`proxy-state-${code}`, {}, code);
  return {
    tone,
    value: proxy.governing === true && latency !== null ? `${latency} ms` : DASH,
    label: state,
    error: tone === 'err' ? proxy.error || '' : '',
    details: [
      ['url', proxy.url || '(none)'],
      ['error', proxy.error || DASH],
      ['latency', latency === null ? DASH : `${latency} ms`],
      ['state', code],
    ],
    canReset: tone === 'err',
  };
}
