// The Settings tab's rules: what is wrong with a gateway URL typed there, and the read-only
// facts of the settings record as words.
import { t } from '../i18n.js';
import { isLoopbackHost } from './gateway.js';

const SETTINGS_URL_MESSAGES = {
  'settings-gateway-empty': 'Enter a gateway URL.',
  'settings-gateway-invalid': 'That is not a valid URL.',
  'settings-gateway-https': 'The gateway must be https, except on localhost.',
};

// The message id of the URL's problem, or null when it may be saved: https anywhere, plain
// http only to this computer (elsewhere it would carry the token in the clear).
export function settingsGatewayProblem(value) {
  const text = String(value ?? '').trim();
  if (!text) return 'settings-gateway-empty';
  let url;
  try {
    url = new URL(text);
  } catch {
    return 'settings-gateway-invalid';
  }
  if (url.protocol === 'https:' && url.hostname) return null;
  if (url.protocol === 'http:' && isLoopbackHost(url.hostname)) return null;
  return 'settings-gateway-https';
}

export const settingsGatewayMessage = (id) => t(id) ?? SETTINGS_URL_MESSAGES[id] ?? id;

// {text, tone} of the manifest signing key's badge, or null when nothing is pinned.
export function pinBadge(pinned) {
  if (!pinned || !pinned.value) return null;
  if (pinned.source === 'policy') return { text: t('settings-pin-source-policy') ?? 'Set by device policy', tone: 'warn' };
  return { text: t('settings-pin-source-operator') ?? 'Set on this device', tone: 'muted' };
}

export function scheduleText(schedule) {
  const verdict = (schedule && schedule.verdict) || {};
  const code = verdict.code || 'unknown';
  return t(`settings-schedule-${code}`, { label: (schedule && schedule.label) || '' }) ?? code;
}
