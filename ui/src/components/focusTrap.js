import { useLayoutEffect, useState } from 'preact/hooks';

// The keyboard of an open dialog. While one is open, the focus stays inside the topmost one:
// Tab and Shift+Tab cycle through its controls, and focus that lands anywhere else (a press on
// the page behind, a control removed under the focus) is brought back in. Several dialogs can be
// open at once; the topmost is the one last in document order, as the page's layers stack them.
// With none open, Tab from the page's last control goes round to its first and Shift+Tab from the
// first to the last (`useTabWrap`), so the focus never leaves the page.

const FOCUSABLE = 'a[href], button, input, select, textarea, [tabindex]';

// The controls of `box` that Tab visits, in document order: enabled, in the tab order, and shown.
export function tabbables(box) {
  return [...box.querySelectorAll(FOCUSABLE)].filter(
    (el) =>
      !el.disabled &&
      el.tabIndex >= 0 &&
      el.type !== 'hidden' &&
      !el.closest('[hidden], [inert]') &&
      (typeof el.checkVisibility !== 'function' || el.checkVisibility({ visibilityProperty: true })),
  );
}

// The position Tab (or Shift+Tab, `backwards`) moves to among `count` controls from `index`
// (-1 when the focus is on none of them): round from the last to the first and back; -1 when
// there is nothing to go to.
export function cycle(count, index, backwards) {
  if (count === 0) return -1;
  if (index < 0) return backwards ? count - 1 : 0;
  return (index + (backwards ? count - 1 : 1)) % count;
}

const open = [];

function topmost() {
  let top = null;
  for (const box of open) {
    if (!top || top.compareDocumentPosition(box) & Node.DOCUMENT_POSITION_FOLLOWING) top = box;
  }
  return top;
}

function enter(box) {
  (tabbables(box)[0] ?? box).focus();
}

const lost = () => !document.activeElement || document.activeElement === document.body;

function onKey(e) {
  if (e.key !== 'Tab') return;
  const box = topmost();
  if (!box) return;
  e.preventDefault();
  const list = tabbables(box);
  const next = cycle(list.length, list.indexOf(document.activeElement), e.shiftKey);
  (next < 0 ? box : list[next]).focus();
}

function onFocus(e) {
  const box = topmost();
  if (box && e.target instanceof Node && !box.contains(e.target)) enter(box);
}

// A control of the dialog that goes while it has the focus (a button that a change of state
// takes away) leaves the focus on the body, with no event to say so: the dialog takes it, so
// that the next Tab starts from its first control. A dialog that knows a better place moves the
// focus there itself, in the same render.
const watch = typeof MutationObserver === 'function' ? new MutationObserver(() => {
  const box = topmost();
  if (box && lost()) box.focus();
}) : null;

// The page's main control, where the focus goes when a dialog that opened with nothing focused
// (a card shown at start-up) closes.
export const HOME = '[data-focus-home]';

// Keeps the focus in `box` (a ref to the dialog's element, which needs tabIndex -1) while `active`.
// On opening the focus goes to `initial` (a ref to the control the dialog names) when that can
// take it, else to the first control; a named control that is still disabled leaves the focus on
// the box itself, for the dialog to move once the control can act. On closing the focus goes back
// to where it was before the dialog opened.
export function useFocusTrap(box, active = true, initial = null) {
  // Read at the first render, before any effect of the dialog's own moves the focus.
  const [before] = useState(() => (typeof document !== 'undefined' ? document.activeElement : null));
  useLayoutEffect(() => {
    const el = box.current;
    if (!active || !el) return undefined;
    if (open.length === 0) {
      document.addEventListener('keydown', onKey, true);
      document.addEventListener('focusin', onFocus, true);
    }
    open.push(el);
    watch?.observe(el, { subtree: true, childList: true, attributes: true, attributeFilter: ['disabled', 'hidden'] });
    if (!el.contains(document.activeElement)) {
      const named = initial?.current;
      if (named) (named.disabled ? el : named).focus();
      else enter(el);
    }
    return () => {
      open.splice(open.indexOf(el), 1);
      if (open.length === 0) {
        document.removeEventListener('keydown', onKey, true);
        document.removeEventListener('focusin', onFocus, true);
      }
      // The observer cannot watch one box alone: it watches the ones still open again.
      if (watch) {
        watch.disconnect();
        for (const box of open) watch.observe(box, { subtree: true, childList: true, attributes: true, attributeFilter: ['disabled', 'hidden'] });
      }
      const now = document.activeElement;
      const gone = !now || now === document.body || el.contains(now) || !now.isConnected;
      if (!gone) return;
      if (before && before !== document.body && before.isConnected) before.focus();
      else (topmost() ?? document.querySelector(HOME))?.focus();
    };
  }, [active]);
}

// Tab on the page's last control, or Shift+Tab on its first, while no dialog is open: the focus
// goes round to the other end rather than out of the page.
function onPageKey(e) {
  if (e.key !== 'Tab' || e.defaultPrevented || e.altKey || e.ctrlKey || e.metaKey || open.length > 0) return;
  const list = tabbables(document.body);
  if (list.length === 0) return;
  const at = list.indexOf(document.activeElement);
  const edge = e.shiftKey ? 0 : list.length - 1;
  if (at !== edge) return;
  e.preventDefault();
  list[e.shiftKey ? list.length - 1 : 0].focus();
}

export function useTabWrap() {
  useLayoutEffect(() => {
    document.addEventListener('keydown', onPageKey);
    return () => document.removeEventListener('keydown', onPageKey);
  }, []);
}
