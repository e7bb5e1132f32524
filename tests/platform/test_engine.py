"""The variational engine: learning a mixed table, generation under rules, encoding, persistence
and private training."""

import copy
import io
import unittest.mock

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from tessaly.common.binary_builder import ModelBinary
from tessaly.common.generative import PlurionEngine, latent_codes
from tessaly.common.module import module_registry
from tessaly.common.optimizers import Optimizers
from tessaly.common.values import CategoricalValue, ValueExtractor
from tessaly.config import PlurionConfig
from tessaly.metadata.factory import MetaExtractor
from tessaly.metadata.rules import Association
from tessaly.model import ModelFactory
from tessaly.transformer.data_frame_transformer import DataFrameTransformer

STEPS = 1000


def mixed_table(n: int, seed: int = 0) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    a = rng.normal(size=n)
    b = 0.8 * a + 0.6 * rng.normal(size=n)
    level = np.where(a + 0.3 * rng.normal(size=n) > 0.4, "high", np.where(b < -0.5, "low", "mid"))
    sub = np.where(level == "high", rng.choice(["h1", "h2"], n),
                   np.where(level == "mid", "m1", rng.choice(["l1", "l2"], n)))
    df = pd.DataFrame({
        "income": 3000 + 800 * a,
        "spend": 1200 + 300 * b,
        "level": level,
        "sub": sub,
        "joined": pd.Timestamp("2018-01-01") + pd.to_timedelta(rng.integers(0, 4 * 365 * 24, n), unit="h"),
    })
    for column in ("income", "spend", "level", "joined"):
        df.loc[rng.random(n) < 0.1, column] = None
    return df


class Pipeline:
    """What the single-table synthesizer does around the engine, reduced to the engine's needs."""

    def __init__(self, df, rules=(), config=None, private=False):
        self.config = config = config or PlurionConfig()
        self.df_meta = MetaExtractor.extract(df, associations=list(rules))
        self.df_model = ModelFactory(config=config.model_builder_config)(self.df_meta)
        values = ValueExtractor.extract(df_model=self.df_model, config=config.value_factory_config)
        self.transformer = DataFrameTransformer.from_meta(self.df_model, config=config.meta_transformer_config)
        kw = dict(name="encoder", input_size=config.capacity, layer_sizes=[config.capacity] * config.num_layers,
                  activation=config.activation, batch_norm=config.batch_norm)
        if config.residual_depths is not None:
            kw["depths"] = config.residual_depths
        encoder = module_registry[config.network](**kw)
        kw.update(name="decoder", input_size=config.latent_size)
        decoder = module_registry[config.network](**kw)
        if private:
            self.optimizer = Optimizers.optimizer_privacy(config.optimizer)(
                name="optimizer", learning_rate=config.learning_rate, noise_multiplier=config.noise_multiplier,
                num_microbatches=config.num_microbatches, l2_norm_clip=config.l2_norm_clip)
        else:
            self.optimizer = Optimizers.optimizer(config.optimizer)(
                name="optimizer", learning_rate=config.learning_rate, clipnorm=config.clip_gradients)
        self.engine = PlurionEngine(name="vae", df_value=values, encoder=encoder, decoder=decoder)
        self.pre = self.transformer.fit_transform(df)[self.transformer.out_columns]
        self.engine.compile(optimizer=self.optimizer, jit_compile=config.jit_compile)
        for value in self.engine.df_value.values():
            if isinstance(value, CategoricalValue):
                freq = self.pre[value.name].value_counts(normalize=True)
                value.frequencies.assign([float(freq.get(i, 0.0)) for i in range(value.num_categories_with_nan)])

    def feed(self, pre=None):
        pre = self.pre if pre is None else pre
        feed = {}
        for value in self.engine.df_value.values():
            for v in [value, *getattr(value, "child_values", [])]:
                feed[v.name] = tf.constant(pre[v.name].to_numpy()[:, None], dtype=tf.as_dtype(v.dtype))
        return feed

    def train(self, steps, batch_size=None):
        batch = batch_size or self.config.batch_size
        data = (tf.data.Dataset.from_tensor_slices(dict(self.pre)).shuffle(len(self.pre)).repeat().batch(batch)
                .map(lambda d: {k: v[:, None] for k, v in d.items()}).prefetch(2))
        epochs = max(steps // 50, 1)
        return self.engine.fit(data, steps_per_epoch=min(steps, 50), epochs=epochs, verbose=0)

    def generate(self, n):
        out = self.engine.synthesize(tf.constant(n, tf.int64), association_rules=self.df_meta.associations)
        frame = self.transformer.inverse_transform(pd.DataFrame.from_dict(out), inplace=True)
        return frame[self.df_meta.columns]


@pytest.fixture(scope="module")
def table():
    return mixed_table(5000)


@pytest.fixture(scope="module")
def trained(table):
    tf.keras.utils.set_random_seed(1)
    # a fixed number of steps at a constant rate, without the schedule of training to convergence:
    # at its rate 3e-3, to which the figures of the tests below were set
    pipeline = Pipeline(table, rules=[Association(associations=["level", "sub"])],
                        config=PlurionConfig(learning_rate=3e-3))
    pipeline.initial_loss = float(pipeline.engine.ml_full.compute_loss(pipeline.feed())["total_loss"])
    pipeline.history = pipeline.train(STEPS)
    return pipeline


def _share(sr):
    return sr.astype(object).where(sr.notna(), "<missing>").value_counts(normalize=True)


def test_training_halves_the_loss_and_counts_steps(trained):
    final = float(trained.engine.ml_full.compute_loss(trained.feed())["total_loss"])
    assert final < 0.5 * trained.initial_loss
    assert int(trained.engine.optimizer.iterations.numpy()) == STEPS
    assert {"total_loss", "kl_loss", "income-loss", "level-loss"} <= set(trained.history.history)


def test_generated_rows_keep_the_table_statistics(table, trained):
    # drawn from the posterior of the training rows, as a synthesizer draws after learning
    pipeline = copy.copy(trained)
    pipeline.engine = PlurionEngine.from_dict(trained.engine.to_dict())
    pipeline.engine.fit_latent_prior(trained.feed())
    syn = pipeline.generate(10_000)
    assert list(syn.columns) == list(table.columns) and len(syn) == 10_000
    for column in ("income", "spend"):
        assert syn[column].mean() == pytest.approx(table[column].mean(), rel=0.1)
        assert syn[column].std() == pytest.approx(table[column].std(), rel=0.1)
    seconds = {name: frame["joined"].astype("int64").where(frame["joined"].notna()) / 1e9
               for name, frame in (("orig", table), ("syn", syn))}
    assert abs(seconds["syn"].mean() - seconds["orig"].mean()) < 0.1 * seconds["orig"].std()
    assert seconds["syn"].std() == pytest.approx(seconds["orig"].std(), rel=0.1)
    corr = table[["income", "spend"]].corr().iloc[0, 1]
    assert abs(syn[["income", "spend"]].corr().iloc[0, 1] - corr) < 0.1
    for column in ("level", "sub"):
        orig, got = _share(table[column]), _share(syn[column])
        assert (orig.sub(got, fill_value=0).abs() < 0.05).all(), column
    for column in ("income", "spend", "level", "joined"):
        assert abs(syn[column].isna().mean() - table[column].isna().mean()) < 0.03, column


def test_generated_rows_never_break_the_rule(table, trained):
    syn = trained.generate(20_000)
    seen = set(zip(table["level"].dropna(), table.loc[table["level"].notna(), "sub"]))
    present = syn["level"].notna()
    assert set(zip(syn.loc[present, "level"], syn.loc[present, "sub"])) <= seen


def test_encoding_and_deterministic_reconstruction(trained):
    feed = trained.feed(trained.pre.iloc[:300])
    mu, sigma = trained.engine.encode(xs=feed)
    assert mu.shape == sigma.shape == (300, trained.config.latent_size) and (sigma > 0).all()
    first = trained.engine(feed, deterministic=True)
    again = trained.engine(feed, deterministic=True)
    assert list(first) == list(trained.engine.df_value.keys())
    for name in first:
        assert len(first[name]) == 300
        np.testing.assert_array_equal(first[name], again[name])
    # reconstruction keeps most categories of the rows it encodes
    assert (np.asarray(first["sub"]) == trained.pre["sub"].iloc[:300].to_numpy()).mean() > 0.8


def test_dictionary_form_and_model_file_rebuild_the_engine(trained):
    feed = trained.feed(trained.pre.iloc[:200])
    expected = trained.engine(feed, deterministic=True)
    buffer = io.BytesIO()
    ModelBinary.write(buffer, {"engine": trained.engine.to_dict()})
    buffer.seek(0)
    tree = ModelBinary.from_file_or_path(buffer).get_model_dict()["engine"]
    for engine in (PlurionEngine.from_dict(trained.engine.to_dict()), PlurionEngine.from_dict(tree)):
        got = engine(feed, deterministic=True)
        for name in expected:
            np.testing.assert_allclose(got[name], expected[name], rtol=1e-5, atol=1e-5)
        out = engine.synthesize(tf.constant(64, tf.int64), association_rules=trained.df_meta.associations)
        assert set(out) == set(expected) and all(len(v) == 64 for v in out.values())


def is_standard_normal(prior) -> bool:
    """Whether (means, deviations) is N(0, I): one row of means 0 and deviations 1."""
    means, deviations = (np.asarray(t) for t in prior)
    return len(means) == 1 and not means.any() and (deviations == 1).all()


def test_posterior_prior_is_kept_drawn_from_and_stored(trained, monkeypatch):
    import tessaly.common.generative.engine as engine_module

    engine = PlurionEngine.from_dict(trained.engine.to_dict())
    assert engine._latent_prior is None and is_standard_normal(engine._prior_tensors())
    monkeypatch.setattr(engine_module, "_PRIOR_ROWS", 1000)
    monkeypatch.setattr(engine_module, "_PASS_ROWS", 300)  # encoded in four pieces, the last a short one
    engine.fit_latent_prior(trained.feed())
    step, stored = engine._latent_prior
    means, deviations = (t.numpy() for t in engine._prior_tensors())
    assert step == int(engine.step.numpy()) and means.shape == deviations.shape == (1000, trained.config.latent_size)
    assert stored["mean_codes"].dtype == stored["log_deviation_codes"].dtype == np.uint8 and (deviations > 0).all()
    # every kept code is the posterior of a distinct training row, to within its grid's step
    # (the rows are picked without repeats: picked with them, some hundred of the thousand
    # would repeat; two rows whose posteriors lie within a step of each other may share
    # the nearest one)
    all_means, all_deviations = engine.encode(trained.feed())
    kept = stored["dimensions"]
    assert 0 < len(kept) <= trained.config.latent_size
    gap = np.abs(all_means[None, :, kept] - means[:, None, kept]).max(axis=2)
    assert len(set(gap.argmin(axis=1))) >= 995 and gap.min(axis=1).max() <= stored["mean_steps"].max() / 2 + 1e-4
    # a dimension left out is one whose posterior is the prior for every row, and is drawn from
    # it (narrowed by the temperature as every other)
    dropped = np.setdiff1d(np.arange(trained.config.latent_size), kept)
    kl = 0.5 * (all_means ** 2 + all_deviations ** 2 - 1 - np.log(all_deviations ** 2)).mean(axis=0)
    assert (kl[dropped] < 0.02).all() and (kl[kept] >= 0.005).all()  # measured on 1000 of the rows
    assert not means[:, dropped].any() and (deviations[:, dropped] == np.float32(engine.posterior_spread(1000))).all()

    # each draw is one kept row's mean plus its deviation times standard normal noise
    two = (tf.constant([[3.0], [-3.0]]), tf.constant([[0.1], [0.5]]))
    engine.latent_size, width = 1, engine.latent_size
    tf.random.set_seed(2)
    z = engine._draw_latent(tf.constant(40_000, tf.int64), *two).numpy()[:, 0]
    engine.latent_size = width
    high, low = z[z > 0], z[z < 0]
    assert abs(len(high) / len(z) - 0.5) < 0.02
    assert high.mean() == pytest.approx(3.0, abs=0.01) and high.std() == pytest.approx(0.1, rel=0.05)
    assert low.mean() == pytest.approx(-3.0, abs=0.02) and low.std() == pytest.approx(0.5, rel=0.05)

    # codes fitted about N(0, I) (the imputer's) keep a calibration for N(0, I) draws of their own
    generation, standard = engine._calibrate(), engine._calibrate(standard=True)
    assert generation[0] == standard[0] == step and not np.allclose(generation[2], standard[2])

    # the prior survives the dictionary form and a model file, and generation uses it
    buffer = io.BytesIO()
    ModelBinary.write(buffer, {"engine": engine.to_dict()})
    buffer.seek(0)
    for again in (PlurionEngine.from_dict(engine.to_dict()),
                  PlurionEngine.from_dict(ModelBinary.from_file_or_path(buffer).get_model_dict()["engine"])):
        for mine, theirs in zip((means, deviations), again._prior_tensors()):
            np.testing.assert_array_equal(theirs, mine)
        for mine, theirs in zip((generation, standard), (again._calibrate(), again._calibrate(standard=True))):
            np.testing.assert_array_equal(mine[2], theirs[2])
        out = again.synthesize(300, association_rules=trained.df_meta.associations)
        assert all(len(v) == 300 for v in out.values())
    # a prior of an encoder that trained on since is no longer drawn from
    engine.step.assign_add(1)
    assert is_standard_normal(engine._prior_tensors())
    assert engine._calibrate(standard=True) is engine._calibrate()
    engine.draw_from_posterior = False
    engine.fit_latent_prior(trained.feed())
    assert engine._latent_prior is None


def as_first_form(prior, width):
    """The stored prior in the form of files written before 8-bit codes: every dimension's
    means and deviations in half precision."""
    means, deviations = latent_codes.unpack(latent_codes.read(prior, width), width)
    return {"step": prior["step"], "means": means.astype(np.float16), "deviations": deviations.astype(np.float16)}


@pytest.mark.parametrize("first_form, change", [
    (True, lambda p: p.update(means="text")),
    (True, lambda p: p.update(means=p["means"][:, :3])),
    (True, lambda p: p.update(deviations=p["deviations"][:5])),
    (True, lambda p: p.update(deviations=-p["deviations"])),
    (True, lambda p: p.update(means=np.full_like(p["means"], np.nan))),
    (True, lambda p: p.update(means=p["means"][:0], deviations=p["deviations"][:0])),
    (True, lambda p: p.pop("step")),
    (False, lambda p: p.pop("step")),
    (False, lambda p: p.update(mean_codes="text")),
    (False, lambda p: p.update(mean_codes=p["mean_codes"].astype(np.int16))),
    (False, lambda p: p.update(mean_codes=p["mean_codes"][:, :1])),
    (False, lambda p: p.update(log_deviation_codes=p["log_deviation_codes"][:5])),
    (False, lambda p: p.update(mean_codes=p["mean_codes"][:0], log_deviation_codes=p["log_deviation_codes"][:0])),
    (False, lambda p: p.update(dimensions=p["dimensions"][::-1].copy())),
    (False, lambda p: p.update(dimensions=p["dimensions"] + 100)),
    (False, lambda p: p.update(dimensions=p["dimensions"].astype(np.float64))),
    (False, lambda p: p.update(mean_steps=-p["mean_steps"])),
    (False, lambda p: p.update(mean_offsets=p["mean_offsets"][:1])),
    (False, lambda p: p.update(mean_offsets=np.full_like(p["mean_offsets"], np.inf))),
    (False, lambda p: p.update(log_deviation_steps=np.full_like(p["log_deviation_steps"], 1e38))),
    (False, lambda p: p.update(log_deviation_offsets=np.full_like(p["log_deviation_offsets"], 100.0))),
    (False, lambda p: p.pop("log_deviation_steps")),
])
def test_a_malformed_stored_prior_is_refused(trained, first_form, change):
    engine = PlurionEngine.from_dict(trained.engine.to_dict())
    engine.fit_latent_prior(trained.feed(trained.pre.iloc[:50]))
    d = engine.to_dict()
    if first_form:
        d["latent_prior"] = as_first_form(d["latent_prior"], engine.latent_size)
    PlurionEngine.from_dict(copy.deepcopy(d))  # sound before the change
    change(d["latent_prior"])
    with pytest.raises((ValueError, KeyError)):
        PlurionEngine.from_dict(d)


def test_a_prior_of_the_first_form_is_drawn_from_and_stored_as_it_is(trained):
    engine = PlurionEngine.from_dict(trained.engine.to_dict())
    engine.fit_latent_prior(trained.feed(trained.pre.iloc[:300]))
    d = engine.to_dict()
    d["latent_prior"] = as_first_form(d["latent_prior"], engine.latent_size)
    old = PlurionEngine.from_dict(d)
    # drawn from with the deviations narrowed by the temperature, as the current form is
    expected = (d["latent_prior"]["means"].astype(np.float32),
                d["latent_prior"]["deviations"].astype(np.float32) * np.float32(old.posterior_spread(300)))
    for got, want in zip(old._prior_tensors(), expected):
        np.testing.assert_array_equal(got, want)
    stored = old.to_dict()["latent_prior"]
    assert set(stored) == {"step", "means", "deviations"} and stored["means"].dtype == np.float16
    np.testing.assert_array_equal(stored["deviations"], d["latent_prior"]["deviations"])
    assert all(len(v) == 40 for v in old.synthesize(40, association_rules=trained.df_meta.associations).values())


@pytest.mark.parametrize("rows", [1, 2000])
def test_the_codes_keep_every_used_dimension_to_within_its_grid(rows):
    rng = np.random.default_rng(rows)
    # dimensions: used (two), collapsed onto the prior, one constant, one with vanishing deviations
    means = np.stack([rng.normal(0, 2, rows), rng.normal(0, 0.5, rows), rng.normal(0, 0.02, rows),
                      np.full(rows, 1.5), rng.normal(0, 1, rows)], axis=1).astype(np.float32)
    deviations = np.stack([rng.uniform(0.05, 0.9, rows), rng.uniform(0.2, 0.4, rows), rng.uniform(0.98, 1.02, rows),
                           np.full(rows, 0.3), np.zeros(rows)], axis=1).astype(np.float32)
    stored = latent_codes.pack(means, deviations)
    assert stored["dimensions"].tolist() == [0, 1, 3, 4]
    got_means, got_deviations = latent_codes.unpack(latent_codes.read(stored, 5), 5)
    kept = [0, 1, 3, 4]
    assert np.abs(got_means[:, kept] - means[:, kept]).max() <= stored["mean_steps"].max() / 2 * 1.001 + 1e-7
    assert got_means[:, 3].tolist() == [1.5] * rows and np.allclose(got_deviations[:, 3], 0.3)
    ratio = got_deviations[:, :2] / deviations[:, :2]
    assert np.abs(np.log(ratio)).max() <= stored["log_deviation_steps"][:2].max() / 2 * 1.001 + 1e-6
    assert (got_deviations[:, 4] < 1e-5).all() and (got_deviations >= 0).all()
    assert not got_means[:, 2].any() and (got_deviations[:, 2] == 1).all()
    # once stored, the codes are what they are: storing them again gives the same
    again = latent_codes.read({k: v.copy() for k, v in stored.items()}, 5)
    for key, value in stored.items():
        np.testing.assert_array_equal(again[key], value)


def test_decode_gives_flat_columns(trained):
    out = trained.engine.decode(np.zeros((5, 1, trained.config.latent_size), dtype=np.float32))
    assert set(out) == set(trained.engine.df_value.keys()) and all(v.shape == (5,) for v in out.values())


def test_custom_loss_is_weighted_into_the_total(trained):
    engine = trained.engine
    feed = trained.feed(trained.pre.iloc[:256])
    seen = {}

    def fn(inputs, outputs, df_value):
        seen.update(inputs=set(inputs), outputs={k: tuple(v.shape) for k, v in outputs.items()})
        return tf.ones_like(tf.cast(inputs["income"], tf.float32)) * 2.0

    engine.set_custom_loss(fn, 1.5)
    try:
        tf.random.set_seed(5)
        with_custom = engine.ml_full.compute_loss(feed)
    finally:
        engine.set_custom_loss(None, 1.0)
    tf.random.set_seed(5)
    without = engine.ml_full.compute_loss(feed)
    assert float(with_custom["custom_loss"]) == pytest.approx(2.0)
    assert float(with_custom["objective"]) == pytest.approx(float(without["objective"]) + 3.0, rel=1e-4)
    # the reported total is the objective on the early-stopping scale
    assert float(with_custom["total_loss"]) == pytest.approx(float(with_custom["objective"]) * engine.loss_scale)
    k = engine.df_value["level"].num_categories_with_nan
    assert seen["outputs"]["level"] == (256, k) and "income" in seen["inputs"]


def test_private_training_clips_noises_and_learns():
    table = mixed_table(1200, seed=3)
    config = PlurionConfig(capacity=64, latent_size=8, num_microbatches=4, l2_norm_clip=1.0,
                           noise_multiplier=0.3, batch_size=256, learning_rate=3e-3)
    pipeline = Pipeline(table, config=config, private=True)
    engine = pipeline.engine
    assert engine.optimizer.differentially_private and engine.optimizer.num_microbatches == 4
    xs = engine._inputs(pipeline.feed(pipeline.pre.iloc[:256]))
    variables = engine.trainable_variables
    engine.optimizer.noise_multiplier = 0.0
    quiet, _ = engine._private_gradients(xs, variables, None)
    assert float(tf.linalg.global_norm(quiet)) <= config.l2_norm_clip + 1e-5
    engine.optimizer.noise_multiplier = config.noise_multiplier
    noisy, _ = engine._private_gradients(xs, variables, None)
    assert float(tf.linalg.global_norm([a - b for a, b in zip(noisy, quiet)])) > 0.0
    before = float(engine.ml_full.compute_loss(pipeline.feed())["total_loss"])
    pipeline.train(300, batch_size=256)
    after = float(engine.ml_full.compute_loss(pipeline.feed())["total_loss"])
    assert after < 0.8 * before
    # the latent codes of single rows would undo the privacy of training: none are kept
    engine.fit_latent_prior(pipeline.feed())
    assert engine._latent_prior is None and is_standard_normal(engine._prior_tensors())


@pytest.mark.parametrize("name, kwargs, message", [
    ("nesterov", {}, "Unknown optimizer 'nesterov'"),
])
def test_optimizer_factory_refuses_unknown_names(name, kwargs, message):
    with pytest.raises(ValueError, match=message):
        Optimizers.optimizer(name)


@pytest.mark.parametrize("kwargs, message", [
    ({"num_microbatches": 0}, "num_microbatches must be at least 1"),
    ({"l2_norm_clip": 0.0}, "l2_norm_clip must be positive"),
    ({"noise_multiplier": -1.0}, "noise_multiplier must not be negative"),
])
def test_private_optimizer_refuses_bad_settings(kwargs, message):
    settings = dict(name="optimizer", learning_rate=0.01, noise_multiplier=1.0, num_microbatches=1, l2_norm_clip=1.0)
    settings.update(kwargs)
    with pytest.raises(ValueError, match=message):
        Optimizers.optimizer_privacy("adam")(**settings)


def test_optimizer_classes_are_keras_optimizers_with_a_settable_rate():
    plain = Optimizers.optimizer("adam")(name="optimizer", learning_rate=0.01, clipnorm=None)
    assert isinstance(plain, tf.keras.optimizers.Adam) and Optimizers.optimizer("Adam") is type(plain)
    plain.learning_rate = 0.005
    assert float(plain.learning_rate) == pytest.approx(0.005) and int(plain.iterations.numpy()) == 0


def test_epsilon_is_a_float_once_set(trained):
    engine = trained.engine
    assert not hasattr(engine, "epsilon")
    engine.epsilon = np.float64(1.25)
    try:
        assert type(engine.epsilon) is float and engine.epsilon == 1.25
    finally:
        del engine.__dict__["_epsilon"]


def test_loss_scale_changes_the_reported_loss_not_the_training():
    table = mixed_table(600, seed=4)
    weights, reported = [], []
    for scale in (1.0, 0.04):
        tf.keras.utils.set_random_seed(7)
        # plain SGD: a scaled objective would change every step, where Adam would hide it
        pipeline = Pipeline(table, config=PlurionConfig(capacity=32, latent_size=4, batch_size=128,
                                                        optimizer="sgd", learning_rate=0.05))
        pipeline.engine.loss_scale = scale
        history = pipeline.train(5, batch_size=128)
        weights.append(pipeline.engine.get_weights())
        reported.append(history.history["total_loss"][-1])
        again = PlurionEngine.from_dict(pipeline.engine.to_dict())
        assert again.loss_scale == scale
    for a, b in zip(*weights):
        np.testing.assert_allclose(a, b, rtol=1e-5, atol=1e-6)
    assert reported[1] == pytest.approx(0.04 * reported[0], rel=1e-4)
    with pytest.raises(ValueError, match="loss_scale must be positive"):
        PlurionEngine.from_dict({**pipeline.engine.to_dict(), "config": {"loss_scale": 0.0}})


def test_a_new_loss_scale_rebuilds_the_compiled_step():
    pipeline = Pipeline(mixed_table(300, seed=5), config=PlurionConfig(capacity=16, latent_size=4, batch_size=64))
    pipeline.engine.set_loss_scale(1.0)
    pipeline.train(3, batch_size=64)
    pipeline.engine.set_loss_scale(0.25)
    assert pipeline.engine.train_function is None
    history = pipeline.train(3, batch_size=64)
    objective = pipeline.engine._compute_losses(pipeline.engine._inputs(pipeline.feed()))["objective"]
    # the reported total is a quarter of the objective, not the objective itself
    assert history.history["total_loss"][-1] == pytest.approx(0.25 * float(objective), rel=0.5)
    for bad in (0.0, -1.0, float("nan")):
        with pytest.raises(ValueError, match="loss_scale must be positive"):
            pipeline.engine.set_loss_scale(bad)
    assert pipeline.engine.loss_scale == 0.25


def _adam_run(optimizer, steps=3):
    """A few steps of a dense layer on an embedding whose rows are looked up once each."""
    tf.keras.utils.set_random_seed(3)
    embedding = tf.keras.layers.Embedding(7, 3)
    dense = tf.keras.layers.Dense(2)
    embedding.build((None, 1))
    dense.build((None, 3))
    codes = tf.constant([[1], [3], [6], [0]])
    target = tf.random.normal((4, 2)) * 5
    variables = embedding.trainable_variables + dense.trainable_variables

    @tf.function
    def step():
        with tf.GradientTape() as tape:
            loss = tf.reduce_mean((dense(embedding(codes)[:, 0]) - target) ** 2)
        optimizer.apply_gradients(zip(tape.gradient(loss, variables), variables))

    for _ in range(steps):
        step()
    return [v.numpy() for v in variables]


@pytest.mark.parametrize("clipnorm", [None, 1.0, 0.05])
def test_adam_matches_keras_adam(clipnorm):
    ours = _adam_run(Optimizers.optimizer("adam")(learning_rate=0.01, clipnorm=clipnorm))
    keras = _adam_run(tf.keras.optimizers.Adam(learning_rate=0.01, clipnorm=clipnorm))
    for a, b in zip(ours, keras):
        np.testing.assert_allclose(a, b, rtol=1e-5, atol=1e-6)


def test_adam_keeps_keras_path_for_what_it_does_not_fuse():
    amsgrad = Optimizers.optimizer("adam")(learning_rate=0.01, amsgrad=True)
    assert not amsgrad._fused([tf.Variable([1.0])])
    ours = _adam_run(amsgrad)
    keras = _adam_run(tf.keras.optimizers.Adam(learning_rate=0.01, amsgrad=True))
    for a, b in zip(ours, keras):
        np.testing.assert_allclose(a, b, rtol=1e-6)


def test_fused_losses_and_inputs_equal_the_values_own(trained, monkeypatch):
    engine = trained.engine
    monkeypatch.setattr(engine, "max_precision_weight", 1.0)  # the values' own gradients too
    xs = engine._inputs(trained.feed(trained.pre.iloc[:300]), fill_missing=True)
    y = tf.random.normal((300, engine.df_value.learned_output_size()), seed=2) * 3
    with tf.GradientTape(persistent=True) as tape:
        tape.watch(y)
        fused = engine._column_losses(y, xs)
        own = {k: tf.reduce_mean(v) for k, v in engine.df_value.loss(y, xs).items()}
        fused_sum, own_sum = tf.add_n(list(fused.values())), tf.add_n(list(own.values()))
    assert list(fused) == list(own)
    for key in own:
        assert float(fused[key]) == pytest.approx(float(own[key]), rel=1e-5, abs=1e-6)
    np.testing.assert_allclose(tape.gradient(fused_sum, y), tape.gradient(own_sum, y), atol=1e-6)
    from tessaly.common.generative.engine import _InputPlan

    plan = engine._plan(_InputPlan)
    assert plan.fused
    np.testing.assert_array_equal(plan.unify(xs), engine.df_value.unify_inputs(xs))


@pytest.mark.parametrize("most", [1.0, 4.0, 20.0])
@pytest.mark.parametrize("noise", [0.05, 0.5, 3.0])
def test_continuous_errors_keep_their_value_and_weigh_their_gradient_by_their_precision(trained, most, noise):
    from tessaly.common.generative.engine import _LossPlan

    engine = trained.engine
    plan = engine._plan(_LossPlan)
    xs = engine._inputs(trained.feed(trained.pre.iloc[:400]), fill_missing=True)
    # every continuous output off its input by errors of the given size
    rng = np.random.default_rng(3)
    y = rng.normal(size=(400, engine.df_value.learned_output_size())).astype(np.float32)
    for name, offset in zip(plan.continuous, plan._cont_offsets):
        given = np.nan_to_num(xs[name].numpy().reshape(-1))
        y[:, offset] = given + noise * rng.normal(size=400)
    y = tf.constant(y)
    with tf.GradientTape(persistent=True) as tape:
        tape.watch(y)
        plain = tf.unstack(plan.continuous_means(tf.transpose(y), xs))
        weighed = tf.unstack(plan.continuous_means(tf.transpose(y), xs, most))
    np.testing.assert_allclose(weighed, plain, rtol=1e-6)
    factor = np.clip(0.5 / np.array(plain), 1.0, most)
    assert len(plain) >= 2
    for i in range(len(plain)):
        np.testing.assert_allclose(tape.gradient(weighed[i], y), factor[i] * tape.gradient(plain[i], y),
                                   rtol=1e-4, atol=1e-7)
    if noise == 0.05:  # errors far below the spread of a standardised column: the most
        np.testing.assert_array_equal(factor, most)
    if noise == 3.0:  # errors beyond it: the plain gradient
        np.testing.assert_array_equal(factor, 1.0)


def test_errors_are_weighed_only_where_generation_draws_from_a_kept_posterior(trained, monkeypatch):
    engine = trained.engine
    assert engine._precision_weight() == engine.max_precision_weight > 1
    monkeypatch.setattr(engine, "draw_from_posterior", False)
    assert engine._precision_weight() == 1.0
    monkeypatch.setattr(engine, "draw_from_posterior", True)
    monkeypatch.setattr(engine.optimizer, "differentially_private", True, raising=False)
    assert engine._precision_weight() == 1.0


def gap_table(n=3000, seed=0):
    """A start date and an end after it by an exponential gap, small beside the dates' own spread."""
    rng = np.random.default_rng(seed)
    start = pd.Timestamp("2015-01-01") + pd.to_timedelta(rng.integers(0, 3650, n), unit="D")
    gap = pd.to_timedelta(rng.exponential(200, n).astype(int), unit="D")
    return pd.DataFrame({"start": start, "end": start + gap, "kind": rng.choice(["a", "b", "c"], n)})


def test_weighed_errors_keep_the_spread_between_two_dates_that_depend_on_each_other():
    table = gap_table()
    real = (table.end - table.start).dt.days.std()
    spreads = {}
    for most in (1.0, 20.0):
        tf.keras.utils.set_random_seed(3)
        pipeline = Pipeline(table, config=PlurionConfig(capacity=32, latent_size=8, batch_size=256))
        pipeline.engine.max_precision_weight = most
        pipeline.train(300, batch_size=256)
        pipeline.engine.fit_latent_prior(pipeline.feed())
        out = pipeline.generate(3000)
        spreads[most] = (out.end - out.start).dt.days.std() / real
    # the plain squared error leaves the gap to the conditional mean, about half its spread
    assert spreads[1.0] < 0.6 and spreads[20.0] > 0.75, spreads


def test_the_precision_weight_is_stored_checked_and_absent_from_older_files(trained):
    engine = trained.engine
    assert engine.max_precision_weight == PlurionConfig().max_precision_weight
    d = engine.to_dict()
    assert PlurionEngine.from_dict({**d, "config": {**d["config"], "max_precision_weight": 3.0}}
                                   ).max_precision_weight == 3.0
    older = {k: v for k, v in d["config"].items() if k != "max_precision_weight"}
    assert PlurionEngine.from_dict({**d, "config": older}).max_precision_weight == 1.0
    for bad in (0.5, float("nan")):
        with pytest.raises(ValueError, match="max_precision_weight must be at least 1"):
            PlurionEngine.from_dict({**d, "config": {**d["config"], "max_precision_weight": bad}})


@pytest.mark.parametrize("temperature, pool, spread", [(0.5, 400, 0.5), (0.3, 400 * 32, 0.6), (0.5, 400 * 32, 1.0),
                                                     (1.0, 400, 1.0)])
def test_the_posterior_temperature_narrows_the_kept_deviations_only_and_is_stored(trained, monkeypatch, temperature,
                                                                                   pool, spread):
    import tessaly.common.generative.engine as engine_module

    # a temperature holds for a pool of _PRIOR_ROWS rows; 400 kept rows of a 32 times larger
    # pool are drawn twice as wide, never wider than the whole posterior
    monkeypatch.setattr(engine_module, "_PRIOR_ROWS", pool)
    d = trained.engine.to_dict()
    at = {t: PlurionEngine.from_dict({**d, "config": {**d["config"], "posterior_temperature": t}})
          for t in (1.0, temperature)}
    # no kept posterior yet: both draw from N(0, I) itself
    assert all(is_standard_normal(engine._prior_tensors()) for engine in at.values())
    at[1.0].fit_latent_prior(trained.feed(trained.pre.iloc[:400]))
    engine = at[temperature]
    engine._latent_prior = at[1.0]._latent_prior  # the same rows, kept by the same encoder
    (means, whole), (narrow_means, narrow) = at[1.0]._prior_arrays(), engine._prior_arrays()
    np.testing.assert_array_equal(narrow_means, means)
    np.testing.assert_allclose(narrow, spread * whole, rtol=1e-5)
    # generation and its calibration draw from the narrowed posterior, in a model file too
    buffer = io.BytesIO()
    ModelBinary.write(buffer, {"engine": engine.to_dict()})
    buffer.seek(0)
    again = PlurionEngine.from_dict(ModelBinary.from_file_or_path(buffer).get_model_dict()["engine"])
    assert again.posterior_temperature == temperature
    np.testing.assert_allclose(again._prior_tensors()[1].numpy(), narrow, rtol=1e-6)


def test_the_posterior_temperature_is_checked_and_absent_from_older_files(trained):
    d = trained.engine.to_dict()
    # a file written before the temperature draws from the whole posterior
    older = {k: v for k, v in d["config"].items() if k != "posterior_temperature"}
    assert PlurionEngine.from_dict({**d, "config": older}).posterior_temperature == 1.0
    for bad in (0.0, -1.0, 1.5, float("nan")):
        with pytest.raises(ValueError, match=r"posterior_temperature must lie in \(0, 1\]"):
            PlurionEngine.from_dict({**d, "config": {**d["config"], "posterior_temperature": bad}})


def every_kind_table(n: int, seed: int = 3) -> pd.DataFrame:
    """A number with a point mass and missing cells, a plain number, a date with missing cells,
    a category with missing cells and a boolean."""
    rng = np.random.default_rng(seed)
    balance = np.where(rng.random(n) < 0.35, 0.0, rng.gamma(2.0, 500.0, n))
    balance[rng.random(n) < 0.15] = np.nan
    joined = pd.Series(pd.Timestamp("2019-01-01") + pd.to_timedelta(rng.integers(0, 900 * 24, n), unit="h"))
    joined[rng.random(n) < 0.1] = pd.NaT
    region = pd.Series(rng.choice(["north", "south", "east"], n), dtype=object)
    region[rng.random(n) < 0.1] = None
    return pd.DataFrame({"balance": balance, "age": rng.normal(40.0, 9.0, n), "joined": joined,
                         "region": region, "active": rng.random(n) < 0.3})


def test_losses_of_the_outputs_laid_along_the_rows_equal_the_values_own():
    tf.keras.utils.set_random_seed(4)
    pipeline = Pipeline(every_kind_table(700))
    engine = pipeline.engine
    engine.max_precision_weight = 1.0  # the values' own gradients too
    names = set(engine.df_value.keys())
    assert {"balance_mass", "balance_nan", "joined_nan", "region", "active"} <= names
    assert type(engine.df_value["joined"]).__name__ == "DateValue"
    # missing numbers and dates stay missing: they add no error
    xs = engine._inputs(pipeline.feed())
    assert np.isnan(xs["balance"].numpy()).any() and np.isnan(xs["joined"].numpy()).any()
    z = 2.0 * tf.random.normal((700, engine.latent_size), seed=5)
    variables = engine.decoder.trainable_variables + engine.out_proj.trainable_variables
    with tf.GradientTape(persistent=True) as tape:
        outputs, fused = engine._decoded_losses(z, xs)
        own = {k: tf.reduce_mean(v) for k, v in engine.df_value.loss(engine._decode(z), xs).items()}
        fused_sum, own_sum = tf.add_n(list(fused.values())), tf.add_n(list(own.values()))
    assert outputs is None  # the outputs were never laid out by rows
    assert list(fused) == list(own)
    for key in own:
        assert float(fused[key]) == pytest.approx(float(own[key]), rel=1e-5, abs=1e-6), key
    for a, b in zip(tape.gradient(fused_sum, variables), tape.gradient(own_sum, variables)):
        np.testing.assert_allclose(a, b, rtol=1e-4, atol=1e-5)
    # outputs asked for come by rows, with the same losses
    outputs, again = engine._decoded_losses(z, xs, outputs=True)
    np.testing.assert_allclose(outputs, engine._decode(z), rtol=1e-5, atol=1e-5)
    for key in own:
        assert float(again[key]) == pytest.approx(float(own[key]), rel=1e-5, abs=1e-6), key


def test_training_reports_each_loss_as_its_mean_over_the_steps(trained):
    engine = trained.engine
    batches = [trained.feed(trained.pre.iloc[i * 256:(i + 1) * 256]) for i in range(3)]
    seen = []
    compute = engine._compute_losses

    def recorded(*args, **kwargs):
        losses = compute(*args, **kwargs)
        if tf.executing_eagerly():
            seen.append({k: float(v) for k, v in losses.items()})
        return losses

    engine.loss_means.reset_state()
    state = [v.numpy() for v in engine.optimizer.variables]
    weights, step = engine.get_weights(), int(engine.step.numpy())
    with unittest.mock.patch.object(engine, "_compute_losses", recorded):
        for batch in batches:
            logs = engine.train_step(batch)
        # several steps a call report the same figures, by name
        engine.set_steps_per_execution(3)
        history = engine.fit(tf.data.Dataset.from_tensors(batches[0]).repeat(3), epochs=1, verbose=0)
        engine.set_steps_per_execution(1)
    # the module's engine as it was trained
    engine.set_weights(weights)
    engine.step.assign(step)
    for variable, value in zip(engine.optimizer.variables, state):
        variable.assign(value)
    keys = ["total_loss", "reconstruction_loss", "kl_loss", *(n + "-loss" for n in engine.df_value.keys())]
    assert list(logs) == keys
    for key in keys:
        assert float(logs[key]) == pytest.approx(np.mean([s[key] for s in seen]), rel=1e-5), key
    assert sorted(history.history) == sorted(keys)
    assert all(isinstance(v[-1], float) and np.isfinite(v[-1]) for v in history.history.values())
    engine.loss_means.reset_state()
    assert all(float(v) == 0.0 for v in engine.loss_means.result().values())
    # the means are no weights of the engine: a model file holds none of them
    assert not {id(v) for v in engine.loss_means.variables} & {id(v) for v in engine.weights}


def test_loss_plan_leaves_other_values_their_own_loss(trained):
    from tessaly.common.generative.engine import _LossPlan

    class Doubled(CategoricalValue):
        def loss(self, y, xs):
            return 2.0 * super().loss(y, xs)

    values = dict(trained.engine.df_value.items())
    name = next(n for n, v in values.items() if type(v) is CategoricalValue)
    odd = Doubled(name, values[name].num_categories)
    plan = _LossPlan(type(trained.engine.df_value)(name="df", values={**values, name: odd}))
    assert plan.others == [name] and name not in plan.categorical


@pytest.mark.parametrize("with_rules", [False, True])
def test_joint_draw_keeps_every_columns_distribution(trained, with_rules):
    from tessaly.common.generative.engine import _Sampler

    engine = trained.engine
    rules = trained.df_meta.associations if with_rules else []
    sampler = _Sampler.build(engine, rules)
    assert sampler is not None and ("level" in sampler.names) != with_rules
    engine._calibrate()
    _, scale, shift = engine._calibration
    z = tf.repeat(tf.random.normal((1, engine.latent_size), seed=5), 100_000, axis=0)
    tf.random.set_seed(11)
    joint = engine._generate_graph(z, tf.constant(scale), tf.constant(shift), rules, sampler)
    alone = engine._generate_graph(z, tf.constant(scale), tf.constant(shift), rules)
    assert list(joint) == list(alone)
    for name in sampler.names:
        value = engine.df_value[name]
        k = value.num_categories_with_nan
        ours = np.bincount(joint[name].numpy(), minlength=k) / len(z)
        theirs = np.bincount(alone[name].numpy(), minlength=k) / len(z)
        np.testing.assert_allclose(ours, theirs, atol=0.01)
        # a code the training data never held is never drawn
        assert not ours[value.frequencies.numpy() == 0].any()


def test_joint_draw_follows_the_softmax_over_the_drawable_codes_only(trained):
    from tessaly.common.generative.engine import _Sampler, _output_spans

    engine = trained.engine
    engine._calibrate()
    _, scale, shift = engine._calibration
    names = [n for n in ("level", "sub") if n in engine.df_value]
    drawable = [np.ones(engine.df_value[n].num_categories_with_nan, bool) for n in names]
    drawable[-1][1] = False  # a hole inside the block of the last value: code 1 is never drawn
    sampler = _Sampler(engine, names, drawable)
    z = tf.repeat(tf.random.normal((1, engine.latent_size), seed=3), 100_000, axis=0)
    drawn = engine._generate_graph(z, tf.constant(scale), tf.constant(shift), [], sampler)
    y = (engine._decode(z[:1]) * scale + shift).numpy()[0]
    spans = _output_spans(engine.df_value)
    for name, keep in zip(names, drawable):
        value = engine.df_value[name]
        logits = value.sampling_logits(tf.constant(y[None, slice(*spans[name])])).numpy()[0] / value.temperature
        expected = np.where(keep, np.exp(logits - logits[keep].max()), 0.0)
        expected /= expected.sum()
        ours = np.bincount(drawn[name].numpy(), minlength=len(keep)) / len(z)
        np.testing.assert_allclose(ours, expected, atol=0.01)
        assert not ours[~keep].any()


def test_native_joint_draw_draws_as_the_graph_does(trained):
    """Without rules a batch's codes are drawn natively from the graph's block of logits: each
    value's codes come out as the graph's own joint draw gives them, every other output equal."""
    from tessaly.common.generative.engine import _SampledBatch, _Sampler

    engine = trained.engine
    scale, shift, _ = (tf.constant(x) if i < 2 else x for i, x in enumerate(engine._generation_inputs([])))
    graphs = engine._generation_function([])
    assert graphs.pieces is not None and isinstance(graphs.sampler, _Sampler)
    z = np.repeat(tf.random.normal((1, engine.latent_size), seed=5).numpy(), 100_000, axis=0)
    batch = _SampledBatch(graphs.sampler, len(z), 17)
    batch.add(0, graphs.sampler.block_logits(engine.decoder(z), *engine._calibrated_output(scale, shift)).numpy())
    native = batch.result()
    tf.random.set_seed(11)
    graph = engine._generate_graph(tf.constant(z), scale, shift, [], graphs.sampler)
    assert list(native) == list(graph) == list(engine.df_value.keys())
    for name, value in engine.df_value.items():
        ours, theirs = np.asarray(native[name]).reshape(-1), np.asarray(graph[name]).reshape(-1)
        assert len(ours) == len(z)
        if name in graphs.sampler.names:
            k = value.num_categories_with_nan
            np.testing.assert_allclose(np.bincount(ours, minlength=k) / len(z),
                                       np.bincount(theirs, minlength=k) / len(z), atol=0.01)
        else:
            np.testing.assert_allclose(ours, theirs, rtol=1e-4, atol=1e-4)
    # with rules the codes come out of the graph
    assert engine._generation_function(trained.df_meta.associations).pieces is None


@pytest.mark.parametrize("piece", [50, 64, 1000, 2500])
def test_a_batch_drawn_in_pieces_is_the_batch_of_one_pass(trained, monkeypatch, piece):
    """A batch longer than a piece runs the graph a piece of rows at a time and draws each
    piece's codes as it comes (pieces inside and across the code draw's chunks, the last one
    shorter): the same rows under a seed as one pass (codes equal, numbers to float precision),
    batches drawn ahead included."""
    from tessaly.common.generative import engine as engine_module

    engine = trained.engine
    drawn = []
    for rows in (10_000, piece):
        monkeypatch.setattr(engine_module, "_BLOCK_ROWS", rows)
        engine.__dict__.pop("_generation_graphs", None)  # traced again with this piece size
        tf.random.set_seed(4)
        drawn.append((engine.synthesize(2500), list(engine.synthesize_batches([2500, 2500, 700]))))
    engine.__dict__.pop("_generation_graphs", None)
    (one_pass, ahead), (pieces_synthesized, pieces_ahead) = drawn
    assert [len(b["level"]) for b in pieces_ahead] == [2500, 2500, 700]
    for ours, theirs in zip([pieces_synthesized, *pieces_ahead], [one_pass, *ahead]):
        assert list(ours) == list(theirs)
        for name in theirs:
            if name in engine._generation_function([]).sampler.names:
                np.testing.assert_array_equal(ours[name], theirs[name])
            else:
                # a product of other row counts may round the last bit otherwise
                np.testing.assert_allclose(ours[name], theirs[name], rtol=1e-5, atol=1e-5)


def test_folded_input_projection_encodes_and_trains_as_the_layers_do(trained):
    engine = trained.engine
    assert engine._foldable_first_layer() is not None
    xs = engine._inputs(trained.feed(trained.pre.iloc[:200]), fill_missing=True)
    with tf.GradientTape(persistent=True) as tape:
        folded = engine._encode(xs)
        layered = engine.encoding(engine.encoder(engine.in_proj(engine.df_value.unify_inputs(xs))))
        sums = [tf.reduce_sum(m * 1.3 + s) for m, s in (folded, layered)]
    for a, b in zip(folded, layered):
        np.testing.assert_allclose(a, b, rtol=1e-5, atol=1e-5)
    variables = engine.in_proj.trainable_variables + engine.encoder.trainable_variables
    for a, b in zip(tape.gradient(sums[0], variables), tape.gradient(sums[1], variables)):
        np.testing.assert_allclose(a, b, rtol=1e-4, atol=1e-4)


@pytest.mark.parametrize("with_rules", [False, True])
def test_batches_drawn_ahead_are_the_batches_drawn_one_by_one(trained, with_rules):
    """And TensorFlow's seed fixes them: the same seed draws the same rows, another seed others."""
    engine, rules = trained.engine, trained.df_meta.associations if with_rules else []
    counts = [70, 200, 200, 5]
    tf.random.set_seed(21)
    one_by_one = [engine.synthesize(c, association_rules=rules) for c in counts]
    tf.random.set_seed(21)
    ahead = list(engine.synthesize_batches(counts, association_rules=rules))
    tf.random.set_seed(22)
    other = engine.synthesize(counts[0], association_rules=rules)
    assert len(ahead) == len(counts)
    for a, b, count in zip(ahead, one_by_one, counts):
        assert list(a) == list(b)
        for name in a:
            assert a[name].shape[0] == count
            np.testing.assert_array_equal(a[name], b[name])
    for name in ("level", "income"):
        assert not np.array_equal(other[name], one_by_one[0][name])
    # a caller that stops early leaves nothing running
    batches = engine.synthesize_batches([50, 50, 50], association_rules=rules)
    next(batches)
    batches.close()
    assert list(engine.synthesize_batches([], association_rules=rules)) == []


def test_an_error_of_the_generation_thread_reaches_the_caller(trained, monkeypatch):
    """Raised where the caller waits for the batch's pieces, not a wait without end; the batches
    before it come out."""
    from tessaly.common.generative import engine as engine_module

    calls, generate = [], engine_module._generate_pieces

    def failing(*args):
        calls.append(1)
        if len(calls) == 2:
            raise RuntimeError("graph failed")
        generate(*args)

    monkeypatch.setattr(engine_module, "_generate_pieces", failing)
    batches = trained.engine.synthesize_batches([40, 40, 40])
    assert len(next(batches)["level"]) == 40
    with pytest.raises(RuntimeError, match="graph failed"):
        next(batches)


@pytest.mark.parametrize("width", [1, 7, 32])
def test_latent_draws_are_independent_standard_normals(width):
    from scipy import stats

    from tessaly.common.generative.engine import _standard_normal

    tf.random.set_seed(4)
    z = _standard_normal(tf.constant(200_000, tf.int64), width).numpy()
    assert z.shape == (200_000, width) and z.dtype == np.float32
    for column in z.T:
        assert stats.kstest(column, "norm").statistic < 0.005
    if width > 1:
        # the columns are uncorrelated, and so are their squares: each pair from one radius and
        # angle is independent, not only uncorrelated
        for values in (z, z ** 2):
            c = np.corrcoef(values.T)
            assert np.abs(c[~np.eye(width, dtype=bool)]).max() < 0.015


def test_latent_fit_of_unknown_inputs_reaches_the_objectives_minimum():
    """With a linear decoder and a squared loss the fit's objective has its minimum in closed
    form; two nearly parallel latent directions make it ill-conditioned, where too few or too
    small Adam steps stop short of it."""
    from tessaly.common.generative import engine as engine_module

    class Values:
        def loss(self, y, xs):
            return {"a-loss": tf.reduce_sum(tf.square(y - xs["a"]), axis=1)}

    class LinearEngine:
        beta = 0.8
        df_value = Values()

        def __init__(self, w):
            self.w = tf.constant(w)

        def _decode(self, z):
            return z @ self.w

    rng = np.random.default_rng(0)
    latent, width, rows = 8, 12, 64
    w = rng.normal(size=(latent, width)).astype(np.float32)
    w[1] = w[0] + 0.05 * w[1]
    x = (1.5 * rng.normal(size=(rows, latent)).astype(np.float32)) @ w
    prior = engine_module._FIT_PRIOR * LinearEngine.beta
    exact = np.linalg.solve(2 * w @ w.T + prior * np.eye(latent), 2 * w @ x.T).T
    fitted = engine_module._fit_latent(LinearEngine(w), tf.zeros([rows, latent]), {"a": tf.constant(x)}, {},
                                       tf.constant(engine_module._FIT_STEPS)).numpy()
    assert np.abs(fitted - exact).max() < 0.01 * np.abs(exact).max()



def test_training_hides_whole_columns_from_the_encoder_as_missing(table):
    """A number or date with a missing flag, and a category, are hidden with all their inputs
    at once, each in its own rows, as a missing cell reads; a number that cannot show itself
    missing never is.  The losses still see the whole row."""
    from tessaly.common.generative.engine import _CATEGORY_HIDING, _HIDDEN_SHARE, _HidingPlan

    tf.keras.utils.set_random_seed(4)
    pipeline = Pipeline(table.assign(exact=np.linspace(0.0, 1.0, len(table))))
    engine = pipeline.engine
    plan = _HidingPlan(engine.df_value)
    assert "exact" in engine.df_value.keys() and "exact" not in plan.hideable
    assert {"income", "income_nan", "joined", "joined_nan", "level", "sub"} <= plan.hideable
    xs = engine._inputs(pipeline.feed())
    hidden = {k: v.numpy() for k, v in plan.hide(xs, _HIDDEN_SHARE).items()}
    xs = {k: v.numpy() for k, v in xs.items()}
    np.testing.assert_array_equal(hidden["exact"], xs["exact"])
    was_missing = np.isnan(xs["income"])
    shown = np.isnan(hidden["income"]) & ~was_missing
    assert abs(shown.mean() - _HIDDEN_SHARE * (1 - was_missing.mean())) < 0.02
    assert (hidden["income_nan"][shown] == 2).all()
    np.testing.assert_array_equal(hidden["income_nan"][~shown], xs["income_nan"][~shown])
    date = np.isnan(hidden["joined"]) & ~np.isnan(xs["joined"])
    children = [v.name for v in engine.df_value["joined"].child_values]
    assert children and all((hidden[c][date] == 0).all() for c in children)
    assert (hidden["joined_nan"][date] == 2).all()
    level = (hidden["level"] == 0) & (xs["level"] != 0)
    # a category is hidden more often than a number
    assert abs(level.mean() - _CATEGORY_HIDING * _HIDDEN_SHARE * (xs["level"] != 0).mean()) < 0.02
    assert abs((level & shown).mean() - level.mean() * shown.mean()) < 0.01  # drawn apart
    # the encoder sees hidden cells only where the engine learns to impute; the losses see the rows
    # as they were
    feed = engine._inputs(pipeline.feed())
    seen = []
    for share in (0.0, _HIDDEN_SHARE):
        engine.set_hidden_share(share)
        with unittest.mock.patch.object(engine, "_encode", wraps=engine._encode) as encode, \
                unittest.mock.patch.object(engine, "_column_losses", wraps=engine._column_losses) as losses:
            engine._compute_losses(feed, training=True)
        seen.append(np.isnan(encode.call_args.args[0]["income"].numpy()).mean())
        np.testing.assert_array_equal(losses.call_args.args[1]["income"].numpy(), xs["income"])
    assert seen[0] == was_missing.mean() and seen[1] > was_missing.mean() + 0.05
    assert PlurionEngine.from_dict(engine.to_dict()).hidden_share == _HIDDEN_SHARE
    for share in (-0.1, 1.0, float("nan")):
        with pytest.raises(ValueError, match="hidden_share must lie in"):
            engine.set_hidden_share(share)


def test_calibration_brings_generated_marginals_to_the_training_ones(trained):
    """Given frequencies far from what the decoder gives, and a continuous output moved off its
    scale, the calibrated outputs of generation's draws have the training marginals."""
    from tessaly.common.generative.engine import _output_spans

    engine = PlurionEngine.from_dict(trained.engine.to_dict())
    engine.fit_latent_prior(trained.feed())
    spans = _output_spans(engine.df_value)
    level = engine.df_value["level"]
    target = level.frequencies.numpy()[::-1].copy()
    level.frequencies.assign(target)
    lo, _ = spans["income"]
    dense = engine._output_layer()
    dense.kernel[:, lo].assign(dense.kernel[:, lo] * 1.5)
    dense.bias[lo].assign(dense.bias[lo] + 0.7)
    _, scale, shift = engine._calibrate()
    tf.random.set_seed(3)
    y = engine._decode(engine._draw_latent(tf.constant(20_000, tf.int64), *engine._prior_tensors())).numpy()
    y = y * scale + shift
    logits = y[:, slice(*spans["level"])]
    probs = np.exp(logits - logits.max(axis=1, keepdims=True))
    # the codes' frequencies lay up to 0.22 off the reversed ones; sharp rows move slowly
    np.testing.assert_allclose((probs / probs.sum(axis=1, keepdims=True)).mean(axis=0), target, atol=0.05)
    ordinary = y[:, slice(*spans["income_nan"])].argmax(axis=1) == 1
    column = y[ordinary, lo]
    assert abs(column.mean()) < 0.05 and column.std() == pytest.approx(1.0, abs=0.05)


@pytest.mark.parametrize("logits", [
    [[0.0, 1.0, 1.0], [1.0, 1.0, 0.0], [0.5, 0.5, 2.0]],  # ties: the first largest counts
    [[0.0, 2.0], [1.0, 1.0]], [[0.3, -1.0, 0.3, 0.2]], [[0.1]]])
def test_argmax_is_one_is_argmax_equal_to_one(logits):
    from tessaly.common.generative.engine import _argmax_is_one

    rows = np.array(logits, dtype=np.float64)
    np.testing.assert_array_equal(_argmax_is_one(np.ascontiguousarray(rows.T)), rows.argmax(axis=1) == 1)


@pytest.mark.parametrize("wins, losses, both, clearly", [
    (30, 10, 500, True),    # 20 more right, beyond 2 sd of 40 split cells
    (15, 10, 500, False),   # 5 more right of 25 split cells: a coin does that
    (7, 0, 700, True),      # 7 of 720 cells (1 %), every one of them the same way
    (40, 33, 0, False),     # 7 more of 73 split cells: noise
    (0, 0, 720, False),     # the same fills
])
def test_a_fill_replaces_another_only_when_it_is_clearly_better(wins, losses, both, clearly):
    from tessaly.common.generative.engine import _clearly_better

    a = np.array([True] * wins + [False] * losses + [True] * both)
    b = np.array([False] * wins + [True] * losses + [True] * both)
    assert _clearly_better(a, b) is clearly
    assert not _clearly_better(b, a)


@pytest.mark.parametrize("fill, led, true, has_missing, share", [
    # the led pool is right and sure where the fill hesitates: all of it
    ([[0.5, 0.5], [0.5, 0.5]], [[0.9, 0.1], [0.1, 0.9]], [0, 1], False, 1.0),
    # the fill is right and the led pool wrong: none of it
    ([[0.9, 0.1], [0.1, 0.9]], [[0.1, 0.9], [0.9, 0.1]], [0, 1], False, 0.0),
    # each right on one cell, sure where right: a half of each
    ([[0.99, 0.01], [0.5, 0.5]], [[0.5, 0.5], [0.01, 0.99]], [0, 1], False, 0.5),
    # code 0 stands for "missing", which no fill gives: its probability counts for neither, so
    # the fill, surer than the led pool among the other codes, keeps it all
    ([[0.9, 0.09, 0.01], [0.9, 0.01, 0.09]], [[0.0, 0.6, 0.4], [0.0, 0.4, 0.6]], [1, 2], True, 0.0),
    # equal blends: the first, no share
    ([[0.6, 0.4]], [[0.6, 0.4]], [0], False, 0.0),
])
def test_the_led_pools_share_maximises_the_held_back_likelihood(fill, led, true, has_missing, share):
    from tessaly.common.generative.engine import _led_share

    assert _led_share(np.array(fill), np.array(led), np.array(true), has_missing) == share


def test_the_mode_needs_less_evidence_to_give_way_than_another_fill():
    from tessaly.common.generative.engine import _MODE_Z, _clearly_better

    # 76 against 54 of 130 split cells: 1.93 deviations
    a = np.array([True] * 76 + [False] * 54 + [True] * 400)
    b = np.array([False] * 76 + [True] * 54 + [True] * 400)
    assert not _clearly_better(a, b)
    assert _clearly_better(a, b, _MODE_Z)
    assert not _clearly_better(b, a, _MODE_Z)


@pytest.mark.parametrize("gains, closer", [
    ([1.0] * 50 + [-1.0] * 30, True),     # 20 of 80 cells the same size of gain: 2.2 standard errors
    ([1.0] * 50 + [-1.0] * 42, False),    # 8 of 92: 0.8
    ([0.0] * 100, False),                 # the same fills
    ([5.0], False),                       # one cell tells nothing
])
def test_a_number_keeps_its_reconstruction_only_where_it_errs_clearly_less_than_the_median(gains, closer):
    from tessaly.common.generative.engine import _clearly_closer

    median_errors = np.full(len(gains), 10.0)
    assert _clearly_closer(median_errors - np.array(gains), median_errors) is closer
    assert not _clearly_closer(median_errors, median_errors - np.array(gains))


@pytest.mark.parametrize("stored, dtype, cell", [
    (2.5, np.dtype("int64"), 2),  # a whole number for a column of integers (half to even)
    (3.7, np.dtype("int64"), 4),
    (3.7, np.dtype("float64"), 3.7),
    ("2021-05-14T00:00:00", np.dtype("datetime64[ns]"), pd.Timestamp("2021-05-14")),
    ("2021-05-14T12:00:00+02:00", pd.DatetimeTZDtype(tz="Europe/Paris"),
     pd.Timestamp("2021-05-14 12:00", tz="Europe/Paris")),
    ("2021-05-14T10:00:00+00:00", np.dtype("datetime64[ns]"), pd.Timestamp("2021-05-14 10:00")),
    (93_600_000_000_000.0, np.dtype("timedelta64[ns]"), pd.Timedelta(93_600_000_000_000)),  # 26 hours
])
def test_a_kept_median_becomes_a_cell_of_its_column(stored, dtype, cell):
    import types

    from tessaly.common.generative.engine import PlurionEngine

    engine = types.SimpleNamespace(number_fills={"a": stored})
    value = PlurionEngine.number_fill(engine, "a", dtype)
    assert value == cell and type(value) is type(cell)
    column = pd.Series([cell, cell], dtype=dtype).mask([True, False], value)
    assert column.dtype == dtype


class _Quadratic:
    """An engine whose decoding is its code and whose loss is sum_j c_j z_j^2 / 2 after a
    rotation: its curvature is R diag(c) R^T everywhere."""

    beta = 1.0

    def __init__(self, curvature, rotation):
        self.c = tf.constant(curvature, tf.float32)
        self.r = tf.constant(rotation, tf.float32)
        self.df_value = self

    def _decode(self, z):
        return z

    def loss(self, y, xs):
        turned = tf.matmul(y, self.r)
        return {"a-loss": 0.5 * tf.reduce_sum(self.c * tf.square(turned), axis=1)}


@pytest.mark.parametrize("rotation", ["none", "within the flattened plane"])
def test_draws_about_a_fitted_code_depend_on_its_curvature_alone(rotation):
    """Both curvatures are negative along the first two directions, which the cut flattens
    into one space; the order of their eigenvalues there, or a turn within it, must not
    change a draw, as it does where the draws follow the eigenvectors eigh picks."""
    from tessaly.common.generative.engine import _FIT_PRIOR, _laplace_draws

    z = tf.constant([[0.3, -0.2, 0.5, 1.0]])
    angle = 0.7
    turn = np.eye(4, dtype=np.float32)
    if rotation != "none":
        turn[:2, :2] = [[np.cos(angle), -np.sin(angle)], [np.sin(angle), np.cos(angle)]]
    first = _laplace_draws(_Quadratic([-1.0, -1.5, 2.0, 3.0], np.eye(4)), z, {}, {}, tf.constant(500)).numpy()
    second = _laplace_draws(_Quadratic([-1.5, -1.0, 2.0, 3.0], turn), z, {}, {}, tf.constant(500)).numpy()
    np.testing.assert_allclose(first, second, atol=1e-5)
    # and they spread as the cut curvature says: 1 / (max(c, 0) + p) along each direction
    spread = np.var(first - z.numpy(), axis=0)
    np.testing.assert_allclose(spread, 1.0 / (np.array([0.0, 0.0, 2.0, 3.0]) + _FIT_PRIOR), rtol=0.2)
