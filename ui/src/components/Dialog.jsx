// The frame of the page's modal dialogs: a dimming backdrop, the box with its head (icon, title,
// close button), its scrolling body and its foot of buttons. Escape anywhere and a press on the
// backdrop itself close it, as the close button does. The keyboard stays inside while it is open;
// `initial` is a ref to the control that takes the focus when it opens (else the first control);
// `body` gives the body's role and attributes (a tab panel's, say).
import { useRef } from 'preact/hooks';
import { useFocusTrap } from './focusTrap.js';
import { Icon } from './icons.jsx';
import { onBackdrop, useEscape } from './menus.js';

export function Dialog({ title, icon, size = 'narrow', class: extra = '', t, onClose, top, foot, children, box, initial, body }) {
  const own = useRef(null);
  const frame = box ?? own;
  useEscape(onClose);
  useFocusTrap(frame, true, initial);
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
        <div class="dialog__body" {...body}>
          {children}
        </div>
        <div class="dialog__foot">{foot}</div>
      </div>
    </div>
  );
}
