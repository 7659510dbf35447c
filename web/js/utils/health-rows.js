// The setup health rows: every check the native side reports, built in a fixed order and then
// sorted worst first. Rows: {tone, label, value, action {kind "repair"|"sync", hostId, label} | null}.
// Texts are raw; the view escapes them.
import { t } from '../i18n.js';
import { HOST_ID } from './host-ids.js';

const HEALTH_RANK = { err: 0, warn: 1, unknown: 2, probing: 3, ok: 4, info: 5 };

export const healthRank = (tone) => (Object.prototype.hasOwnProperty.call(HEALTH_RANK, tone) ? HEALTH_RANK[tone] : 5);

const list = (value) => (Array.isArray(value) ? value : []);
const firstLine = (text) => String(text ?? '').split('\n')[0];
const word = (id, fallback) => t(id) ?? fallback;

function repair(hostId, label) {
  return { kind: 'repair', hostId, label };
}

function validationRows(snapshot) {
  const lines = list(snapshot.last_validation && snapshot.last_validation.lines);
  return lines.map((line) => {
    const tone = line.level === 'info' ? 'info' : line.tone || 'unknown';
    const label = String(line.label ?? '');
    const failing = tone === 'err' || tone === 'warn';
    return {
      tone,
      label,
      value: String(line.value ?? ''),
      action: failing && label.startsWith('policy ') ? repair(HOST_ID.CLAUDE_DESKTOP, 'Update') : null,
    };
  });
}

function catalogRows(snapshot) {
  const catalog = snapshot.inference_catalog || {};
  const rows = [];
  if (catalog.verdict && catalog.verdict.code === 'stale')
    rows.push({ tone: 'warn', label: word('setup-health-catalog-stale', 'model catalog'), value: (catalog.freshness && catalog.freshness.error) || '', action: null });
  for (const provider of list(catalog.providers)) {
    if (provider.configured !== false) continue;
    rows.push({
      tone: 'warn',
      label: String(provider.name ?? ''),
      value: provider.config_issue || word('setup-health-provider-unconfigured', 'not configured'),
      action: null,
    });
  }
  return rows;
}

function faultRows(snapshot) {
  const rows = list(snapshot.startup_faults).map((fault) => ({
    tone: 'err',
    label: `${word('setup-health-startup', 'startup')}: ${fault.component ?? ''}`,
    value: String(fault.error ?? ''),
    action: null,
  }));
  if (snapshot.credential_error)
    rows.push({ tone: 'err', label: word('setup-health-credential', 'credential'), value: String(snapshot.credential_error), action: null });
  if (Number(snapshot.malformed_plugin_count) > 0)
    rows.push({ tone: 'err', label: word('setup-health-malformed-plugins', 'malformed plugins'), value: String(snapshot.malformed_plugin_count), action: null });
  return rows;
}

function syncRows(snapshot) {
  const report = snapshot.last_sync_report || {};
  const failures = list(report.host_failures).map((failure) => ({
    tone: 'err',
    label: String(failure.host_id ?? ''),
    value: firstLine(failure.error),
    action: repair(failure.host_id, failure.needs_elevation ? 'Update as administrator' : 'Update'),
  }));
  const warnings = list(report.host_warnings).map((warning) => ({
    tone: 'warn',
    label: String(warning.host_id ?? ''),
    value: firstLine(warning.message),
    action: warning.kind === 'permission_rules' ? repair(warning.host_id, 'Update') : { kind: 'sync', hostId: warning.host_id, label: 'Sync now' },
  }));
  const diagnostics = list(report.diagnostics).map((text) => ({
    tone: 'warn',
    label: word('setup-health-diagnostic', 'gateway diagnostic'),
    value: String(text ?? ''),
    action: null,
  }));
  return [...failures, ...warnings, ...diagnostics];
}

export function healthRows(snapshot) {
  if (!snapshot) return [];
  const rows = [...validationRows(snapshot), ...catalogRows(snapshot), ...faultRows(snapshot), ...syncRows(snapshot)];
  return rows.map((row, index) => ({ row, index })).sort((a, b) => healthRank(a.row.tone) - healthRank(b.row.tone) || a.index - b.index).map(({ row }) => row);
}

export const isFailureRow = (row) => row.tone === 'err' || row.tone === 'warn';
