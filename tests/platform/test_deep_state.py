"""The sequence engine and the clustering of sample columns."""

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from tessaly.common.generative import Cluster, DeepStateSpaceModel
from tessaly.common.values import CategoricalValue, ContinuousValue, Lumbrel
from tessaly.config import DeepStateConfig

STEPS = 6


def containers(exog=False):
    wendle = Lumbrel(name="wendle", values={"y": ContinuousValue(name="y"),
                                            "kind": CategoricalValue(name="kind", num_categories=2)})
    exogenous = {"x": ContinuousValue(name="x")} if exog else {}
    return dict(df_value_id=Lumbrel(name="id", values={"id": CategoricalValue(name="id", num_categories=8)}),
                df_value_const=Lumbrel(name="const", values={"c": ContinuousValue(name="c")}),
                df_value_wendle=wendle, df_value_exog=Lumbrel(name="exogenous", values=exogenous))


def engine(exog=False, **config):
    fields = dict(capacity=16, latent_size=3)
    fields.update(config)
    return DeepStateSpaceModel(engine_config=DeepStateConfig(**fields), **containers(exog))


def batches(entities=8, steps=STEPS, seed=0, exog=False):
    rng = np.random.default_rng(seed)
    c = rng.normal(size=(entities, 1)).astype("float32")
    y = (c + 0.1 * rng.normal(size=(entities, steps))).astype("float32")
    y[:, -1] = np.nan  # a missing step is left out of the loss
    data = {"id": np.arange(entities)[:, None].astype("int64"), "c": c, "y": y,
            "kind": rng.integers(1, 3, size=(entities, steps)).astype("int64")}
    if exog:
        data["x"] = rng.normal(size=(entities, steps)).astype("float32")
    return tf.data.Dataset.from_tensor_slices(data).repeat().batch(4)


def test_training_lowers_the_loss_and_keeps_it_finite():
    model = engine()
    model.build([4, STEPS, None])
    model.compile(model.optimizer)
    history = model.fit(batches(), epochs=3, steps_per_epoch=15, verbose=0)
    losses = history.history["total_loss"]
    assert np.isfinite(losses).all() and losses[-1] < losses[0]
    assert model.residual_std is not None and model.residual_std.shape == (STEPS, 1)


def test_id_encoder_and_generation_shapes():
    model = engine(exog=True)
    mu, sigma = model.id_encoder(tf.zeros((1, 1, model.id_input_size)))
    assert mu.shape == (1, 3) and sigma.shape == (1, 3) and bool(tf.reduce_all(sigma > 0))
    assert model.sample_id(bs=2).shape == (2, 3)
    data = model.synthesize(n=5, z_id=model.sample_id(1), x_exog=tf.zeros((5, 1)), x_wendle=None,
                            x_overwrite=None, association_rules=[], mask=None, impute=False)
    assert {k: v.shape[0] for k, v in data.items()} == {"y": 5, "kind": 5, "c": 1}
    assert set(np.unique(data["kind"].numpy())) <= {0, 1, 2}


def test_overwrite_is_returned_where_the_mask_allows():
    model = engine()
    given = np.full((3, model.wendle_size), np.nan, dtype="float32")
    given[:, 0] = [0.5, -1.0, 2.0]  # the "y" slot; the categorical slots are not given
    mask = tf.constant([True] + [False] * (model.wendle_size - 1))
    data = model.synthesize(n=4, z_id=None, x_exog=None, x_overwrite=given, association_rules=[], mask=mask)
    np.testing.assert_allclose(data["y"].numpy()[:3], [0.5, -1.0, 2.0])
    closed = model.synthesize(n=4, x_overwrite=given, mask=tf.zeros(model.wendle_size, tf.bool))
    assert not np.allclose(closed["y"].numpy()[:3], [0.5, -1.0, 2.0])


def test_dictionary_round_trip_keeps_weights_and_generation_spread():
    model = engine()
    model.build([4, STEPS, None])
    model.compile(model.optimizer)
    model.fit(batches(), epochs=1, steps_per_epoch=3, verbose=0)
    tree = model.to_dict()
    assert type(tree) is dict
    again = DeepStateSpaceModel.from_dict(tree)
    for a, b in zip(model.get_weights(), again.get_weights()):
        np.testing.assert_array_equal(a, b)
    np.testing.assert_array_equal(again.residual_std, model.residual_std)
    assert again.engine_config == model.engine_config
    assert len(again.synthesize(n=3)["y"]) == 3


def test_engine_needs_all_four_containers():
    parts = containers()
    del parts["df_value_exog"]
    with pytest.raises(ValueError, match="df_value_exog"):
        DeepStateSpaceModel(**parts)


# --- Cluster -----------------------------------------------------------------------------------------

def shops(seed=0):
    rng = np.random.default_rng(seed)
    names = [f"s{i}" for i in range(12)]
    # shops 0-5 sell cheap, 6-11 dear: two groups the features separate
    price = {n: (1.0 if i < 6 else 100.0) for i, n in enumerate(names)}
    shop = rng.choice(names, 400)
    return pd.DataFrame({"shop": shop, "price": [price[s] + rng.normal() for s in shop]})


def test_cluster_codes_follow_the_features():
    df = shops()
    cluster = Cluster("shop", features=["price"], codes=2).fit(df)
    cheap = {cluster.custmap[f"s{i}"] for i in range(6)}
    dear = {cluster.custmap[f"s{i}"] for i in range(6, 12)}
    assert len(cheap) == 1 and len(dear) == 1 and cheap != dear
    out = cluster.transform(df)
    assert out is not df and df["shop"].str.startswith("s").all()
    assert set(out["shop"].unique()) == cheap | dear


@pytest.mark.parametrize("features,codes,expected", [
    (None, 4, 4), (["price"], 50, 12), ([], 1, 1),
])
def test_cluster_code_count(features, codes, expected):
    cluster = Cluster("shop", features=features, codes=codes).fit(shops())
    assert len(set(cluster.custmap.values())) == expected
    assert set(cluster.custmap) == {f"s{i}" for i in range(12)}


def test_cluster_sampling_draws_members_and_repeats_for_a_seed():
    cluster = Cluster("shop", features=["price"], codes=2).fit(shops())
    code = cluster.custmap["s0"]
    members = {v for v, c in cluster.custmap.items() if c == code}
    draws = {cluster.sample(code) for _ in range(50)}
    assert draws <= members and len(draws) > 1
    assert len({cluster.sample(code, seed="entity-7") for _ in range(5)}) == 1
    assert pd.isna(cluster.sample(np.nan))
    with pytest.raises(KeyError):
        cluster.sample(99)


def test_cluster_dictionary_round_trip_and_unseen_values():
    cluster = Cluster("shop", features=["price"], codes=3).fit(shops())
    again = Cluster.from_dict(cluster.to_dict())
    assert again.custmap == cluster.custmap and again.members == cluster.members
    assert again.sample(0, seed=3) == cluster.sample(0, seed=3)
    out = cluster.transform(pd.DataFrame({"shop": ["s1", "never", None]}))
    assert out["shop"].isna().to_list() == [False, True, True]
    with pytest.raises(ValueError, match="at least one code"):
        Cluster("shop", codes=0)
