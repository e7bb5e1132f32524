"""OrderedString: the declared order of an ordered categorical, merged over frames."""

import re

import pandas as pd
import pytest

ordinal = pytest.importorskip("tessaly.metadata.value.ordinal")
from tessaly.metadata.exceptions import ExtractionError, MetaNotExtractedError  # noqa: E402

OrderedString = ordinal.OrderedString


def ordered(values, categories, ordered=True, name="size"):
    return pd.DataFrame({name: pd.Categorical(values, categories=categories, ordered=ordered)})


def type_error(arg, expected, got):
    return re.escape(f"Argument '{arg}' has incorrect type (expected {expected}, got {got})")


def test_declared_order_with_unused_categories():
    """The order comes from the categorical's declaration, not from the rows or the alphabet."""
    meta = OrderedString("size").extract(ordered(["high", "low", "high", None], ["low", "medium", "high"]))
    assert meta.categories == ["low", "medium", "high"]
    assert (meta.min, meta.max) == ("low", "high")
    assert meta.nan_freq == 0.25
    assert repr(meta) == "<Ordinal[object]: OrderedString(name=size)>"


@pytest.mark.parametrize("frame", [
    pytest.param(ordered(["a", "b"], ["b", "a"], ordered=False), id="unordered_categorical"),
    pytest.param(pd.DataFrame({"size": ["b", "a"]}), id="plain_text"),
])
def test_column_without_declared_order(frame):
    with pytest.raises(ExtractionError) as info:
        OrderedString("size").extract(frame)
    assert info.value.args == ()
    # given categories make any column acceptable, and they are kept
    meta = OrderedString("size", categories=["b", "a"]).extract(frame)
    assert meta.categories == ["b", "a"]


@pytest.mark.parametrize("first, second, expected", [
    pytest.param(["S", "M", "XL", "3XL"], ["XS", "S", "L", "XL", "XXL"], ["XS", "S", "M", "L", "XL", "3XL", "XXL"],
                 id="interleaved"),
    pytest.param(["x", "y"], ["y", "x"], ["y", "x"], id="contradicting_orders_keep_first_position"),
    pytest.param(["a", "b"], ["c"], ["a", "b", "c"], id="disjoint"),
])
def test_merge_ordered_categories(first, second, expected):
    assert OrderedString("s").merge_ordered_categories(first, second) == expected


def test_merge_with_an_empty_list_hands_back_the_other():
    meta, cats = OrderedString("s"), ["a", "b"]
    assert meta.merge_ordered_categories([], cats) is cats
    assert meta.merge_ordered_categories(cats, []) is cats


@pytest.mark.parametrize("frame, expected", [
    pytest.param(ordered(["y"], ["y", "x"]), ["x", "y"], id="contradicting_order_no_duplicates"),
    pytest.param(ordered(["w"], ["w", "x", "z"]), ["w", "x", "z", "y"], id="frame_order_leads"),
    pytest.param(pd.DataFrame({"s": ["y", "x"]}), ["x", "y"], id="known_plain_values"),
    pytest.param(pd.DataFrame({"s": ["b", "a", "y", "b"]}), ["x", "y", "b", "a"], id="new_plain_values_appended"),
])
def test_update_meta(frame, expected):
    meta = OrderedString("s", categories=["x", "y"])
    meta.extract(pd.DataFrame({"s": ["x"]}))
    frame = frame.rename(columns={"size": "s"})
    assert meta.update_meta(frame) is meta
    assert meta.categories == expected
    assert meta.num_rows == 1 + len(frame)


def test_update_of_unextracted_meta_refuses():
    meta = OrderedString("s")
    with pytest.raises(MetaNotExtractedError, match=re.escape("Meta 's' hasn't been extracted yet.")):
        meta.update_meta(ordered(["a"], ["a"], name="s"))
    assert meta._categories is None and meta.num_rows is None


@pytest.mark.parametrize("x, y, expected", [("b", "a", True), ("a", "b", False), ("a", "a", False)])
def test_less_than_by_position(x, y, expected):
    assert OrderedString("s", categories=["b", "a"]).less_than(x, y) is expected


def test_less_than_errors():
    meta = OrderedString("s", categories=["b", "a"])
    with pytest.raises(TypeError, match=type_error("x", "str", "int")):
        meta.less_than(1, 2)
    with pytest.raises(TypeError, match=type_error("y", "str", "int")):
        meta.less_than("a", 2)
    with pytest.raises(ValueError):
        meta.less_than("a", "zz")
    with pytest.raises(MetaNotExtractedError):
        OrderedString("s").less_than("a", "b")


def test_non_text_categories_fail_the_sort():
    """Numbers cannot be compared by less_than; the share is already stored when it fails."""
    meta = OrderedString("n")
    with pytest.raises(TypeError):
        meta.extract(ordered([1, 2], [2, 1], name="n"))
    assert meta.categories == [2, 1]


def test_dictionary_round_trip_keeps_order():
    meta = OrderedString("size").extract(ordered(["S"], ["S", "M", "L"]))
    d = meta.to_dict()
    assert type(d) is dict
    assert d["categories"] == ["S", "M", "L"] and d["class_name"] == "OrderedString"
    back = OrderedString.from_dict(d)
    assert type(back) is OrderedString and back.categories == ["S", "M", "L"] and back.nan_freq == 0.0


@pytest.mark.parametrize("kwargs, arg, expected, got", [
    ({"name": 1}, "name", "str", "int"),
    ({"name": "s", "nan_freq": 1}, "nan_freq", "float", "int"),
    ({"name": "s", "num_rows": True}, "num_rows", "int", "bool"),
])
def test_constructor_types(kwargs, arg, expected, got):
    with pytest.raises(TypeError, match=type_error(arg, expected, got)):
        OrderedString(**kwargs)


def test_signatures():
    """Frameworks read parameters and annotations from the signature."""
    import inspect

    init = inspect.signature(OrderedString.__init__)
    assert list(init.parameters) == ["self", "name", "children", "categories", "nan_freq", "num_rows"]
    assert init.parameters["categories"].annotation == "Optional[Sequence[str]]"
    assert str(inspect.signature(OrderedString.less_than)) == "(self, x: 'str', y: 'str') -> 'bool'"
    assert OrderedString.__annotations__ == {"dtype": "str"} and OrderedString.dtype == "object"
