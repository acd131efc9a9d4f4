#!/usr/bin/env python3
"""The peer's page for bench/window.sh: a static page of about the size of the launcher's page.

    peer_page.py PAGE_DIST OUT_DIR

Reads the launcher's built page (PAGE_DIST: index.html and assets/) and writes OUT_DIR/index.html
with a script and a style sheet of the same sizes as the launcher's and a copy of its pictures. The
page draws a dark frame with a title bar, a picture, cards and a bar of buttons, the way the
launcher's first screen does; its script is ordinary code of that size, parsed in full, of which only
a small part runs (as with a page whose dialogs the first screen does not open).
"""
import os
import shutil
import sys

dist, out = sys.argv[1], sys.argv[2]
assets = os.path.join(dist, "assets")
names = sorted(os.listdir(assets))
size = lambda ext: sum(os.path.getsize(os.path.join(assets, n)) for n in names if n.endswith(ext))
js_size, css_size = size(".js"), size(".css")
pictures = [n for n in names if n.endswith((".png", ".jpg"))]
os.makedirs(out, exist_ok=True)
for n in pictures:
    shutil.copy(os.path.join(assets, n), os.path.join(out, n))

script = [
    "const rows = [];",
    "function card(i) { const d = document.createElement('div'); d.className = 'card';"
    " d.textContent = 'Account ' + i + ' ready to play'; return d; }",
]
i = 0
while sum(len(s) + 1 for s in script) < js_size - 200:
    script.append(f"export function step{i}(a, b) {{ const r = {{ id: {i}, a, b, s: `v${{a}}-${{b}}` }};"
                  f" rows.push(r); return r.a * {i % 97 + 1} + (r.b ?? 0); }}")
    i += 1
script.append("const list = document.getElementById('cards');")
script.append("for (let i = 1; i <= 4; i++) list.appendChild(card(i));")
with open(os.path.join(out, "page.js"), "w") as f:
    f.write("\n".join(script) + "\n")

style = [
    "html, body { margin: 0; height: 100%; background: #0b100e; color: #e8efe9;"
    " font: 14px/1.4 sans-serif; }",
    ".window { position: fixed; inset: 0; display: flex; flex-direction: column;"
    " border-radius: 12px; background: linear-gradient(#16201b, #0b100e); }",
    ".bar { height: 44px; display: flex; align-items: center; gap: 12px; padding: 0 16px;"
    " background: #101813; }",
    ".bar img { height: 28px; }",
    ".stage { flex: 1; display: grid; grid-template-columns: 2fr 1fr; gap: 16px; padding: 16px; }",
    ".hero { border-radius: 10px; background: #1d2b24 center / cover no-repeat; }",
    "#cards { display: flex; flex-direction: column; gap: 8px; }",
    ".card { padding: 12px; border-radius: 8px; background: #22332a; }",
    ".actions { height: 72px; display: flex; align-items: center; justify-content: flex-end;"
    " gap: 12px; padding: 0 16px; background: #101813; }",
    ".actions button { padding: 10px 28px; border: 0; border-radius: 8px; background: #3ddc84;"
    " color: #06110b; font-weight: 700; }",
]
i = 0
while sum(len(s) + 1 for s in style) < css_size:
    style.append(f".unused-{i} > .part-{i % 13} {{ margin: {i % 7}px {i % 5}px; color: #{i * 2654435761 % 0xffffff:06x};"
                 f" transition: opacity {i % 300}ms ease; }}")
    i += 1
with open(os.path.join(out, "page.css"), "w") as f:
    f.write("\n".join(style) + "\n")

logo = next((n for n in pictures if n.startswith("logo")), None)
hero = next((n for n in pictures if n.endswith(".jpg")), None)
with open(os.path.join(out, "index.html"), "w") as f:
    f.write(f"""<!DOCTYPE html>
<html lang="en">
  <head>
    <meta charset="UTF-8" />
    <title>Velmor Peer</title>
    <link rel="stylesheet" href="page.css" />
    <script type="module" src="page.js"></script>
  </head>
  <body>
    <div class="window">
      <div class="bar">{f'<img src="{logo}" alt="" />' if logo else ''}<b>Velmor</b><span>News</span><span>Forum</span></div>
      <div class="stage">
        <div class="hero" {f'style="background-image: url({hero})"' if hero else ''}></div>
        <div id="cards"></div>
      </div>
      <div class="actions"><span>The game is up to date</span><button>Play</button></div>
    </div>
  </body>
</html>
""")
