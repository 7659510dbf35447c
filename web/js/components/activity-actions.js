// The activity view's buttons, each under the one action contract (busy trigger, one toast).
import { t } from '../i18n.js';
import { ostrel } from '../ostrel.js';
import { runAction } from '../utils/action.js';

export function copyActivity(trigger, texts) {
  return runAction(trigger, {
    run: () => navigator.clipboard.writeText(texts.join('\n')),
    success: t('activity-copied') ?? 'Activity copied to the clipboard.',
    context: t('activity-copy') ?? 'Copy',
  });
}

export function openActivityLogFolder(trigger) {
  return runAction(trigger, {
    run: () => ostrel.openLogFolder(),
    success: t('toast-log-folder-opened') ?? null,
    context: t('activity-open-log-folder') ?? 'Open log folder',
  });
}

export function exportActivityBundle(trigger) {
  return runAction(trigger, {
    run: () => ostrel.diagnosticsExportBundle(),
    success: (reply) =>
      reply && reply.path
        ? (t('activity-bundle-written', { path: reply.path }) ?? `Diagnostic bundle written to ${reply.path}`)
        : (t('activity-bundle-done') ?? 'Diagnostic bundle exported.'),
    context: t('activity-export-bundle') ?? 'Export diagnostic bundle',
  });
}
