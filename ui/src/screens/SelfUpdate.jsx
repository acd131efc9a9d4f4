// The two full-window cards of the launcher's own update: the self-update card, which installs a
// newer launcher found at start-up, and the what's-new card shown once after such an update.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api, formatError } from '../api/binding.js';
import { BrandMark } from '../components/BrandMark.jsx';
import { useFocusTrap } from '../components/focusTrap.js';
import { onBackdrop, useEscape } from '../components/menus.js';
import { formatSize } from '../i18n/text.js';
import { ProgressLive } from './ActionBar.jsx';

export const SELF_UPDATE_DELAY_MS = 900;

// Opens at once and starts the update after a short pause. On success the backend starts the
// new launcher and ends this process, so the card never sees an answer; a failure is shown in
// the card with Retry and Skip. Escape and presses outside do nothing.
export function SelfUpdateScreen({ update, progress, t, onSkip }) {
  const [error, setError] = useState('');
  const card = useRef(null);
  useFocusTrap(card);
  const run = () => {
    const tr = t;
    setError('');
    api.updateLauncher().catch((rejection) => setError(formatError(tr, rejection)));
  };
  useEffect(() => {
    const timer = setTimeout(run, SELF_UPDATE_DELAY_MS);
    return () => clearTimeout(timer);
  }, []);

  const percent = Math.round(progress.percent);
  const total = progress.bytesTotal > 0 ? progress.bytesTotal : update.size;
  return (
    <div class="selfupd" role="dialog" aria-modal="true" aria-label={t('selfupd.title')} ref={card} tabIndex={-1}>
      <div class="selfupd__panel">
        <BrandMark size={44} />
        <h2 class="selfupd__title">{t('selfupd.title')}</h2>
        <div class="selfupd__version">{t('selfupd.version', { version: update.version })}</div>
        <ProgressLive t={t} phase={error === '' ? progress.phase : 'idle'} percent={progress.percent} />
        {error === '' ? (
          <>
            <div class="progress__track selfupd__track">
              <div class="progress__fill progress__fill--busy" style={{ width: Math.min(100, Math.max(0, percent)) + '%' }} />
            </div>
            <div class="selfupd__bytes">{percent + '% · ' + formatSize(progress.bytesDone) + ' / ' + formatSize(total)}</div>
            <p class="selfupd__hint">{t('selfupd.restart')}</p>
          </>
        ) : (
          <>
            <p class="selfupd__error" role="alert" dir="auto">
              {error}
            </p>
            <div class="selfupd__buttons">
              <button type="button" class="btn btn--ghost btn--sm" onClick={onSkip}>
                {t('selfupd.skip')}
              </button>
              <button type="button" class="btn btn--primary btn--sm" onClick={run}>
                {t('selfupd.retry')}
              </button>
            </div>
          </>
        )}
      </div>
    </div>
  );
}

// Shown once from start-up until closed by its button, Escape or a press beside the card.
export function WhatsNewCard({ record, t }) {
  const [open, setOpen] = useState(true);
  const ok = useRef(null);
  const card = useRef(null);
  const close = () => setOpen(false);
  useFocusTrap(card, open, ok);
  useEscape(close, open);
  if (!open) return null;
  return (
    <div class="selfupd" role="dialog" aria-modal="true" aria-label={t('whatsnew.title')} ref={card} tabIndex={-1} onMouseDown={onBackdrop(close)}>
      <div class="selfupd__panel">
        <BrandMark size={44} />
        <h2 class="selfupd__title">{t('whatsnew.title')}</h2>
        <div class="selfupd__version">{t('selfupd.version', { version: record.version })}</div>
        <p class="selfupd__notes" dir="auto">{record.notes}</p>
        <button type="button" class="btn btn--primary" ref={ok} onClick={close}>
          {t('whatsnew.ok')}
        </button>
      </div>
    </div>
  );
}
