// The two page-wide notice layers: toasts at the bottom right and the one tooltip of the page.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { Icon } from './icons.jsx';
import { useScrollFocus } from './menus.js';

export const TOAST_LIFETIMES = { ok: 3200, error: 7000 };
const TIP_DELAY_MS = 380;
const TIP_GAP = 10;
const TIP_EDGE = 8;
const TIP_ABOVE_FROM = 64;

// Each toast owns its expiry timer from the moment it is first shown; nothing else on the page
// restarts or shortens it, and it goes with the toast. A toast whose text the keyboard is reading
// when it expires goes once the focus leaves it, so that the focus never falls to the page.
function Toast({ toast, onDismiss }) {
  const dismiss = useRef(onDismiss);
  dismiss.current = onDismiss;
  const root = useRef(null);
  useEffect(() => {
    const expire = () => {
      const el = root.current;
      if (el && el.contains(document.activeElement)) el.addEventListener('focusout', expire, { once: true });
      else dismiss.current(toast.id);
    };
    const timer = setTimeout(expire, TOAST_LIFETIMES[toast.kind] ?? TOAST_LIFETIMES.ok);
    return () => clearTimeout(timer);
  }, [toast.id]);
  const error = toast.kind === 'error';
  const text = useScrollFocus(toast.text);
  return (
    <div class={'toast ' + (error ? 'toast--error' : 'toast--ok')} role={error ? 'alert' : undefined} ref={root} onClick={() => onDismiss(toast.id)}>
      <Icon name={error ? 'alert' : 'check'} size={16} />
      <span class="toast__text" dir="auto" ref={text}>{toast.text}</span>
    </div>
  );
}

// The stack is there from the start, empty, so that a screen reader knows the region before the
// first toast arrives. A result is read politely; an error is an alert of its own inside it, which
// the nearest region, its own, has read at once.
export function ToastStack({ toasts, onDismiss }) {
  return (
    <div class="toasts" role="status" aria-live="polite">
      {toasts.map((toast) => (
        <Toast toast={toast} onDismiss={onDismiss} key={toast.id} />
      ))}
    </div>
  );
}

// Where a tooltip goes for an anchor box inside a window of the given width: centred on the box,
// above it when the box is far enough from the top, else below it.
export function placeTip(box) {
  const x = box.left + box.width / 2;
  if (box.top > TIP_ABOVE_FROM) return { x, y: box.top - TIP_GAP, below: false };
  return { x, y: box.bottom + TIP_GAP, below: true };
}

// The horizontal shift that keeps a laid-out tooltip TIP_EDGE pixels inside the window.
export function clampShift(left, right, width) {
  if (left < TIP_EDGE) return TIP_EDGE - left;
  if (right > width - TIP_EDGE) return width - TIP_EDGE - right;
  return 0;
}

// Whether a focus shows its element's tooltip: only a focus moved by the keyboard's Tab, on an
// element drawn as keyboard-focused, as the desktop's own tooltips do. A focus that a script gives
// (a dialog opening, or giving the focus back to its opener as it closes) shows none, whatever key
// closed the dialog.
export function focusShowsTip(target, lastKey) {
  if (lastKey !== 'Tab' || !(target instanceof Element)) return false;
  try {
    return target.matches(':focus-visible');
  } catch {
    return true;
  }
}

// One set of document listeners serves every element with a data-tip attribute.
export function TooltipLayer() {
  const [tip, setTip] = useState(null);
  const [shift, setShift] = useState(0);
  const box = useRef(null);

  useEffect(() => {
    let timer = null;
    // The element whose tooltip is pending or shown. Moving between the children of one anchor
    // neither hides nor restarts its tooltip.
    let anchor = null;
    const anchorOf = (node) => (node instanceof Element ? node.closest('[data-tip]') : null);
    const cancel = () => {
      clearTimeout(timer);
      timer = null;
    };
    const hide = () => {
      cancel();
      anchor = null;
      setTip(null);
    };
    const enter = (e) => {
      const next = anchorOf(e.target);
      if (!next || next === anchor) return;
      hide();
      anchor = next;
      timer = setTimeout(() => {
        timer = null;
        const text = next.getAttribute('data-tip');
        if (!text || !next.isConnected) return;
        setShift(0);
        setTip({ text, ...placeTip(next.getBoundingClientRect()) });
      }, TIP_DELAY_MS);
    };
    // The last key pressed since the last press of a pointer.
    let lastKey = null;
    // Escape takes away a shown tooltip (and one about to show) without moving the focus.
    const key = (e) => {
      lastKey = e.key;
      if (e.key === 'Escape') hide();
    };
    const press = (e) => {
      lastKey = null;
      hide(e);
    };
    const focus = (e) => {
      if (focusShowsTip(e.target, lastKey)) enter(e);
    };
    const leave = (e) => {
      if (anchor && e.relatedTarget instanceof Node && anchor.contains(e.relatedTarget)) return;
      hide();
    };
    const listeners = [
      ['mouseover', enter],
      ['focusin', focus],
      ['mouseout', leave],
      ['focusout', hide],
      ['mousedown', press],
    ];
    for (const [name, fn] of listeners) document.addEventListener(name, fn, true);
    // On the window, so that the key is known before any handler of the document moves the focus.
    window.addEventListener('keydown', key, true);
    window.addEventListener('blur', hide);
    return () => {
      cancel();
      for (const [name, fn] of listeners) document.removeEventListener(name, fn, true);
      window.removeEventListener('keydown', key, true);
      window.removeEventListener('blur', hide);
    };
  }, []);

  useLayoutEffect(() => {
    if (!tip || !box.current) return;
    const rect = box.current.getBoundingClientRect();
    setShift(clampShift(rect.left, rect.right, document.documentElement.clientWidth || window.innerWidth));
  }, [tip]);

  if (!tip) return null;
  const style = {
    left: tip.x + shift + 'px',
    top: tip.y + 'px',
    transform: tip.below ? 'translateX(-50%)' : 'translate(-50%, -100%)',
  };
  return (
    <div class={'tip' + (tip.below ? ' tip--below' : '')} role="tooltip" style={style} ref={box}>
      {tip.text}
    </div>
  );
}
