// The detail's MCP section: the server's live sign-in check from the state snapshot, its facts,
// and the tools it lists. Tool names and descriptions come from the server and are escaped.
import { t } from '../i18n.js';
import { escapeHtml } from '../utils/escape.js';
import { fmtRelative } from '../utils/format.js';
import { toneDot } from '../utils/verdict.js';

const msg = (id, fallback, args) => t(id, args) ?? fallback;

const present = (value) => value !== undefined && value !== null && value !== '';

function factRow(label, value) {
  return present(value) ? `<dt>${escapeHtml(label)}</dt><dd>${escapeHtml(value)}</dd>` : '';
}

function toolsMarkup(entry) {
  const tools = entry && Array.isArray(entry.tools) ? entry.tools : [];
  const title = (text) => `<h4 class="nb-mkt-section__title">${escapeHtml(text)}</h4>`;
  const toolsTitle = msg('marketplace-detail-tools', 'Tools');
  if (!entry || !entry.shows_tools) return title(toolsTitle) + `<p class="nb-mkt-note">${escapeHtml(msg('mcp-tools-unavailable', 'This server does not list its tools.'))}</p>`;
  if (!tools.length) return title(toolsTitle) + `<p class="nb-mkt-note">${escapeHtml(msg('mcp-no-tools', 'This server offers no tools.'))}</p>`;
  const rows = tools
    .map(
      (tool) =>
        `<li class="nb-mkt-tool"><span class="nb-mkt-tool__name">${escapeHtml(tool && tool.name)}</span>` +
        (tool && present(tool.description) ? `<span class="nb-mkt-tool__text">${escapeHtml(tool.description)}</span>` : '') +
        '</li>',
    )
    .join('');
  return title(`${toolsTitle} (${tools.length})`) + `<ul class="nb-mkt-tools">${rows}</ul>`;
}

// `entry`: the snapshot's mcp_auth entry with the server's id, or null; `identity`: {email,
// code} of the snapshot; `probing`: a check is running.
export function detailMcpMarkup(item, { entry, identity, probing }) {
  const code = (entry && entry.verdict && entry.verdict.code) || 'unknown';
  const tone = (entry && entry.verdict && entry.verdict.tone) || 'unknown';
  const extra = item.extra && typeof item.extra === 'object' ? item.extra : {};
  const who = identity && present(identity.email)
    ? msg('mcp-signed-in-as', `Signed in as ${identity.email}`, { email: identity.email })
    : identity && present(identity.code)
      ? msg(`identity-${identity.code}`, identity.code)
      : '';
  const facts =
    factRow(msg('status-cloud-identity-label', 'Identity'), who) +
    factRow('HTTP status', entry && entry.http_status) +
    factRow('Latency', entry && present(entry.latency_ms) ? `${entry.latency_ms} ms` : null) +
    factRow('Checked', entry && entry.probed_at_unix ? fmtRelative(entry.probed_at_unix) : null) +
    factRow('Session', entry && entry.session_id) +
    factRow(msg('mcp-proxy-url', 'Proxy URL'), extra.proxy_url) +
    factRow(msg('mcp-upstream-url', 'Upstream URL'), extra.upstream_url);
  return (
    '<section class="nb-mkt-section nb-mkt-mcp" data-key="mcp">' +
    `<h4 class="nb-mkt-section__title">${escapeHtml(msg('marketplace-detail-auth', 'Authentication'))}</h4>` +
    `<div class="nb-mkt-mcp__status"><span class="nb-dot ${toneDot(tone)}" aria-hidden="true"></span>` +
    `<span class="nb-mkt-mcp__verdict">${escapeHtml(msg(`mcp-auth-${code}`, code))}</span>` +
    `<button type="button" class="nb-btn-ghost" data-action="recheck"${probing ? ' disabled' : ''}>${escapeHtml(msg('mcp-recheck', 'Re-check'))}</button></div>` +
    (entry && present(entry.error) ? `<p class="nb-mkt-detail__summary nb-mkt-detail__summary--error">${escapeHtml(entry.error)}</p>` : '') +
    (facts ? `<dl class="nb-mkt-facts">${facts}</dl>` : '') +
    toolsMarkup(entry) +
    '</section>'
  );
}
