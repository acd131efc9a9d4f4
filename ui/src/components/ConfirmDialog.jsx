// The page's one confirmation dialog. Enter confirms (the primary button has the focus); Escape,
// the backdrop, the close and the cancel buttons dismiss it.
import { useEffect, useRef } from 'preact/hooks';
import { Icon } from './icons.jsx';

export function ConfirmDialog({ title, lines, confirmLabel, cancelLabel, t, onConfirm, onClose }) {
  const primary = useRef(null);
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    primary.current?.focus();
    const on_key = (e) => {
      if (e.key === 'Escape') close.current();
    };
    document.addEventListener('keydown', on_key);
    return () => document.removeEventListener('keydown', on_key);
  }, []);
  return (
    <div
      class="overlay"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div class="dialog dialog--narrow" role="dialog" aria-modal="true" aria-label={title}>
        <div class="dialog__head">
          <Icon name="shield" size={17} />
          <span class="dialog__title">{title}</span>
          <button type="button" class="icon-btn dialog__close" data-tip={t('common.close')} aria-label={t('common.close')} onClick={onClose}>
            <Icon name="cross" />
          </button>
        </div>
        <div class="dialog__body">
          {lines.map((line, i) => (
            <p key={i}>{line}</p>
          ))}
        </div>
        <div class="dialog__foot">
          <button type="button" class="btn btn--ghost btn--sm" onClick={onClose}>
            {cancelLabel}
          </button>
          <button
            type="button"
            class="btn btn--primary btn--sm"
            ref={primary}
            onClick={() => {
              onClose();
              onConfirm();
            }}
          >
            {confirmLabel}
          </button>
        </div>
      </div>
    </div>
  );
}
