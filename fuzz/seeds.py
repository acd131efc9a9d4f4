#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora and dictionaries.

  seeds.py OUT            OUT/<target>/ (one file per seed) and OUT/<target>.dict for every target

The seeds are what the tests already know: the fixtures (a small signed release made by
tests/fixtures/gen_tree.py, the demo's documents in scripts/demo), the strings of the unit tests that
exercise each reader, and the URL table. Each dictionary holds the object keys found in its seeds plus
the target's own tokens. A target without an entry here starts from an empty corpus.
"""
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

JSON_TOKENS = ['"', "{", "}", "[", "]", ":", ",", "null", "true", "false", "-0", "1e999", "0.5",
               "18446744073709551615", "-9223372036854775808", '"\\u0000"', '"\\ud83d\\ude00"']

# The test files and fixtures each target's seeds come from.
TESTS = {
    "json": ["tests/core/json_test.cc"],
    "config": ["tests/core/config_test.cc", "tests/app/config_commands_test.cc", "src/core/config.cc",
               "tests/app/startup_test.cc"],
    "manifest": ["tests/patcher/manifest_test.cc", "tests/patcher/manifest_fetch_test.cc", "tests/patcher/scan_test.cc"],
    "filecache": ["tests/patcher/filecache_test.cc", "tests/app/boot_commands_test.cc"],
    "content": ["tests/patcher/content_test.cc", "tests/e2e/content_fetch_test.cc"],
    "book": ["tests/accounts/store_test.cc", "tests/accounts/list_commands_test.cc",
             "tests/app/startup_test.cc"],
    "reply": ["tests/accounts/protocol_test.cc", "tests/accounts/auth_test.cc",
              "tests/accounts/signin_test.cc", "tests/e2e/accounts_signin_test.cc"],
    "args": ["tests/app/dispatcher_test.cc", "tests/accounts/list_commands_test.cc"],
    "gamecfg": ["tests/game/gamecfg_test.cc", "tests/e2e/game_settings_test.cc"],
    "token_request": ["tests/game/token_socket_test.cc", "tests/game/wine_relay_lines_test.cc"],
    "headless": ["tests/shell/headless_test.cc"],
    "bridge": ["tests/e2e/window/bridge_test.cc"],
}

RAW = re.compile(r'R"([^()\\\s]{0,16})\((.*?)\)\1"', re.S)
PLAIN = re.compile(r'(?<![A-Za-z0-9_)])"((?:[^"\\\n]|\\.)*)"')


def unescape(body):
    """The bytes of a C++ string literal's body (the escapes the tests use)."""
    out = bytearray()
    i = 0
    simple = {"n": b"\n", "t": b"\t", "r": b"\r", "0": b"\0", '"': b'"', "\\": b"\\", "'": b"'",
              "?": b"?", "a": b"\a", "b": b"\b", "f": b"\f", "v": b"\v"}
    while i < len(body):
        c = body[i]
        if c != "\\":
            out += c.encode()
            i += 1
            continue
        e = body[i + 1] if i + 1 < len(body) else ""
        if e == "x":
            m = re.match(r"[0-9A-Fa-f]{1,2}", body[i + 2:])
            out.append(int(m.group(0), 16) if m else 0)
            i += 2 + (len(m.group(0)) if m else 0)
        elif e in ("u", "U"):
            n = 4 if e == "u" else 8
            try:
                out += chr(int(body[i + 2:i + 2 + n], 16)).encode("utf-8", "surrogatepass")
            except ValueError:
                pass
            i += 2 + n
        else:
            out += simple.get(e, e.encode())
            i += 2
    return bytes(out)


def literals(path):
    """Raw strings, and plain strings that look like JSON, of a source file."""
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        text = f.read()
    found = [m.group(2).encode() for m in RAW.finditer(text)]
    stripped = RAW.sub('""', text)
    for m in PLAIN.finditer(stripped):
        body = unescape(m.group(1))
        if body[:1] in (b"{", b"[") or body.startswith(b" {"):
            found.append(body)
    return found


def release_fixture(tmp):
    """A small signed release with every kind of entry: the manifest, its overlays, the signature and
    the public key."""
    gen = os.path.join(ROOT, "tests/fixtures/gen_tree.py")
    keys = os.path.join(tmp, "keys")
    subprocess.run([sys.executable, gen, "--keygen", keys], check=True)
    layout = {
        "version": "1.4.2", "notes": "Sample", "required": True,
        "launcher": {"version": "1.1.0", "url": "launcher/velmor", "sha256": "ab" * 32, "size": 10,
                     "notes": "new", "required": False},
        "delete": ["old/file.bin", "element\\legacy.dat"], "protect": ["element/userdata/**"],
        "seed": ["element/userdata/systemsettings.ini"], "dirs": ["element/logs"],
        "files": [
            {"path": "element/elementclient.exe", "size": 300, "chunk": 128},
            {"path": "element\\data\\models.pck", "size": 200, "gzip": True},
            {"path": "element/surfaces/iconset/12_34.dds", "size": 16, "optional": True},
            {"path": "readme.txt", "size": 4},
        ],
        "overlays": [{"name": "guild.json", "revision": 3, "delete": ["x"],
                      "files": [{"path": "element/surfaces/iconset/1_2.dds", "size": 8}]}],
    }
    lay = os.path.join(tmp, "layout.json")
    with open(lay, "w") as f:
        json.dump(layout, f)
    www = os.path.join(tmp, "www")
    subprocess.run([sys.executable, gen, "--layout", lay, "--www", www, "--key",
                    os.path.join(keys, "key.pem")], check=True, stdout=subprocess.DEVNULL)
    top = os.path.join(www, "client")

    def read(*p):
        with open(os.path.join(*p), "rb") as f:
            return f.read()

    manifest = read(top, "manifest.json")
    return {
        "manifest": [manifest, read(top, "guild.json"), json.dumps(json.loads(manifest)).encode()],
        "signature": [read(top, "manifest.json.sig"), read(keys, "key.pub"),
                      read(ROOT, "app-config/manifest-key.pub")],
        "filecache": [cache_of(json.loads(manifest))],
    }


def cache_of(manifest):
    """The file cache as the launcher would write it after applying the release."""
    files = {}
    for e in manifest["files"]:
        entry = {"size": e["size"], "mtime": 1767225600000, "sha256": e["sha256"]}
        if e.get("chunks"):
            entry["chunks"] = e["chunks"]
            entry["chunk"] = e["chunk"]
        files[e["path"].replace("\\", "/")] = entry
    return json.dumps({"version": manifest["version"], "overlay": "guild.json:3", "files": files},
                      separators=(",", ":")).encode()


def url_seeds():
    with open(os.path.join(ROOT, "tests/core/url_cases.json"), encoding="utf-8") as f:
        return [c["input"].encode("utf-8", "surrogatepass") for c in json.load(f)]


def command_seeds():
    """Lines for the commands target: each command with arguments it takes, and a few sequences."""
    with open(os.path.join(ROOT, "src/core/config.cc"), encoding="utf-8") as f:
        config = json.loads(RAW.search(f.read()).group(2))
    compact = lambda v: json.dumps(v, ensure_ascii=False, separators=(",", ":"))
    single = [
        "bootstrap {}", "ui_ready {}", "window_minimize {}", "window_close {}", "reset_config {}",
        "clear_cache {}", "cancel_update {}", "accounts_list {}",
        "save_config " + compact({"config": config}),
        'save_config {"config":{"ui":{"lang":"en"},"game":{"maxClients":2}}}',
        'probe_game_dir {"path":"games/Velmor"}', 'probe_game_dir {"path":""}',
        'set_game_dir {"dir":"games/Velmor"}', 'set_game_dir {"dir":" "}',
        'open_external {"url":"https://example.com/a b"}', 'open_external {"url":"mailto:a@b"}',
        'open_path {"path":""}', 'open_path {"path":"/"}',
        'accounts_select {"ids":["a","c","zz"]}', 'accounts_reorder {"order":["c","a"]}',
        'account_save {"account":{"id":"a","login":" Login-A ","nick":" N ","note":"x","class":"mage"}}',
        'account_save {"account":["b","login-b","Nick"]}',
        'account_sign_out {"id":"a"}', 'account_delete {"id":"b"}',
    ]
    sequences = [
        "bootstrap {}\nset_game_dir {\"dir\":\"g\"}\nbootstrap {}",
        "account_delete {\"id\":\"a\"}\naccounts_select {\"ids\":[\"a\",\"b\"]}\naccounts_list {}",
        "save_config {\"config\":{}}\nreset_config {}\nbootstrap {}",
        "clear_cache {}\nprobe_game_dir {\"path\":\"x/y\"}\nopen_path {\"path\":\"\"}",
    ]
    return [s.encode() for s in single + sequences]


def headless_seeds():
    lines = [
        '{"id":1,"cmd":"accounts_list"}', '{"id":"a","cmd":"echo","args":{"x":[1,2.5,null]}}',
        '{"id":2,"cmd":"nope","args":{}}', '{"id":3,"cmd":"later"}', '{"id":4,"cmd":"drop"}',
        '{"id":5,"cmd":"__window","args":{"op":"state"}}', '{"id":6,"cmd":"__window","args":{"op":"hide"}}',
        '{"id":7,"cmd":"__window","args":{"op":"explode"}}', '{"id":null,"cmd":1}', "not json", "   ",
        '{"id":8,"cmd":"close"}', '{"id":9,"cmd":"exit"}',
    ]
    return [l.encode() for l in lines] + ["\n".join(lines[:8]).encode(),
                                          ("\r\n".join(lines[:5]) + "\r\n").encode()]


def keys_of(seed):
    try:
        value = json.loads(seed)
    except (ValueError, UnicodeDecodeError):
        return set()
    found = set()

    def walk(v):
        if isinstance(v, dict):
            for k, x in v.items():
                found.add(k)
                walk(x)
        elif isinstance(v, list):
            for x in v:
                walk(x)

    walk(value)
    return found


def dict_entry(token):
    """A libFuzzer dictionary line: printable ASCII as it is, every other byte as \\xHH."""
    return '"' + "".join(chr(b) if 0x20 <= b < 0x7f and b not in (0x22, 0x5c) else "\\x%02x" % b
                         for b in token.encode("utf-8", "surrogatepass")) + '"'


def main():
    out = sys.argv[1]
    seeds = {name: [] for name in TESTS}
    for name, files in TESTS.items():
        for path in files:
            seeds[name] += literals(path)
    with tempfile.TemporaryDirectory() as tmp:
        for name, found in release_fixture(tmp).items():
            seeds.setdefault(name, []).extend(found)
    with open(os.path.join(ROOT, "scripts/demo/accounts.json"), "rb") as f:
        seeds["book"].append(f.read())
    with open(os.path.join(ROOT, "scripts/demo/content.json"), "rb") as f:
        seeds["content"].append(f.read())
    seeds["url"] = url_seeds()
    seeds["commands"] = command_seeds()
    seeds["headless"] += headless_seeds()
    # The arguments of the commands' lines are argument values too.
    seeds["args"] += [line.split(b" ", 1)[1] for seed in seeds["commands"] for line in seed.split(b"\n")
                      if b" " in line]
    # The strict reader reads every document the other readers do.
    seeds["json"] += [s for n in ("config", "manifest", "filecache", "content", "book", "reply", "args")
                      for s in seeds[n]]

    tokens = {
        "url": ["http://", "https://", "mailto:", "//", "%2e", "%", "@", ":", "[::1]", "xn--", "?",
                "#", "\\", "0x", "127.0.0.1", ".."],
        "signature": ["=", "==", "+", "/", " ", "\n"],
        "commands": sorted({c.decode().split(" ")[0] for c in command_seeds()}) + JSON_TOKENS,
        "gamecfg": ["[", "]", "=", "\r\n", "\n", "\xff\xfe", "\xef\xbb\xbf", "[Video]", "[Audio]", "Width",
                    "Gamma", "SoundVol", ";", "-", "9223372036854775808"],
        "token_request": ["TOKEN ", "\r", "\n", " ", "\t", "\u3000", "\xc0", "\xff"],
        "headless": ['"id"', '"cmd"', '"args"', '"__window"', '"op"', '"later"', '"drop"', '"close"',
                     '"exit"', '"nope"', "\n", "\r"] + JSON_TOKENS,
    }
    if os.path.isdir(out):
        shutil.rmtree(out)
    for name, found in seeds.items():
        folder = os.path.join(out, name)
        os.makedirs(folder)
        keys = set()
        for seed in found:
            if not seed.strip():
                continue
            with open(os.path.join(folder, hashlib.sha1(seed).hexdigest()), "wb") as f:
                f.write(seed)
            keys |= keys_of(seed)
        words = set(tokens.get(name, JSON_TOKENS))
        words |= {'"' + k + '"' for k in keys if k and len(k) <= 40}
        with open(os.path.join(out, name + ".dict"), "w", encoding="utf-8") as f:
            for w in sorted(words):
                f.write(dict_entry(w) + "\n")
        print(f"{name}: {len(os.listdir(folder))} seeds, {len(words)} words")


if __name__ == "__main__":
    main()
