// The frame of the page's modal dialogs: a dimming backdrop, the box with its head (icon, title,
// close button), its scrolling body and its foot of buttons. Escape anywhere and a press on the
// backdrop itself close it, as the close button does. The keyboard stays inside while it is open;
// `initial` is a ref to the control that takes the focus when it opens (else the first control);
// `body` gives the body's role and attributes (a tab panel's, say).
import { useLayoutEffect, useRef } from 'preact/hooks';
import { tabbables, useFocusTrap } from './focusTrap.js';
import { Icon } from './icons.jsx';
import { onBackdrop, useEscape } from './menus.js';

// A body that scrolls (its text longer than a small window shows) and holds no control of its own
// is a stop of Tab, so that the keys can scroll it.
function useScrollStop(ref) {
  const mark = () => {
    const el = ref.current;
    if (!el) return;
    const scrolls = el.scrollHeight > el.clientHeight + 1;
    if (scrolls && tabbables(el).length === 0) el.tabIndex = 0;
    else el.removeAttribute('tabindex');
  };
  useLayoutEffect(mark);
  useLayoutEffect(() => {
    if (typeof ResizeObserver === 'undefined' || !ref.current) return undefined;
    const observer = new ResizeObserver(mark);
    observer.observe(ref.current);
    return () => observer.disconnect();
  }, []);
}

export function Dialog({ title, icon, size = 'narrow', class: extra = '', t, onClose, top, foot, children, box, initial, body }) {
  const own = useRef(null);
  const frame = box ?? own;
  useEscape(onClose);
  useFocusTrap(frame, true, initial);
  const inner = useRef(null);
  useScrollStop(inner);
  return (
    <div class="overlay" onMouseDown={onBackdrop(onClose)}>
      <div class={'dialog dialog--' + size + ' ' + extra} role="dialog" aria-modal="true" aria-label={title} ref={frame} tabIndex={-1}>
        <div class="dialog__head">
          {icon && <Icon name={icon} size={17} />}
          <span class="dialog__title">{title}</span>
          <button type="button" class="icon-btn dialog__close" data-tip={t('common.close')} aria-label={t('common.close')} onClick={onClose}>
            <Icon name="cross" />
          </button>
        </div>
        {top}
        <div class="dialog__body" ref={inner} {...body}>
          {children}
        </div>
        <div class="dialog__foot">{foot}</div>
      </div>
    </div>
  );
}
