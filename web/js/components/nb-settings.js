// The Settings tab: the gateway URL (editable), the read-only facts of the settings record,
// personal keys, the theme and the security facts.
import { t } from '../i18n.js';
import { ostrel } from '../ostrel.js';
import { currentSnapshot } from '../services/state-store.js';
import { forcedDark, setTheme, themePreference } from '../theme.js';
import { runAction } from '../utils/action.js';
import { escapeHtml } from '../utils/escape.js';
import { errorText } from '../utils/notify.js';
import { settingsGatewayProblem } from '../utils/settings-prefs.js';
import { NbElement } from './nb-element.js';
import { appearanceSection, licensingNote, malformedBanner, pathsSection, securitySection } from './settings-sections.js';

class NbSettings extends NbElement {
  onConnect() {
    this._snapshot = currentSnapshot();
    this._record = null;
    this._editing = null;
    this.useSnapshot((snapshot) => {
      this._snapshot = snapshot;
      this.invalidate();
    });
    this._load();
    // The personal keys section is its own view; its slot appears once that view is defined.
    customElements.whenDefined('nb-personal-keys').then(() => this.invalidate());
    this.registerAction('gateway-edit', () => {
      const url = (this._record && this._record.gateway_url) || (this._snapshot && this._snapshot.gateway_url) || '';
      this._editing = { draft: url, problem: settingsGatewayProblem(url) };
      this._focusField = true;
      this.invalidate();
    });
    this.registerAction('input:gateway', (field) => {
      this._editing = { draft: field.value, problem: settingsGatewayProblem(field.value) };
      this.invalidate();
    });
    this.registerAction('gateway-cancel', () => {
      this._editing = null;
      this.invalidate();
    });
    this.registerAction('gateway-save', (trigger) => this._save(trigger));
    this.registerAction('change:theme', (select) => setTheme(select.value));
    this.registerAction('open-config', (trigger) =>
      runAction(trigger, { run: () => ostrel.openConfigFolder(), success: t('toast-folder-opened') ?? 'Config folder opened.' }),
    );
    this.registerAction('run-validate', (trigger) =>
      runAction(trigger, { run: () => ostrel.validate(), success: t('toast-validate-ok') ?? 'Re-check finished.' }),
    );
  }

  _load() {
    return ostrel.settingsGet().then(
      (record) => {
        this._record = record && typeof record === 'object' ? record : null;
        this.invalidate();
      },
      (error) => console.warn('settings.get failed:', errorText(error)),
    );
  }

  async _save(trigger) {
    const draft = this._editing ? this._editing.draft.trim() : '';
    const problem = settingsGatewayProblem(draft);
    if (problem) {
      this._editing = { draft, problem };
      this.invalidate();
      return;
    }
    const result = await runAction(trigger, {
      run: () => ostrel.gatewaySet(draft),
      success: t('toast-gateway-saved') ?? 'Gateway saved.',
      context: t('settings-gateway-save') ?? 'Save',
    });
    if (!result.ok) return;
    this._editing = null;
    this.invalidate();
    this._load();
  }

  render() {
    return (
      malformedBanner(this._record) +
      pathsSection(this._record, this._snapshot, this._editing) +
      (customElements.get('nb-personal-keys') ? '<nb-personal-keys></nb-personal-keys>' : '') +
      (forcedDark() ? '' : appearanceSection(themePreference())) +
      securitySection(this._record) +
      `<div class="nb-status__actions">` +
      `<button type="button" class="nb-btn-ghost" data-action="open-config">${escapeHtml(t('settings-action-open-folder') ?? 'Open config folder')}</button>` +
      `<button type="button" class="nb-btn-ghost" data-action="run-validate">${escapeHtml(t('settings-action-validate') ?? 'Run validate')}</button>` +
      `</div>` +
      licensingNote(this._snapshot)
    );
  }

  afterRender() {
    if (!this._focusField) return;
    this._focusField = false;
    const field = this.querySelector('#nb-settings-gateway');
    if (field) field.focus();
  }
}

if (!customElements.get('nb-settings')) customElements.define('nb-settings', NbSettings);
