# Renders template cases with Python's Jinja2 (default settings), for the differential test.
# Input: a JSON object {"contexts": {name: {...}}, "cases": [{"template": ..., "context": name, "view": bool}]};
# output: a JSON list of {"ok": true, "out": ...} or {"ok": false, "error": ...}, in the order of the cases.
# With "view", each map of the context reaches the template through a read-only view object, as the render
# context does in the server (attribute and item access to keys, nested maps wrapped, leaves as they are).
import json
import sys

import jinja2


class View:
    def __init__(self, d):
        self._d = d

    def _get(self, key):
        v = self._d[key]
        return View(v) if isinstance(v, dict) else v

    def __getattr__(self, name):
        if name.startswith("_"):
            raise AttributeError(name)
        try:
            return self._get(name)
        except KeyError:
            raise AttributeError(name) from None

    def __getitem__(self, key):
        return self._get(key)

    def __iter__(self):
        return iter(self._d)

    def __len__(self):
        return len(self._d)

    def __contains__(self, key):
        return key in self._d


def main(src, dst):
    with open(src, encoding="utf-8") as f:
        data = json.load(f)
    results = []
    for case in data["cases"]:
        context = data["contexts"][case["context"]]
        if case.get("view"):
            context = {k: View(v) if isinstance(v, dict) else v for k, v in context.items()}
        try:
            out = jinja2.Template(case["template"]).render(**context)
            results.append({"ok": True, "out": out})
        except Exception as e:  # every failure is a result to compare
            results.append({"ok": False, "error": f"{type(e).__name__}: {e}"})
    with open(dst, "w", encoding="utf-8") as f:
        json.dump(results, f, ensure_ascii=False)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
