# Files (Nautilus): "Send with Tidewright" in the menu of selected files and folders. Runs
# `tidewright --send PATH...` with the selected local paths as its arguments, never through a
# shell. Loaded by nautilus-python (python3-nautilus) from share/nautilus-python/extensions.
import os
import subprocess

import gi

try:
    gi.require_version("Nautilus", "4.0")
except ValueError:
    gi.require_version("Nautilus", "3.0")
from gi.repository import GObject, Nautilus  # noqa: E402

LABELS = {
    "en": "Send with Tidewright",
    "de": "Mit Tidewright senden",
    "es": "Enviar con Tidewright",
    "fr": "Envoyer avec Tidewright",
    "id": "Kirim dengan Tidewright",
    "ja": "Tidewright で送信",
    "ko": "Tidewright로 보내기",
    "pt_BR": "Enviar com o Tidewright",
    "ru": "Отправить через Tidewright",
    "th": "ส่งด้วย Tidewright",
    "vi": "Gửi bằng Tidewright",
    "zh_CN": "用 Tidewright 发送",
    "zh_TW": "用 Tidewright 傳送",
}


def label():
    """The label in the first of the user's languages (LANGUAGE, then the locale) that has one."""
    wanted = []
    for name in ("LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"):
        value = os.environ.get(name, "")
        if value:
            wanted = value.split(":") if name == "LANGUAGE" else [value]
            break
    for code in wanted:
        code = code.split(".")[0].split("@")[0]
        if code in LABELS:
            return LABELS[code]
        if code.startswith("zh_") and code[3:] in ("HK", "MO"):
            return LABELS["zh_TW"]
        if code.split("_")[0] in LABELS:
            return LABELS[code.split("_")[0]]
    return LABELS["en"]


def local_paths(files):
    """The paths of the local files among `files`; None when any of them is not local."""
    paths = []
    for item in files:
        location = item.get_location()
        path = location.get_path() if location is not None else None
        if not path:
            return None
        paths.append(path)
    return paths


def send(paths):
    """Hands `paths` to Tidewright, which asks which device they go to."""
    return subprocess.Popen(["tidewright", "--send", *paths], stdin=subprocess.DEVNULL,
                            close_fds=True, start_new_session=True)


class TidewrightMenu(GObject.GObject, Nautilus.MenuProvider):
    def get_file_items(self, *args):
        # Nautilus 43 and later pass the files alone, earlier ones the window first.
        files = args[-1]
        paths = local_paths(files) if files else None
        if not paths:
            return []
        item = Nautilus.MenuItem(name="Tidewright::send", label=label(), icon="tidewright")
        item.connect("activate", self.activated, paths)
        return [item]

    def activated(self, _item, paths):
        return send(paths)
