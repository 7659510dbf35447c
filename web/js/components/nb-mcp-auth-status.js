// The MCP servers group of the Status tab: one row per server with its sign-in verdict.
import { t } from '../i18n.js';
import { ostrel } from '../ostrel.js';
import { runAction } from '../utils/action.js';
import { attr, escapeHtml } from '../utils/escape.js';
import { activateRailTab } from '../utils/rail-tabs.js';
import { toneDot } from '../utils/verdict.js';
import { actionButton, publishGroupTone } from './cloud-status-sections.js';
import { NbElement } from './nb-element.js';

const servers = (snapshot) => (snapshot && Array.isArray(snapshot.mcp_auth) ? snapshot.mcp_auth : []);

function toolList(tools) {
  const items = tools
    .map((tool) => `<li><code>${escapeHtml(tool.name)}</code>${tool.description ? ` <span class="nb-status__detail">${escapeHtml(tool.description)}</span>` : ''}</li>`)
    .join('');
  return items ? `<ul class="nb-mcp-auth__tools">${items}</ul>` : '';
}

function serverRow(server, probing) {
  const verdict = server.verdict || {};
  const code = verdict.code || 'unknown';
  const tools = Array.isArray(server.tools) ? server.tools : [];
  const count = server.shows_tools ? ` · ${t('mcp-tools', { count: tools.length }) ?? `${tools.length} tools`}` : '';
  const unlisted = server.desktop_tools_unlisted
    ? `<span class="nb-badge nb-badge--warn">${escapeHtml(t('mcp-desktop-unlisted') ?? 'Tools not listed for Claude Desktop')}</span>` +
      actionButton('mcp-list-tools', t('mcp-desktop-unlisted-fix') ?? 'Sign in and list tools', {
        disabled: probing,
        data: ` data-server="${attr(server.id)}"`,
      })
    : '';
  return (
    `<li class="nb-status__row nb-mcp-auth__row" data-server="${attr(server.id)}">` +
    `<span class="nb-dot ${toneDot(verdict.tone)}" aria-hidden="true"></span>` +
    `<div><strong class="nb-value">${escapeHtml(server.id)}</strong> <span>${escapeHtml((t(`mcp-auth-${code}`) ?? code) + count)}</span>` +
    (server.error ? `<p class="nb-status-card__error">${escapeHtml(server.error)}</p>` : '') +
    (server.shows_tools ? toolList(tools) : '') +
    `</div><div class="nb-mcp-auth__fix">${unlisted}</div></li>`
  );
}

class NbMcpAuthStatus extends NbElement {
  onConnect() {
    this._snapshot = null;
    this.useSnapshot((snapshot) => {
      this._snapshot = snapshot;
      this.invalidate();
    });
    this.registerAction('mcp-recheck', (trigger) =>
      runAction(trigger, {
        run: () => ostrel.mcpAuthProbe(),
        success: t('mcp-rechecked') ?? 'MCP servers checked again.',
        context: t('mcp-recheck') ?? 'Re-check',
      }),
    );
    this.registerAction('mcp-list-tools', (trigger) =>
      runAction(trigger, {
        run: () => ostrel.mcpAuthProbe(trigger.getAttribute('data-server')),
        context: t('mcp-desktop-unlisted-fix') ?? 'Sign in and list tools',
      }),
    );
    this.registerAction('mcp-marketplace', () => activateRailTab('marketplace', { focus: true }));
  }

  render() {
    const snapshot = this._snapshot;
    const probing = !!(snapshot && snapshot.mcp_auth_probe_in_flight);
    const list = servers(snapshot);
    let rows;
    if (list.length) rows = `<ul class="nb-mcp-auth__list">${list.map((server) => serverRow(server, probing)).join('')}</ul>`;
    else {
      const empty = probing || !snapshot ? t('mcp-auth-unknown') ?? 'Checking…' : t('mcp-auth-no-servers') ?? 'No MCP servers.';
      rows = `<p class="nb-status__detail">${escapeHtml(empty)}</p>`;
    }
    return (
      rows +
      `<div class="nb-status__actions"><span class="nb-status__detail">${escapeHtml(t('mcp-live-roundtrip') ?? '')}</span>` +
      actionButton('mcp-marketplace', t('mcp-open-marketplace') ?? 'Open in Marketplace') +
      actionButton('mcp-recheck', t('mcp-recheck') ?? 'Re-check', { disabled: probing || !snapshot }) +
      `</div>`
    );
  }

  afterRender() {
    publishGroupTone(this, this._snapshot ? this._snapshot.mcp_auth_tone || 'unknown' : null);
  }
}

if (!customElements.get('nb-mcp-auth-status')) customElements.define('nb-mcp-auth-status', NbMcpAuthStatus);
