// The settings dialog: the launcher's own settings (General), the game client's graphics and
// sound settings (Graphics) and the versions, folders, reset and links (About). It edits a
// working copy of the configuration and the game settings read for it; nothing is written before
// Save, and closing it any other way drops both.
import { useEffect, useState } from 'preact/hooks';
import { api, formatError } from '../api/binding.js';
import { BrandMark } from '../components/BrandMark.jsx';
import { Dialog } from '../components/Dialog.jsx';
import { Field, LevelSlider, SelectMenu, Slider, Switch } from '../components/fields.jsx';
import { Icon } from '../components/icons.jsx';
import { PathText } from '../components/PathText.jsx';
import { useScrollFocus } from '../components/menus.js';
import { pickLocalized } from '../i18n/text.js';

const PRESET_KEYS = ['sight', 'shadow', 'waterEffect', 'treeDetail', 'grassDetail', 'cloudDetail', 'texDetail', 'simpleTerrain', 'fullGlow', 'sunFlare', 'spaceWarp'];
const PRESET_ROWS = [
  [1, 0, 0, 1, 0, 0, 2, true, false, false, false],
  [2, 0, 1, 2, 1, 1, 1, true, false, false, false],
  [2, 1, 2, 3, 2, 2, 1, false, true, false, false],
  [3, 1, 3, 3, 3, 3, 0, false, true, true, false],
  [4, 2, 4, 4, 4, 4, 0, false, true, true, true],
];

// The values the master quality level sets, by level (0 is the lowest quality).
export const QUALITY_PRESETS = PRESET_ROWS.map((row) => Object.fromEntries(PRESET_KEYS.map((key, i) => [key, row[i]])));

const DETAIL = [
  ['settings.sight', 'sight', 4],
  ['settings.shadow', 'shadow', 2],
  ['settings.water', 'waterEffect', 4],
  ['settings.trees', 'treeDetail', 4],
  ['settings.grass', 'grassDetail', 4],
  ['settings.clouds', 'cloudDetail', 4],
];
const EFFECTS = [
  ['settings.fullGlow', 'fullGlow'],
  ['settings.sunFlare', 'sunFlare'],
  ['settings.spaceWarp', 'spaceWarp'],
  ['settings.simpleTerrain', 'simpleTerrain'],
];
const SCREEN = [
  ['settings.fullScreen', 'fullScreen'],
  ['settings.wideScreen', 'wideScreen'],
  ['settings.vsync', 'verticalSync'],
];
const TABS = ['general', 'video', 'about'];
const copy = (value) => JSON.parse(JSON.stringify(value));

const LinkButton = ({ url }) => (
  <button type="button" class="linkbtn" onClick={() => api.openExternal(url).catch(() => {})}>
    {url}
  </button>
);

// A failed read shows its text and a way to read again; until an answer, a spinner.
function Graphics({ game, error, resolutions, t, edit, onRetry }) {
  const errorText = useScrollFocus(error);
  if (!game && error) {
    return (
      <div class="note note--warn note--more settings__error" role="alert">
        <Icon name="alert" size={16} />
        <span dir="auto" ref={errorText}>{error}</span>
        <button type="button" class="btn btn--ghost btn--sm settings__retry" onClick={onRetry}>
          {t('selfupd.retry')}
        </button>
      </div>
    );
  }
  if (!game) return <span class="spinner" />;
  if (!game.available) return <p class="note note--warn">{t('settings.videoMissing')}</p>;
  const switches = (list) => (
    <div class="settings__row">
      {list.map(([key, field]) => (
        <Switch key={field} label={t(key)} checked={game[field]} onChange={(on) => edit({ [field]: on })} />
      ))}
    </div>
  );
  return (
    <>
      <div class="settings__row">
        <Field label={t('settings.resolution')}>
          <SelectMenu
            label={t('settings.resolution')}
            value={game.width + 'x' + game.height}
            options={resolutions.map(([w, h]) => ({ value: w + 'x' + h, label: w + ' × ' + h }))}
            onChange={(size) => {
              const [width, height] = size.split('x').map(Number);
              edit({ width, height });
            }}
          />
        </Field>
        <Field label={t('settings.gamma')}>
          <Slider value={game.gamma} max={100} label={t('settings.gamma')} onChange={(gamma) => edit({ gamma })} />
        </Field>
      </div>
      {switches(SCREEN)}
      <h3 class="settings__section">{t('settings.quality')}</h3>
      <LevelSlider master label={t('settings.preset')} value={game.level} max={4} t={t} onChange={(level) => edit({ level, ...QUALITY_PRESETS[level] })} />
      <div class="field__hint">{t('settings.presetHint')}</div>
      <div class="settings__grid">
        {DETAIL.map(([key, field, max]) => (
          <LevelSlider key={field} label={t(key)} value={game[field]} max={max} t={t} onChange={(value) => edit({ [field]: value })} />
        ))}
      </div>
      {switches(EFFECTS)}
      <h3 class="settings__section">{t('settings.sound')}</h3>
      <div class="settings__row">
        {['soundVol', 'musicVol'].map((field) => (
          <Field key={field} label={t('settings.' + field)}>
            <Slider value={game[field]} max={100} label={t('settings.' + field)} onChange={(value) => edit({ [field]: value })} />
          </Field>
        ))}
      </div>
    </>
  );
}

export function SettingsDialog({ config, boot, clientVersion, t, onSave, onReset, onClose, onToast }) {
  const [tab, setTab] = useState('general');
  const [work, setWork] = useState(() => copy(config));
  const [game, setGame] = useState(null);
  // The text of the last failed read of the game settings, and the count of reads asked for again.
  const [gameError, setGameError] = useState('');
  const [gameTry, setGameTry] = useState(0);
  const [resolutions, setResolutions] = useState([]);
  const [saving, setSaving] = useState(false);
  const failed = (rejection) => onToast(formatError(t, rejection), 'error');
  // Every edit works on a fresh deep copy of the working copy.
  const edit = (change) =>
    setWork((w) => {
      const next = copy(w);
      change(next);
      return next;
    });
  const editGame = (change) => setGame((g) => ({ ...g, ...change }));

  useEffect(() => {
    if (tab !== 'video' || game) return;
    setGameError('');
    api.gameSettingsRead().then(setGame, (rejection) => {
      failed(rejection);
      setGameError(formatError(t, rejection));
    });
    api.gameResolutions().then(setResolutions, () => setResolutions([]));
  }, [tab, gameTry]);

  // Edits made while a save runs are not part of it.
  const save = async () => {
    const [cfg, settings] = [work, game];
    setSaving(true);
    try {
      await onSave(cfg);
      if (settings) await api.gameSettingsWrite(settings);
      onToast(t('common.saved'));
      onClose();
    } catch (rejection) {
      failed(rejection);
    } finally {
      setSaving(false);
    }
  };

  const browse = () =>
    api.pickGameDir().then((dir) => {
      if (dir) edit((w) => (w.game.dir = dir));
    }, failed);

  const paths = boot.paths ?? {};
  const links = work.links ?? [];
  const general = (
    <>
      <Field label={t('settings.afterLaunch')}>
        <SelectMenu
          label={t('settings.afterLaunch')}
          value={work.ui.afterLaunch}
          options={['none', 'minimize', 'close'].map((value) => ({ value, label: t('settings.afterLaunch.' + value) }))}
          onChange={(value) => edit((w) => (w.ui.afterLaunch = value))}
        />
      </Field>
      <Switch label={t('settings.rememberAccount')} checked={work.ui.rememberLastAccount} onChange={(on) => edit((w) => (w.ui.rememberLastAccount = on))} />
      <h3 class="settings__section">{t('settings.tab.update')}</h3>
      <p class="note">{t('settings.updateAlways')}</p>
      <div class="settings__row">
        <Field label={t('settings.speedLimit')}>
          <input
            class="input settings__speed"
            aria-label={t('settings.speedLimit')}
            type="number"
            min="0"
            value={work.update.speedLimit}
            onInput={(e) => {
              const value = Number(e.currentTarget.value) || 0;
              edit((w) => (w.update.speedLimit = value));
            }}
          />
        </Field>
        <Field label={t('settings.clearCache')} hint={t('settings.clearCacheHint')}>
          <button type="button" class="btn btn--ghost btn--sm settings__clear" onClick={() => api.clearCache().then(() => onToast(t('settings.cacheCleared')), failed)}>
            {t('settings.clearCache')}
          </button>
        </Field>
      </div>
    </>
  );
  const about = (
    <>
      <div class="about__brand">
        <BrandMark size={28} />
        <b>{boot.brandMark}</b>
        {boot.brandSite && <LinkButton url={boot.brandSite} />}
      </div>
      <dl class="about__grid">
        {[
          ['about.launcher', boot.launcherVersion],
          ['about.client', clientVersion || t('common.unknown')],
          ['about.gameDir', paths.gameDir],
          ['about.dataDir', paths.dataDir],
        ].map(([key, value]) => (
          <div key={key}>
            <dt>{t(key)}</dt>
            <dd>{key.endsWith('Dir') ? <PathText path={value ?? ''} /> : value}</dd>
          </div>
        ))}
      </dl>
      {!boot.gameFound && (
        <Field label={t('settings.gameDir')} hint={t('settings.gameDirHint')}>
          <div class="field__row">
            <input class="input input--mono" aria-label={t('settings.gameDir')} value={work.game.dir} spellcheck={false} onInput={(e) => edit((w) => (w.game.dir = e.currentTarget.value))} />
            <button type="button" class="btn btn--ghost btn--sm" onClick={browse}>
              <Icon name="folder" size={16} />
              {t('settings.browse')}
            </button>
          </div>
        </Field>
      )}
      <div class="settings__row">
        <button type="button" class="btn btn--ghost btn--sm" onClick={() => api.openPath(paths.dataDir).catch(failed)}>
          <Icon name="folder" size={16} />
          {t('about.openLogs')}
        </button>
        <button
          type="button"
          class="btn btn--danger btn--sm about__reset"
          onClick={() => {
            if (window.confirm(t('about.resetConfirm'))) onReset().then(onClose, () => {});
          }}
        >
          {t('about.reset')}
        </button>
      </div>
      {links.length > 0 && (
        <>
          <h3 class="settings__section">{t('settings.tab.about')}</h3>
          <dl class="about__grid">
            {links.map((link, i) => (
              <div key={i}>
                <dt dir="auto">{pickLocalized(link.label, t.lang)}</dt>
                <dd>
                  <LinkButton url={link.url} />
                </dd>
              </div>
            ))}
          </dl>
        </>
      )}
    </>
  );

  // The tabs are one stop of Tab: the chosen one is in the tab order, the arrows (and Home and
  // End) choose another and move the focus to it; the body is the chosen tab's panel.
  const onTabKey = (e) => {
    const at = TABS.indexOf(tab);
    const to = { ArrowLeft: at - 1, ArrowRight: at + 1, Home: 0, End: TABS.length - 1 }[e.key];
    if (to === undefined) return;
    e.preventDefault();
    const next = TABS[(to + TABS.length) % TABS.length];
    setTab(next);
    e.currentTarget.querySelector('#settings-tab-' + next)?.focus();
  };
  const tabs = (
    <div class="tabs" role="tablist" aria-label={t('settings.title')} onKeyDown={onTabKey}>
      {TABS.map((name) => (
        <button
          type="button"
          role="tab"
          id={'settings-tab-' + name}
          aria-selected={tab === name ? 'true' : 'false'}
          aria-controls="settings-panel"
          tabIndex={tab === name ? 0 : -1}
          key={name}
          class={'tab' + (tab === name ? ' tab--on' : '')}
          onClick={() => setTab(name)}
        >
          {t('settings.tab.' + name)}
        </button>
      ))}
    </div>
  );
  const panel = { role: 'tabpanel', id: 'settings-panel', 'aria-labelledby': 'settings-tab-' + tab };
  const foot = (
    <>
      <button type="button" class="btn btn--ghost btn--sm" onClick={onClose}>
        {t('dialog.cancel')}
      </button>
      <button type="button" class="btn btn--primary btn--sm settings__save" disabled={saving} onClick={save}>
        {t('common.save')}
      </button>
    </>
  );
  return (
    <Dialog title={t('settings.title')} size="wide" class="settings" t={t} onClose={onClose} top={tabs} foot={foot} body={panel}>
      {tab === 'general' ? general : tab === 'video' ? <Graphics game={game} error={gameError} resolutions={resolutions} t={t} edit={editGame} onRetry={() => setGameTry((n) => n + 1)} /> : about}
    </Dialog>
  );
}
