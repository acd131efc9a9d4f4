// The action bar at the foot of the main screen: on the left the progress of a check or update
// with the status line and the client version; on the right the update buttons (or the cancel
// button), the stop button and the split Play button with its menu of launch profiles.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { useFocusRescue } from '../components/focusRescue.js';
import { Icon } from '../components/icons.jsx';
import { MenuItem } from '../components/MenuItem.jsx';
import { useMenuButton } from '../components/menus.js';
import { formatEta, formatSize, pickLocalized } from '../i18n/text.js';

export const CANCEL_DELAY_MS = 1200;
const WORK = new Set(['download', 'apply', 'done', 'error']);
const BUILD = /^(.+)-([0-9]+)$/;

export function VersionLabel({ version, t }) {
  if (!version) return <span class="version version--unknown">{t('status.versionUnknown')}</span>;
  const build = BUILD.exec(version);
  return (
    <span class="version" data-tip={t('status.version', { version })}>
      <span class="version__label">{t('status.versionLabel')}</span>
      <b class="version__value">{build ? build[1] : version}</b>
      {build && <span class="version__build">#{build[2]}</span>}
    </span>
  );
}

// A button of the bar that the work it starts takes out of use: it keeps the focus (and its
// tooltip, which says why) while it is so, reads as unavailable and ignores a press, where a
// disabled button would drop the focus to the page's body.
const unless = (off, onClick) => ({ 'aria-disabled': off ? 'true' : undefined, onClick: off ? undefined : onClick });

// The cancel button comes only when a check or update has run for a while; one that ends sooner
// never shows it, and it goes the moment the work ends.
function useCancelShown(busy) {
  const [shown, setShown] = useState(false);
  useEffect(() => {
    setShown(false);
    if (!busy) return undefined;
    const timer = setTimeout(() => setShown(true), CANCEL_DELAY_MS);
    return () => clearTimeout(timer);
  }, [busy]);
  return busy && shown;
}

// What the progress region says of a check or update: a few words at each step and, while files
// download, at each tenth of the way; the same words for every event in between, so that a
// screen reader hears a change only there.
export function progressWords(t, phase, percent) {
  switch (phase) {
    case 'scan':
      return t('status.scanning');
    case 'download':
      return t('status.downloaded', { n: Math.min(100, Math.max(0, Math.floor(percent / 10) * 10)) });
    case 'apply':
      return t('status.applying');
    case 'cancelled':
      return t('status.cancelled');
    default:
      return '';
  }
}

// The polite region that reads out the progress, present (empty) before any work starts.
// `quiet` leaves it empty while a card over the screen reads the progress itself.
export function ProgressLive({ t, phase, percent, quiet = false }) {
  return (
    <div class="said" role="status" aria-live="polite">
      {quiet ? '' : progressWords(t, phase, percent)}
    </div>
  );
}

function PlayButton({ profiles, activeProfile, selectedCount, canPlay, canLaunch, installed, busy, launching, t, onProfile, onPlay, onInstall }) {
  const profileMenu = useMenuButton();
  const menuOff = !canPlay || busy;
  const enabled = profiles.filter((p) => p.enabled);
  const current = enabled.find((p) => p.id === activeProfile) ?? enabled[0] ?? null;
  const installing = busy && !installed;
  const menu = installed && enabled.length >= 2;

  let label = t('action.install');
  if (launching) label = t('action.starting');
  else if (installing) label = t('action.installing');
  else if (installed) label = t('action.play');
  let tip = t('action.installHint');
  if (installing) tip = undefined;
  else if (installed) tip = canLaunch ? undefined : t('action.alreadyPlaying');

  return (
    <div class={'split' + (menu ? ' split--menu' : '')} ref={profileMenu.box} onFocusOut={profileMenu.onFocusOut}>
      <button
        type="button"
        class={'btn btn--primary split__main' + (launching || installing ? ' split__main--busy' : '')}
        data-tip={tip}
        data-focus-home="true"
        {...unless(busy || launching || (installed && (!canPlay || !canLaunch)), installed ? onPlay : onInstall)}
      >
        {launching || installing ? <span class="spinner" /> : <Icon name={installed ? 'play' : 'download'} />}
        <span class="split__label">{label}</span>
        {installed && !launching && selectedCount > 1 && <span class="split__count">{selectedCount}</span>}
      </button>
      {menu && (
        <button
          type="button"
          class="btn btn--primary split__toggle"
          aria-label={t('action.profile') + ': ' + (current ? pickLocalized(current.label, t.lang) : t('action.play'))}
          aria-haspopup="menu"
          {...profileMenu.buttonProps}
          {...unless(menuOff, profileMenu.buttonProps.onClick)}
          onKeyDown={menuOff ? undefined : profileMenu.buttonProps.onKeyDown}
        >
          <Icon name="chevronDown" size={16} />
        </button>
      )}
      {menu && profileMenu.open && (
        <div class="menu menu--up" role="menu" aria-label={t('action.profile')} {...profileMenu.listProps}>
          {enabled.map((p) => (
            <MenuItem key={p.id} active={p === current} onClick={profileMenu.choose(() => onProfile(p.id))}>
              <Icon name="play" size={12} />
              <span>{pickLocalized(p.label, t.lang)}</span>
            </MenuItem>
          ))}
        </div>
      )}
    </div>
  );
}

export function ActionBar(props) {
  const { phase, busy, percent, statusText, speed, eta, upToDate, updateReady, updateFiles, updateSize, clientVersion, installed, t } = props;
  const { clientsRunning, closing, covered, onUpdate, onCheck, onVerify, onCancel, onStop } = props;
  const away = useCancelShown(busy);
  // A button that goes with the focus (the stop button once no client runs, Check when Update
  // takes its place, Cancel when the work ends) hands it on: to the first update button for those
  // of the update work, else to Play.
  const bar = useRef(null);
  useFocusRescue(
    bar,
    (el) => (el.closest('.actions__work') ? 'work' : 'other'),
    (memo) => {
      const root = bar.current;
      return (memo === 'work' && root?.querySelector('.actions__set button')) || root?.querySelector('.split__main');
    },
  );
  const scan = phase === 'scan';
  const work = WORK.has(phase);
  const fill = Math.min(100, Math.max(0, scan || work ? percent : upToDate ? 100 : 0));
  const fillClass =
    'progress__fill' +
    (busy ? ' progress__fill--busy' : '') +
    (phase === 'error' ? ' progress__fill--error' : '') +
    (!scan && !work && upToDate ? ' progress__fill--done' : '') +
    (scan ? ' progress__fill--scan' : '');
  // The update buttons step aside for Cancel while the work runs: one of them that had the focus
  // gives it to Cancel, as it can no longer hold it.
  const cancelButton = useRef(null);
  useLayoutEffect(() => {
    if (away && bar.current?.querySelector('.actions__set')?.contains(document.activeElement)) cancelButton.current?.focus();
  }, [away]);
  const cancel = (
    <button type="button" class="btn btn--ghost actions__cancel" ref={cancelButton} onClick={onCancel}>
      {t('action.cancel')}
    </button>
  );

  return (
    <footer class="actionbar" ref={bar}>
      <ProgressLive t={t} phase={phase} percent={percent} quiet={covered} />
      <div class="progress">
        <div class="progress__row">
          {work ? <span class="progress__pct">{Math.round(percent)}%</span> : <VersionLabel version={clientVersion} t={t} />}
          <span class="progress__status" data-tip={statusText}>
            {statusText}
          </span>
          {busy && speed > 0 && (
            <span class="progress__speed">
              {t('status.speed', { speed: formatSize(speed) }) + (eta > 0 ? ' · ' + t('status.eta', { time: formatEta(eta) }) : '')}
            </span>
          )}
        </div>
        <div class="progress__track" role="progressbar" aria-label={statusText} aria-valuemin="0" aria-valuemax="100" aria-valuenow={Math.round(fill)}>
          <div class={fillClass} style={{ width: fill + '%' }} />
        </div>
      </div>
      <div class="actions">
        {installed && (
          <div class="actions__work">
            <div class={'actions__set' + (away ? ' actions__set--away' : '')}>
              {updateReady ? (
                <button
                  type="button"
                  class="btn btn--outline actions__update"
                  data-tip={t('action.updateHint', { files: updateFiles, size: updateSize })}
                  {...unless(busy, onUpdate)}
                >
                  <Icon name="download" />
                  {t('action.update')}
                </button>
              ) : (
                <button type="button" class="btn btn--ghost actions__check" data-tip={t('action.checkHint')} {...unless(busy, onCheck)}>
                  <Icon name="refresh" />
                  {t('action.check')}
                </button>
              )}
              <button type="button" class="btn btn--ghost actions__verify" data-tip={t('action.verifyHint')} {...unless(busy, onVerify)}>
                <Icon name="shield" />
                {t('action.verify')}
              </button>
            </div>
            {away && cancel}
          </div>
        )}
        {!installed && away && cancel}
        {(clientsRunning > 0 || closing) && (
          <button type="button" class="btn btn--ghost btn--stop" data-tip={t('action.stopHint')} {...unless(closing, onStop)}>
            {closing ? <span class="spinner" /> : <Icon name="power" />}
            {closing ? t('stop.closing') : t('action.stopAll')}
          </button>
        )}
        <PlayButton {...props} />
      </div>
    </footer>
  );
}
