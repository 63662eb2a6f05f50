# Renders template cases with Python's Jinja2 (default settings), for the differential test.
# Input: a JSON list of {"template": ..., "context": {...}}; output: a JSON list of
# {"ok": true, "out": ...} or {"ok": false, "error": ...}, in the same order.
import json
import sys

import jinja2


def main(src, dst):
    with open(src, encoding="utf-8") as f:
        cases = json.load(f)
    results = []
    for case in cases:
        try:
            out = jinja2.Template(case["template"]).render(**case["context"])
            results.append({"ok": True, "out": out})
        except Exception as e:  # every failure is a result to compare
            results.append({"ok": False, "error": f"{type(e).__name__}: {e}"})
    with open(dst, "w", encoding="utf-8") as f:
        json.dump(results, f, ensure_ascii=False)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
