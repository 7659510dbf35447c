// Roving focus in a composite widget: one item holds tabindex 0, the arrow keys move it.
export function focusItem(items, index) {
  syncRoving(items, index);
  if (items[index]) items[index].focus();
}

export function syncRoving(items, index) {
  items.forEach((item, i) => item.setAttribute('tabindex', i === index ? '0' : '-1'));
}

const KEYS = {
  vertical: { next: 'ArrowDown', prev: 'ArrowUp' },
  horizontal: { next: 'ArrowRight', prev: 'ArrowLeft' },
};

// Returns the new index, or -1 when the key is not the widget's.
export function handleRovingKey(event, items, current, { orientation = 'vertical', onMove } = {}) {
  if (!items.length) return -1;
  const keys = KEYS[orientation] || KEYS.vertical;
  const last = items.length - 1;
  const has = current >= 0 && current <= last;
  let target;
  if (event.key === keys.next) target = has ? (current + 1) % items.length : 0;
  else if (event.key === keys.prev) target = has ? (current - 1 + items.length) % items.length : last;
  else if (event.key === 'Home') target = 0;
  else if (event.key === 'End') target = last;
  else return -1;
  event.preventDefault();
  focusItem(items, target);
  if (onMove) onMove(items[target], target);
  return target;
}

// A popup menu inside `host`: a press outside closes it leaving focus alone, Escape closes it
// with focus back on its trigger, and the arrow keys, Home and End move among its items.
// Returns the function that unbinds it.
export function bindMenu(host, { isOpen, close }) {
  const onPress = (event) => {
    if (isOpen() && !host.contains(event.target)) close(false);
  };
  const onKey = (event) => {
    if (!isOpen()) return;
    if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      close(true);
      return;
    }
    const items = Array.from(host.querySelectorAll('[role="menuitem"]'));
    handleRovingKey(event, items, items.indexOf(document.activeElement));
  };
  document.addEventListener('pointerdown', onPress, true);
  host.addEventListener('keydown', onKey);
  return () => {
    document.removeEventListener('pointerdown', onPress, true);
    host.removeEventListener('keydown', onKey);
  };
}
