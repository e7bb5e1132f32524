"""The platform pieces the column metas stand on."""

import pandas as pd
import pytest

from tessaly._staging import _optional
from tessaly.metadata.base.meta import Meta
from tessaly.metadata.exceptions import ExtractionError, MetaNotExtractedError, UnknownDateFormatError
from tessaly.util.subclasses import get_all_subclasses


def test_meta_counts_rows_and_refuses_update_before_extract():
    meta = Meta(name="t")
    with pytest.raises(MetaNotExtractedError):
        meta.update_meta(pd.DataFrame({"a": [1]}))
    assert meta.extract(pd.DataFrame({"a": [1, 2]})) is meta
    assert meta.update_meta(pd.DataFrame({"a": [3]})) is meta
    assert meta.num_rows == 3


def test_meta_dictionary_lists_children_in_order():
    meta = Meta(name="t", children=[Meta(name="b"), Meta(name="a")], num_rows=4)
    d = meta.to_dict()
    assert type(d) is dict
    assert list(d["children"]) == ["b", "a"]
    assert meta.keys() == ["b", "a"] and "a" in meta and "z" not in meta
    again = Meta.from_dict(d)
    assert [c.name for c in again.children] == ["b", "a"] and again.num_rows == 4
    assert Meta.children_from_dict({"name": "x"}) is None


def test_from_name_and_dict_finds_subclasses_defined_later():
    class LaterMeta(Meta):
        pass

    rebuilt = Meta.from_name_and_dict("LaterMeta", Meta(name="x").to_dict())
    assert type(rebuilt) is LaterMeta
    with pytest.raises(KeyError):
        Meta.from_name_and_dict("NoSuchMeta", {"name": "x"})


def test_get_all_subclasses_is_depth_first_without_repeats():
    class A: pass
    class B(A): pass
    class C(B): pass
    class D(A): pass
    class E(C, D): pass

    assert get_all_subclasses(A) == [B, C, E, D]


@pytest.mark.parametrize("exc", [MetaNotExtractedError, UnknownDateFormatError, ExtractionError])
def test_metadata_exceptions_are_plain(exc):
    assert exc.__bases__ == (Exception,)
    assert exc().args == () and exc("m").args == ("m",)


def test_staging_guard_only_hides_the_absent_module_itself(monkeypatch, tmp_path):
    assert _optional("tessaly.no_such_native_module") is None
    (tmp_path / "tessaly_broken_probe.py").write_text("import tessaly_missing_dependency_xyz\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    with pytest.raises(ModuleNotFoundError):
        _optional("tessaly_broken_probe")
    monkeypatch.setenv("TESSALY_REQUIRE_NATIVE", "1")
    with pytest.raises(ModuleNotFoundError):
        _optional("tessaly.no_such_native_module")


@pytest.mark.parametrize("sr, continuous, categorical", [
    (pd.Series(range(100), dtype="float64"), True, False),
    (pd.Series([1, 2, 3] * 10), False, True),
    (pd.Series(["a", "b", None] * 10), False, True),
    (pd.Series([True, False] * 30), False, True),
    (pd.Series(pd.date_range("2020", periods=50)), True, False),
    (pd.Series([f"id{i}" for i in range(100)]), False, False),
    (pd.Series([None] * 5, dtype=object), False, False),
])
def test_column_check_classifies_by_values(sr, continuous, categorical):
    from tessaly.common.check import SDKCheck

    check = SDKCheck()
    assert (check.is_continuous(sr), check.is_categorical(sr)) == (continuous, categorical)
