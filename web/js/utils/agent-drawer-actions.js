// The agent drawer's decisions, without the page: which buttons the detail view offers, and the
// model filter's draft (surfaces, saved tags kept, what a save sends).
import { t } from '../i18n.js';
import { PROFILE_WRITING_ACTIONS, appStateOf } from './host-actions.js';

// The client families a host's model filter may list, in display order.
export const MODEL_SURFACES = [
  { surface: 'claude', message: 'proto-anthropic', label: 'Claude models' },
  { surface: 'openai', message: 'proto-openai', label: 'OpenAI models' },
  { surface: 'gemini', message: 'proto-gemini', label: 'Gemini models' },
];
const SURFACE_WORDS = new Set(MODEL_SURFACES.map((row) => row.surface));

// [{code, label, primary}] for the detail view: the recommended action first (primary unless
// the tone is ok), the secondary, then Open, Repair, Re-check and Show config file when they
// apply and are not already offered.
export function detailButtons(host, status) {
  const out = [];
  const offered = new Set();
  const add = (code, label, primary = false) => {
    if (offered.has(code)) return;
    offered.add(code);
    out.push({ code, label, primary });
  };
  const primary = status.action;
  if (primary) add(primary.code, primary.label + (primary.code === 'download' ? ' ↗' : ''), status.tone !== 'ok');
  if (status.secondary) add(status.secondary.code, status.secondary.label);
  const primaryCode = primary ? primary.code : null;
  if (primaryCode !== 'open' && host.can_open !== false && appStateOf(host) !== 'not-installed')
    add('open', t('agent-action-open') ?? 'Open');
  if (!PROFILE_WRITING_ACTIONS.has(primaryCode) && host.can_repair !== false) add('repair', t('agent-action-repair') ?? 'Repair');
  if (primaryCode !== 'verify' && host.can_verify !== false) add('verify', t('agent-action-verify') ?? 'Re-check');
  if (host.can_open_config !== false) add('open-config', t('agent-action-open-config') ?? 'Show config file');
  return out;
}

function savedProtocols(host) {
  return Array.isArray(host && host.model_protocols) ? host.model_protocols.map(String) : [];
}

// What the boxes show: the draft while there is one, else the saved list (empty = all models).
export function filterView(host, draft) {
  if (draft) return draft;
  const saved = savedProtocols(host);
  return { all: saved.length === 0, protocols: saved };
}

// The draft after a box changed: "All models" and the surfaces exclude each other as they are
// ticked; saved tags that are not surfaces stay in the list.
export function nextFilterDraft(host, current, changed, checked) {
  const view = filterView(host, current);
  let all = view.all;
  let surfaces = MODEL_SURFACES.map((row) => row.surface).filter((s) => view.protocols.includes(s));
  if (changed === 'all') {
    all = checked;
    if (checked) surfaces = [];
  } else if (SURFACE_WORDS.has(changed)) {
    surfaces = checked ? MODEL_SURFACES.map((row) => row.surface).filter((s) => s === changed || surfaces.includes(s)) : surfaces.filter((s) => s !== changed);
    if (checked) all = false;
  }
  const kept = savedProtocols(host).filter((tag) => !SURFACE_WORDS.has(tag));
  return { all, protocols: [...surfaces, ...kept] };
}

// The "protocols" argument of "host.model-filter.set" for a draft.
export function filterToSave(draft) {
  return draft.all ? [] : draft.protocols.slice();
}
