// Drives the window tests from inside the page. The test's command handler answers "loaded" with
// the addresses to try, and receives everything the page saw with "report".
const bridge = window.__VELMOR_BRIDGE__;
const state = document.getElementById('state');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const violations = [];
document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective));

const loads = (src) =>
  new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve(true);
    img.onerror = () => resolve(false);
    img.src = src;
  });

const settle = async (promise) => {
  try {
    return { ok: await promise };
  } catch (e) {
    return { err: e };
  }
};

async function checks(setup) {
  const out = { module: true, builtInline: window.builtInline === true };

  // The policy: an inline script added at run time and an inline handler do not run; remote
  // scripts and frames are not even requested; a remote image is.
  const inline = document.createElement('script');
  inline.textContent = 'window.injectedRan = true;';
  document.head.append(inline);
  const remote = document.createElement('script');
  remote.src = setup.https + '/remote.js';
  document.head.append(remote);
  const frame = document.createElement('iframe');
  frame.src = setup.https + '/frame.html';
  document.body.append(frame);
  out.httpsImage = await loads(setup.https + '/pixel.png');

  // Local files through the asset protocol.
  out.assets = {};
  for (const [name, path] of Object.entries(setup.assets)) out.assets[name] = await loads(path);

  // Commands: answers, rejections, answers from another thread, unknown names.
  out.echo = await settle(bridge.invoke('echo', { a: [1, 'x', { b: null }], u: 'ü€' }));
  out.fail = await settle(bridge.invoke('fail', { text: 'err.noSpace|1.2 GB|300.0 MB' }));
  out.unknown = await settle(bridge.invoke('plugin:window|set_title', { title: 'x' }));
  out.later = await settle(bridge.invoke('later'));
  out.noArgs = await settle(bridge.invoke('echo'));

  // The raw channel without the bridge's key is refused.
  out.raw = await window.webkit.messageHandlers.velmor.postMessage(
    JSON.stringify({ op: 'invoke', cmd: 'echo', args: {} }));

  // Events from a backend thread, until the subscription ends.
  const got = [];
  const id = await bridge.listen('test:ping', (e) => got.push(e.payload));
  await bridge.invoke('emit_soon', { event: 'test:ping', payload: { n: 1, text: '"</script>' } });
  for (let i = 0; i < 100 && got.length < 1; i++) await sleep(20);
  await bridge.unlisten('test:ping', id);
  await bridge.invoke('emit_soon', { event: 'test:ping', payload: { n: 2 } });
  await sleep(300);
  out.events = got;

  out.injectedRan = window.injectedRan === true;
  out.handlerRan = window.handlerRan === true;
  out.violations = violations;
  out.zoom = window.devicePixelRatio;
  return out;
}

async function main() {
  await bridge.listen('test:go', async (e) => {
    if (e.payload.step === 'show') await bridge.invoke('ui_ready');
    if (e.payload.step === 'checks') await bridge.invoke('report', await checks(setup));
    if (e.payload.step === 'navigate') location.href = e.payload.url;
    if (e.payload.step === 'open') window.open(e.payload.url);
    if (e.payload.step === 'close') await bridge.invoke('window_close');
  });
  const setup = await bridge.invoke('loaded', { url: location.href });
  state.textContent = 'ready';
}

main().catch((e) => console.error('test page', e));
