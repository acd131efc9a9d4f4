// The root of the page. It holds what several screens share: the start-up answer, the
// configuration, the accounts and their selection, the news content, the running clients, the
// start-up error, the launcher update on offer and the toasts. It runs the start-up sequence and
// the two polls, applies the theme and lays out the screens and their overlays. Each screen keeps
// its own state and flows in its own module (screens/).
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { api, formatError } from './api/binding.js';
import { makeTranslator, pickLocalized, pluralForm } from './i18n/text.js';
import { Icon } from './components/icons.jsx';
import { useTabWrap } from './components/focusTrap.js';
import { ToastStack, TooltipLayer } from './components/notices.jsx';
import { TitleBar } from './components/TitleBar.jsx';
import { AccountsCard, useAccountActions } from './screens/Accounts.jsx';
import { ActionBar } from './screens/ActionBar.jsx';
import { AuthDialog } from './screens/Auth.jsx';
import { useInstall } from './screens/Install.jsx';
import { HeroSlider, NoticeBanner } from './screens/News.jsx';
import { firstEnabledProfile, launchableIds, usePlay } from './screens/Play.jsx';
import { SelfUpdateScreen, WhatsNewCard } from './screens/SelfUpdate.jsx';
import { SettingsDialog } from './screens/Settings.jsx';
import { statusText, useUpdates } from './screens/Updates.jsx';

export { IDLE_PROGRESS, statusText } from './screens/Updates.jsx';

export const CLIENTS_POLL_MS = 4000;
export const CONTENT_POLL_MS = 30000;
const MAX_TOASTS = 4;
const DEFAULT_ACCENT = '#3ddc84';
const DEFAULT_ACCENT_SOFT = '#8bf5b8';

// The toast list after one more entry: the newest four.
export function addToast(list, entry) {
  return [...list.slice(-(MAX_TOASTS - 1)), entry];
}

// The selection a start begins with: the stored one when the player wants it remembered, else (or
// when that is empty) the first account alone.
export function initialSelection(boot) {
  const stored = boot.config?.ui?.rememberLastAccount ? boot.selected ?? [] : [];
  if (stored.length > 0) return [...stored];
  return boot.accounts?.length ? [boot.accounts[0].id] : [];
}

function applyTheme(config) {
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
  // A news fetch is under way: the next poll waits for its answer rather than starting another.
  const contentPending = useRef(false);
  const fetchContent = (apply) => {
    if (contentPending.current) return;
    contentPending.current = true;
    api
      .fetchContent()
      .then(apply, () => apply(undefined))
      .finally(() => {
        contentPending.current = false;
      });
  };
  const [clients, setClients] = useState([]);
  const [launcherUpdate, setLauncherUpdate] = useState(null);
  const [toasts, setToasts] = useState([]);
  const [bootError, setBootError] = useState('');
  const [settingsOpen, setSettingsOpen] = useState(false);
  // The sign-in dialog while it is open: {account, notice, challenge, key}; every opening is a
  // fresh dialog.
  const [auth, setAuth] = useState(null);
  const toastCounter = useRef(0);
  const authCounter = useRef(0);
  const startMark = useRef(false);

  useTabWrap();
  const lang = config?.ui?.lang ?? 'ru';
  const t = useMemo(() => makeTranslator(lang), [lang]);
  const launchable = launchableIds(selected, clients);

  // The flows run across waits; they read the state in force through this.
  const now = useRef({});
  now.current = { boot, config, t, accounts, selected, clients, launchable };

  const pushToast = (text, kind = 'ok') => {
    toastCounter.current += 1;
    const entry = { id: toastCounter.current, text, kind };
    setToasts((list) => addToast(list, entry));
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

  const openAuth = (request) => setAuth({ ...request, key: (authCounter.current += 1) });

  const updates = useUpdates({ t, now, setBoot, pushToast });
  const play = usePlay({ t, now, clients, pushToast, setAccounts, refreshClients, openAuth });
  const accountActions = useAccountActions({ t, now, setAccounts, setSelected, pushToast });
  const install = useInstall({ t, now, updates, setBoot, setConfig, pushToast });

  const switchLanguage = (code) => {
    const next = JSON.parse(JSON.stringify(now.current.config));
    next.ui = { ...next.ui, lang: code };
    setConfig(next);
    const tr = makeTranslator(code);
    api.saveConfig(next).catch((rejection) => pushToast(formatError(tr, rejection), 'error'));
  };

  // Start-up: once per page load. It starts as soon as the page is mounted: the window stays
  // hidden until ui_ready (and then until the engine has drawn the frame after it), so an effect
  // that waited for a frame first would only hold the window back.
  useLayoutEffect(() => {
    if (startMark.current) return;
    startMark.current = true;
    (async () => {
      let answer;
      try {
        answer = await api.bootstrap();
      } catch (rejection) {
        setBootError(formatError(makeTranslator('ru'), rejection));
        api.uiReady().catch(() => {});
        return;
      }
      const cfg = answer.config;
      const tr = makeTranslator(cfg?.ui?.lang ?? 'ru');
      setBoot(answer);
      setConfig(cfg);
      setAccounts(answer.accounts ?? []);
      setSelected(initialSelection(answer));
      const notice = answer.dataNotice;
      if (notice) {
        const said = tr(notice.key, { folder: notice.folder, detail: notice.detail, used: notice.used });
        const kept = notice.key === 'notice.dataFolderTightened' && notice.detail ? ' ' + tr('notice.dataFolderSetAside', { names: notice.detail }) : '';
        pushToast(said + kept, notice.key === 'notice.dataFolderRefused' || notice.key === 'notice.moveUndone' ? 'error' : 'ok');
      }
      play.setActiveProfile(firstEnabledProfile(cfg));
      try {
        await api.uiReady();
      } catch (rejection) {
        setBootError(formatError(tr, rejection));
        return;
      }
      fetchContent((c) => setContent(c ?? null));
      if (!cfg?.server?.manifestUrl) return;
      const checked = await updates.runCheck('quick', cfg, tr);
      if (!checked) return;
      // A newer launcher comes first: its card installs it, and no game update starts.
      if (checked.launcher) {
        setLauncherUpdate(checked.launcher);
        return;
      }
      if (!checked.upToDate && answer.gameFound) await updates.runUpdate(checked, tr);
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
      fetchContent((fresh) => {
        if (fresh) setContent((c) => (c ? { ...c, status: fresh.status } : fresh));
      });
    }, CONTENT_POLL_MS);
    return () => clearInterval(timer);
  }, [boot]);

  useEffect(() => {
    if (config) applyTheme(config);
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

  const pickList = (fromContent, fromConfig) => (Array.isArray(fromContent) && fromContent.length > 0 ? fromContent : fromConfig ?? []);
  const links = pickList(content?.links, config.links);
  const socials = pickList(content?.socials, config.socials);
  const notice = pickLocalized(content?.notice, t.lang);
  const { progress, plan, busy } = updates;
  const installed = boot.gameFound === true;
  const server = config.server ?? {};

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
      {notice !== '' && <NoticeBanner text={notice} />}
      <main class="stage">
        <HeroSlider
          slides={content?.slides ?? []}
          intervalMs={config.ui?.slideIntervalMs ?? 8000}
          paused={settingsOpen || auth !== null}
          backdrop={config.branding?.background ?? ''}
          t={t}
        />
        <aside class="rail">
          <AccountsCard
            accounts={accounts}
            selected={selected}
            running={clients}
            tiles={content?.tiles ?? []}
            registerUrl={server.registerUrl || server.siteUrl || ''}
            t={t}
            onSelect={selectAccounts}
            onAdd={() => openAuth({ account: null, notice: '', challenge: null })}
            onEdit={(account) => openAuth({ account, notice: '', challenge: null })}
            onDelete={accountActions.onDelete}
            onStop={(client) => play.requestStop([client.pid])}
            onReorder={accountActions.onReorder}
          />
        </aside>
      </main>
      <ActionBar
        t={t}
        phase={progress.phase}
        percent={progress.percent}
        speed={progress.speed}
        eta={progress.eta}
        busy={busy}
        covered={launcherUpdate !== null}
        statusText={statusText(t, { bootError, progress, boot, plan })}
        installed={installed}
        upToDate={plan ? plan.upToDate : false}
        updateReady={Boolean(plan && !plan.upToDate)}
        updateFiles={plan ? pluralForm(t.lang, plan.files, 'files') : ''}
        updateSize={plan ? plan.bytesHuman : ''}
        clientVersion={plan && plan.version ? plan.version : boot.localVersion}
        profiles={config.game?.profiles ?? []}
        activeProfile={play.activeProfile}
        selectedCount={selected.length}
        canPlay={installed && !(plan && plan.required && !plan.upToDate)}
        canLaunch={launchable.length > 0}
        launching={play.launching}
        clientsRunning={clients.length}
        closing={play.closing}
        onProfile={play.setActiveProfile}
        onPlay={play.launchSelected}
        onInstall={install.openInstall}
        onStop={() => play.requestStop(clients.map((c) => c.pid))}
        onUpdate={() => updates.checkAndUpdate('normal')}
        onCheck={() => updates.runCheck('normal')}
        onVerify={updates.openVerify}
        onCancel={updates.cancel}
      />
      {install.dialog}
      {auth && (
        <AuthDialog
          key={auth.key}
          account={auth.account}
          challenge={auth.challenge}
          notice={auth.notice}
          registerUrl={server.registerUrl || server.siteUrl || ''}
          t={t}
          onAccounts={(list, added) => {
            setAccounts(list);
            if (added) selectAccounts([added.id]);
          }}
          onClose={() => setAuth(null)}
          onVerified={play.launchSelected}
        />
      )}
      {updates.overlay}
      {accountActions.overlay}
      {play.overlay}
      {settingsOpen && (
        <SettingsDialog
          config={config}
          boot={boot}
          clientVersion={plan && plan.version ? plan.version : boot.localVersion}
          t={t}
          onSave={async (next) => {
            await api.saveConfig(next);
            setConfig(next);
          }}
          onReset={async () => {
            const tr = now.current.t;
            setConfig(await api.resetConfig());
            pushToast(tr('common.saved'));
          }}
          onClose={() => setSettingsOpen(false)}
          onToast={pushToast}
        />
      )}
      {install.settle}
      {launcherUpdate && (
        <SelfUpdateScreen
          update={launcherUpdate}
          progress={progress}
          t={t}
          onSkip={() => {
            setLauncherUpdate(null);
            updates.clearProgress();
          }}
        />
      )}
      {boot.whatsNew && <WhatsNewCard record={boot.whatsNew} t={t} />}
      <TooltipLayer />
      <ToastStack toasts={toasts} onDismiss={dismissToast} />
    </div>
  );
}
