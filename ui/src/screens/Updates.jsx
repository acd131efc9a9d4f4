// The page's side of the patcher: the update state that the action bar, the status line and the
// self-update card read (progress, plan, busy), the check and update flows, the cancel action
// and the confirmation of a full verification.
import { useEffect, useState } from 'preact/hooks';
import { api, formatError, isCancelled, subscribeProgress } from '../api/binding.js';
import { ConfirmDialog } from '../components/ConfirmDialog.jsx';
import { pluralForm, shortenPath } from '../i18n/text.js';

export const IDLE_PROGRESS = Object.freeze({
  phase: 'idle', file: '', detail: '', filesDone: 0, filesTotal: 0, bytesDone: 0, bytesTotal: 0, speed: 0, eta: 0, percent: 0,
});

// The action bar's status line; the first rule that matches wins.
export function statusText(t, { bootError, progress, boot, plan }) {
  if (bootError) return t('status.error', { message: bootError });
  switch (progress.phase) {
    case 'scan':
      return t('status.scanning');
    case 'download':
      return progress.file ? t('status.downloading', { file: shortenPath(progress.file) }) : t('status.checking');
    case 'apply':
      return t('status.applying');
    case 'cancelled':
      return t('status.cancelled');
    case 'error':
      return t('status.error', { message: progress.detail ? formatError(t, progress.detail) : t('common.unknown') });
    default:
      break;
  }
  if (boot && !boot.gameFound) return t('status.noGameShort');
  if (plan && !plan.upToDate) {
    return t('status.updateFound', { files: pluralForm(t.lang, plan.files, 'files'), size: plan.bytesHuman });
  }
  if (plan) return t('status.upToDate');
  return t('status.idle');
}

// `now.current` holds the state in force ({config, boot, t, ...}); the flows read it across their
// waits. A flow's texts are made with the translator in force when it started (`tr`).
export function useUpdates({ t, now, setBoot, pushToast }) {
  const [progress, setProgress] = useState(IDLE_PROGRESS);
  const [plan, setPlan] = useState(null);
  const [busy, setBusy] = useState(false);
  const [verifyOpen, setVerifyOpen] = useState(false);

  // Progress events for the page's whole life.
  useEffect(() => {
    const subscription = subscribeProgress((payload) => setProgress(payload));
    return () => {
      subscription.then((release) => release()).catch(() => {});
    };
  }, []);

  // A cancel is recognised by its key, never by the words of a translation.
  const reportUpdateFailure = (rejection, tr) => {
    if (isCancelled(rejection)) {
      setProgress({ ...IDLE_PROGRESS, phase: 'cancelled' });
      return;
    }
    const text = formatError(tr, rejection);
    setProgress((p) => ({ ...p, phase: 'error', detail: text }));
    pushToast(text, 'error');
  };

  const showDone = () => setProgress({ ...IDLE_PROGRESS, phase: 'done', percent: 100 });

  const runCheck = async (mode, configuration, tr = now.current.t) => {
    const cfg = configuration ?? now.current.config;
    if (!cfg?.server?.manifestUrl) {
      pushToast(tr('settings.manifestUrl'), 'error');
      return null;
    }
    setBusy(true);
    try {
      const answer = await api.checkUpdates(mode);
      setPlan(answer);
      setProgress(IDLE_PROGRESS);
      return answer;
    } catch (rejection) {
      reportUpdateFailure(rejection, tr);
      return null;
    } finally {
      setBusy(false);
    }
  };

  const runUpdate = async (given, tr = now.current.t) => {
    setBusy(true);
    try {
      const result = await api.startUpdate();
      setPlan({ ...given, upToDate: true, files: 0, bytes: 0 });
      if (now.current.boot && !now.current.boot.gameFound) {
        api.bootstrap().then(
          (fresh) => setBoot((b) => (b ? { ...b, gameFound: fresh.gameFound } : b)),
          () => {},
        );
      }
      showDone();
      const done = tr('status.done');
      pushToast(result.updated > 0 ? done + ' · ' + pluralForm(tr.lang, result.updated, 'files') : done);
      return true;
    } catch (rejection) {
      reportUpdateFailure(rejection, tr);
      return false;
    } finally {
      setBusy(false);
    }
  };

  const checkAndUpdate = async (mode) => {
    const tr = now.current.t;
    const checked = await runCheck(mode, undefined, tr);
    if (!checked) return;
    if (checked.upToDate) {
      showDone();
      pushToast(tr('status.upToDate'));
      return;
    }
    await runUpdate(checked, tr);
  };

  const cancel = () => {
    api.cancelUpdate().catch(() => {});
  };

  const overlay = verifyOpen && (
    <ConfirmDialog
      title={t('verify.title')}
      lines={[t('verify.what'), t('verify.time'), t('verify.when', { update: t('action.update') })]}
      confirmLabel={t('verify.confirm')}
      cancelLabel={t('verify.cancel')}
      t={t}
      onConfirm={() => checkAndUpdate('full')}
      onClose={() => setVerifyOpen(false)}
    />
  );

  // A failed launcher download leaves its last progress (phase "download") behind; once its card
  // is closed the action bar shows the plan again instead of a download that no longer runs.
  const clearProgress = () => setProgress(IDLE_PROGRESS);

  return { progress, plan, busy, runCheck, runUpdate, checkAndUpdate, showDone, cancel, clearProgress, openVerify: () => setVerifyOpen(true), overlay };
}
