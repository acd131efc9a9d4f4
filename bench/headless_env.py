"""The environment of a velmor-headless started in a throw-away layout under `root`: HOME and the
XDG folders pointed inside it, no proxy variables (the benchmarks' servers are on loopback)."""
import os


def headless_env(root):
    env = dict(os.environ, HOME=os.path.join(root, "home"),
               XDG_DATA_HOME=os.path.join(root, "home/.local/share"),
               XDG_CONFIG_HOME=os.path.join(root, "home/.config"),
               XDG_RUNTIME_DIR=os.path.join(root, "run"))
    for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
        env.pop(name, None)
    return env
