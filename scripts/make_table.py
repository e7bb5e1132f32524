"""A mixed customer table for the main job and the single-table benchmark.

Numeric (skewed, multimodal, with a point mass), categorical, boolean and
date-time columns, dependent on one another, with missing values.  The table
is drawn from a seeded generator, so every run sees the same rows.
"""

import numpy as np
import pandas as pd


def make_table(n: int = 30_000, seed: int = 7) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    age = np.clip(18 + rng.gamma(4.0, 7.0, n), 18, 90).astype(np.int64)
    seg_logits = np.stack([0.04 * (age - 40), np.zeros(n), -0.03 * (age - 40), 0.5 - 0.01 * age], axis=1)
    seg_p = np.exp(seg_logits) / np.exp(seg_logits).sum(axis=1, keepdims=True)
    segment = np.array(list("ABCD"))[(rng.random(n)[:, None] > seg_p.cumsum(axis=1)).sum(axis=1).clip(0, 3)]
    seg_level = pd.Series(segment).map({"A": 0.4, "B": 0.0, "C": -0.3, "D": 0.8}).to_numpy()
    income = np.exp(10.2 + seg_level + 0.012 * (age - 40) + rng.normal(0, 0.45, n))
    spend_mode = rng.random(n) < 0.35
    spend = np.where(spend_mode, 0.05, 0.22) * income * np.exp(rng.normal(0, 0.25, n))
    visits = rng.poisson(1.0 + spend / 4000.0).astype(np.int64)
    is_member = rng.random(n) < 1 / (1 + np.exp(-(visits - 3.0)))
    start = np.datetime64("2015-01-01")
    signup_days = (rng.beta(2.0, 1.3, n) * 3650).astype(np.int64)
    signup = start + signup_days.astype("timedelta64[D]")
    gap = np.minimum(rng.exponential(120 + 40 * visits), 3650 - signup_days).astype(np.int64)
    last_purchase = signup + gap.astype("timedelta64[D]")
    regions = np.array(["north", "south", "east", "west", "centre", "coast", "hills", "islands"])
    region_p = 1 / np.arange(1, 9) ** 1.1
    region = rng.choice(regions, n, p=region_p / region_p.sum())
    online_bias = pd.Series(region).map({"north": 0.2, "south": 0.5, "east": 0.4, "west": 0.6, "centre": 0.7,
                                         "coast": 0.3, "hills": 0.1, "islands": 0.8}).to_numpy()
    u = rng.random(n)
    channel = np.where(u < online_bias, "online", np.where(u < online_bias + 0.5 * (1 - online_bias), "store", "phone"))
    modes = rng.choice(3, n, p=[0.3, 0.45, 0.25])
    balance = np.choose(modes, [rng.normal(500, 120, n), rng.normal(2500, 400, n), rng.normal(7000, 900, n)])
    balance = np.where(rng.random(n) < 0.3, 0.0, np.round(np.abs(balance), 2))
    rating = np.clip(np.round(2.2 + 1.2 * np.log1p(spend / 3000) + rng.normal(0, 0.8, n)), 1, 5).astype(np.int64)
    churned = rng.random(n) < 1 / (1 + np.exp(1.5 * (rating - 2.5) + 0.3 * visits - 0.5))
    score = 300 + 0.004 * income + 2.5 * age + rng.normal(0, 40, n)
    plan_p = {"A": [0.2, 0.5, 0.3], "B": [0.6, 0.3, 0.1], "C": [0.7, 0.25, 0.05], "D": [0.1, 0.3, 0.6]}
    plan = np.array([rng.choice(["basic", "plus", "pro"], p=plan_p[s]) for s in "ABCD"], dtype=object)
    plan = np.empty(n, dtype=object)
    for s, p in plan_p.items():
        rows = segment == s
        plan[rows] = rng.choice(["basic", "plus", "pro"], rows.sum(), p=p)

    df = pd.DataFrame({
        "age": age,
        "segment": segment.astype(object),
        "income": np.round(income, 2),
        "spend": np.round(spend, 2),
        "visits": visits,
        "is_member": is_member,
        "signup_date": pd.to_datetime(signup),
        "last_purchase": pd.to_datetime(last_purchase),
        "region": region.astype(object),
        "channel": channel.astype(object),
        "balance": balance,
        "rating": rating,
        "churned": churned,
        "score": np.round(score, 1),
        "plan": plan,
    })

    def blank(col, share):
        df.loc[rng.random(n) < share, col] = np.nan

    blank("income", 0.05)
    blank("score", 0.10)
    blank("plan", 0.05)
    df.loc[rng.random(n) < 0.03, "signup_date"] = pd.NaT
    return df


if __name__ == "__main__":
    table = make_table()
    print(table.head())
    print(table.dtypes)
    print(table.isna().mean().round(3))
