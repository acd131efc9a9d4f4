// Shown when the build could not embed the real page: says so, and shows the window.
const shell = window.__VELMOR_BRIDGE__;
if (shell) {
  document.getElementById('close').addEventListener('click', () => shell.invoke('window_close'));
  shell.invoke('ui_ready').catch((e) => console.error('ui_ready', e));
}
