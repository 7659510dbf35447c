// What a finished host action tells the user: the success line by action code, and the install
// warnings a repair leaves for the next report of the same host (they replace its success line).
import { t } from '../i18n.js';
import { notify, notifyErr, notifyOk } from './notify.js';

const SUCCESS_MESSAGE = {
  repair: ['toast-agent-offered-again', '{name} set up again.'],
  add: ['toast-agent-offered-again', '{name} set up again.'],
  'offer-again': ['toast-agent-offered-again', '{name} set up again.'],
  connect: ['toast-agent-repaired', '{name} repaired.'],
  update: ['toast-agent-updated', '{name} updated.'],
  'update-admin': ['toast-agent-updated', '{name} updated.'],
  enrol: ['toast-agent-enrolled', '{name} enrolled.'],
  verify: ['toast-agent-verified', '{name} checked.'],
  'open-device-management': ['toast-agent-approval-opened', 'Device management opened.'],
  restart: ['toast-agent-restarted', '{name} restarted.'],
  'remove-leftover': ['toast-agent-leftover-removed', 'Leftover settings of {name} removed.'],
};

const installWarnings = new Map();

// A result that is a text is the written profile's path. Null when the action has no line.
export function hostActionSuccessLine(code, name, result) {
  const row = SUCCESS_MESSAGE[code];
  if (!row) return null;
  const path = typeof result === 'string' ? result : '';
  return t(row[0], { name, path }) ?? row[1].replace('{name}', String(name ?? ''));
}

export function rememberInstallWarnings(hostId, text) {
  if (text) installWarnings.set(hostId, text);
  else installWarnings.delete(hostId);
}

// The warnings left for the host, once.
function takeInstallWarnings(hostId) {
  const text = installWarnings.get(hostId) || '';
  installWarnings.delete(hostId);
  return text;
}

// Shows the host's install warnings if any, else `line` (nothing when it is empty).
export function reportHostSuccess(hostId, line) {
  const warnings = takeInstallWarnings(hostId);
  if (warnings) notify(warnings, 'info', 8000);
  else if (line) notifyOk(line);
}

export function actionLabel(code) {
  return t(`agent-action-${code}`) ?? String(code);
}

export function reportHostActionFailure(code, error) {
  notifyErr(error, actionLabel(code));
}
