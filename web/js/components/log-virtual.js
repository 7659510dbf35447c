// A virtualised list of display entries inside a scroll container: only the rows in view plus
// an overscan exist in the document, renders run at most once per animation frame, and the
// view follows new lines only while it sits at the bottom. Rows are set as text, never markup.
export const LOG_ROW_HEIGHT = 18;
export const LOG_OVERSCAN = 10;
export const LOG_CAPACITY = 20000;
const STICKY_SLACK = 4;

export function createVirtualLog(container, { entries = [], onChange } = {}) {
  const topSpacer = document.createElement('div');
  const bottomSpacer = document.createElement('div');
  topSpacer.className = bottomSpacer.className = 'nb-log__spacer';
  topSpacer.setAttribute('aria-hidden', 'true');
  bottomSpacer.setAttribute('aria-hidden', 'true');
  const rows = document.createElement('ul');
  rows.className = 'nb-log__rows';
  container.replaceChildren(topSpacer, rows, bottomSpacer);

  let source = [];
  let shown = source;
  let predicate = null;
  let sticky = true;
  let follow = false;
  let frame = 0;

  const changed = () => {
    if (onChange) onChange(shown.length, source.length);
  };

  const refilter = () => {
    shown = predicate ? source.filter(predicate) : source;
    changed();
  };

  const render = () => {
    frame = 0;
    const height = container.clientHeight;
    const following = follow;
    if (following) {
      follow = false;
      container.scrollTop = Math.max(0, shown.length * LOG_ROW_HEIGHT - height);
    }
    const visible = Math.ceil(height / LOG_ROW_HEIGHT) + LOG_OVERSCAN;
    const start = Math.max(0, Math.floor(container.scrollTop / LOG_ROW_HEIGHT) - LOG_OVERSCAN);
    const end = Math.min(shown.length, start + visible);
    topSpacer.style.height = `${start * LOG_ROW_HEIGHT}px`;
    bottomSpacer.style.height = `${Math.max(0, shown.length - end) * LOG_ROW_HEIGHT}px`;
    const count = Math.max(0, end - start);
    while (rows.children.length > count) rows.lastElementChild.remove();
    while (rows.children.length < count) {
      const row = document.createElement('li');
      row.setAttribute('data-action', 'expand-line');
      row.tabIndex = 0;
      rows.appendChild(row);
    }
    for (let i = 0; i < count; i += 1) {
      const entry = shown[start + i];
      const row = rows.children[i];
      const index = String(start + i);
      if (row.getAttribute('data-index') === index && row.textContent === entry.text) continue;
      row.textContent = entry.text;
      row.className = `nb-log__row nb-log__line--${entry.level}`;
      row.setAttribute('data-index', index);
    }
    // Spacers and rows now hold the whole height: a follow lands on the true bottom.
    if (following) container.scrollTop = container.scrollHeight;
  };

  const schedule = () => {
    if (!frame) frame = requestAnimationFrame(render);
  };

  container.addEventListener('scroll', () => {
    sticky = container.scrollHeight - container.scrollTop - container.clientHeight <= STICKY_SLACK;
    schedule();
  });

  // A hidden tab has no height; the rows are counted again once it shows or resizes.
  new ResizeObserver(() => {
    if (sticky) follow = true;
    schedule();
  }).observe(container);

  const trim = () => {
    const over = source.length - LOG_CAPACITY;
    if (over <= 0) return;
    const dropped = source.splice(0, over);
    if (shown === source || !predicate) return;
    const gone = dropped.filter(predicate).length;
    if (gone) shown.splice(0, gone);
  };

  const list = {
    append(entry) {
      source.push(entry);
      if (shown !== source && predicate(entry)) shown.push(entry);
      trim();
      changed();
      if (sticky) follow = true;
      schedule();
    },
    setAll(all) {
      source = all.slice(-LOG_CAPACITY);
      sticky = true;
      follow = true;
      refilter();
      schedule();
    },
    setFilter(next) {
      predicate = next || null;
      refilter();
      if (sticky) follow = true;
      schedule();
    },
    clear() {
      source = [];
      refilter();
      schedule();
    },
    entries() {
      return shown.slice();
    },
  };
  list.setAll(entries);
  return list;
}
