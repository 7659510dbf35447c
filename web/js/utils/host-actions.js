// The verdict of a host entry as the views show it, and the one dispatcher every agent action
// goes through (rows, banner, drawer, setup wizard, status pane): the repair sequence, the
// device-management approval watch and the Cowork picker live here.
import { t } from '../i18n.js';
import { ostrel } from '../ostrel.js';
import { pickCoworkSession } from './cowork-session-picker.js';
import { fmtRelative } from './format.js';
import { activateRailTab } from './rail-tabs.js';
import { errorText } from './notify.js';
import {
  actionLabel,
  hostActionSuccessLine,
  rememberInstallWarnings,
  reportHostActionFailure,
  reportHostSuccess,
} from './host-action-messages.js';

const UNPROBED_VERDICT = Object.freeze({
  state: 'checking',
  tone: 'unknown',
  reason: { code: 'never-probed' },
  action: null,
  secondary_action: null,
  is_set_up: false,
  is_listed: false,
  is_installed: false,
  is_running: false,
});

// Actions that write the host's profile anew.
export const PROFILE_WRITING_ACTIONS = new Set(['repair', 'update', 'update-admin', 'add', 'connect', 'offer-again']);

const APPROVAL_WATCH_TRIES = 60;
const APPROVAL_WATCH_INTERVAL_MS = 3000;

function verdictOf(host) {
  const verdict = host && host.verdict;
  return verdict && typeof verdict === 'object' && typeof verdict.state === 'string' ? verdict : UNPROBED_VERDICT;
}

function reasonText(reason) {
  const fields = reason && typeof reason === 'object' ? reason : { code: 'never-probed' };
  const { code = 'never-probed', ...args } = fields;
  if (code === 'governed' && args.when_unix) {
    const checked = t('agent-reason-governed-checked', { ...args, ago: fmtRelative(args.when_unix) });
    if (checked !== undefined) return checked;
  }
  return t(`agent-reason-${code}`, args) ?? String(code);
}

function actionOf(action) {
  if (!action || typeof action !== 'object' || !action.code) return null;
  return { code: String(action.code), label: actionLabel(action.code) };
}

// {state, tone, label, reason, action, secondary, isSetUp, isListed, isInstalled, isRunning}.
export function statusOf(host) {
  const verdict = verdictOf(host);
  const state = verdict.state;
  return {
    state,
    tone: verdict.tone || 'unknown',
    label: t(`agent-state-${state}`) ?? state,
    reason: reasonText(verdict.reason),
    action: actionOf(verdict.action),
    secondary: actionOf(verdict.secondary_action),
    isSetUp: verdict.is_set_up === true,
    isListed: verdict.is_listed === true,
    isInstalled: verdict.is_installed === true,
    isRunning: verdict.is_running === true,
  };
}

// "installed", "not-installed" or "unknown" (no evidence either way).
export function appStateOf(host) {
  const code = host && host.health && host.health.app && host.health.app.code;
  return code === 'installed' || code === 'not-installed' ? code : 'unknown';
}

export function hostName(host) {
  return String((host && (host.display_name || host.id)) ?? '');
}

function stageError(stage, cause) {
  const error = new Error(`${stage} failed: ${errorText(cause)}`);
  error.stage = stage;
  error.cause = cause;
  return error;
}

// Generate, install, probe: sets an agent up and repairs it. Resolves to the written path; a
// failure names its stage. The closing probe only refreshes the display, so its failure is logged.
export async function repairHost(hostId) {
  let generated;
  try {
    generated = await ostrel.hostProfileGenerate(hostId);
  } catch (error) {
    throw stageError('generate', error);
  }
  const path = generated && (generated.path || generated.profile_path);
  if (typeof path !== 'string' || !path) throw stageError('generate', 'generate did not return a path');
  let installed;
  try {
    installed = await ostrel.hostProfileInstall(hostId, path);
  } catch (error) {
    throw stageError('install', error);
  }
  const warnings = installed && Array.isArray(installed.warnings) ? installed.warnings.map(String).join(' ').trim() : '';
  rememberInstallWarnings(hostId, warnings);
  try {
    await ostrel.hostProbe(hostId);
  } catch (error) {
    console.warn(`probe of ${hostId} after install failed:`, errorText(error));
  }
  return path;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const approvalWatches = new Map();

// Probes every few seconds until the host reports itself set up; true when it did. One watch
// per host at a time.
export function watchApproval(hostId) {
  const running = approvalWatches.get(hostId);
  if (running) return running;
  const watch = (async () => {
    for (let attempt = 0; attempt < APPROVAL_WATCH_TRIES; attempt++) {
      await sleep(APPROVAL_WATCH_INTERVAL_MS);
      try {
        const reply = await ostrel.hostProbe(hostId);
        const entry = reply && reply.snapshot;
        if (entry && entry.verdict && entry.verdict.is_set_up === true) return true;
      } catch (error) {
        console.warn(`approval watch probe of ${hostId} failed:`, errorText(error));
      }
    }
    return false;
  })().finally(() => approvalWatches.delete(hostId));
  approvalWatches.set(hostId, watch);
  return watch;
}

function showPersonalKeys() {
  activateRailTab('settings', { focus: false });
  requestAnimationFrame(() => {
    const section = document.querySelector('nb-personal-keys');
    if (section) section.scrollIntoView({ block: 'start' });
  });
}

// Runs one recommended action for a host; resolves to its result (a path for the profile
// writers). Unknown codes, and any code without a host id, do nothing.
export async function runHostAction(code, host) {
  const hostId = host && host.id;
  if (!hostId) return undefined;
  if (PROFILE_WRITING_ACTIONS.has(code)) return repairHost(hostId);
  switch (code) {
    case 'show-profile-file':
      return ostrel.agentRevealProfile(hostId);
    case 'open-device-management': {
      const reply = await ostrel.openDeviceManagement();
      watchApproval(hostId);
      return reply;
    }
    case 'restart':
      return ostrel.agentRestart(hostId);
    case 'remove-leftover':
      return ostrel.agentUninstall(hostId);
    case 'verify':
      return ostrel.hostProbe(hostId);
    case 'open':
      return ostrel.agentOpen(hostId);
    case 'download':
      return host.download_url ? ostrel.openExternalUrl(host.download_url) : undefined;
    case 'enrol':
      return ostrel.agentEnrol(hostId);
    case 'add-personal-key':
      return showPersonalKeys();
    case 'pick-cowork-session':
      return pickCoworkSession();
    default:
      return undefined;
  }
}

// Runs the action and reports it: the success line (or the host's install warnings) or an error
// toast named after the action. Resolves to {ok, value | error}; never rejects.
export async function performHostAction(code, host) {
  if (!host || !host.id) return { ok: false, error: null };
  try {
    const value = await runHostAction(code, host);
    reportHostSuccess(host.id, hostActionSuccessLine(code, hostName(host), value));
    return { ok: true, value };
  } catch (error) {
    reportHostActionFailure(code, error);
    return { ok: false, error };
  }
}
