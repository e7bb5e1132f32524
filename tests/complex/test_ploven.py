"""Linked tables: table rounds, key links and their clusters, learning and generating a chain of
tables whose generated foreign keys name generated parent rows."""

import re

import numpy as np
import pandas as pd
import pytest
import scipy.cluster.vq as vq
import tensorflow as tf

from tessaly.complex.ploven import ForeignKey, PlovenSynthesizer, PrimaryKey
from tessaly.config import PlurionConfig
from tessaly.metadata.factory import MetaExtractor
from tessaly.metadata.value import Integer
from tessaly.model import ContinuousModel, DeepCategorical, Histogram

TYPE_TEXT = "Argument '{}' has incorrect type (expected {}, got {})"
CYCLE = "Encountered circular dependency in foreign keys."


def fast_config():
    return PlurionConfig(capacity=32, latent_size=8, batch_size=64)


def chain_frames(seed=0):
    """A (60 rows) is the parent of B (150), B of C (300)."""
    rng = np.random.default_rng(seed)
    a = pd.DataFrame({"a_id": np.arange(60), "x": rng.normal(size=60)})
    b = pd.DataFrame({"b_id": np.arange(150), "a_ref": rng.integers(0, 60, 150),
                      "y": rng.choice(["p", "q"], 150).astype(object)})
    c = pd.DataFrame({"c_id": np.arange(300), "b_ref": rng.integers(0, 150, 300), "z": rng.normal(size=300)})
    return {"A": a, "B": b, "C": c}


def metas_of(frames, order=None):
    return {name: MetaExtractor.extract(frames[name]) for name in (order or list(frames))}


def chain_links(metas):
    return [ForeignKey(metas["A"]["a_id"], metas["B"]["a_ref"]),
            ForeignKey(metas["B"]["b_id"], metas["C"]["b_ref"])]


def key_meta(name, n):
    return Integer(name, categories=np.arange(n, dtype=np.int64))


@pytest.fixture(scope="module")
def chain():
    """A chain given in the order C, B, A, learned once; read-only for its users."""
    frames = chain_frames()
    before = {name: df.copy() for name, df in frames.items()}
    metas = metas_of(frames, order=["C", "B", "A"])
    synth = PlovenSynthesizer(metas, chain_links(metas), config=fast_config())
    synth.learn(frames, num_iterations=50)
    return synth, frames, before


# ---------------------------------------------------------------------------
# construction and table rounds

def test_chain_given_children_first_is_ordered_parents_first_and_copies_carry_the_links():
    frames = chain_frames()
    metas = metas_of(frames, order=["C", "B", "A"])
    caller_ref_meta = metas["B"]["a_ref"]
    synth = PlovenSynthesizer(metas, chain_links(metas), config=fast_config())

    assert synth.rounds == [["A"], ["B"], ["C"]]
    assert synth.order == ["A", "B", "C"]
    assert synth.dependencies == {"B": ["A"], "C": ["B"]}
    assert list(synth.df_metas) == ["C", "B", "A"] == list(synth._synthesizers)
    link_a, link_b = synth.df_metas["A"].primary_key, synth.df_metas["B"].primary_key
    assert synth.df_metas["C"].primary_key is None
    assert synth.df_metas["B"].foreign_keys == [link_a] and synth.df_metas["C"].foreign_keys == [link_b]
    assert synth.df_metas["A"].foreign_keys == []
    # 60 parent ids give the default cap of 50 codes
    code_meta = synth.df_metas["B"]["a_ref"]
    assert isinstance(code_meta, Integer) and code_meta is not caller_ref_meta
    assert code_meta.categories == list(range(50))
    assert code_meta.unit_meta.name == "diff_a_ref" and code_meta.unit_meta.categories == [0, 1]
    assert code_meta.nan_freq == 0.0
    # the caller's table meta still holds its own column meta; the links hold the caller's metas
    assert metas["B"]["a_ref"] is caller_ref_meta
    assert link_a.foreign_metas == [caller_ref_meta]
    assert caller_ref_meta.df_name == "B"
    assert all(s.df_meta is synth.df_metas[n] for n, s in synth._synthesizers.items())


@pytest.mark.parametrize("names", [pytest.param(["T1", "T2"], id="two_tables"), pytest.param([], id="empty")])
def test_tables_without_foreign_keys_form_one_round_in_the_given_order(names):
    frames = {n: pd.DataFrame({"v": np.arange(20) % 3}) for n in names}
    synth = PlovenSynthesizer(metas_of(frames), [])
    assert synth.rounds == [names] and synth.order == names
    assert synth.dependencies == {}
    assert all(m.primary_key is None and m.foreign_keys == [] for m in synth.df_metas.values())


def test_child_of_round_zero_and_round_one_parents_lies_in_round_two():
    frames = {"P": pd.DataFrame({"p": np.arange(10)}),
              "Q": pd.DataFrame({"q": np.arange(10), "p_ref": np.arange(10)}),
              "R": pd.DataFrame({"r": np.arange(10), "p_ref": np.arange(10), "q_ref": np.arange(10)})}
    metas = metas_of(frames, order=["R", "Q", "P"])
    links = [ForeignKey(metas["P"]["p"], metas["R"]["p_ref"]), ForeignKey(metas["P"]["p"], metas["Q"]["p_ref"]),
             ForeignKey(metas["Q"]["q"], metas["R"]["q_ref"])]
    synth = PlovenSynthesizer(metas, links)
    assert synth.rounds == [["P"], ["Q"], ["R"]]
    assert synth.dependencies == {"R": ["P", "Q"], "Q": ["P"]}
    # two children of one key column share one link, and their code metas the categories
    link = synth.df_metas["P"].primary_key
    assert link in synth.df_metas["Q"].foreign_keys and link in synth.df_metas["R"].foreign_keys
    assert link.foreign_keys == ["p_ref", "p_ref"]
    assert synth.df_metas["Q"]["p_ref"].categories == synth.df_metas["R"]["p_ref"].categories == list(range(10))


def test_child_with_two_columns_to_one_parent_key_lists_the_parent_and_the_link_once():
    frames = {"P": pd.DataFrame({"p": np.arange(3)}),
              "K": pd.DataFrame({"from_p": [0, 1, 2, 0], "to_p": [1, 2, 0, 0]})}
    metas = metas_of(frames)
    synth = PlovenSynthesizer(metas, [ForeignKey(metas["P"]["p"], metas["K"]["from_p"]),
                                      ForeignKey(metas["P"]["p"], metas["K"]["to_p"])])
    link = synth.df_metas["P"].primary_key
    assert synth.dependencies == {"K": ["P"]}
    assert synth.df_metas["K"].foreign_keys == [link]
    assert link.foreign_keys == ["from_p", "to_p"]
    for col in ("from_p", "to_p"):
        assert synth.df_metas["K"][col].categories == [0, 1, 2]


@pytest.mark.parametrize("edges", [
    pytest.param([("T", "id", "T", "parent")], id="own_parent"),
    pytest.param([("T", "id", "U", "t_ref"), ("U", "id", "T", "u_ref")], id="two_table_cycle"),
])
def test_circular_dependencies_are_refused(edges):
    frames = {"T": pd.DataFrame({"id": np.arange(5), "parent": np.arange(5), "u_ref": np.arange(5)}),
              "U": pd.DataFrame({"id": np.arange(5), "t_ref": np.arange(5)})}
    metas = metas_of(frames)
    links = [ForeignKey(metas[p][pk], metas[c][fk]) for p, pk, c, fk in edges]
    with pytest.raises(ValueError, match=re.escape(CYCLE)):
        PlovenSynthesizer(metas, links)


def test_foreign_key_to_a_parent_missing_from_the_tables_raises_key_error():
    frames = {"P": pd.DataFrame({"p": np.arange(5)}), "K": pd.DataFrame({"p_ref": np.arange(5)})}
    metas = metas_of(frames)
    link = ForeignKey(metas["P"]["p"], metas["K"]["p_ref"])
    metas["P"]["p"].df_name = "P"  # the table itself is not handed over, so nothing else names it
    with pytest.raises(KeyError, match="P"):
        PlovenSynthesizer({"K": metas["K"]}, [link])


@pytest.mark.parametrize("args, name, expected, got", [
    pytest.param(([], []), "df_metas", "dict", "list", id="df_metas_list"),
    pytest.param(({}, ()), "foreign_keys", "list", "tuple", id="foreign_keys_tuple"),
    pytest.param(({}, None), "foreign_keys", "list", "NoneType", id="foreign_keys_none"),
    pytest.param(({}, [], ()), "type_overrides", "list", "tuple", id="type_overrides_tuple"),
])
def test_constructor_argument_types(args, name, expected, got):
    with pytest.raises(TypeError, match=re.escape(TYPE_TEXT.format(name, expected, got))):
        PlovenSynthesizer(*args)


def test_default_configuration_is_one_record_shared_by_every_table():
    frames = {"T1": pd.DataFrame({"v": np.arange(20) % 3}), "T2": pd.DataFrame({"w": np.arange(20) % 4})}
    synth = PlovenSynthesizer(metas_of(frames), [], None, None)
    c1, c2 = (s.config for s in synth._synthesizers.values())
    assert c1 is c2 and isinstance(c1, PlurionConfig)
    assert all(s.type_overrides == [] for s in synth._synthesizers.values())


@pytest.mark.parametrize("parent_rows, codes", [(40, 40), (200, 50), (800, 100), (5000, 100)])
def test_a_parent_key_is_clustered_by_its_row_count(parent_rows, codes):
    """Eight rows per cluster, at least 50 clusters (never more than rows) and at most 100."""
    frames = {"P": pd.DataFrame({"p_id": np.arange(parent_rows), "x": np.zeros(parent_rows)}),
              "K": pd.DataFrame({"p_ref": np.arange(10) % parent_rows})}
    metas = metas_of(frames)
    synth = PlovenSynthesizer(metas, [ForeignKey(metas["P"]["p_id"], metas["K"]["p_ref"])], config=fast_config())
    (link,) = synth.df_metas["K"].foreign_keys
    assert link.codes == codes
    assert list(synth.df_metas["K"]["p_ref"].categories) == list(range(codes))


@pytest.mark.parametrize("given, beta, layers", [
    pytest.param({}, 0.3, 3, id="defaults"),
    pytest.param({"beta": 0.5, "num_layers": 6}, 0.5, 6, id="heavier_and_deeper_kept"),
])
def test_child_engines_take_a_heavier_kl_weight_and_a_deeper_stack(given, beta, layers):
    """A light KL weight and a shallow stack blur the child's values across parent clusters."""
    frames = chain_frames()
    metas = metas_of(frames)
    config = PlurionConfig(capacity=32, latent_size=8, **given)
    before = repr(config)
    synth = PlovenSynthesizer(metas, chain_links(metas), config=config)
    assert synth._synthesizers["A"].config is config
    for child in ("B", "C"):
        inner = synth._synthesizers[child]
        assert (inner.config.beta, inner.config.num_layers) == (beta, layers)
        assert inner._engine.beta == beta
        assert (inner.config.capacity, inner.config.latent_size) == (32, 8)
    assert repr(config) == before


# ---------------------------------------------------------------------------
# key links

@pytest.mark.parametrize("categories, codes, expected", [(3, 50, 3), (80, 50, 50), (80, 7, 7)])
def test_primary_key_codes_are_capped_by_the_key_categories(categories, codes, expected):
    assert PrimaryKey(key_meta("id", categories), [], codes).codes == expected


@pytest.mark.parametrize("call, name, expected, got", [
    pytest.param(lambda pk: PrimaryKey(pk, (), 5), "fks", "list", "tuple", id="fks_tuple"),
    pytest.param(lambda pk: PrimaryKey(pk, [], True), "codes", "int", "bool", id="codes_bool"),
    pytest.param(lambda pk: PrimaryKey(pk, (), 5.0), "fks", "list", "tuple", id="fks_reported_first"),
    pytest.param(lambda pk: ForeignKey(pk, pk, codes=7.0), "codes", "int", "float", id="foreign_codes_float"),
])
def test_key_link_argument_types(call, name, expected, got):
    with pytest.raises(TypeError, match=re.escape(TYPE_TEXT.format(name, expected, got))):
        call(key_meta("id", 3))


def test_key_link_views_and_texts():
    pk, fk = key_meta("id", 3), key_meta("customer_id", 3)
    fks = []
    link = PrimaryKey(pk, fks)
    link.add_foreign_key(fk)
    assert link.foreign_metas is fks and fks == [fk]
    assert link.foreign_keys == ["customer_id"] and link.foreign_keys is not link.foreign_keys
    assert link.primary_key == "id" and link.primary_meta is pk
    assert repr(link) == "PrimaryKey(id<->[['customer_id']])"
    foreign = ForeignKey(pk, fk, codes=7)
    assert repr(foreign) == "ForeignKey(id<->customer_id)"
    assert (foreign.primary_key, foreign.foreign_key) == ("id", "customer_id")
    assert foreign.primary_meta is pk and foreign.foreign_meta is fk
    assert not hasattr(foreign, "codes")


def clustered(features, codes=4, labels=None):
    link = PrimaryKey(key_meta("id", len(features)), [], codes)
    labels = list(range(len(features))) if labels is None else labels
    link.cluster(np.asarray(features, dtype=float), labels)
    return link


def blobs(k=4, per=25, d=3, seed=1):
    rng = np.random.default_rng(seed)
    centres = rng.normal(scale=10.0, size=(k, d))
    return np.concatenate([c + rng.normal(scale=0.3, size=(per, d)) for c in centres])


def test_cluster_whitens_maps_every_id_and_keeps_constant_dimensions_raw():
    features = blobs()
    features[:, 2] = 5.0
    link = clustered(features, labels=[f"id{i}" for i in range(len(features))])
    assert link.whiten_scales[2] == 1.0
    np.testing.assert_allclose(link.whiten_scales[:2], features[:, :2].std(axis=0))
    assert link.codes == len(link._book) <= 4
    assert set(link.map) == {f"id{i}" for i in range(len(features))}
    codes, _ = vq.vq(features / link.whiten_scales, link._book)
    assert [link.map[f"id{i}"] for i in range(len(features))] == list(codes)


def test_learn_catmap_groups_ids_by_cluster_in_row_order_and_needs_cluster():
    link = PrimaryKey(key_meta("id", 10), [])
    with pytest.raises(ValueError, match=re.escape("Tried to learn the category map without calling cluster().")):
        link.learn_catmap(np.zeros((2, 2)), [0, 1])
    assert link.catmap == {}
    features = blobs()
    link = clustered(features)
    link.learn_catmap(features, list(range(len(features))))
    assert sorted(i for ids in link.catmap.values() for i in ids) == list(range(len(features)))
    for code, ids in link.catmap.items():
        assert ids == sorted(ids) and all(link.map[i] == code for i in ids)


def test_sample_clusters_lands_every_sample_in_its_own_cluster():
    link = clustered(blobs())
    for tries in (10000, 0):
        samples = link.sample_clusters(max_tries=tries)
        assert samples.shape == link._book.shape
        codes, _ = vq.vq(samples / link.whiten_scales, link._book)
        assert list(codes) == list(range(link.codes))
    # without tries every sample sits at half the acceptance radius from its centre
    book = link._book
    dist = np.linalg.norm(book[:, None, :] - book[None, :, :], axis=-1)
    np.fill_diagonal(dist, np.inf)
    r = 0.5 * dist.min(axis=1)
    offsets = np.linalg.norm(link.sample_clusters(max_tries=0) / link.whiten_scales - book, axis=1)
    np.testing.assert_allclose(offsets, 0.5 * r)


@pytest.mark.parametrize("book", [
    pytest.param(np.array([[1.0, 2.0]]), id="single_centre"),
    pytest.param(np.array([[1.0, 2.0], [1.0, 2.0]]), id="coinciding_centres"),
])
def test_centres_without_room_sample_the_centre_itself(book):
    """A lone centre must give a finite sample (its nearest-neighbour distance is infinite)."""
    link = PrimaryKey(key_meta("id", 5), [])
    link.whiten_scales = np.array([2.0, 3.0])
    link._book = book
    samples = link.sample_clusters()
    assert np.isfinite(samples).all()
    np.testing.assert_allclose(samples, book * link.whiten_scales)


def test_sample_clusters_before_cluster_fails_on_the_missing_codebook():
    with pytest.raises(AttributeError, match="_book"):
        PrimaryKey(key_meta("id", 5), []).sample_clusters()


# ---------------------------------------------------------------------------
# learning and generation

def test_chain_generates_foreign_keys_naming_generated_parent_rows(chain):
    synth, frames, before = chain
    for name, df in frames.items():
        pd.testing.assert_frame_equal(df, before[name])
    out = synth.synthesize({"A": 60, "B": 150, "C": 300})
    assert list(out) == ["C", "B", "A"]
    assert [len(out[n]) for n in ("A", "B", "C")] == [60, 150, 300]
    assert out["B"]["a_ref"].isin(out["A"]["a_id"]).all()
    assert out["C"]["b_ref"].isin(out["B"]["b_id"]).all()
    # every code of a parent's codebook has a generated parent row to point to
    for table in ("A", "B"):
        link = synth.df_metas[table].primary_key
        assert set(link.catmap) == set(range(link.codes))


def test_parent_asked_for_fewer_rows_than_its_codes_is_refused(chain):
    synth, _, _ = chain
    codes = synth.df_metas["A"].primary_key.codes
    text = f"Number of rows to synthesize for table A must be at least ({codes})."
    with pytest.raises(ValueError, match=re.escape(text)):
        synth.synthesize({"A": codes - 1, "B": 150, "C": 300})
    out = synth.synthesize({"A": codes, "B": 150, "C": 30})
    assert len(out["A"]) == codes and out["B"]["a_ref"].isin(out["A"]["a_id"]).all()


def test_unmatched_child_ids_are_learned_as_missing_codes(chain):
    synth, frames, _ = chain
    link = synth.df_metas["A"].primary_key
    child = frames["B"].copy()
    child.loc[0, "a_ref"] = 999
    mapped = child["a_ref"].map(link.map)
    assert np.isnan(mapped[0]) and mapped[1:].notna().all()
    assert mapped.dropna().isin(range(link.codes)).all()


@pytest.mark.parametrize("method, args, name, expected, got", [
    pytest.param("learn", ([],), "dfs", "dict", "list", id="learn_dfs"),
    pytest.param("learn", ({}, 5.0), "num_iterations", "int", "float", id="learn_iterations"),
    pytest.param("synthesize", ([],), "num_rows", "dict", "list", id="synthesize_num_rows"),
])
def test_working_method_argument_types(chain, method, args, name, expected, got):
    synth, _, _ = chain
    with pytest.raises(TypeError, match=re.escape(TYPE_TEXT.format(name, expected, got))):
        getattr(synth, method)(*args)


def test_missing_table_frame_raises_key_error(chain):
    synth, _, _ = chain
    with pytest.raises(KeyError, match="A"):
        synth.synthesize({"B": 150, "C": 300})


def test_foreign_keys_to_two_key_columns_of_one_parent_each_get_their_own_link():
    """Ids of the second key column must not be drawn from the first key column's values."""
    rng = np.random.default_rng(5)
    parent = pd.DataFrame({"pid": np.arange(40), "code": np.arange(1000, 1040), "v": rng.normal(size=40)})
    child = pd.DataFrame({"by_pid": rng.integers(0, 40, 120), "by_code": rng.integers(1000, 1040, 120),
                          "w": rng.normal(size=120)})
    frames = {"P": parent, "K": child}
    metas = metas_of(frames)
    synth = PlovenSynthesizer(metas, [ForeignKey(metas["P"]["pid"], metas["K"]["by_pid"]),
                                      ForeignKey(metas["P"]["code"], metas["K"]["by_code"])],
                              config=fast_config())
    first, second = synth._key_links["P"]
    assert synth.df_metas["P"].primary_key is first
    assert (first.primary_key, first.foreign_keys) == ("pid", ["by_pid"])
    assert (second.primary_key, second.foreign_keys) == ("code", ["by_code"])
    assert synth.df_metas["K"].foreign_keys == [first, second]
    synth.learn(frames, num_iterations=50)
    assert set(second.map) == set(parent["code"])
    # both links cluster the same 40 rows: the table needs its largest codebook's rows, not their sum
    needed = max(first.codes, second.codes)
    assert needed <= 40
    with pytest.raises(ValueError, match=re.escape(f"Number of rows to synthesize for table P must be at least ({needed}).")):
        synth.synthesize({"P": needed - 1, "K": 50})
    for rows in (needed, 40):
        out = synth.synthesize({"P": rows, "K": 100})
        assert len(out["P"]) == rows
        assert out["K"]["by_pid"].isin(out["P"]["pid"]).all()
        assert out["K"]["by_code"].isin(out["P"]["code"]).all()
        # every code of both codebooks names a generated parent row
        for link in (first, second):
            assert set(link.catmap) == set(range(link.codes))
            assert all(ids and set(ids) <= set(out["P"][link.primary_key]) for ids in link.catmap.values())


def test_produce_nans_reaches_the_seed_rows_and_every_table(chain, monkeypatch):
    synth, _, _ = chain
    seen = []
    for name, inner in synth._synthesizers.items():
        for method in ("synthesize", "_shallow_synthesize"):
            real = getattr(inner, method)

            def spy(*args, _real=real, _where=(name, method), **kwargs):
                seen.append((_where, kwargs.get("produce_nans")))
                return _real(*args, **kwargs)

            monkeypatch.setattr(inner, method, spy, raising=False)
        transformer = inner._df_transformer
        real_inverse = transformer.inverse_transform

        def inverse(*args, _real=real_inverse, _name=name, **kwargs):
            seen.append(((_name, "inverse_transform"), kwargs.get("produce_nans")))
            return _real(*args, **kwargs)

        monkeypatch.setattr(transformer, "inverse_transform", inverse)
    synth.synthesize({"A": 60, "B": 150, "C": 30}, produce_nans=False)
    calls = {where for where, _ in seen}
    assert {("A", "synthesize"), ("B", "synthesize"), ("C", "synthesize"), ("A", "_shallow_synthesize"),
            ("B", "_shallow_synthesize"), ("A", "inverse_transform"), ("B", "inverse_transform")} <= calls
    assert all(flag is False for _, flag in seen)


def test_missing_values_only_on_request():
    """Parent and child tables with missing text, flag and number cells."""
    rng = np.random.default_rng(2)
    a = pd.DataFrame({"a_id": np.arange(60), "x": rng.normal(size=60),
                      "k": rng.choice(["u", "v", None], 60).astype(object)})
    b = pd.DataFrame({"b_id": np.arange(200), "a_ref": rng.integers(0, 60, 200),
                      "y": rng.choice(["p", "q", None], 200).astype(object),
                      "f": rng.choice([True, False, None], 200).astype(object),
                      "z": np.where(rng.random(200) < 0.2, np.nan, rng.normal(size=200))})
    metas = metas_of({"A": a, "B": b})
    synth = PlovenSynthesizer(metas, [ForeignKey(metas["A"]["a_id"], metas["B"]["a_ref"])], config=fast_config())
    synth.learn({"A": a, "B": b}, num_iterations=50)
    out = synth.synthesize({"A": 60, "B": 200}, produce_nans=False)
    assert {name: bool(df.isna().any().any()) for name, df in out.items()} == {"A": False, "B": False}
    out = synth.synthesize({"A": 60, "B": 200}, produce_nans=True)
    assert out["A"]["k"].isna().any() and out["B"][["y", "f", "z"]].isna().any().all()


# ---------------------------------------------------------------------------
# what a child keeps of its parent

def test_code_columns_are_learned_by_the_engine_as_categories_unless_the_caller_overrides_them():
    frames = chain_frames()
    metas = metas_of(frames)
    own = ContinuousModel(metas["C"]["z"])
    synth = PlovenSynthesizer(metas, chain_links(metas), type_overrides=[own], config=fast_config())
    for table, col in (("B", "a_ref"), ("C", "b_ref")):
        inner = synth._synthesizers[table]
        assert isinstance(inner._df_model[col], DeepCategorical)
        assert col in inner._df_model_deep  # 50 codes: far above the threshold for categories
    assert synth._synthesizers["C"].type_overrides[0] is own
    assert synth._synthesizers["A"].type_overrides == []
    forced = Histogram(synth.df_metas["B"]["a_ref"])
    synth = PlovenSynthesizer(metas, chain_links(metas), type_overrides=[forced], config=fast_config())
    assert synth._synthesizers["B"]._df_model["a_ref"] is forced


def family_frames(seed=3):
    """P (80 rows: x, tier) with children K (320: y on the parent's x, amount on its tier) and a
    grandchild G (320: z on K's y)."""
    rng = np.random.default_rng(seed)
    tier = rng.choice(np.array(["gold", "basic"], dtype=object), 80)
    p = pd.DataFrame({"p_id": np.arange(80), "x": rng.normal(size=80), "tier": tier})
    k_ref = rng.integers(0, 80, 320)
    k = pd.DataFrame({"k_id": np.arange(320), "p_ref": k_ref,
                      "y": p["x"].to_numpy()[k_ref] + rng.normal(scale=0.1, size=320),
                      "amount": np.where(tier[k_ref] == "gold", 180.0, 60.0) * rng.lognormal(sigma=0.1, size=320)})
    g_ref = rng.integers(0, 320, 320)
    g = pd.DataFrame({"g_ref": g_ref, "z": k["y"].to_numpy()[g_ref] + rng.normal(scale=0.1, size=320)})
    return {"P": p, "K": k, "G": g}


def joined(parent, child, key, ref):
    return child.merge(parent, left_on=ref, right_on=key, suffixes=("", "_parent"))


@pytest.fixture(scope="module")
def family():
    frames = family_frames()
    metas = metas_of(frames)
    synth = PlovenSynthesizer(metas, [ForeignKey(metas["P"]["p_id"], metas["K"]["p_ref"]),
                                      ForeignKey(metas["K"]["k_id"], metas["G"]["g_ref"])],
                              config=PlurionConfig(capacity=64, latent_size=16, batch_size=128))
    synth.learn(frames, num_iterations=600)
    return frames, synth.synthesize({"P": 80, "K": 320, "G": 320})


def test_children_are_generated_given_their_parents(family):
    """Without the parent's cluster reaching the child's engine these correlations are about 0."""
    frames, out = family
    for parent, child, key, ref, x, y in [("P", "K", "p_id", "p_ref", "x", "y"), ("K", "G", "k_id", "g_ref", "y", "z")]:
        assert out[child][ref].isin(out[parent][key]).all()
        j = joined(out[parent], out[child], key, ref)
        assert len(j) == len(out[child])
        assert np.corrcoef(j[x], j[y])[0, 1] > 0.7, (parent, child)  # 0.996 in the real tables
    means = joined(out["P"], out["K"], "p_id", "p_ref").groupby("tier")["amount"].mean()
    assert means["gold"] > 2.0 * means["basic"]  # 3 times in the real tables, the same without the link


def test_children_per_parent_follow_the_real_counts_within_a_cluster():
    """Half the parents have 8 children and half none, whatever their features: a uniform choice
    among a cluster's parents would leave almost no parent childless."""
    rng = np.random.default_rng(4)
    parent = pd.DataFrame({"p_id": np.arange(60), "x": rng.normal(size=60)})
    counts = np.where(rng.permutation(60) < 30, 8, 0)
    refs = np.repeat(np.arange(60), counts)
    child = pd.DataFrame({"p_ref": refs, "w": rng.normal(size=len(refs))})
    frames = {"P": parent, "K": child}
    metas = metas_of(frames)
    synth = PlovenSynthesizer(metas, [ForeignKey(metas["P"]["p_id"], metas["K"]["p_ref"])], config=fast_config())
    synth.learn(frames, num_iterations=100)
    out = synth.synthesize({"P": 60, "K": 240})
    generated = out["K"]["p_ref"].value_counts().reindex(out["P"]["p_id"], fill_value=0)
    assert generated.sum() == 240
    assert 0.35 <= (generated == 0).mean() <= 0.65
    assert abs(generated.std() - pd.Series(counts).std()) < 0.15 * pd.Series(counts).std()
    # a synthesizer restored without the learned counts shares the children out evenly
    del synth._child_counts
    out = synth.synthesize({"P": 60, "K": 240})
    assert out["K"]["p_ref"].isin(out["P"]["p_id"]).all()


@pytest.fixture(scope="module")
def uneven():
    """P (60 rows) whose 240 children in K fall unevenly on it, from none to a dozen or more per parent."""
    rng = np.random.default_rng(5)
    tf.keras.utils.set_random_seed(5)
    parent = pd.DataFrame({"p_id": np.arange(60), "x": rng.normal(size=60)})
    counts = rng.multinomial(240, rng.dirichlet(np.full(60, 0.8)))
    refs = np.repeat(np.arange(60), counts)
    child = pd.DataFrame({"p_ref": refs, "y": parent["x"].to_numpy()[refs] + rng.normal(scale=0.1, size=240)})
    frames = {"P": parent, "K": child}
    metas = metas_of(frames)
    synth = PlovenSynthesizer(metas, [ForeignKey(metas["P"]["p_id"], metas["K"]["p_ref"])], config=fast_config())
    synth.learn(frames, num_iterations=100)
    return synth, counts


@pytest.mark.parametrize("parents, children, scale", [(60, 240, 1), (60, 480, 2), (120, 480, 1)])
def test_children_keep_their_code_and_no_parent_gets_more_than_one_above_its_count(
        uneven, parents, children, scale, monkeypatch):
    """The generated parents' counts are the real ones (repeated and scaled to the rows asked for);
    children go to a parent of their own cluster, one above a parent's count at most."""
    synth, real = uneven
    tf.keras.utils.set_random_seed(parents + children + scale)  # the same draw in any test order
    inner = synth._synthesizers["K"]
    generated = {}

    def keep_codes(*args, _synthesize=inner.synthesize, **kwargs):
        frame = _synthesize(*args, **kwargs)
        generated["codes"] = frame["p_ref"].to_numpy().copy()
        return frame

    monkeypatch.setattr(inner, "synthesize", keep_codes)
    out = synth.synthesize({"P": parents, "K": children})
    refs = out["K"]["p_ref"]
    assert len(refs) == children and refs.isin(out["P"]["p_id"]).all()
    got = refs.value_counts().reindex(out["P"]["p_id"], fill_value=0)
    assert got.sum() == children
    drawn = np.sort(np.tile(real, parents // 60) * scale)
    assert got.max() <= drawn.max() + 1
    assert np.abs(np.sort(got.to_numpy()) - drawn).sum() / 2 <= 0.1 * children  # children off the counts
    assert abs(got.std() - drawn.std()) <= 0.15 * drawn.std()
    code_of = {pid: code for code, ids in synth._key_links["P"][0].catmap.items() for pid in ids}
    assert (refs.map(code_of).to_numpy() == generated["codes"]).mean() >= 0.85
