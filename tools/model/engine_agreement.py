#!/usr/bin/python3
"""Compares generated candidates with what the engine's rules report for the same texts.

    engine_agreement.py --scan build/bin/ferrowline-scan [--data tools/model/data/valid.jsonl]

For each family and label: how often the rules report a finding that starts where the candidate
starts (and which detector). Positives the rules miss are recall the model can add; negatives the
rules report are false positives the model has to remove; spans that differ mean the generator cuts
candidates differently from the extractors.
"""

import argparse
import collections
import json
import os
import subprocess
import tempfile

SEPARATOR = "\n\n\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--scan", required=True)
    parser.add_argument("--data", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "valid.jsonl"))
    parser.add_argument("--show", type=int, default=4, help="examples shown per disagreeing group")
    args = parser.parse_args()

    rows = [json.loads(line) for line in open(args.data, encoding="utf-8")]
    # One file; each sample starts on a known line, so (line, column) maps back to it.
    starts = {}
    line = 1
    parts = []
    for i, r in enumerate(rows):
        text = r["text"].replace("\r", " ")
        char_start = len(r["text"].encode("utf-8")[:r["start"]].decode("utf-8"))
        prefix = text[:char_start]
        starts[(line + prefix.count("\n"), char_start - (prefix.rfind("\n") + 1) + 1)] = i
        parts.append(text)
        line += text.count("\n") + SEPARATOR.count("\n")
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False, encoding="utf-8") as f:
        f.write(SEPARATOR.join(parts))
        path = f.name
    try:
        out = subprocess.run([args.scan, "--json", path], stdout=subprocess.PIPE, check=False).stdout
    finally:
        os.unlink(path)
    found = {}
    for finding in json.loads(out)["findings"]:
        key = (finding["line"], finding["column"])
        if key in starts:
            found[starts[key]] = finding["detector"]

    groups = collections.defaultdict(list)
    for i, r in enumerate(rows):
        groups[(r.get("family", "?"), r["label"])].append(i)
    print(f"{'family':22s} {'label':9s} {'n':>5s} {'rules report':>12s}  detectors")
    for (family, label), idx in sorted(groups.items()):
        hits = [found[i] for i in idx if i in found]
        detectors = collections.Counter(hits).most_common(3)
        print(f"{family:22s} {label:9s} {len(idx):5d} {len(hits) / len(idx):12.2f}  {detectors}")
        wrong = [i for i in idx if (i in found) == (label == "O")]
        for i in wrong[: args.show]:
            print(f"      {'reported' if i in found else 'missed'}: {rows[i]['text'][:100]!r}")


if __name__ == "__main__":
    main()
