// The style sheets in chromium: the sheet list and fonts as served by the program, the design
// tokens, the four theme × contrast combinations, a brand that re-values only the accent, the
// breakpoints, reduced motion, the toast's box, and axe with screenshots of each combination.
import assert from 'node:assert/strict';
import { before, describe, it } from 'node:test';
import { axeViolations, browserSuite, loadFixtures, saveScreenshot } from './support/harness.mjs';

const suite = browserSuite();
const { withPage } = suite;
let fixtures;

before(() => {
  fixtures = loadFixtures();
});

const signedIn = () => ({ answers: { 'state.snapshot': { ok: true, value: fixtures['signed-in'] } } });

const kSheetOrder = [
  'tokens', 'fonts', 'reset', 'scroll', 'kbd', 'dot', 'badge', 'button', 'topbar', 'rail', 'shell', 'drawer',
  'marketplace-base', 'marketplace-list', 'marketplace-group', 'marketplace-detail', 'status-board', 'setup-health',
  'kpi-card', 'chip', 'hosts-list', 'agents-status', 'mcp-auth-status', 'drive-status', 'settings', 'setup',
  'setup-finalizing', 'agents', 'agents-banner', 'agent-drawer', 'device-action', 'profile-layout', 'profile-identity',
  'profile-usage', 'profile-conversations', 'log', 'footer', 'responsive', 'toast', 'cowork-picker', 'brand-overrides',
];
const kFonts = ['Inter-Regular', 'Inter-Bold', 'OpenSans-Regular', 'OpenSans-Bold'];

// [theme, contrast]
const kCombinations = [
  ['dark', 'default'],
  ['dark', 'elevated'],
  ['light', 'default'],
  ['light', 'elevated'],
];

// Installed in the page: resolves colours and tokens to sRGB bytes through a canvas, and
// computes contrast ratios, so the assertions do not depend on how chromium spells a colour.
function installColourProbe() {
  const canvas = document.createElement('canvas');
  canvas.width = canvas.height = 1;
  const ctx = canvas.getContext('2d', { willReadFrequently: true });
  const probe = document.createElement('div');
  probe.style.display = 'none';
  document.body.appendChild(probe);
  const rgba = (colour) => {
    ctx.clearRect(0, 0, 1, 1);
    ctx.fillStyle = '#000';
    ctx.fillStyle = colour;
    ctx.fillRect(0, 0, 1, 1);
    return Array.from(ctx.getImageData(0, 0, 1, 1).data);
  };
  const token = (name) => {
    probe.style.color = `var(${name})`;
    return getComputedStyle(probe).color;
  };
  const luminance = ([r, g, b]) => {
    const lin = (c) => ((c /= 255) <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
    return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
  };
  const contrast = (a, b) => {
    const [la, lb] = [luminance(rgba(a)), luminance(rgba(b))].sort((x, y) => y - x);
    return (la + 0.05) / (lb + 0.05);
  };
  window.__colour = { rgba, token, luminance: (c) => luminance(rgba(c)), contrast };
}

function setCombination(page, theme, contrast) {
  return page.evaluate(
    ([t, c]) => {
      document.documentElement.dataset.theme = t;
      document.documentElement.dataset.contrast = c;
    },
    [theme, contrast],
  );
}

// The hue of a computed oklch() colour.
function hue(colour) {
  const match = /oklch\(\s*[\d.]+%?\s+[\d.]+\s+([\d.]+)/.exec(colour);
  assert.ok(match, `not an oklch colour: ${colour}`);
  return Number(match[1]);
}

describe('sheets and fonts', () => {
  it('main.css imports every sheet in cascade order, each served as CSS with rules or a comment', () =>
    withPage({}, async (page) => {
      const served = await page.evaluate(async (order) => {
        const main = Array.from(document.styleSheets).find((s) => s.href && s.href.endsWith('/assets/css/main.css'));
        const imports = Array.from(main.cssRules).map((rule) => [rule.constructor.name, new URL(rule.href, main.href).pathname]);
        const fetched = [];
        for (const name of order) {
          const response = await fetch(`/assets/css/${name}.css`);
          fetched.push([name, response.status, response.headers.get('content-type'), (await response.text()).trim().length > 0]);
        }
        return { imports, fetched };
      }, kSheetOrder);
      assert.deepEqual(
        served.imports,
        kSheetOrder.map((name) => ['CSSImportRule', `/assets/css/${name}.css`]),
      );
      assert.deepEqual(
        served.fetched,
        kSheetOrder.map((name) => [name, 200, 'text/css; charset=utf-8', true]),
      );
    }));

  it('names every class, id, custom property, keyframes and container with "nb-"', () =>
    withPage({}, async (page) => {
      const foreign = await page.evaluate(() => {
        const out = [];
        const visit = (rules, sheet) => {
          for (const rule of rules) {
            if (rule instanceof CSSImportRule) {
              if (rule.styleSheet) visit(rule.styleSheet.cssRules, rule.href);
              continue;
            }
            if (rule instanceof CSSKeyframesRule && !rule.name.startsWith('nb-')) out.push(`${sheet}: @keyframes ${rule.name}`);
            if (rule instanceof CSSPropertyRule && !rule.name.startsWith('--nb-')) out.push(`${sheet}: @property ${rule.name}`);
            if (rule instanceof CSSContainerRule && !rule.containerName.startsWith('nb-')) out.push(`${sheet}: @container ${rule.conditionText}`);
            if (rule.selectorText) {
              // The body's state classes ("is-…") are the page's, not the sheets'.
              for (const name of rule.selectorText.match(/[.#][A-Za-z_][\w-]*/g) || [])
                if (!name.slice(1).startsWith('nb-') && !name.startsWith('.is-')) out.push(`${sheet}: ${name}`);
            }
            if (rule.style) {
              for (const property of Array.from(rule.style))
                if (property.startsWith('--') && !property.startsWith('--nb-')) out.push(`${sheet}: ${property}`);
              const container = rule.style.getPropertyValue('container-name');
              if (container && container !== 'none' && !container.startsWith('nb-')) out.push(`${sheet}: container ${container}`);
            }
            if (rule.cssRules && !(rule instanceof CSSKeyframesRule)) visit(rule.cssRules, sheet);
          }
        };
        for (const sheet of document.styleSheets) visit(sheet.cssRules, sheet.href);
        return out;
      });
      assert.deepEqual(foreign, []);
    }));

  it('loads the four fonts from the embedded files, with swap and metric-adjusted Arial fallbacks', () =>
    withPage({}, async (page) => {
      const fonts = await page.evaluate(async (files) => {
        const responses = [];
        for (const file of files) {
          const response = await fetch(`/assets/fonts/${file}.woff2`);
          const bytes = new Uint8Array(await response.arrayBuffer());
          responses.push([file, response.status, response.headers.get('content-type'), String.fromCharCode(...bytes.slice(0, 4))]);
        }
        await Promise.all(['400 16px Inter', '700 16px Inter', '400 16px OpenSans', '700 16px OpenSans'].map((f) => document.fonts.load(f)));
        const faces = Array.from(document.fonts);
        const loaded = faces
          .filter((f) => f.family === 'Inter' || f.family === 'OpenSans')
          .map((f) => [f.family, f.weight, f.status, f.display])
          .sort();
        const fallbacks = faces
          .filter((f) => f.family.endsWith('Fallback'))
          .map((f) => [f.family, f.sizeAdjust, f.ascentOverride, f.descentOverride, f.lineGapOverride])
          .sort();
        const body = getComputedStyle(document.body).fontFamily;
        return { responses, loaded, fallbacks, body, bodyUsesOpenSans: document.fonts.check('400 14px OpenSans') };
      }, kFonts);
      assert.deepEqual(
        fonts.responses,
        kFonts.map((file) => [file, 200, 'font/woff2', 'wOF2']),
      );
      assert.deepEqual(fonts.loaded, [
        ['Inter', '400', 'loaded', 'swap'],
        ['Inter', '700', 'loaded', 'swap'],
        ['OpenSans', '400', 'loaded', 'swap'],
        ['OpenSans', '700', 'loaded', 'swap'],
      ]);
      assert.deepEqual(fonts.fallbacks, [
        ['Inter Fallback', '107.4%', '90%', '22.43%', '0%'],
        ['OpenSans Fallback', '106.27%', '101.39%', '27.78%', '0%'],
      ]);
      assert.match(fonts.body, /^"?OpenSans"?, "OpenSans Fallback"/);
      assert.equal(fonts.bodyUsesOpenSans, true);
    }));
});

describe('tokens', () => {
  it('declares 81 "--nb-" tokens on :root with the fixed values, the accent family mixed from one literal', () =>
    withPage({}, async (page) => {
      const tokens = await page.evaluate(() => {
        const tokensSheet = Array.from(document.styleSheets[0].cssRules).find((r) => r.href === 'tokens.css').styleSheet;
        const root = Array.from(tokensSheet.cssRules).find((r) => r.selectorText === ':root');
        const names = Array.from(root.style).filter((p) => p.startsWith('--'));
        const declared = Object.fromEntries(names.map((n) => [n, root.style.getPropertyValue(n).trim()]));
        // Every colour literal in the sheet, per token: the accent family may hold only one.
        const literals = names.filter((n) => /^--nb-accent/.test(n) && /oklch\(|#|rgb\(/.test(declared[n]));
        return { names, declared, literals };
      });
      assert.equal(tokens.names.length, 81);
      assert.deepEqual(tokens.names.filter((n) => !n.startsWith('--nb-')), []);
      assert.deepEqual(tokens.literals, ['--nb-accent']);
      const fixed = {
        '--nb-accent': 'oklch(0.72 0.17 52)',
        '--nb-accent-hover': 'color-mix(in oklch, var(--nb-accent) 93%, black)',
        '--nb-accent-soft': 'color-mix(in oklch, var(--nb-accent) 12%, transparent)',
        '--nb-accent-ring': 'color-mix(in oklch, var(--nb-accent) 40%, transparent)',
        '--nb-accent-deep': 'color-mix(in oklch, var(--nb-accent) 86%, black)',
        '--nb-focus': 'var(--nb-accent)',
        '--nb-focus-width': '2px',
        '--nb-focus-offset': '2px',
        '--nb-text-xs': '11px',
        '--nb-text-sm': '13px',
        '--nb-corners-md': '1.125rem 0.375rem 1.125rem 1.125rem',
        '--nb-corners-pill': '999px',
        '--nb-radius-md': '0.5rem',
        '--nb-ease-out': 'cubic-bezier(0.16, 1, 0.3, 1)',
        '--nb-ease-spring': 'cubic-bezier(0.34, 1.56, 0.64, 1)',
        '--nb-dur-fast': '150ms',
        '--nb-dur-normal': '250ms',
        '--nb-dur-slow': '400ms',
        '--nb-space-px': '1px',
        '--nb-space-0-5': '0.125rem',
        '--nb-space-2-5': '0.625rem',
        '--nb-space-5': '1.25rem',
        '--nb-space-6': '1.5rem',
        '--nb-space-7': '1.75rem',
        '--nb-space-8': '2rem',
        '--nb-space-10': '2.5rem',
        '--nb-rail-min': '208px',
        '--nb-rail-max': '360px',
        '--nb-rail-w': '64px',
        '--nb-scroll-size': '10px',
        '--nb-scroll-fade': '2.5rem',
        '--nb-z-toast': '9999',
      };
      for (const [name, value] of Object.entries(fixed)) assert.equal(tokens.declared[name], value, name);
      assert.match(tokens.declared['--nb-font-body'], /^"OpenSans",/);
      assert.match(tokens.declared['--nb-font-display'], /^"Inter",/);
      const spacing = tokens.names.filter((n) => n.startsWith('--nb-space-'));
      assert.deepEqual(spacing, [
        '--nb-space-px', '--nb-space-0-5', '--nb-space-1', '--nb-space-1-5', '--nb-space-2', '--nb-space-2-5',
        '--nb-space-3', '--nb-space-3-5', '--nb-space-4', '--nb-space-4-5', '--nb-space-5', '--nb-space-6',
        '--nb-space-7', '--nb-space-8', '--nb-space-10',
      ]);
      for (const [i, name] of spacing.slice(1, 11).entries()) assert.equal(tokens.declared[name], `${0.125 * (i + 1)}rem`, name);
    }));

  it('keeps the top-right corner the small one on every corner token', () =>
    withPage({}, async (page) => {
      const corners = await page.evaluate(() =>
        ['xs', 'sm', 'md', 'lg'].map((size) => {
          const box = document.createElement('div');
          box.style.borderRadius = `var(--nb-corners-${size})`;
          document.body.appendChild(box);
          const s = getComputedStyle(box);
          const out = [size, s.borderTopRightRadius, [s.borderTopLeftRadius, s.borderBottomRightRadius, s.borderBottomLeftRadius]];
          box.remove();
          return out;
        }),
      );
      for (const [size, topRight, others] of corners) {
        assert.equal(new Set(others).size, 1, size);
        assert.ok(parseFloat(topRight) < parseFloat(others[0]), `${size}: ${topRight} vs ${others[0]}`);
      }
    }));
});

describe('themes', () => {
  it('compose theme and contrast: each combination its palette, controls and focus at 3:1, text at 4.5:1', () =>
    withPage({}, async (page) => {
      await page.evaluate(installColourProbe);
      const seen = {};
      for (const [theme, contrast] of kCombinations) {
        await setCombination(page, theme, contrast);
        seen[`${theme}/${contrast}`] = await page.evaluate(() => {
          const c = window.__colour;
          const bg = c.token('--nb-bg');
          return {
            bg: c.rgba(bg),
            bgLight: c.luminance(bg) > 0.5,
            text: c.contrast(c.token('--nb-text'), bg),
            muted: Math.min(c.contrast(c.token('--nb-muted'), bg), c.contrast(c.token('--nb-muted'), c.token('--nb-bg-elev-2'))),
            accentText: c.contrast(c.token('--nb-accent-text'), bg),
            control: c.contrast(c.token('--nb-line-control'), bg),
            divider: c.contrast(c.token('--nb-line'), bg),
            focus: Math.min(...['--nb-bg', '--nb-bg-elev-1', '--nb-bg-elev-2'].map((s) => c.contrast(c.token('--nb-focus'), c.token(s)))),
            onAccent: c.contrast(c.token('--nb-on-accent'), c.token('--nb-accent')),
            scheme: getComputedStyle(document.documentElement).colorScheme,
            // Every surface on the theme's side, so no block of another theme leaks in.
            surfaces: ['--nb-bg', '--nb-bg-elev-1', '--nb-bg-elev-2', '--nb-bg-glass', '--nb-log-bg', '--nb-toast-bg', '--nb-toast-bg-error', '--nb-toast-bg-success'].map(
              (n) => [n, c.luminance(c.token(n)) > 0.5],
            ),
            toastText: Math.min(...['--nb-toast-bg', '--nb-toast-bg-error', '--nb-toast-bg-success'].map((n) => c.contrast(c.token('--nb-toast-fg'), c.token(n)))),
          };
        });
      }
      for (const [name, v] of Object.entries(seen)) {
        const light = name.startsWith('light');
        assert.equal(v.bgLight, light, name);
        assert.equal(v.scheme, light ? 'light' : 'dark', name);
        assert.ok(v.text >= 7, `${name} text ${v.text}`);
        assert.ok(v.muted >= 4.5, `${name} muted ${v.muted}`);
        assert.ok(v.accentText >= 4.5, `${name} accent text ${v.accentText}`);
        assert.ok(v.control >= 3.39, `${name} control border ${v.control}`);
        assert.ok(v.divider < v.control, `${name}: the divider is quieter than a control's border`);
        assert.ok(v.focus >= 3, `${name} focus ${v.focus}`);
        assert.ok(v.onAccent >= 4.5, `${name} on accent ${v.onAccent}`);
        assert.deepEqual(v.surfaces.filter(([, isLight]) => isLight !== light), [], name);
        assert.ok(v.toastText >= 4.5, `${name} toast text ${v.toastText}`);
      }
      // Elevated strengthens each theme and the dark-elevated block stays out of light.
      assert.ok(seen['dark/elevated'].text > seen['dark/default'].text);
      assert.ok(seen['light/elevated'].text > seen['light/default'].text);
      assert.ok(seen['dark/elevated'].control > seen['dark/default'].control);
      assert.ok(seen['light/elevated'].control > seen['light/default'].control);
      assert.equal(new Set(Object.values(seen).map((v) => v.bg.join())).size, 4);
    }));

  it('a brand that sets only --nb-accent re-colours hover, soft, ring, deep, focus and scroll thumbs in every combination', () =>
    withPage({}, async (page) => {
      await page.evaluate(() => document.body.classList.remove('is-setup-mode'));
      const read = () =>
        page.evaluate(() => {
          const probe = document.createElement('div');
          document.body.appendChild(probe);
          const token = (name) => {
            probe.style.color = `var(${name})`;
            return getComputedStyle(probe).color;
          };
          const out = Object.fromEntries(
            ['hover', 'soft', 'ring', 'deep'].map((k) => [k, token(`--nb-accent-${k}`)]),
          );
          for (const k of ['hover', 'active']) out[`thumb-${k}`] = token(`--nb-scroll-thumb-${k}`);
          probe.remove();
          const skip = document.querySelector('.nb-skip-link');
          skip.focus({ focusVisible: true });
          out.focus = getComputedStyle(skip).outlineColor;
          skip.blur();
          out.thumb = getComputedStyle(document.querySelector('.nb-content')).scrollbarColor.split(/ (?=transparent|rgba\(0, 0, 0, 0\))/)[0];
          return out;
        });
      const rows = [];
      for (const [theme, contrast] of kCombinations) {
        await setCombination(page, theme, contrast);
        await page.evaluate(() => document.getElementById('brand-theme')?.remove());
        const plain = await read();
        await page.evaluate(() => {
          const style = document.createElement('style');
          style.id = 'brand-theme';
          style.textContent = ':root { --nb-accent: oklch(0.6 0.2 250); }';
          document.head.appendChild(style);
        });
        const branded = await read();
        rows.push([`${theme}/${contrast}`, plain, branded]);
      }
      for (const [name, plain, branded] of rows) {
        for (const key of Object.keys(plain)) {
          assert.ok(Math.abs(hue(plain[key]) - 52) < 1, `${name} ${key} unbranded: ${plain[key]}`);
          assert.ok(Math.abs(hue(branded[key]) - 250) < 1, `${name} ${key} branded: ${branded[key]}`);
        }
      }
    }));
});

describe('layout', () => {
  it('shows the setup overlay or the shell, never both', () =>
    withPage({}, async (page) => {
      const shown = () =>
        page.evaluate(() =>
          ['nb-setup', '.nb-topbar', '.nb-shell', 'nb-footer'].map((s) => getComputedStyle(document.querySelector(s)).display !== 'none'),
        );
      assert.deepEqual(await shown(), [true, false, false, false]);
      const overlay = await page.evaluate(() => {
        const r = document.querySelector('nb-setup').getBoundingClientRect();
        return [r.x, r.y, r.width === innerWidth, r.height === innerHeight];
      });
      assert.deepEqual(overlay, [0, 0, true, true]);
      await page.evaluate(() => document.body.classList.remove('is-setup-mode'));
      assert.deepEqual(await shown(), [false, true, true, true]);
    }));

  it('makes the content area the panes\' one scroll container and the "nb-pane" container, except under the marketplace', () =>
    withPage({}, async (page) => {
      const state = await page.evaluate(async () => {
        document.body.classList.remove('is-setup-mode');
        const content = document.querySelector('.nb-content');
        const panel = document.getElementById('nb-panel-account');
        const filler = document.createElement('div');
        filler.style.height = '5000px';
        panel.appendChild(filler);
        const s = getComputedStyle(content);
        const out = {
          container: [s.containerName, s.containerType],
          scrolls: content.scrollHeight > content.clientHeight && s.overflowY === 'auto',
          pageScrolls: document.scrollingElement.scrollHeight > innerHeight,
        };
        const { activateRailTab } = await import('/assets/js/utils/rail-tabs.js');
        activateRailTab('marketplace');
        await new Promise((resolve) => queueMicrotask(resolve));
        await new Promise((resolve) => queueMicrotask(resolve));
        out.marketplace = [document.getElementById('nb-panel-marketplace').hidden, getComputedStyle(content).overflowY];
        return out;
      });
      assert.deepEqual(state, {
        container: ['nb-pane', 'size'],
        scrolls: true,
        pageScrolls: false,
        marketplace: [false, 'hidden'],
      });
    }));

  // [case, element, its filler, the scroll property]
  const fadeCases = [
    ['the content area (nb-scroll)', '.nb-content', 'height: 5000px', 'scrollTop'],
    ['a row (nb-scroll-x)', '#fade-row', 'width: 5000px; height: 10px', 'scrollLeft'],
  ];
  for (const [name, selector, fillerStyle, axis] of fadeCases) {
    it(`fades ${name} only toward the edges it can still scroll to`, () =>
      withPage({}, async (page) => {
        await page.evaluate(() => {
          document.body.classList.remove('is-setup-mode');
          document.querySelector('.nb-content').style.scrollBehavior = 'auto';
          document.getElementById('nb-panel-account').insertAdjacentHTML('afterbegin', '<div id="fade-row" class="nb-scroll-x" style="width: 300px"></div>');
        });
        const fades = (position) =>
          page.evaluate(
            ([sel, prop, to]) => {
              const el = document.querySelector(sel);
              if (to !== null) el[prop] = to;
              const s = getComputedStyle(el);
              return [s.getPropertyValue('--nb-scroll-fade-start'), s.getPropertyValue('--nb-scroll-fade-end')];
            },
            [selector, axis, position],
          );
        // The scroll timeline is sampled with the browser's next frames.
        const settle = async (position, expected) => {
          let seen = await fades(position);
          for (let frame = 0; frame < 50 && seen.join() !== expected.join(); frame++) {
            await new Promise((resolve) => setTimeout(resolve, 20));
            seen = await fades(null);
          }
          return seen;
        };
        assert.deepEqual(await settle(null, ['0px', '0px']), ['0px', '0px'], 'nothing to scroll');
        await page.evaluate(
          ([sel, style]) => {
            const filler = document.createElement('div');
            filler.style.cssText = style;
            const el = document.querySelector(sel);
            (el.id === 'fade-row' ? el : document.getElementById('nb-panel-account')).appendChild(filler);
          },
          [selector, fillerStyle],
        );
        assert.deepEqual(await settle(0, ['0px', '40px']), ['0px', '40px'], 'at the start');
        assert.deepEqual(await settle(2000, ['40px', '40px']), ['40px', '40px'], 'in the middle');
        assert.deepEqual(await settle(100000, ['40px', '0px']), ['40px', '0px'], 'at the end');
        assert.match(await page.evaluate((sel) => getComputedStyle(document.querySelector(sel)).maskImage, selector), /linear-gradient/);
      }));
  }

  it('sizes the rail to its content between --nb-rail-min and --nb-rail-max', () =>
    withPage({}, async (page) => {
      await page.setViewportSize({ width: 1400, height: 800 });
      const widths = await page.evaluate(() => {
        document.body.classList.remove('is-setup-mode');
        const label = document.querySelector('#nb-tab-settings .nb-rail__label');
        const rail = document.querySelector('nb-rail');
        const width = (text) => {
          label.textContent = text;
          return rail.getBoundingClientRect().width;
        };
        return [width('Settings'), width('Settings and preferences'), width('Settings '.repeat(20))];
      });
      assert.equal(widths[0], 208);
      assert.ok(widths[1] > 208 && widths[1] < 360, `medium label: ${widths[1]}`);
      assert.equal(widths[2], 360);
    }));

  // [viewport width, rail width range, narrow-only parts hidden, marketplace columns]
  const viewports = [
    [1200, [208, 360], false, ['220px', '360px']],
    [1000, [208, 360], false, ['160px', '240px']],
    [880, [64, 64], true, ['160px', '240px']],
  ];
  for (const [width, [minRail, maxRail], narrow, columns] of viewports) {
    it(`at ${width} px: rail width, what it hides, tab labels and marketplace columns`, () =>
      withPage({}, async (page) => {
        await page.setViewportSize({ width, height: 800 });
        const state = await page.evaluate(async () => {
          document.body.classList.remove('is-setup-mode');
          const { activateRailTab } = await import('/assets/js/utils/rail-tabs.js');
          activateRailTab('marketplace');
          await new Promise((resolve) => queueMicrotask(resolve));
          await new Promise((resolve) => queueMicrotask(resolve));
          const tab = document.getElementById('nb-tab-marketplace');
          // The parts the rail renders beside the label, as the rail view will.
          const parts = {};
          for (const cls of ['nb-rail__count', 'nb-rail__shortcut', 'nb-rail__section-label', 'nb-rail-profile__identity', 'nb-rail-profile__caret']) {
            const el = document.createElement('span');
            el.className = cls;
            el.textContent = 'x';
            tab.appendChild(el);
            parts[cls] = el;
          }
          const label = tab.querySelector('.nb-rail__label');
          return {
            rail: document.querySelector('nb-rail').getBoundingClientRect().width,
            hidden: Object.values(parts).map((el) => getComputedStyle(el).display === 'none'),
            labelVisible: label.getBoundingClientRect().width > 1 && getComputedStyle(label).display !== 'none',
            columns: getComputedStyle(document.querySelector('nb-marketplace')).gridTemplateColumns.split(' ').slice(0, 2),
          };
        });
        assert.ok(state.rail >= minRail && state.rail <= maxRail, `rail ${state.rail}`);
        assert.deepEqual(state.hidden, Array(5).fill(narrow));
        assert.equal(state.labelVisible, !narrow);
        assert.deepEqual(state.columns, columns);
        // Hidden from sight, the label still names the tab (the marketplace tab's name goes on
        // with the parts added above where they show).
        for (const name of ['Account', 'Marketplace', 'Agents', 'Settings', 'Status', 'Activity'])
          assert.equal(await page.getByRole('tab', { name: new RegExp(`^${name}( x)*$`) }).count(), 1, name);
      }));
  }

  // [card width, kpi value font size, actions direction, kv columns, row columns, setup-health row columns]
  const cardCases = [
    [320, '22px', 'column', 1, 2, 2],
    [335, '28px', 'column', 1, 2, 2],
    [400, '28px', 'row', 1, 2, 2],
    [450, '28px', 'row', 2, 2, 2],
    [560, '28px', 'row', 2, 3, 2],
    [700, '28px', 'row', 2, 3, 3],
  ];
  it('lays out card contents by the "nb-card" container width, and panes by "nb-pane"', () =>
    withPage({}, async (page) => {
      await page.setViewportSize({ width: 1200, height: 800 });
      await page.evaluate(() => {
        document.body.classList.remove('is-setup-mode');
        document.getElementById('nb-panel-account').insertAdjacentHTML(
          'beforeend',
          `<div class="nb-card" id="probe-card" style="box-sizing: content-box; padding: 0; border: 0">
             <div class="nb-kpi-card__value">42</div><div class="nb-status__actions"><button>a</button></div>
             <dl class="nb-kv__grid"><dt>k</dt><dd>v</dd></dl>
             <div class="nb-status__row"><span>a</span><span>b</span><span>c</span></div>
             <nb-setup-health></nb-setup-health>
           </div>`,
        );
      });
      for (const [width, ...expected] of cardCases) {
        const seen = await page.evaluate((w) => {
          const card = document.getElementById('probe-card');
          card.style.width = `${w}px`;
          // The view renders itself (again on each snapshot); a row is added to what it rendered last.
          const health = card.querySelector('nb-setup-health');
          if (!health.querySelector('.nb-status__row')) {
            health.insertAdjacentHTML('beforeend', '<div class="nb-status__row"><span>a</span><span>b</span><span>c</span></div>');
          }
          const style = (sel) => getComputedStyle(card.querySelector(sel));
          const tracks = (sel) => style(sel).gridTemplateColumns.split(' ').length;
          return [
            style('.nb-kpi-card__value').fontSize,
            style('.nb-status__actions').flexDirection,
            tracks('.nb-kv__grid'),
            tracks(':scope > .nb-status__row'),
            tracks('nb-setup-health .nb-status__row'),
          ];
        }, width);
        assert.deepEqual(seen, expected, `card ${width} px`);
      }
      const padding = async (viewport) => {
        await page.setViewportSize({ width: viewport, height: 800 });
        return page.evaluate(() => getComputedStyle(document.getElementById('nb-panel-account')).paddingLeft);
      };
      assert.equal(await padding(880), '32px');
      assert.equal(await padding(760), '20px');
    }));

  it('cuts every animation and transition to 0.01 ms and turns smooth scrolling off under reduced motion', () =>
    withPage({}, async (page) => {
      await page.evaluate(() => {
        document.body.classList.remove('is-setup-mode');
        const panel = document.getElementById('nb-panel-account');
        panel.insertAdjacentHTML(
          'beforeend',
          '<button class="nb-btn-primary" aria-busy="true"><span class="nb-btn__spinner"></span><span class="nb-btn__label">Go</span></button><span class="nb-dot nb-dot--probing"></span><button class="nb-chip">c</button>',
        );
      });
      const read = () =>
        page.evaluate(() =>
          ['.nb-btn-primary', '.nb-btn__spinner', '.nb-dot--probing', '.nb-chip', '.nb-rail__tab', '.nb-skip-link', 'nb-toast', '.nb-content'].map((s) => {
            const cs = getComputedStyle(document.querySelector(s));
            return [s, cs.transitionDuration, cs.animationDuration, cs.scrollBehavior];
          }),
        );
      const normal = await read();
      for (const [s, transition, animation] of normal)
        assert.ok(
          transition.split(', ').some((d) => parseFloat(d) >= 0.1) || animation.split(', ').some((d) => parseFloat(d) >= 0.1) || s === '.nb-content',
          `${s} moves without reduced motion: ${transition} / ${animation}`,
        );
      assert.equal(normal.at(-1)[3], 'smooth');
      await page.emulateMedia({ reducedMotion: 'reduce' });
      for (const [s, transition, animation, scroll] of await read()) {
        assert.deepEqual(new Set(transition.split(', ')), new Set(['1e-05s']), `${s} transition ${transition}`);
        assert.deepEqual(new Set(animation.split(', ')), new Set(['1e-05s']), `${s} animation ${animation}`);
        assert.equal(scroll, 'auto', s);
      }
    }));
});

describe('utilities', () => {
  it('keeps a visually hidden live region in the accessibility tree, and slides the skip link in on focus', () =>
    withPage({}, async (page) => {
      const state = await page.evaluate(() => {
        document.body.insertAdjacentHTML('beforeend', '<p id="hidden-live" class="nb-visually-hidden" role="status">Saved</p>');
        const live = document.getElementById('hidden-live').getBoundingClientRect();
        const skip = document.querySelector('.nb-skip-link');
        const settle = () => skip.getAnimations().forEach((a) => a.finish());
        const before = skip.getBoundingClientRect().bottom;
        skip.focus({ focusVisible: true });
        settle();
        const focused = skip.getBoundingClientRect().top;
        skip.blur();
        settle();
        return { live: [live.width, live.height], before, focused, after: skip.getBoundingClientRect().bottom };
      });
      assert.deepEqual(state.live, [1, 1]);
      assert.match(await page.locator('#hidden-live').ariaSnapshot(), /status.*Saved/);
      assert.ok(state.before <= 0 && state.after <= 0, `off screen unfocused: ${state.before}, ${state.after}`);
      assert.ok(state.focused > 0, `on screen focused: ${state.focused}`);
    }));
});

describe('toast box', () => {
  it('sits fixed at the bottom right above everything, at most 30rem wide, coloured by kind', () =>
    withPage({}, async (page) => {
      const boxes = await page.evaluate(async () => {
        const toast = document.querySelector('nb-toast');
        const show = async (kind) => {
          document.dispatchEvent(new CustomEvent('nb:toast', { detail: { message: `${kind} `.repeat(60), kind, duration: 0, key: kind } }));
          await new Promise((resolve) => queueMicrotask(resolve));
          await new Promise((resolve) => queueMicrotask(resolve));
          for (const animation of toast.getAnimations()) animation.finish();
          const s = getComputedStyle(toast);
          const r = toast.getBoundingClientRect();
          return {
            kind: toast.dataset.kind,
            position: s.position,
            z: s.zIndex,
            width: r.width,
            right: Math.round(innerWidth - r.right),
            bottom: Math.round(innerHeight - r.bottom),
            background: s.backgroundColor,
            border: s.borderTopColor,
          };
        };
        return [await show('error'), await show('success'), await show('info')];
      });
      for (const box of boxes) {
        assert.equal(box.position, 'fixed', box.kind);
        assert.equal(box.z, '9999', box.kind);
        assert.ok(box.width <= 480 && box.width > 300, `${box.kind} width ${box.width}`);
        assert.deepEqual([box.right, box.bottom], [20, 20], box.kind);
      }
      assert.equal(new Set(boxes.map((b) => b.background)).size, 3);
      assert.equal(new Set(boxes.map((b) => b.border)).size, 3);
    }));

  it('lets a click through to what lies under it while empty, and stays a live region', () =>
    withPage({}, async (page) => {
      await page.evaluate(async () => {
        document.body.classList.remove('is-setup-mode');
        document.dispatchEvent(new CustomEvent('nb:toast', { detail: { message: 'covering', kind: 'info', duration: 0 } }));
        await new Promise((resolve) => queueMicrotask(resolve));
        await new Promise((resolve) => queueMicrotask(resolve));
        for (const animation of document.querySelector('nb-toast').getAnimations()) animation.finish();
        const r = document.querySelector('nb-toast').getBoundingClientRect();
        const under = document.createElement('button');
        under.id = 'under-toast';
        under.textContent = 'under';
        Object.assign(under.style, { position: 'fixed', left: `${r.x}px`, top: `${r.y}px`, width: `${r.width}px`, height: `${r.height}px` });
        under.addEventListener('click', () => (window.__underClicks = (window.__underClicks || 0) + 1));
        document.body.insertBefore(under, document.querySelector('nb-toast'));
        window.__toastCentre = [r.x + r.width / 2, r.y + r.height / 2];
      });
      const [x, y] = await page.evaluate(() => window.__toastCentre);
      await page.mouse.click(x, y);
      assert.equal(await page.evaluate(() => window.__underClicks), undefined, 'a shown toast takes the click');
      await page.evaluate(async () => {
        document.querySelector('nb-toast .nb-toast__dismiss').click();
        await new Promise((resolve) => queueMicrotask(resolve));
        await new Promise((resolve) => queueMicrotask(resolve));
        for (const animation of document.querySelector('nb-toast').getAnimations()) animation.finish();
      });
      await page.mouse.click(x, y);
      const after = await page.evaluate(() => {
        const toast = document.querySelector('nb-toast');
        const s = getComputedStyle(toast);
        return { clicks: window.__underClicks, empty: toast.getAttribute('data-empty'), opacity: s.opacity, display: s.display, visibility: s.visibility };
      });
      assert.deepEqual(after, { clicks: 1, empty: '', opacity: '0', display: 'block', visibility: 'visible' });
      // The attribute's spelled-out form is just as empty.
      await page.evaluate(() => document.querySelector('nb-toast').setAttribute('data-empty', 'true'));
      await page.mouse.click(x, y);
      assert.equal(await page.evaluate(() => window.__underClicks), 2);
      assert.match(await page.locator('nb-toast').ariaSnapshot(), /^- status/);
    }));
});

// One of each shared class, as the views will emit them, so axe and the screenshots see them.
const kSpecimen = `
<div class="nb-card" id="specimen">
  <h3>Specimen</h3>
  <div class="nb-row">
    <span class="nb-badge nb-badge--ok">Healthy</span><span class="nb-badge nb-badge--warn">Needs attention</span>
    <span class="nb-badge nb-badge--err">Failing</span><span class="nb-badge nb-badge--muted">Unknown</span>
    <span class="nb-dot nb-dot--ok"></span><span class="nb-dot nb-dot--warn"></span><span class="nb-dot nb-dot--err"></span>
    <span class="nb-dot nb-dot--probing"></span><span class="nb-dot nb-dot--unknown"></span>
  </div>
  <div class="nb-row">
    <button type="button" class="nb-btn-primary"><span class="nb-btn__label">Sync now</span></button>
    <button type="button" class="nb-btn-primary" aria-busy="true" disabled><span class="nb-btn__spinner"></span><span class="nb-btn__label">Syncing</span></button>
    <button type="button" class="nb-btn-ghost"><span class="nb-btn__label">Details</span></button>
    <button type="button" class="nb-btn-ghost nb-btn-ghost--danger"><span class="nb-btn__label">Remove</span></button>
    <button type="button" class="nb-btn-danger"><span class="nb-btn__label">Sign out</span></button>
    <span><kbd class="nb-kbd">Ctrl</kbd> <kbd class="nb-kbd">1</kbd></span>
  </div>
  <ul class="nb-chip-list"><li class="nb-chip">claude-code</li><li><button type="button" class="nb-chip" aria-pressed="true">codex</button></li></ul>
  <div class="nb-row">
    <label class="nb-kv">Gateway<input class="nb-input" value="https://gateway.example.com"></label>
    <label class="nb-kv">Theme<select class="nb-select"><option>System</option></select></label>
  </div>
  <dl class="nb-kv__grid"><dt>Config</dt><dd class="nb-value">~/.config/ostrel/config.toml</dd><dt>Proxy</dt><dd class="nb-value nb-u-mono">127.0.0.1:48217</dd></dl>
  <div class="nb-status__board">
    <div><div class="nb-status__row"><span class="nb-dot nb-dot--ok"></span><span>Cloud</span><span class="nb-status__detail">reachable</span></div></div>
    <div class="nb-status__prefs"><span class="nb-u-muted">Muted text</span><a href="#main">A link</a></div>
  </div>
  <div class="nb-status__actions"><button type="button" class="nb-btn-ghost">Validate</button></div>
  <pre class="nb-log"><span class="nb-log__line--info">info line</span>
<span class="nb-log__line--warn">warn line</span>
<span class="nb-log__line--error">error line</span></pre>
</div>`;

describe('accessibility and screenshots', () => {
  it('has no serious or critical violation on the setup overlay and the shell in every combination', async () => {
    for (const [theme, contrast] of kCombinations) {
      await withPage(signedIn(), async (page) => {
        await page.evaluate(async () => {
          const { isReady } = await import('/assets/js/i18n.js');
          if (!isReady()) await new Promise((resolve) => document.addEventListener('nb-i18n-ready', resolve, { once: true }));
        });
        await setCombination(page, theme, contrast);
        const name = `styles-${theme}-${contrast}`;
        assert.deepEqual(await axeViolations(page), [], `${name} setup overlay`);
        await saveScreenshot(page, `${name}-setup`);
        await page.evaluate((specimen) => {
          document.body.classList.remove('is-setup-mode');
          document.getElementById('nb-panel-account').insertAdjacentHTML('beforeend', specimen);
          document.dispatchEvent(new CustomEvent('nb:toast', { detail: { message: 'Sync failed: the gateway did not answer', kind: 'error', duration: 0 } }));
        }, kSpecimen);
        for (const [tab, key] of [['account', '1'], ['status', '5']]) {
          await page.keyboard.press(`Control+${key}`);
          assert.deepEqual(await axeViolations(page), [], `${name} ${tab}`);
          await saveScreenshot(page, `${name}-${tab}`);
        }
        await page.setViewportSize({ width: 880, height: 720 });
        assert.deepEqual(await axeViolations(page), [], `${name} narrow`);
        await saveScreenshot(page, `${name}-narrow`);
      });
    }
  });
});
