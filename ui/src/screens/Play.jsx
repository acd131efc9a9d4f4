// Launching and stopping game clients: the launch flow behind Play, the stop request with its
// confirmation (one client) or pick list (several), and the stop itself.
import { useState } from 'preact/hooks';
import { api, formatError } from '../api/binding.js';
import { ConfirmDialog } from '../components/ConfirmDialog.jsx';
import { Dialog } from '../components/Dialog.jsx';

// How a running client is named: "nick (login)", or whichever of the two is set.
export function clientLabel(client) {
  const { nick, login } = client;
  if (nick && login && nick !== login) return nick + ' (' + login + ')';
  return nick || login || '';
}

export function firstEnabledProfile(config) {
  const profile = (config?.game?.profiles ?? []).find((p) => p.enabled);
  return profile ? profile.id : '';
}

// The selected ids that have no running client, in the order of the selection.
export function launchableIds(selected, clients) {
  const running = new Set(clients.map((c) => c.account).filter((id) => id !== ''));
  return selected.filter((id) => !running.has(id));
}

export function StopPickDialog({ clients, preset, t, onConfirm, onClose }) {
  const [chosen, setChosen] = useState(preset);
  const picked = clients.filter((c) => chosen.includes(c.pid));
  const toggle = (pid) => setChosen((list) => (list.includes(pid) ? list.filter((p) => p !== pid) : [...list, pid]));
  const foot = (
    <>
      <button type="button" class="btn btn--ghost btn--sm" onClick={onClose}>
        {t('stop.cancel')}
      </button>
      <button
        type="button"
        class="btn btn--primary btn--sm"
        disabled={picked.length === 0}
        onClick={() => {
          onClose();
          onConfirm(picked);
        }}
      >
        {t('stop.confirmN', { n: picked.length })}
      </button>
    </>
  );
  return (
    <Dialog title={t('stop.title')} icon="power" t={t} onClose={onClose} foot={foot}>
      <p>{t('stop.pick')}</p>
      <div class="stop-list">
        {clients.map((c) => (
          <label class="stop-list__row" key={c.pid}>
            <input type="checkbox" checked={chosen.includes(c.pid)} onChange={() => toggle(c.pid)} />
            <span class="stop-list__name" dir="auto">{clientLabel(c) || t('stop.unknown')}</span>
            <span class="stop-list__pid">{t('stop.pid', { pid: c.pid })}</span>
          </label>
        ))}
      </div>
      <p>{t('stop.how')}</p>
      <p>{t('stop.warn')}</p>
    </Dialog>
  );
}

// `now.current` holds the state in force ({config, accounts, launchable, t, ...}). `openAuth`
// receives {account, notice, challenge} for the sign-in dialog.
export function usePlay({ t, now, clients, pushToast, setAccounts, refreshClients, openAuth }) {
  const [activeProfile, setActiveProfile] = useState('');
  const [launching, setLaunching] = useState(false);
  const [closing, setClosing] = useState(false);
  const [stopRequest, setStopRequest] = useState(null);

  const launchSelected = async () => {
    const { config, accounts, launchable, t: tr } = now.current;
    if (!config || launchable.length === 0) return;
    const gate = accounts.find((a) => launchable.includes(a.id) && !a.signedIn);
    if (gate) {
      openAuth({ account: gate, notice: tr('accounts.needSignIn', { login: gate.login }), challenge: null });
      return;
    }
    setLaunching(true);
    try {
      const result = await api.launchGame(activeProfile, launchable);
      const started = result.started.length;
      if (started > 0) pushToast(started > 1 ? tr('status.clientsRunning', { n: started }) : tr('status.launched'));
      if (result.failed.length > 0) pushToast(result.failed.map((entry) => formatError(tr, entry)).join(', '), 'error');
      // Another user may put files in the game folder: said, not refused.
      if (result.notice) pushToast(formatError(tr, result.notice), 'error');
      if (result.signedOut.length > 0) setAccounts(await api.accountsList());
      const { challenge } = result;
      if (challenge) openAuth({ account: accounts.find((a) => a.id === challenge.account) ?? null, notice: '', challenge });
    } catch (rejection) {
      pushToast(formatError(tr, rejection), 'error');
    } finally {
      setLaunching(false);
      refreshClients();
    }
  };

  const stopChosen = async (list) => {
    const tr = now.current.t;
    setClosing(true);
    try {
      const gone = await api.stopClients(list.map((c) => c.pid));
      pushToast(gone > 0 ? tr('stop.done') : tr('status.idle'));
    } catch (rejection) {
      pushToast(formatError(tr, rejection), 'error');
    } finally {
      setClosing(false);
      refreshClients();
    }
  };

  // Which dialog the request shows follows the number of clients running at each moment.
  let overlay = null;
  const close = () => setStopRequest(null);
  if (stopRequest && clients.length === 1) {
    const only = clients[0];
    overlay = (
      <ConfirmDialog
        title={t('stop.title')}
        lines={[t('stop.one', { name: clientLabel(only) || t('stop.unknown') }), t('stop.how'), t('stop.warn')]}
        confirmLabel={t('stop.confirmN', { n: 1 })}
        cancelLabel={t('stop.cancel')}
        t={t}
        onConfirm={() => stopChosen([only])}
        onClose={close}
      />
    );
  } else if (stopRequest && clients.length > 1) {
    overlay = <StopPickDialog clients={clients} preset={stopRequest} t={t} onConfirm={stopChosen} onClose={close} />;
  }

  return { activeProfile, setActiveProfile, launching, closing, launchSelected, requestStop: setStopRequest, overlay };
}
