"""The benchmarks' quality measures: unseen categorical pairs and the downstream score."""

import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))
from fidelity import categorical_columns, downstream_f1, holdout_split, unseen_pairs  # noqa: E402
from make_relational import orders, people  # noqa: E402


@pytest.fixture(scope="module")
def real():
    return pd.DataFrame({"city": ["Paris", "Lyon", "Rome", "Milan"] * 25,
                         "country": ["FR", "FR", "IT", "IT"] * 25,
                         "rooms": [1, 2, 3, 4] * 25,
                         "price": np.linspace(1.0, 2.0, 100),
                         "note": ["a", None, "b", "c"] * 25})


def test_categorical_columns_count_small_integer_columns_but_not_floats(real):
    assert categorical_columns(real) == ["city", "country", "rooms", "note"]


def test_unseen_pairs_count_each_breaking_row_once_across_kinds(real):
    fake = real.head(10).copy()
    fake["rooms"] = fake["rooms"].astype(float)  # a generated integer column may come back as floats
    fake.loc[0, "country"] = "IT"                # Paris in Italy: breaks city~country ...
    fake.loc[0, "rooms"] = 4.0                   # ... and city~rooms in the same row
    fake.loc[1, "note"] = "a"                    # a missing note was always with Lyon
    got = unseen_pairs(real, fake)
    assert got.share == pytest.approx(0.2)
    assert got.pairs[("city", "country")] == pytest.approx(0.1)
    assert got.pairs[("country", "rooms")] == 0.0 and got.pairs[("city", "note")] == pytest.approx(0.1)
    assert unseen_pairs(real, real.sample(50, random_state=1)).share == 0.0


def _determines(df, a, b):
    return bool((df.groupby(a)[b].nunique() == 1).all())


def test_the_generated_tables_hold_their_relations():
    o, p = orders(3000), people(3000)
    for a, b in [("city", "country"), ("product_code", "product"), ("product", "product_code"),
                 ("product", "category"), ("product", "unit_price")]:
        assert _determines(o, a, b), (a, b)
    assert np.allclose(o["total"], o["quantity"] * o["unit_price"])
    assert set(o.loc[o["payment"] == "invoice", "customer_type"]) == {"business"}
    assert _determines(p, "education", "education_years") and _determines(p, "education_years", "education")
    assert set(map(tuple, p.loc[p["relationship"] == "husband", ["sex", "marital_status"]].to_numpy())) == \
        {("male", "married")}
    assert set(p.loc[p["occupation"] == "professional", "education"]) <= {"bachelors", "masters", "doctorate"}


@pytest.mark.parametrize("make, target, broken", [(orders, "customer_type", "product_code"),
                                                  (people, "high_income", "education_years")])
def test_the_measures_see_the_relations_broken(make, target, broken):
    train, holdout = holdout_split(make(3000))
    assert len(holdout) == 600 and len(train) == 2400
    assert len(pd.concat([train, holdout]).drop_duplicates()) == len(make(3000).drop_duplicates())
    fake = train.copy()
    fake[broken] = np.random.default_rng(0).permutation(fake[broken].to_numpy())
    assert unseen_pairs(train, fake).share > 0.5
    rng = np.random.default_rng(1)
    noise = fake.apply(lambda c: rng.permutation(c.to_numpy()))  # every column shuffled on its own
    on_fake, on_real = downstream_f1(train, noise, holdout, target)
    assert on_real > on_fake + 0.1 and 0.0 <= on_fake <= 1.0
