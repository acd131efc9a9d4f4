// The account dialog: sign-in with login and password, the confirmation code the account service
// may ask for, and the character the game enters. The password lives only in its field, never in
// component state or storage: it is read when the form is sent and goes out with that one request.
// The field stays (hidden) through the code step, so "sign in again" finds the typed text; it is
// emptied once the sign-in has succeeded, and closing the dialog removes it.
//
// The dialog's state is one record changed by `authReducer` (pure, below); each step is its own
// component, and AuthDialog runs the requests and turns their answers into actions.
import { useEffect, useLayoutEffect, useReducer, useRef } from 'preact/hooks';
import { api, errorText, formatError } from '../api/binding.js';
import { ClassIcon, CHARACTER_CLASSES } from '../components/classes.jsx';
import { useFocusTrap } from '../components/focusTrap.js';
import { Icon } from '../components/icons.jsx';
import { onBackdrop, useEscape, useScrollFocus } from '../components/menus.js';
import { Dropdown, OtpInput } from '../components/pickers.jsx';

// The password-recovery address beside a registration address that ends in "register".
export function recoverUrl(registerUrl) {
  return registerUrl.replace(/register\/?$/, 'recover');
}

// The state at opening: the code step for a launch's challenge, the character step for an account
// that is signed in, else the sign-in form.
export function initialAuth({ account = null, challenge = null }) {
  return {
    current: account,
    step: challenge ? 'code' : account?.signedIn ? 'profile' : 'signin',
    added: false,
    login: account?.login ?? '',
    shown: false,
    nick: account?.nick ?? '',
    cls: account?.class ?? '',
    roles: null,
    rolesError: '',
    rolesTry: 0,
    pending: challenge,
    backup: false,
    backupCode: '',
    cellsKey: 0,
    error: '',
    busy: false,
  };
}

// Every change of the dialog's state, by action type.
export function authReducer(state, action) {
  switch (action.type) {
    // Plain edits: {login}, {shown}, {backupCode}, {nick, cls}.
    case 'set':
      return { ...state, ...action.fields };
    case 'error':
      return { ...state, error: action.text };
    case 'start':
      return { ...state, busy: true, error: '' };
    case 'end':
      return { ...state, busy: false };
    // The account service asks for a code: fresh cells, app-code mode.
    case 'challenge':
      return { ...state, pending: action.challenge, backup: false, backupCode: '', cellsKey: state.cellsKey + 1, step: 'code' };
    // A sign-in completed: `account` is the entry found in the fresh list, `added` whether the
    // dialog was opened for a new account. The character step starts from that entry's character:
    // a login the list already had keeps its own.
    case 'signedIn': {
      const found = action.account;
      const character = found ? { nick: found.nick ?? '', cls: found.class ?? '' } : {};
      return { ...state, ...character, added: action.added, current: found, pending: null, error: '', step: 'profile' };
    }
    // A code refused: an expired ticket drops the challenge and goes back to the sign-in form;
    // any other refusal gives fresh cells for another try.
    case 'codeRefused':
      return action.expired
        ? { ...state, pending: null, step: 'signin', error: action.text }
        : { ...state, cellsKey: state.cellsKey + 1, error: action.text };
    case 'again':
      return { ...state, step: 'signin', error: '' };
    case 'toggleBackup':
      return { ...state, backup: !state.backup, error: '' };
    case 'rolesLoading':
      return { ...state, roles: null, rolesError: '' };
    case 'roles':
      return { ...state, roles: action.list };
    case 'rolesFailed':
      return { ...state, roles: [], rolesError: action.text };
    case 'retryRoles':
      return { ...state, rolesTry: state.rolesTry + 1 };
    case 'signedOut':
      return { ...state, current: action.account, step: 'signin' };
    default:
      return state;
  }
}

// Errors and notices of the dialog. The text may come from the server or the system, so it takes
// its direction from its own characters, and a long one scrolls inside its box.
function Box({ text, warn, children }) {
  const scroller = useScrollFocus(text);
  return (
    <div class={'auth__box' + (warn ? ' auth__box--warn' : '')} role="alert">
      <Icon name="alert" size={16} />
      <span dir="auto" ref={scroller}>{text}</span>
      {children}
    </div>
  );
}
const Head = ({ badge, title, lead }) => (
  <>
    <span class="auth__badge">{badge}</span>
    <h2 class="auth__title">{title}</h2>
    <p class="auth__lead">{lead}</p>
  </>
);
// A button out of use while the dialog works keeps the focus and reads as unavailable; it
// ignores a press (a disabled one would drop the focus to the page's body). A form sent through
// it checks the same condition.
const off = (flag) => (flag ? 'true' : undefined);
const Submit = ({ busy, label, disabled }) => (
  <button type="submit" class="btn btn--primary btn--block" aria-disabled={off(busy || disabled)}>
    {busy && <span class="spinner" />}
    {label}
  </button>
);
const submitting = (fn) => (e) => {
  e.preventDefault();
  fn();
};
const Link = ({ muted, disabled, onClick, children }) => (
  <button type="button" class={'auth__link' + (muted ? ' auth__link--muted' : '')} aria-disabled={off(disabled)} onClick={disabled ? undefined : onClick}>
    {children}
  </button>
);

// The sign-in form. Hidden (`shown` false) it holds its password field alone; the empty slots keep
// that field's place, so it is the same element when the form shows again.
function SignInStep({ state, shown, notice, registerUrl, t, fields, dispatch, onSubmit }) {
  const { current, error, busy, login } = state;
  const recover = recoverUrl(registerUrl);
  return (
    <form class="auth__form" hidden={!shown} onSubmit={submitting(onSubmit)}>
      {shown && <Head badge={t(current ? 'auth.badgeAccount' : 'auth.badgeNew')} title={t(current ? 'auth.titleBack' : 'auth.titleSignIn')} lead={t('auth.lead')} />}
      {shown && !current && registerUrl && (
        <div class="auth__tabs">
          <span class="auth__tab auth__tab--on">{t('auth.tabSignIn')}</span>
          <button type="button" class="auth__tab" onClick={() => api.openExternal(registerUrl).catch(() => {})}>
            {t('auth.tabRegister')}
          </button>
        </div>
      )}
      {shown && (error ? <Box text={error} /> : notice && <Box text={notice} warn />)}
      {shown && (
        <label class="auth__field">
          <Icon name="user" size={17} />
          <input
            ref={fields.login}
            class="auth__input"
            value={login}
            maxLength={20}
            autoComplete="off"
            spellcheck={false}
            dir="auto"
            readOnly={Boolean(current)}
            placeholder={t('auth.login')}
            aria-label={t('auth.login')}
            onInput={(e) => dispatch({ type: 'set', fields: { login: e.currentTarget.value } })}
          />
        </label>
      )}
      <label class="auth__field">
        <Icon name="lock" size={17} />
        <input
          ref={fields.password}
          class="auth__input"
          type={state.shown ? 'text' : 'password'}
          maxLength={20}
          autoComplete="off"
          spellcheck={false}
          placeholder={t('auth.password')}
          aria-label={t('auth.password')}
        />
        <button
          type="button"
          class="icon-btn auth__eye"
          data-tip={t(state.shown ? 'auth.hidePassword' : 'auth.showPassword')}
          aria-label={t(state.shown ? 'auth.hidePassword' : 'auth.showPassword')}
          onClick={() => dispatch({ type: 'set', fields: { shown: !state.shown } })}
        >
          <Icon name={state.shown ? 'eyeOff' : 'eye'} size={17} />
        </button>
      </label>
      {shown && <Submit busy={busy} label={t('auth.submit')} />}
      {shown && recover && <Link onClick={() => api.openExternal(recover).catch(() => {})}>{t('auth.forgot')}</Link>}
      {shown && <p class="auth__note">{t('auth.noStore')}</p>}
    </form>
  );
}

function CodeStep({ state, forLaunch, t, dispatch, onVerify }) {
  const { pending, backup, backupCode, error, busy, cellsKey } = state;
  const backupField = useRef(null);
  useEffect(() => {
    if (backup) backupField.current?.focus();
  }, [backup]);
  const reason = t(pending?.reason === 'newIp' ? 'auth.reasonNewIp' : 'auth.reasonNewDevice', { login: pending?.login ?? '' });
  return (
    <form class="auth__form" onSubmit={submitting(() => onVerify(backupCode.replace(/[\s-]/g, '')))}>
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
            onInput={(e) => dispatch({ type: 'set', fields: { backupCode: e.currentTarget.value } })}
          />
          <Submit busy={busy} label={t('auth.confirm')} disabled={!backupCode.trim()} />
        </>
      ) : (
        <>
          <OtpInput key={cellsKey} invalid={error !== ''} disabled={busy} label={(n) => t('auth.digit', { n })} onComplete={onVerify} />
          <div class="auth__status" aria-live="polite">
            {busy && <span class="spinner" />}
            {t(busy ? 'auth.checking' : 'auth.autoCheck')}
          </div>
        </>
      )}
      <div class="auth__links">
        {!forLaunch && <Link onClick={() => dispatch({ type: 'again' })}>{t('auth.again')}</Link>}
        <Link onClick={() => dispatch({ type: 'toggleBackup' })}>{t(backup ? 'auth.toApp' : 'auth.toBackup')}</Link>
      </div>
    </form>
  );
}

function ProfileStep({ state, t, dispatch, picker, onSave, onSkip, onSignOut }) {
  const { current, added, nick, roles, rolesError, error, busy } = state;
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
  return (
    <form class="auth__form" onSubmit={submitting(onSave)}>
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
        <Box text={rolesError}>
          <Link onClick={() => dispatch({ type: 'retryRoles' })}>{t('auth.retry')}</Link>
        </Box>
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
              buttonRef={picker}
              value={missing ? null : nick}
              options={options}
              placeholder={t('auth.rolePlaceholder')}
              label={t('auth.rolesLabel')}
              onChange={(name) => dispatch({ type: 'set', fields: { nick: name, cls: name ? (roles.find((r) => r.name === name)?.class ?? '') : '' } })}
            />
          ) : (
            <button type="button" class="dropdown__button dropdown__button--loading" ref={picker} disabled>
              <span class="spinner" />
              {t('auth.rolesLoading')}
            </button>
          )}
          <p class="auth__note">{t('auth.roleHint')}</p>
          <Submit busy={busy} label={t('auth.save')} disabled={!loaded} />
        </>
      )}
      {added ? (
        <Link onClick={onSkip}>{t('auth.skip')}</Link>
      ) : (
        <Link muted disabled={busy} onClick={onSignOut}>
          {t('auth.signOut')}
        </Link>
      )}
    </form>
  );
}

// `account`: the account to edit or sign in (null for a new one); `challenge`: a launch's
// confirmation challenge. onAccounts(list, added), onClose(), onVerified().
export function AuthDialog({ account, challenge, notice, registerUrl, t, onAccounts, onClose, onVerified }) {
  const forLaunch = Boolean(challenge);
  const [state, dispatch] = useReducer(authReducer, { account, challenge }, initialAuth);
  const { current, step, busy, pending } = state;
  const fields = { login: useRef(null), password: useRef(null) };
  const box = useRef(null);
  const picker = useRef(null);
  const profile = step === 'profile' && current;
  const signin = step === 'signin' || (step === 'profile' && !current);
  const loaded = state.roles !== null;
  const opening = signin ? (current ? fields.password : fields.login) : profile ? picker : null;
  // The dialog is named after the step it shows, as that step's heading is.
  let name = t(current ? 'auth.titleBack' : 'auth.titleSignIn');
  if (step === 'code') name = t(state.backup ? 'auth.backupTitle' : 'auth.codeTitle');
  else if (profile) name = t(state.added ? 'auth.doneTitle' : 'auth.profileTitle');
  useEscape(onClose, !busy);
  useFocusTrap(box, true, opening);

  // A step that replaces the one holding the focus gives it to its own first control, as the
  // dialog does at opening: the login or the password of the sign-in form, the character picker
  // once the characters are in (the dialog itself holds it while they load), else the first control
  // of the step. The code step's cells take it themselves.
  useLayoutEffect(() => {
    const el = box.current;
    const now = document.activeElement;
    if (!el || (now && now !== document.body && now !== el && el.contains(now))) return;
    if (step === 'code') return;
    const named = opening?.current;
    if (named && !named.disabled) named.focus();
    else if (profile && !loaded) el.focus();
    else (el.querySelector('.auth__form button:not([disabled]), .auth__form input') ?? el).focus();
  }, [step, loaded, Boolean(current)]);

  // Runs one request with the dialog busy; a rejection becomes the error text.
  const run = async (request, then, failed = (r) => dispatch({ type: 'error', text: formatError(t, r) })) => {
    if (busy) return;
    dispatch({ type: 'start' });
    try {
      then(await request());
    } catch (rejection) {
      failed(rejection);
    } finally {
      dispatch({ type: 'end' });
    }
  };

  const signedIn = (list) => {
    const found = (current ? list.find((a) => a.id === current.id) : list.find((a) => a.login === state.login.trim().toLowerCase())) ?? null;
    if (current) onAccounts(list);
    else onAccounts(list, found ?? undefined);
    if (fields.password.current) fields.password.current.value = '';
    dispatch({ type: 'signedIn', account: found, added: !account });
  };

  const submitSignIn = () => {
    const field = fields.password.current;
    const login = state.login.trim();
    if (!login) return dispatch({ type: 'error', text: t('auth.needLogin') });
    if (!field.value) return dispatch({ type: 'error', text: t('auth.needPassword') });
    const input = { id: current?.id ?? '', login, nick: state.nick, class: state.cls, note: current?.note ?? '', profile: current?.profile ?? '', password: field.value };
    run(
      () => api.accountSave(input),
      (answer) => (answer.challenge ? dispatch({ type: 'challenge', challenge: answer.challenge }) : signedIn(answer.accounts)),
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
        const expired = errorText(rejection).startsWith('err.auth.codeExpired');
        if (expired && forLaunch) return onClose();
        dispatch({ type: 'codeRefused', expired, text: formatError(t, rejection) });
      },
    );
  };

  // The characters of the current account, loaded on entering the step and on Retry. An account
  // added just now that has none closes the dialog. The answer is handled with the props of the
  // latest render (the request is not sent again when they change).
  const latest = useRef(null);
  latest.current = { added: state.added, onClose, t };
  useEffect(() => {
    if (!profile) return undefined;
    let live = true;
    dispatch({ type: 'rolesLoading' });
    api.accountRoles(profile.id).then(
      (list) => {
        if (!live) return;
        dispatch({ type: 'roles', list });
        if (list.length === 0 && latest.current.added) latest.current.onClose();
      },
      (rejection) => {
        if (live) dispatch({ type: 'rolesFailed', text: formatError(latest.current.t, rejection) });
      },
    );
    return () => {
      live = false;
    };
  }, [profile, state.rolesTry]);

  const saveProfile = () => {
    if (!current) return onClose();
    if (!loaded) return undefined;
    const { id, login, note, profile: launch } = current;
    run(
      () => api.accountSave({ id, login, nick: state.nick.trim(), class: state.cls, note, profile: launch, password: null }),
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
        dispatch({ type: 'signedOut', account: list.find((a) => a.id === current.id) ?? null });
      },
    );

  return (
    <div class="overlay overlay--auth" onMouseDown={onBackdrop(() => !busy && onClose())}>
      <div class="auth" role="dialog" aria-modal="true" aria-label={name} ref={box} tabIndex={-1}>
        <div class="auth__shade" />
        <button type="button" class="icon-btn icon-btn--close auth__close" data-tip={t('common.close')} aria-label={t('common.close')} aria-disabled={off(busy)} onClick={busy ? undefined : onClose}>
          <Icon name="cross" />
        </button>
        <div class="auth__panel">
          {step === 'code' && <CodeStep state={state} forLaunch={forLaunch} t={t} dispatch={dispatch} onVerify={verify} />}
          {profile && <ProfileStep state={state} t={t} dispatch={dispatch} picker={picker} onSave={saveProfile} onSkip={onClose} onSignOut={signOut} />}
          {(signin || step === 'code') && (
            <SignInStep state={state} shown={signin} notice={notice} registerUrl={registerUrl} t={t} fields={fields} dispatch={dispatch} onSubmit={submitSignIn} />
          )}
        </div>
      </div>
    </div>
  );
}
