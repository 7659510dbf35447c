// What the sign-in form shows of the snapshot: the probe line, the target line and the probe's
// error for the user. Texts only; the form escapes them.
import { t } from '../i18n.js';
import { gatewayHost, gatewaySettled, gatewayTone } from './gateway.js';

export const SIGNIN_PAT_MASK = '•'.repeat(24);
export const SIGNIN_CONNECT_LIMIT_MS = 15000;

// {tone, text, muted}.
export function probeLine(snapshot) {
  const status = (snapshot && snapshot.gateway_status) || {};
  if (!(snapshot && snapshot.gateway_url) && !gatewaySettled(snapshot))
    return { tone: 'unknown', text: t('setup-gateway-empty') ?? 'Enter your gateway URL to continue.', muted: true };
  const tone = gatewayTone(snapshot);
  const code = status.code || 'unknown';
  const args = { latency: status.latency_ms ?? '?', reason: status.reason || 'unknown' };
  return { tone, text: t(`gateway-state-${code}`, args) ?? String(code), muted: tone !== 'ok' && tone !== 'err' };
}

export function targetLine(snapshot) {
  const host = gatewayHost((snapshot && snapshot.gateway_url) || '');
  return snapshot && snapshot.gateway_configured === false
    ? (t('setup-gateway-target-default', { host }) ?? `Signing in to the default gateway ${host}`)
    : (t('setup-gateway-target', { host }) ?? `Signing in to ${host}`);
}

// The error the latest probe leaves for the user, or null.
export function probeError(snapshot) {
  const code = snapshot && snapshot.identity && snapshot.identity.code;
  if (code === 'token-rejected') return t('setup-token-rejected') ?? 'The gateway rejected the stored token.';
  if (code === 'gateway-unreachable' && snapshot.pat_present === true) {
    const reason = (snapshot.gateway_status && snapshot.gateway_status.reason) || 'unknown error';
    return t('setup-gateway-unreachable-reason', { reason }) ?? `The gateway cannot be reached: ${reason}`;
  }
  return null;
}
