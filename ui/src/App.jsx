// The root of the page: it holds all of the page's state, runs the start-up sequence, keeps the
// client list and the server status fresh, follows progress, applies the theme and decides which
// dialogs and cards are open. Every other component is a view fed from here.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { api, format_error, is_cancelled, subscribe_progress } from './api/binding.js';
import { make_translator, pick_localized, plural_form, shorten_path } from './i18n/text.js';
import { ConfirmDialog } from './components/ConfirmDialog.jsx';
import { Icon } from './components/icons.jsx';
import { ToastStack, TooltipLayer } from './components/Notices.jsx';
import { TitleBar } from './components/TitleBar.jsx';

export const idleProgress = Object.freeze({
  phase: 'idle', file: '', detail: '', filesDone: 0, filesTotal: 0, bytesDone: 0, bytesTotal: 0, speed: 0, eta: 0, percent: 0,
});

export const CLIENTS_POLL_MS = 4000;
export const CONTENT_POLL_MS = 30000;
export const SELF_UPDATE_DELAY_MS = 900;
const MAX_TOASTS = 4;
const DEFAULT_ACCENT = '#3ddc84';
const DEFAULT_ACCENT_SOFT = '#8bf5b8';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The toast list after one more entry: the newest four.
export function add_toast(list, entry) {
  return [...list.slice(-(MAX_TOASTS - 1)), entry];
}

// The action bar's status line; the first rule that matches wins.
export function status_text(t, { bootError, progress, boot, plan }) {
  if (bootError) return t('status.error', { message: bootError });
  switch (progress.phase) {
    case 'scan':
      return t('status.scanning');
    case 'download':
      return progress.file ? t('status.downloading', { file: shorten_path(progress.file) }) : t('status.checking');
    case 'apply':
      return t('status.applying');
    case 'cancelled':
      return t('status.cancelled');
    case 'error':
      return t('status.error', { message: progress.detail ? format_error(t, progress.detail) : t('common.unknown') });
    default:
      break;
  }
  if (boot && !boot.gameFound) return t('status.noGameShort');
  if (plan && !plan.upToDate) {
    return t('status.updateFound', { files: plural_form(t.lang, plan.files, 'files'), size: plan.bytesHuman });
  }
  if (plan) return t('status.upToDate');
  return t('status.idle');
}

// The selection a start begins with: the stored one when the player wants it remembered, else (or
// when that is empty) the first account alone.
export function initial_selection(boot) {
  const stored = boot.config?.ui?.rememberLastAccount ? boot.selected ?? [] : [];
  if (stored.length > 0) return [...stored];
  return boot.accounts?.length ? [boot.accounts[0].id] : [];
}

function first_enabled_profile(config) {
  const profile = (config?.game?.profiles ?? []).find((p) => p.enabled);
  return profile ? profile.id : '';
}

function apply_theme(config) {
  const root = document.documentElement;
  root.style.setProperty('--accent', config.branding?.accent || DEFAULT_ACCENT);
  root.style.setProperty('--accent-soft', config.branding?.accentSoft || DEFAULT_ACCENT_SOFT);
  root.classList.toggle('reduce-motion', config.ui?.reduceMotion === true);
}

export function App() {
  const [boot, setBoot] = useState(null);
  const [config, setConfig] = useState(null);
  const [accounts, setAccounts] = useState([]);
  const [selected, setSelected] = useState([]);
  const [content, setContent] = useState(null);
  const [progress, setProgress] = useState(idleProgress);
  const [plan, setPlan] = useState(null);
  const [busy, setBusy] = useState(false);
  const [activeProfile, setActiveProfile] = useState('');
  const [launching, setLaunching] = useState(false);
  const [closing, setClosing] = useState(false);
  const [clients, setClients] = useState([]);
  const [stopRequest, setStopRequest] = useState(null);
  const [authAccount, setAuthAccount] = useState(undefined);
  const [authNotice, setAuthNotice] = useState('');
  const [authChallenge, setAuthChallenge] = useState(null);
  const [deleteTarget, setDeleteTarget] = useState(null);
  const [verifyOpen, setVerifyOpen] = useState(false);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [installOpen, setInstallOpen] = useState(false);
  const [settleDir, setSettleDir] = useState('');
  const [launcherUpdate, setLauncherUpdate] = useState(null);
  const [selfUpdateError, setSelfUpdateError] = useState('');
  const [whatsNew, setWhatsNew] = useState(null);
  const [toasts, setToasts] = useState([]);
  const [bootError, setBootError] = useState('');
  const toastCounter = useRef(0);
  const startMark = useRef(false);

  const lang = config?.ui?.lang ?? 'ru';
  const t = useMemo(() => make_translator(lang), [lang]);

  // The flows run across waits; they read the state in force through these.
  const now = useRef({});
  now.current = { boot, config, t };

  const pushToast = (text, kind = 'ok') => {
    toastCounter.current += 1;
    const entry = { id: toastCounter.current, text, kind };
    setToasts((list) => add_toast(list, entry));
  };
  const dismissToast = (id) => setToasts((list) => list.filter((toast) => toast.id !== id));

  const refreshClients = () =>
    api.clientsList().then(
      (list) => setClients(list),
      () => {},
    );

  const selectAccounts = (ids) => {
    setSelected(ids);
    api.accountsSelect(ids).catch(() => {});
  };

  // Update flows. `tr` is the translator in force when the flow started.
  const reportUpdateFailure = (rejection, tr = now.current.t) => {
    const text = format_error(tr, rejection);
    if (is_cancelled(rejection)) {
      setProgress({ ...idleProgress, phase: 'cancelled' });
      return;
    }
    setProgress((p) => ({ ...p, phase: 'error', detail: text }));
    pushToast(text, 'error');
  };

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
      setProgress(idleProgress);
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
      setProgress({ ...idleProgress, phase: 'done', percent: 100 });
      const done = tr('status.done');
      pushToast(result.updated > 0 ? done + ' · ' + plural_form(tr.lang, result.updated, 'files') : done);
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
      setProgress({ ...idleProgress, phase: 'done', percent: 100 });
      pushToast(tr('status.upToDate'));
      return;
    }
    await runUpdate(checked, tr);
  };

  const runSelfUpdate = async (tr = now.current.t) => {
    setSelfUpdateError('');
    try {
      await api.updateLauncher();
    } catch (rejection) {
      setSelfUpdateError(format_error(tr, rejection));
    }
  };

  const cancelUpdate = () => {
    api.cancelUpdate().catch(() => {});
  };

  const switchLanguage = (code) => {
    const next = JSON.parse(JSON.stringify(now.current.config));
    next.ui = { ...next.ui, lang: code };
    setConfig(next);
    const tr = make_translator(code);
    api.saveConfig(next).catch((rejection) => pushToast(format_error(tr, rejection), 'error'));
  };

  // Start-up: once per page load.
  useEffect(() => {
    if (startMark.current) return;
    startMark.current = true;
    (async () => {
      let answer;
      try {
        answer = await api.bootstrap();
      } catch (rejection) {
        setBootError(format_error(make_translator('ru'), rejection));
        api.uiReady().catch(() => {});
        return;
      }
      const cfg = answer.config;
      const tr = make_translator(cfg?.ui?.lang ?? 'ru');
      setBoot(answer);
      setWhatsNew(answer.whatsNew ?? null);
      setConfig(cfg);
      setAccounts(answer.accounts ?? []);
      setSelected(initial_selection(answer));
      setActiveProfile(first_enabled_profile(cfg));
      try {
        await api.uiReady();
      } catch (rejection) {
        setBootError(format_error(tr, rejection));
        return;
      }
      api.fetchContent().then(
        (c) => setContent(c),
        () => setContent(null),
      );
      if (!cfg?.server?.manifestUrl) return;
      const checked = await runCheck('quick', cfg, tr);
      if (!checked) return;
      if (checked.launcher) {
        setLauncherUpdate(checked.launcher);
        await sleep(SELF_UPDATE_DELAY_MS);
        await runSelfUpdate(tr);
        return;
      }
      if (!checked.upToDate && answer.gameFound) await runUpdate(checked, tr);
    })();
  }, []);

  // Running clients, from page load on.
  useEffect(() => {
    refreshClients();
    const timer = setInterval(refreshClients, CLIENTS_POLL_MS);
    return () => clearInterval(timer);
  }, []);

  // Server status, once the start-up answer is in; later answers only refresh the status.
  useEffect(() => {
    if (!boot) return undefined;
    const timer = setInterval(() => {
      api.fetchContent().then(
        (fresh) => setContent((c) => (c ? { ...c, status: fresh.status } : fresh)),
        () => {},
      );
    }, CONTENT_POLL_MS);
    return () => clearInterval(timer);
  }, [boot]);

  // Progress events for the page's whole life.
  useEffect(() => {
    const subscription = subscribe_progress((payload) => setProgress(payload));
    return () => {
      subscription.then((release) => release()).catch(() => {});
    };
  }, []);

  useEffect(() => {
    if (config) apply_theme(config);
  }, [config]);

  if (!config || !boot) {
    return (
      <div class="window">
        <div class="boot">
          {bootError ? (
            <div class="boot__error" role="alert">
              <Icon name="alert" size={28} />
              <b>{bootError}</b>
            </div>
          ) : (
            <span class="spinner" aria-label="…" />
          )}
        </div>
      </div>
    );
  }

  const pick_list = (fromContent, fromConfig) => (Array.isArray(fromContent) && fromContent.length > 0 ? fromContent : fromConfig ?? []);
  const links = pick_list(content?.links, config.links);
  const socials = pick_list(content?.socials, config.socials);
  const notice = pick_localized(content?.notice, t.lang);

  return (
    <div class="window">
      <TitleBar
        wordmark={config.branding?.wordmark || config.branding?.name || ''}
        logo={config.branding?.logo ?? ''}
        links={links}
        socials={socials}
        lang={lang}
        status={content?.status ?? null}
        t={t}
        onLang={switchLanguage}
        onSettings={() => setSettingsOpen(true)}
      />
      {notice !== '' && <div class="notice-slot" />}
      <main class="stage">
        <section class="stage__hero" />
        <aside class="rail" />
      </main>
      <footer class="actionbar" />
      {verifyOpen && (
        <ConfirmDialog
          title={t('verify.title')}
          lines={[t('verify.what'), t('verify.time'), t('verify.when', { update: t('action.update') })]}
          confirmLabel={t('verify.confirm')}
          cancelLabel={t('verify.cancel')}
          t={t}
          onConfirm={() => checkAndUpdate('full')}
          onClose={() => setVerifyOpen(false)}
        />
      )}
      <TooltipLayer />
      <ToastStack toasts={toasts} onDismiss={dismissToast} />
    </div>
  );
}
