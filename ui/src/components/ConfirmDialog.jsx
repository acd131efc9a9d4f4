// The page's one confirmation dialog. Enter confirms (the primary button has the focus); Escape,
// the backdrop, the close and the cancel buttons dismiss it.
import { useRef } from 'preact/hooks';
import { Dialog } from './Dialog.jsx';

export function ConfirmDialog({ title, lines, confirmLabel, cancelLabel, t, onConfirm, onClose }) {
  const primary = useRef(null);
  const foot = (
    <>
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
    </>
  );
  return (
    <Dialog title={title} icon="shield" t={t} onClose={onClose} foot={foot} initial={primary}>
      {lines.map((line, i) => (
        <p key={i}>{line}</p>
      ))}
    </Dialog>
  );
}
