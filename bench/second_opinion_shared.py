"""The second opinion fitted on one corpus and judged on another.

Two corpora: the shared pictures (unpack.py's manifest.csv: kind corpus,
fpset or carriers, class, payload) and this project's own
(bench/plausibility.py's truth.json, its held-out half). The scanner reads
both (JSON Lines); the rule is refitted from the records' measures on each
and judged on the other: false alarms kept (clean findings not
`cover-like`) and carriers lost (carriers judged `cover-like`), per class
and per payload kind, beside today's rule on the same pictures.

    python3 second_opinion_shared.py SCANNER SHARED_DIR PROJECT_WORK_DIR [BEFORE]

BEFORE, a scanner built before the comparison, gives today's rule its own
records (its text share and signatures); without it today's rule reads
SCANNER's.
"""
import csv
import json
import math
import os
import subprocess
import sys


def scan(scanner, folder):
    out = subprocess.run([scanner, "--format", "jsonl", "--only-hidden", folder],
                         capture_output=True, text=True, check=False).stdout
    return {os.path.realpath(r["path"]): r for r in map(json.loads, out.splitlines())}


def shared_cases(scanner, root):
    records = scan(scanner, root)
    cases = []
    for row in csv.DictReader(open(os.path.join(root, "manifest.csv"))):
        record = records.get(os.path.realpath(os.path.join(root, row["path"])))
        if row["kind"] == "carriers":
            cases.append((True, row["class"], row["payload"], record))
        elif record is not None:  # a clean picture that reads as a finding
            cases.append((False, row["class"], None, record))
    return cases


def project_cases(scanner, work, half):
    truth = json.load(open(os.path.join(work, "truth.json")))
    records = scan(scanner, os.path.join(work, "corpus"))
    cases = []
    for path, fact in truth.items():
        if fact["half"] != half:
            continue
        record = records.get(os.path.realpath(path))
        if fact["carrier"]:
            cases.append((True, fact["kind"], fact["payload"], record))
        elif record is not None:
            cases.append((False, fact["kind"], None, record))
    return cases


def repeats(record, noise, pairs):
    return pairs - round(record[noise] * pairs) if record[noise] is not None else pairs


def chance(pairs, same):
    return sum(math.comb(pairs, i) * (1 / 16) ** i * (15 / 16) ** (pairs - i)
               for i in range(same, pairs + 1))


SCANNER_THRESHOLDS = (0.01, 0.30)  # plausibility.h: REPEAT_CHANCE, NOISE_STEP
# plausibility.h's bounds, set by reasoning, not fitted: payload low bits that
# vary this often are never cover-like for repeating, nor for a calm change.
REPEATING_NOISE = 0.70
UNCHANGED_NOISE = 0.80


def today(record, _):
    if record["plausibility"] == "undecided":
        return None
    return (record["payload_text"] >= 0.90 or record["payload_signature"] is not None
            or record["lowbit_pairs"] < 8 or (record["lowbit_noise"] or 0) >= 0.50)


def compared(record, thresholds):
    """The scanner's rule, its thresholds given: (REPEAT_CHANCE, NOISE_STEP)."""
    repeat_at, step = thresholds
    if record["plausibility"] == "undecided":
        return None
    if ((record["payload_text"] >= 0.90 and record["payload_repeats"] < 0.50)
            or record["payload_signature"] is not None):
        return True
    pairs = record["lowbit_pairs"]
    noise = record["lowbit_noise"] or 0
    tail = record.get("tail_pairs")
    tail_noise = record.get("tail_noise")
    is_compared = tail is not None and tail_noise is not None and tail >= 8 and pairs >= 4
    if is_compared and noise - tail_noise >= step:
        return True  # the low bits change where the length says
    if (pairs > 0 and noise < REPEATING_NOISE
            and chance(pairs, repeats(record, "lowbit_noise", pairs)) < repeat_at):
        return False
    if is_compared and noise - tail_noise < step and noise < UNCHANGED_NOISE:
        return False
    return True


def counts(cases, rule, thresholds, group):
    """{group value: [alarms, kept, carriers, lost]} and the total."""
    table = {}
    for carrier, cls, payload, record in cases:
        key = group(carrier, cls, payload)
        if key is None:
            continue
        row = table.setdefault(key, [0, 0, 0, 0])
        total = table.setdefault("all", [0, 0, 0, 0]) if key != "all" else row
        verdict = rule(record, thresholds) if record is not None else None
        if carrier:
            row[2] += 1
            row[3] += verdict is False
            if total is not row:
                total[2] += 1
                total[3] += verdict is False
        else:
            row[0] += 1
            row[1] += verdict is not False
            if total is not row:
                total[0] += 1
                total[1] += verdict is not False
    return table


def fit(cases):
    best = None
    for repeat_at in (1e-3, 5e-3, 1e-2, 2e-2, 5e-2):
        for step in (0.1, 0.15, 0.2, 0.25, 0.3):
            by_class = counts(cases, compared, (repeat_at, step), lambda c, k, p: k)
            by_payload = counts(cases, compared, (repeat_at, step), lambda c, k, p: p if c else None)
            worst_lost = max(r[3] / r[2] for r in list(by_class.values()) + list(by_payload.values())
                             if r[2])
            alarms, kept = by_class["all"][0], by_class["all"][1]
            # Carriers first: the fewest lost, then the fewest alarms kept.
            score = (worst_lost > 0.01, kept / alarms if alarms else 0, worst_lost)
            if best is None or score < best[0]:
                best = (score, (repeat_at, step))
    return best[1]


def show(title, cases, rule, thresholds):
    print(title)
    print("  %-10s %7s %12s %9s %14s" % ("", "alarms", "alarms kept", "carriers", "carriers lost"))
    for label, group in (("class", lambda c, k, p: k), ("payload", lambda c, k, p: p if c else None)):
        table = counts(cases, rule, thresholds, group)
        for key in sorted(k for k in table if k != "all") + ["all"]:
            if label == "payload" and key == "all":
                continue
            alarms, kept, cars, lost = table[key]
            print("  %-10s %7d %11s %9d %14s" % (
                key, alarms, "%.1f %%" % (100 * kept / alarms) if alarms else "-", cars,
                "%.2f %%" % (100 * lost / cars) if cars else "-"))


def main():
    scanner, shared_root, project_work = sys.argv[1:4]
    before = sys.argv[4] if len(sys.argv) > 4 else scanner
    shared = shared_cases(scanner, shared_root)
    project_fit = project_cases(scanner, project_work, "fit")
    project_held = project_cases(scanner, project_work, "held")
    on_project = fit(project_fit)
    on_shared = fit(shared)
    print("fitted on the project's fitting half: REPEAT_CHANCE %g, NOISE_STEP %g" % on_project)
    print("fitted on the shared half: REPEAT_CHANCE %g, NOISE_STEP %g" % on_shared)
    print("the scanner's: REPEAT_CHANCE %g, NOISE_STEP %g" % SCANNER_THRESHOLDS)
    show("today's rule on the shared half:", shared_cases(before, shared_root), today, None)
    show("today's rule on the project's held-out half:",
         project_cases(before, project_work, "held"), today, None)
    show("fitted on the project's, on the shared half:", shared, compared, on_project)
    show("fitted on the shared, on the project's held-out half:", project_held, compared, on_shared)
    show("the scanner's thresholds on the shared half:", shared, compared, SCANNER_THRESHOLDS)
    show("the scanner's thresholds on the project's held-out half:", project_held, compared,
         SCANNER_THRESHOLDS)


if __name__ == "__main__":
    main()
