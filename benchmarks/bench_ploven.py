"""Linked tables: what a child keeps of its parent, and the speed of learning and generating.

Fidelity (each fixture learned once, 2 000 steps per table, one synthesis of the real row counts):

- parent/child: P (200 rows: x, tier gold/basic) and C (800 rows: y = parent x + noise, amount
  depending on the parent's tier; children per parent drawn unevenly).  Printed: corr(child y,
  its parent's x), the child mean amount per parent tier, and the mean and spread of the number
  of children per parent, real beside synthetic.
- family: A (200) with two children B (800, y on A's x) and D (400, w on A's x), and a
  grandchild C (800, z on B's y).  Printed: the three parent/child correlations and the
  children per parent.
- two key columns: A (40 rows) whose id is referenced by B and whose code by C, synthesized at
  A's own row count.

Speed: the chain A -> B -> C of the family (without D) learned for 100 steps per table, then
10 000, 50 000 and 200 000 rows in all generated, split 1 : 3 : 6.  Learning seconds and rows
per second are printed beside the inner single-table synthesizers generating the same counts
on their own, measured in the same run (best of a few repeats).

Run: .venv/bin/python benchmarks/bench_ploven.py [--fidelity | --speed] [total rows ...]
"""

import sys
import time

import numpy as np
import pandas as pd

from tessaly.complex.ploven import ForeignKey, PlovenSynthesizer
from tessaly.config import PlurionConfig
from tessaly.metadata.factory import MetaExtractor

FIDELITY_STEPS = 2000


def best_of(fn, repeat=3):
    best = float("inf")
    result = None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def uneven_refs(rng, n_parents, n_children, weights=None):
    """Child -> parent row numbers, with uneven counts per parent (a gamma-weighted multinomial)."""
    w = rng.gamma(2.0, size=n_parents) * (1.0 if weights is None else weights)
    counts = rng.multinomial(n_children, w / w.sum())
    refs = np.repeat(np.arange(n_parents), counts)
    rng.shuffle(refs)
    return refs


def parent_child(seed=0):
    rng = np.random.default_rng(seed)
    tier = rng.choice(np.array(["gold", "basic"], dtype=object), 200, p=[0.3, 0.7])
    p = pd.DataFrame({"p_id": np.arange(200), "x": rng.normal(size=200), "tier": tier})
    refs = uneven_refs(rng, 200, 800, np.where(tier == "gold", 2.0, 1.0))
    base = np.where(tier[refs] == "gold", 176.0, 60.0)
    c = pd.DataFrame({"c_id": np.arange(800), "p_ref": refs,
                      "y": p["x"].to_numpy()[refs] + rng.normal(scale=0.1, size=800),
                      "amount": base * rng.lognormal(sigma=0.2, size=800)})
    return {"P": p, "C": c}


def family(seed=1):
    rng = np.random.default_rng(seed)
    a = pd.DataFrame({"a_id": np.arange(200), "x": rng.normal(size=200)})
    b_ref = uneven_refs(rng, 200, 800)
    b = pd.DataFrame({"b_id": np.arange(800), "a_ref": b_ref,
                      "y": a["x"].to_numpy()[b_ref] + rng.normal(scale=0.1, size=800)})
    d_ref = uneven_refs(rng, 200, 400)
    d = pd.DataFrame({"d_id": np.arange(400), "a_ref": d_ref,
                      "w": -a["x"].to_numpy()[d_ref] + rng.normal(scale=0.1, size=400)})
    c_ref = uneven_refs(rng, 800, 800)
    c = pd.DataFrame({"c_id": np.arange(800), "b_ref": c_ref,
                      "z": b["y"].to_numpy()[c_ref] + rng.normal(scale=0.1, size=800)})
    return {"A": a, "B": b, "C": c, "D": d}


FAMILY_LINKS = [("A", "a_id", "B", "a_ref"), ("A", "a_id", "D", "a_ref"), ("B", "b_id", "C", "b_ref")]


def two_keys(seed=2):
    rng = np.random.default_rng(seed)
    a = pd.DataFrame({"id": np.arange(40), "code": np.arange(1000, 1040), "v": rng.normal(size=40)})
    b = pd.DataFrame({"id_ref": rng.integers(0, 40, 80), "w": rng.normal(size=80)})
    c = pd.DataFrame({"code_ref": rng.integers(1000, 1040, 80), "u": rng.normal(size=80)})
    return {"A": a, "B": b, "C": c}


def linked(frames, edges, config=None):
    metas = {name: MetaExtractor.extract(df) for name, df in frames.items()}
    links = [ForeignKey(metas[p][pk], metas[c][fk]) for p, pk, c, fk in edges]
    return PlovenSynthesizer(metas, links, config=config or PlurionConfig())


def joined_corr(parent, child, key, ref, x, y):
    joined = child[[ref, y]].merge(parent[[key, x]], left_on=ref, right_on=key, how="inner")
    return float(np.corrcoef(joined[x], joined[y])[0, 1])


def child_counts(parent, child, key, ref):
    counts = child[ref].value_counts().reindex(parent[key], fill_value=0)
    return float(counts.mean()), float(counts.std())


def fidelity():
    frames = parent_child()
    synth = linked(frames, [("P", "p_id", "C", "p_ref")])
    synth.learn(frames, num_iterations=FIDELITY_STEPS)
    out = synth.synthesize({"P": 200, "C": 800})
    assert out["C"]["p_ref"].isin(out["P"]["p_id"]).all()
    print("parent/child (P 200, C 800)          real    synthetic")
    print(f"  corr(C.y, P.x)                  {joined_corr(frames['P'], frames['C'], 'p_id', 'p_ref', 'x', 'y'):>8.3f}"
          f" {joined_corr(out['P'], out['C'], 'p_id', 'p_ref', 'x', 'y'):>12.3f}")
    for tier in ("gold", "basic"):
        means = []
        for t in (frames, out):
            j = t["C"].merge(t["P"], left_on="p_ref", right_on="p_id")
            means.append(j.loc[j["tier"] == tier, "amount"].mean())
        print(f"  mean C.amount, P.tier={tier:<6}     {means[0]:>8.1f} {means[1]:>12.1f}")
    (rm, rs), (sm, ss) = (child_counts(t["P"], t["C"], "p_id", "p_ref") for t in (frames, out))
    print(f"  children per parent: mean       {rm:>8.2f} {sm:>12.2f}")
    print(f"  children per parent: spread     {rs:>8.2f} {ss:>12.2f}")

    frames = family()
    synth = linked(frames, FAMILY_LINKS)
    synth.learn(frames, num_iterations=FIDELITY_STEPS)
    out = synth.synthesize({name: len(df) for name, df in frames.items()})
    print("family (A 200; children B 800, D 400; grandchild C 800)")
    for p, key, c, ref, x, y in [("A", "a_id", "B", "a_ref", "x", "y"), ("A", "a_id", "D", "a_ref", "x", "w"),
                                 ("B", "b_id", "C", "b_ref", "y", "z")]:
        assert out[c][ref].isin(out[p][key]).all()
        real = joined_corr(frames[p], frames[c], key, ref, x, y)
        fake = joined_corr(out[p], out[c], key, ref, x, y)
        print(f"  corr({c}.{y}, {p}.{x})                  {real:>8.3f} {fake:>12.3f}")
        (rm, rs), (sm, ss) = (child_counts(t[p], t[c], key, ref) for t in (frames, out))
        print(f"  {c} per {p}: mean / spread        {rm:>4.2f}/{rs:<4.2f}   {sm:>5.2f}/{ss:<4.2f}")

    frames = two_keys()
    synth = linked(frames, [("A", "id", "B", "id_ref"), ("A", "code", "C", "code_ref")])
    synth.learn(frames, num_iterations=100)
    try:
        out = synth.synthesize({"A": 40, "B": 80, "C": 80})
        ok = out["B"]["id_ref"].isin(out["A"]["id"]).all() and out["C"]["code_ref"].isin(out["A"]["code"]).all()
        print(f"two key columns of one parent, synthesized at its own 40 rows: {'yes' if ok else 'keys lost'}")
    except ValueError as e:
        print(f"two key columns of one parent, synthesized at its own 40 rows: refused ({e})")


def speed(totals):
    fam = family()
    frames = {"A": fam["A"], "B": fam["B"], "C": fam["C"]}
    config = PlurionConfig(capacity=64, latent_size=16, batch_size=256)
    synth = linked(frames, [FAMILY_LINKS[0], FAMILY_LINKS[2]], config)
    learn_s, _ = best_of(lambda: synth.learn(frames, num_iterations=100), repeat=2)
    print(f"learning A 200, B 800, C 800 rows, 100 steps per table: {learn_s:.2f} s")
    print(f"{'rows':>8} {'linked rows/s':>14} {'inner alone rows/s':>19} {'link overhead':>14}")
    for total in totals:
        counts = {"A": total // 10, "B": 3 * total // 10, "C": total - total // 10 - 3 * total // 10}
        took, out = best_of(lambda: synth.synthesize(counts))
        assert out["C"]["b_ref"].isin(out["B"]["b_id"]).all()
        alone, _ = best_of(lambda: [synth._synthesizers[n].synthesize(k) for n, k in counts.items()])
        print(f"{total:>8} {total / took:>14,.0f} {total / alone:>19,.0f} {took / alone - 1:>13.0%}")


if __name__ == "__main__":
    args = sys.argv[1:]
    only = {a for a in args if a.startswith("--")}
    totals = [int(a) for a in args if not a.startswith("--")] or [10_000, 50_000, 200_000]
    if "--speed" not in only:
        fidelity()
    if "--fidelity" not in only:
        speed(totals)
