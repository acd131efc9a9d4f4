// First install: the dialog where the player chooses the folder for the client and the shortcuts,
// the install flow (game folder, check, download, shortcuts, move beside the client) and the card
// shown while the launcher moves and starts again from its new place.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { api, formatError } from '../api/binding.js';
import { BrandMark } from '../components/BrandMark.jsx';
import { Dialog } from '../components/Dialog.jsx';
import { useFocusTrap } from '../components/focusTrap.js';
import { Switch } from '../components/fields.jsx';
import { Icon } from '../components/icons.jsx';
import { PathText } from '../components/PathText.jsx';
import { formatSize, pluralForm } from '../i18n/text.js';

export const PROBE_DELAY_MS = 350;
export const SETTLE_DELAY_MS = 900;

// The folder to install into for a picked one: the picked folder itself when it already ends in
// the configured folder name (in any letter case), else that name inside it. The separator is the
// one the picked path uses.
export function appendFolderName(picked, folderName) {
  const dir = picked.replace(/[\\/]+$/, '');
  const name = folderName.trim();
  if (!name) return dir || picked;
  const last = dir.slice(Math.max(dir.lastIndexOf('/'), dir.lastIndexOf('\\')) + 1);
  if (last.toLowerCase() === name.toLowerCase()) return dir;
  return dir + (picked.includes('/') || !picked.includes('\\') ? '/' : '\\') + name;
}

// What a probe says of a folder, for the plan's download size. A folder that holds other files
// and no client blocks the install: the first update would delete those files.
export function probeVerdict(probe, plan) {
  const need = plan && !plan.upToDate ? plan.bytes : 0;
  const found = Boolean(probe?.hasClient);
  const readOnly = Boolean(probe) && !probe.writable;
  return {
    found,
    readOnly,
    // The client's own folder was chosen: the game folder is the one that holds it.
    usesParent: Boolean(probe?.gameDir) && probe.gameDir !== probe.path ? probe.gameDir : '',
    occupied: Boolean(probe?.exists) && !probe.empty && !found,
    noSpace: Boolean(probe) && probe.free > 0 && need > 0 && probe.free < need,
    // Other users may put files there: a notice, the install goes on.
    shared: Boolean(probe?.shared),
    need,
  };
}

const Warning = ({ text, children }) => (
  <p class={'note note--warn' + (children ? ' note--more' : '')}>
    <Icon name="alert" size={16} />
    <span dir="auto">{text}</span>
    {children}
  </p>
);

export function InstallDialog({ defaultDir, folderName, plan, t, onInstall, onClose }) {
  const [folder, setFolder] = useState(defaultDir);
  const [desktop, setDesktop] = useState(true);
  const [startMenu, setStartMenu] = useState(true);
  const [probe, setProbe] = useState(null);
  // The text the probe on screen answered for.
  const [probed, setProbed] = useState('');
  const [error, setError] = useState('');
  const main = useRef(null);
  const box = useRef(null);
  const field = useRef(null);

  const dir = folder.trim();
  // While the player is not typing in it, the field shows the end of a long path: the folder
  // being chosen, rather than the start that every path shares.
  const showEnd = () => {
    const el = field.current;
    if (el && el !== document.activeElement) el.scrollLeft = el.scrollWidth;
  };
  useLayoutEffect(showEnd, [folder]);
  // A text field that loses the focus is scrolled back to its start by the engine itself, after
  // the blur listeners have run: the end is shown on the next frame, once that is done.
  const showEndAfterBlur = () => requestAnimationFrame(showEnd);
  useEffect(() => {
    if (!dir) {
      setProbe(null);
      setError('');
      return undefined;
    }
    let live = true;
    const timer = setTimeout(() => {
      api.probeGameDir(dir).then(
        (answer) => {
          if (!live) return;
          setProbe(answer);
          setProbed(dir);
          setError('');
        },
        (rejection) => {
          if (!live) return;
          setProbe(null);
          setError(formatError(t, rejection));
        },
      );
    }, PROBE_DELAY_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [dir, t]);

  const v = probeVerdict(probe, plan);
  // The probe on screen must be the one for the text as it stands, so a folder typed and
  // installed into at once is judged as well.
  const can = dir !== '' && probed === dir && !v.readOnly && !v.noSpace && !v.occupied && error === '';
  const sub = v.occupied ? appendFolderName(dir, folderName) : dir;

  // The main button takes the focus when it first can act (until then the dialog itself holds
  // it), unless the player has already moved on to a control of the dialog. The sub-folder
  // button goes once pressed: it hands the focus to the field, and on to the main button once
  // that can act for the folder it chose, unless the player types in the field first.
  const focused = useRef(false);
  const handOn = useRef(false);
  useEffect(() => {
    if (!can) return;
    const at = document.activeElement;
    if (handOn.current) {
      handOn.current = false;
      if (at === field.current || at === box.current || !box.current.contains(at)) main.current.focus();
    }
    if (focused.current) return;
    focused.current = true;
    if (at === box.current || !box.current.contains(at)) main.current.focus();
  }, [can]);
  const takeSub = () => {
    handOn.current = true;
    field.current?.focus();
    setFolder(sub);
  };

  const browse = async () => {
    let picked;
    try {
      picked = await api.pickGameDir();
    } catch (rejection) {
      setError(formatError(t, rejection));
      return;
    }
    if (!picked) return;
    const first = await api.probeGameDir(picked).catch(() => null);
    setFolder(first?.hasClient ? picked : appendFolderName(picked, folderName));
  };

  let lead = t('install.intro');
  if (v.found) lead = t('install.alreadyThere');
  else if (plan && !plan.upToDate) lead = t('install.size', { files: pluralForm(t.lang, plan.files, 'files'), size: plan.bytesHuman });

  const foot = (
    <>
      <button type="button" class="btn btn--ghost btn--sm" onClick={onClose}>
        {t('dialog.cancel')}
      </button>
      <button
        type="button"
        class="btn btn--primary btn--sm install__go"
        ref={main}
        disabled={!can}
        onClick={() => {
          onClose();
          onInstall(dir, desktop, startMenu);
        }}
      >
        {t(v.found ? 'install.useFound' : 'action.install')}
      </button>
    </>
  );
  return (
    <Dialog title={t('install.title')} icon="download" class="install" t={t} onClose={onClose} foot={foot} box={box} initial={main}>
      <p class="install__lead">{lead}</p>
      <div class="field">
        <div class="field__label">{t('install.where')}</div>
        <div class="field__row">
          <input
            class="input input--mono"
            ref={field}
            value={folder}
            spellcheck={false}
            aria-label={t('install.where')}
            onInput={(e) => {
              handOn.current = false;
              setFolder(e.currentTarget.value);
            }}
            onBlur={showEndAfterBlur}
          />
          <button type="button" class="btn btn--ghost btn--sm" onClick={browse}>
            <Icon name="folder" size={16} />
            {t('settings.browse')}
          </button>
        </div>
        <div class="field__hint">{t('install.whereHint')}</div>
      </div>
      {v.usesParent && (
        <p class="note">
          <Icon name="folder" size={16} />
          <span dir="auto">
            {t('install.usesParent')} <PathText path={v.usesParent} />
          </span>
        </p>
      )}
      {error && <Warning text={error} />}
      {v.readOnly && <Warning text={t('install.readOnly')} />}
      {v.occupied && !v.readOnly && (
        <Warning text={t('install.occupied')}>
          {sub !== dir && (
            <button type="button" class="btn btn--ghost btn--sm install__sub" data-tip={t('install.useFound')} onClick={takeSub}>
              <Icon name="folder" size={15} />
              <span>
                <PathText path={sub} />
              </span>
            </button>
          )}
        </Warning>
      )}
      {v.noSpace && !v.readOnly && <Warning text={t('install.noSpace', { need: formatSize(v.need), free: formatSize(probe.free) })} />}
      {v.shared && !v.readOnly && <Warning text={t('install.shared')} />}
      <div class="install__switches">
        <Switch label={t('install.shortcut')} checked={desktop} onChange={setDesktop} />
        <Switch label={t('install.startMenu')} checked={startMenu} onChange={setStartMenu} />
      </div>
    </Dialog>
  );
}

export function SettleScreen({ dir, t }) {
  const card = useRef(null);
  useFocusTrap(card);
  return (
    <div class="selfupd selfupd__card" role="dialog" aria-modal="true" aria-label={t('settle.title')} ref={card} tabIndex={-1}>
      <div class="selfupd__panel">
        <BrandMark size={44} />
        <h2 class="selfupd__title">{t('settle.title')}</h2>
        <div class="selfupd__version settle__dir">
          <PathText path={dir} />
        </div>
        <span class="spinner" />
        <p class="selfupd__hint">{t('settle.restart')}</p>
      </div>
    </div>
  );
}

const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The install dialog and its flow. `now.current` holds the state in force ({boot, config, t});
// `updates` is the update state of the page (runCheck, runUpdate, showDone).
export function useInstall({ t, now, updates, setBoot, setConfig, pushToast }) {
  const [open, setOpen] = useState(false);
  const [settleDir, setSettleDir] = useState('');

  const installGame = async (folder, desktop, startMenu) => {
    const tr = now.current.t;
    const failed = (rejection) => pushToast(formatError(tr, rejection), 'error');
    let dir;
    try {
      dir = await api.setGameDir(folder);
    } catch (rejection) {
      failed(rejection);
      return;
    }
    setBoot((b) => ({ ...b, paths: { ...b.paths, gameDir: dir, detected: false } }));
    const config = JSON.parse(JSON.stringify(now.current.config));
    config.game.dir = dir;
    setConfig(config);
    const plan = await updates.runCheck('normal', config, tr);
    if (!plan) return;
    if (plan.upToDate) {
      updates.showDone();
      api.bootstrap().then(
        (fresh) => setBoot((b) => ({ ...b, gameFound: fresh.gameFound })),
        () => {},
      );
    } else if (!(await updates.runUpdate(plan, tr))) return;
    if (desktop || startMenu) {
      try {
        const files = await api.createShortcut(desktop, startMenu);
        if (files.length > 0) pushToast(tr('install.shortcutDone', { n: files.length }));
      } catch (rejection) {
        failed(rejection);
      }
    }
    // On true the backend has started the move and ends this process; the card stays till then.
    setSettleDir(dir);
    await wait(SETTLE_DELAY_MS);
    try {
      if (!(await api.relocate())) setSettleDir('');
    } catch (rejection) {
      setSettleDir('');
      failed(rejection);
    }
  };

  const { boot, config } = now.current;
  const dialog = open && (
    <InstallDialog
      defaultDir={boot.installSuggestion || boot.paths.gameDir}
      folderName={config.game?.folderName ?? ''}
      plan={updates.plan}
      t={t}
      onInstall={installGame}
      onClose={() => setOpen(false)}
    />
  );
  return { openInstall: () => setOpen(true), dialog, settle: settleDir !== '' && <SettleScreen dir={settleDir} t={t} /> };
}
