// The inference catalog as the Status tab's endpoints card shows it. Texts are raw.
import { t } from '../i18n.js';
import { fmtRelative } from './format.js';

const list = (value) => (Array.isArray(value) ? value : []);

// {tone, total, totalText, stale, empty, providers [{name, clients, count, issue, models}], desktopCount}
// `empty` is the line shown instead of providers, '' when there are some.
export function catalogView(snapshot) {
  const catalog = (snapshot && snapshot.inference_catalog) || {};
  const verdict = catalog.verdict || {};
  const code = verdict.code || 'waiting';
  const total = Number(catalog.total) || 0;
  const providers = list(catalog.providers).map((provider) => {
    const models = list(provider.models).map(String);
    return {
      name: String(provider.name ?? ''),
      clients: list(provider.clients).join(', '),
      count: models.length,
      issue: provider.configured === false ? provider.config_issue || (t('status-proxy-provider-unconfigured') ?? 'not configured') : '',
      models,
    };
  });
  const freshness = catalog.freshness || {};
  const stale =
    code === 'stale'
      ? t('status-proxy-endpoints-stale', { when: fmtRelative(catalog.fetched_at_unix ?? freshness.since_unix), error: freshness.error || '' }) ??
        `stale: ${freshness.error || ''}`
      : '';
  let empty = '';
  if (!providers.length)
    empty =
      code === 'waiting'
        ? t('status-proxy-endpoints-unknown') ?? 'Fetching the model list…'
        : t('status-proxy-endpoints-empty') ?? 'No models.';
  return {
    tone: verdict.tone || 'unknown',
    total,
    totalText: `${total} ${total === 1 ? 'model' : 'models'}`,
    stale,
    empty,
    providers,
    desktopCount: list(catalog.desktop_models).length,
  };
}
