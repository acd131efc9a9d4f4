// The account dialog: sign-in with login and password, the confirmation code the account service
// may ask for, and the character the game enters. The password lives only in its field, never in
// component state or storage: it is read when the form is sent and goes out with that one request.
// The field stays (hidden) through the code step, so "sign in again" finds the typed text; it is
// emptied once the sign-in has succeeded, and closing the dialog removes it.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api, errorText, formatError } from '../api/binding.js';
import { ClassIcon, CHARACTER_CLASSES } from '../components/classes.jsx';
import { Icon } from '../components/icons.jsx';
import { onBackdrop, useEscape } from '../components/menus.js';
import { Dropdown, OtpInput } from '../components/pickers.jsx';

// The password-recovery address beside a registration address that ends in "register".
export function recoverUrl(registerUrl) {
  return registerUrl.replace(/register\/?$/, 'recover');
}

const Box = ({ text, warn }) => (
  <div class={'auth__box' + (warn ? ' auth__box--warn' : '')} role="alert">
    <Icon name="alert" size={16} />
    <span>{text}</span>
  </div>
);
const Head = ({ badge, title, lead }) => (
  <>
    <span class="auth__badge">{badge}</span>
    <h2 class="auth__title">{title}</h2>
    <p class="auth__lead">{lead}</p>
  </>
);
const Submit = ({ busy, label, disabled }) => (
  <button type="submit" class="btn btn--primary btn--block" disabled={busy || disabled}>
    {busy && <span class="spinner" />}
    {label}
  </button>
);
const submitting = (fn) => (e) => {
  e.preventDefault();
  fn();
};

// `account`: the account to edit or sign in (null for a new one); `challenge`: a launch's
// confirmation challenge. onAccounts(list, added), onClose(), onVerified().
export function AuthDialog({ account, challenge, notice, registerUrl, t, onAccounts, onClose, onVerified }) {
  const forLaunch = Boolean(challenge);
  const [current, setCurrent] = useState(account);
  const [step, setStep] = useState(challenge ? 'code' : account?.signedIn ? 'profile' : 'signin');
  const [added, setAdded] = useState(false);
  const [login, setLogin] = useState(account?.login ?? '');
  const [shown, setShown] = useState(false);
  const [nick, setNick] = useState(account?.nick ?? '');
  const [cls, setCls] = useState(account?.class ?? '');
  const [roles, setRoles] = useState(null);
  const [rolesError, setRolesError] = useState('');
  const [rolesTry, setRolesTry] = useState(0);
  const [pending, setPending] = useState(challenge);
  const [backup, setBackup] = useState(false);
  const [backupCode, setBackupCode] = useState('');
  const [cellsKey, setCellsKey] = useState(0);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const password = useRef(null);
  const loginField = useRef(null);
  const backupField = useRef(null);
  useEscape(onClose, !busy);

  const profile = step === 'profile' && current;
  const signin = step === 'signin' || (step === 'profile' && !current);

  useEffect(() => {
    if (signin) (current ? password : loginField).current?.focus();
  }, []);
  useEffect(() => {
    if (backup) backupField.current?.focus();
  }, [backup]);

  // Runs one request with the dialog busy; a rejection becomes the error text.
  const run = async (request, then, failed = (r) => setError(formatError(t, r))) => {
    if (busy) return;
    setBusy(true);
    setError('');
    try {
      then(await request());
    } catch (rejection) {
      failed(rejection);
    } finally {
      setBusy(false);
    }
  };

  const signedIn = (list) => {
    const found = (current ? list.find((a) => a.id === current.id) : list.find((a) => a.login === login.trim().toLowerCase())) ?? null;
    if (current) onAccounts(list);
    else onAccounts(list, found ?? undefined);
    setAdded(!account);
    if (password.current) password.current.value = '';
    setCurrent(found);
    setPending(null);
    setError('');
    setStep('profile');
  };

  const submitSignIn = () => {
    const field = password.current;
    if (!login.trim()) return setError(t('auth.needLogin'));
    if (!field.value) return setError(t('auth.needPassword'));
    const input = {
      id: current?.id ?? '',
      login: login.trim(),
      nick,
      class: cls,
      note: current?.note ?? '',
      profile: current?.profile ?? '',
      password: field.value,
    };
    run(
      () => api.accountSave(input),
      (answer) => {
        if (!answer.challenge) return signedIn(answer.accounts);
        setPending(answer.challenge);
        setBackup(false);
        setBackupCode('');
        setCellsKey((k) => k + 1);
        setStep('code');
      },
    );
  };

  const verify = (code) => {
    if (!pending || busy || !code) return;
    run(
      () => api.accountVerify(pending.ticket, code),
      (list) => {
        if (!forLaunch) return signedIn(list);
        onAccounts(list);
        onClose();
        onVerified();
      },
      (rejection) => {
        if (errorText(rejection).startsWith('err.auth.codeExpired')) {
          setPending(null);
          if (forLaunch) return onClose();
          setStep('signin');
        } else setCellsKey((k) => k + 1);
        setError(formatError(t, rejection));
      },
    );
  };

  // The characters of the current account, loaded on entering the step and on Retry. An account
  // added just now that has none closes the dialog.
  useEffect(() => {
    if (!profile) return undefined;
    let live = true;
    setRoles(null);
    setRolesError('');
    api.accountRoles(current.id).then(
      (list) => {
        if (!live) return;
        setRoles(list);
        if (list.length === 0 && added) onClose();
      },
      (rejection) => {
        if (!live) return;
        setRolesError(formatError(t, rejection));
        setRoles([]);
      },
    );
    return () => {
      live = false;
    };
  }, [profile, rolesTry]);

  const saveProfile = () => {
    if (!current) return onClose();
    const { id, login: name, note, profile: launch } = current;
    run(
      () => api.accountSave({ id, login: name, nick: nick.trim(), class: cls, note, profile: launch, password: null }),
      (answer) => {
        onAccounts(answer.accounts);
        onClose();
      },
    );
  };
  const signOut = () =>
    run(
      () => api.accountSignOut(current.id),
      (list) => {
        onAccounts(list);
        setCurrent(list.find((a) => a.id === current.id) ?? null);
        setStep('signin');
      },
    );

  // The sign-in form stays mounted, hidden, during the code step: its password field keeps its text.
  let panel = null;
  let form = null;
  if (signin || step === 'code') {
    const recover = recoverUrl(registerUrl);
    // Hidden, the form holds its password field alone; the empty slots keep that field's place,
    // so it is the same element when the form shows again.
    form = (
      <form class="auth__form" hidden={!signin} onSubmit={submitting(submitSignIn)}>
        {signin && <Head badge={t(current ? 'auth.badgeAccount' : 'auth.badgeNew')} title={t(current ? 'auth.titleBack' : 'auth.titleSignIn')} lead={t('auth.lead')} />}
        {signin && !current && registerUrl && (
          <div class="auth__tabs">
            <span class="auth__tab auth__tab--on">{t('auth.tabSignIn')}</span>
            <button type="button" class="auth__tab" onClick={() => api.openExternal(registerUrl).catch(() => {})}>
              {t('auth.tabRegister')}
            </button>
          </div>
        )}
        {signin && (error ? <Box text={error} /> : notice && <Box text={notice} warn />)}
        {signin && (
          <label class="auth__field">
            <Icon name="user" size={17} />
            <input
              ref={loginField}
              class="auth__input"
              value={login}
              maxLength={20}
              autoComplete="off"
              spellcheck={false}
              readOnly={Boolean(current)}
              placeholder={t('auth.login')}
              aria-label={t('auth.login')}
              onInput={(e) => setLogin(e.currentTarget.value)}
            />
          </label>
        )}
        <label class="auth__field">
          <Icon name="lock" size={17} />
          <input
            ref={password}
            class="auth__input"
            type={shown ? 'text' : 'password'}
            maxLength={20}
            autoComplete="off"
            spellcheck={false}
            placeholder={t('auth.password')}
            aria-label={t('auth.password')}
          />
          <button
            type="button"
            class="icon-btn auth__eye"
            data-tip={t(shown ? 'auth.hidePassword' : 'auth.showPassword')}
            aria-label={t(shown ? 'auth.hidePassword' : 'auth.showPassword')}
            onClick={() => setShown(!shown)}
          >
            <Icon name={shown ? 'eyeOff' : 'eye'} size={17} />
          </button>
        </label>
        {signin && <Submit busy={busy} label={t('auth.submit')} />}
        {signin && recover && (
          <button type="button" class="auth__link" onClick={() => api.openExternal(recover).catch(() => {})}>
            {t('auth.forgot')}
          </button>
        )}
        {signin && <p class="auth__note">{t('auth.noStore')}</p>}
      </form>
    );
  }
  if (step === 'code') {
    const reason = t(pending?.reason === 'newIp' ? 'auth.reasonNewIp' : 'auth.reasonNewDevice', { login: pending?.login ?? '' });
    panel = (
      <form class="auth__form" onSubmit={submitting(() => verify(backupCode.replace(/[\s-]/g, '')))}>
        <Head badge={t('auth.badgeStep2')} title={t(backup ? 'auth.backupTitle' : 'auth.codeTitle')} lead={reason + ' ' + t(backup ? 'auth.backupLead' : 'auth.codeLead')} />
        {error && <Box text={error} />}
        {backup ? (
          <>
            <input
              class="auth__input auth__backup"
              value={backupCode}
              maxLength={16}
              autoComplete="off"
              spellcheck={false}
              aria-label={t('auth.backupLabel')}
              placeholder={t('auth.backupLabel')}
              ref={backupField}
              onInput={(e) => setBackupCode(e.currentTarget.value)}
            />
            <Submit busy={busy} label={t('auth.confirm')} disabled={!backupCode.trim()} />
          </>
        ) : (
          <>
            <OtpInput key={cellsKey} invalid={error !== ''} disabled={busy} label={(n) => t('auth.digit', { n })} onComplete={verify} />
            <div class="auth__status" aria-live="polite">
              {busy && <span class="spinner" />}
              {t(busy ? 'auth.checking' : 'auth.autoCheck')}
            </div>
          </>
        )}
        <div class="auth__links">
          {!forLaunch && (
            <button
              type="button"
              class="auth__link"
              onClick={() => {
                setStep('signin');
                setError('');
              }}
            >
              {t('auth.again')}
            </button>
          )}
          <button
            type="button"
            class="auth__link"
            onClick={() => {
              setBackup(!backup);
              setError('');
            }}
          >
            {t(backup ? 'auth.toApp' : 'auth.toBackup')}
          </button>
        </div>
      </form>
    );
  } else if (!signin) {
    const loaded = roles !== null;
    const missing = nick !== '' && loaded && !rolesError && !roles.some((r) => r.name === nick);
    const options = [
      { value: '', label: t('auth.roleNone'), icon: <Icon name="user" size={20} /> },
      ...(roles ?? []).map((r) => ({
        value: r.name,
        label: r.name,
        hint: t('auth.roleLevel', { n: r.level }),
        icon: CHARACTER_CLASSES.some((c) => c.id === r.class) ? <ClassIcon id={r.class} size={23} /> : null,
      })),
    ];
    panel = (
      <form class="auth__form" onSubmit={submitting(saveProfile)}>
        {added ? (
          <Head badge={t('auth.badgeDone')} title={t('auth.doneTitle')} lead={t('auth.doneLead', { login: current.login })} />
        ) : (
          <Head
            badge={t('auth.badgeAccount')}
            title={t('auth.profileTitle')}
            lead={
              <>
                <span class="auth__dot" />
                {t('auth.signedIn')}
              </>
            }
          />
        )}
        {error && <Box text={error} />}
        {rolesError && (
          <div class="auth__box" role="alert">
            <Icon name="alert" size={16} />
            <span>{rolesError}</span>
            <button type="button" class="auth__link" onClick={() => setRolesTry((n) => n + 1)}>
              {t('auth.retry')}
            </button>
          </div>
        )}
        {missing && <Box text={t('auth.roleMissing', { name: nick })} warn />}
        {loaded && roles.length === 0 && !rolesError ? (
          <p class="auth__lead">{t('auth.rolesEmpty')}</p>
        ) : (
          <>
            <div class="auth__label">{t('auth.rolesLabel')}</div>
            {loaded ? (
              <Dropdown
                size="lg"
                value={missing ? null : nick}
                options={options}
                placeholder={t('auth.rolePlaceholder')}
                label={t('auth.rolesLabel')}
                onChange={(name) => {
                  setNick(name);
                  setCls(name ? (roles.find((r) => r.name === name)?.class ?? '') : '');
                }}
              />
            ) : (
              <button type="button" class="dropdown__button dropdown__button--loading" disabled>
                <span class="spinner" />
                {t('auth.rolesLoading')}
              </button>
            )}
            <p class="auth__note">{t('auth.roleHint')}</p>
            <Submit busy={busy} label={t('auth.save')} disabled={!loaded} />
          </>
        )}
        {added ? (
          <button type="button" class="auth__link" onClick={onClose}>
            {t('auth.skip')}
          </button>
        ) : (
          <button type="button" class="auth__link auth__link--muted" disabled={busy} onClick={signOut}>
            {t('auth.signOut')}
          </button>
        )}
      </form>
    );
  }

  return (
    <div class="overlay overlay--auth" onMouseDown={onBackdrop(() => !busy && onClose())}>
      <div class="auth" role="dialog" aria-modal="true" aria-label={t('auth.titleSignIn')}>
        <div class="auth__shade" />
        <button type="button" class="icon-btn icon-btn--close auth__close" data-tip={t('common.close')} aria-label={t('common.close')} disabled={busy} onClick={onClose}>
          <Icon name="cross" />
        </button>
        <div class="auth__panel">
          {panel}
          {form}
        </div>
      </div>
    </div>
  );
}
