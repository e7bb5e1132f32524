"""The measurement ladder of column metas: Mostrel, Nominal, Ordinal, Affine, Scale, Ring."""

import collections
import inspect
import re

import numpy as np
import pandas as pd
import pytest

from tessaly.metadata.base import Affine, Mostrel, Nominal, Ordinal, Ring, Scale
from tessaly.metadata.base import mostrel
from tessaly.metadata.exceptions import MetaNotExtractedError

LADDER = [Mostrel, Nominal, Ordinal, Affine, Scale, Ring]
BAD_ARG = "Argument '{}' has incorrect type (expected {}, got {})"


class Text(str):
    pass


def frame(**columns):
    return pd.DataFrame(columns)


# --- module namespace ----------------------------------------------------------------

def test_unions_and_type_variables():
    """The unions flatten to the value types; type variables carry their bounds and variance."""
    from typing import Union
    assert mostrel.RTypes == Union[np.int64, np.float64]
    assert set(mostrel.OTypes.__args__) == {str, np.bool_, np.datetime64, np.timedelta64, np.int64, np.float64}
    assert mostrel.NTypes is mostrel.OTypes and mostrel.DTypes is mostrel.NTypes
    assert mostrel.DType.__covariant__ and not mostrel.RType.__covariant__
    assert mostrel.MostrelType.__bound__.__forward_arg__ == "Mostrel[DTypes, Any]"
    assert mostrel.ScaleType.__bound__.__forward_arg__ == "Scale"
    assert [mostrel.RType.__name__, mostrel.RingType.__name__] == ["RType", "RingType"]
    import functools
    assert mostrel.cmp_to_key is functools.cmp_to_key and mostrel.np is np and mostrel.pd is pd
    assert mostrel.MetaNotExtractedError is MetaNotExtractedError


@pytest.mark.parametrize("cls, members", [
    (Mostrel, ["__init__", "__repr__", "to_dict", "from_dict", "extract", "update_meta", "nan_freq"]),
    (Nominal, ["__init__", "categories", "extract", "update_meta", "create_index", "to_dict", "from_dict",
               "__repr__"]),
    (Ordinal, ["__init__", "extract", "update_meta", "min", "max", "less_than", "_predicate", "sort", "__repr__"]),
    (Affine, ["__init__", "extract", "update_meta", "_as_dtype", "_create_unit_meta", "unit_meta", "__repr__",
              "sort", "create_index", "to_dict", "from_dict"]),
    (Scale, ["__init__", "extract", "update_meta", "_create_unit_meta", "__repr__", "precision"]),
    (Ring, ["__init__", "extract", "update_meta", "__repr__"]),
], ids=lambda x: getattr(x, "__name__", ""))
def test_declared_members_in_order(cls, members):
    """Each class declares exactly its own members, in declaration order."""
    own = [k for k in vars(cls) if k in members]
    assert own == members


def test_class_attributes_and_annotations():
    """dtype/pd_dtype live on Mostrel only; class annotations are text."""
    assert Mostrel.__dict__["dtype"] == "object" and Mostrel.__dict__["pd_dtype"] == "object"
    assert all("dtype" not in vars(c) for c in LADDER[1:])
    assert Mostrel.__annotations__ == {"dtype": "str", "pd_dtype": "str"}
    assert vars(Scale)["__annotations__"] == {"_precision": "Optional[SType]"}
    assert "_precision" not in vars(Scale)
    assert Ring.__doc__ is None


def test_signatures_and_annotation_texts():
    """inspect.signature shows the declared parameters; annotations are stored as text."""
    assert str(inspect.signature(Nominal.__init__)) == (
        "(self, name: 'str', children: 'Optional[Sequence[MostrelType]]' = None, "
        "categories: 'Optional[Sequence[NType]]' = None, nan_freq: 'Optional[float]' = None, "
        "num_rows: 'Optional[int]' = None)")
    assert Mostrel.extract.__annotations__ == {"df": "pd.DataFrame"}
    assert Nominal.extract.__annotations__ == {"self": "NominalType", "df": "pd.DataFrame", "return": "NominalType"}
    assert Mostrel.from_dict.__annotations__ == {"cls": "Type[MostrelType]", "d": "Dict[str, object]",
                                                 "return": "MostrelType"}
    assert Mostrel.nan_freq.fset.__annotations__ == {"value_to_set": "Union[None, float, np.float64]",
                                                     "return": "None"}
    assert Affine.__init__.__annotations__["unit_meta"] == "Optional['Scale']"
    assert Ring.__init__.__annotations__["unit_meta"] == "Optional['Ring']"
    assert Affine._create_unit_meta.__annotations__ == {"return": "'Scale[Any]'"}
    assert "return" not in Mostrel.__init__.__annotations__
    assert Nominal.from_dict.__annotations__ == {"d": "Dict[str, object]"}
    assert Nominal.categories.fset.__annotations__ == {"c": "Sequence[NType]", "return": "None"}
    assert list(inspect.signature(Scale.__init__).parameters) == [
        "self", "name", "children", "categories", "nan_freq", "num_rows", "unit_meta"]


# --- constructor checks (all six classes) ------------------------------------------------

@pytest.mark.parametrize("cls", LADDER, ids=lambda c: c.__name__)
@pytest.mark.parametrize("kwargs, text", [
    pytest.param({"name": None}, BAD_ARG.format("name", "str", "NoneType"), id="name_none"),
    pytest.param({"name": Text("a")}, BAD_ARG.format("name", "str", "Text"), id="name_str_subclass"),
    pytest.param({"name": np.str_("a")}, BAD_ARG.format("name", "str", "numpy.str_"), id="name_numpy_str"),
    pytest.param({"name": "a", "nan_freq": np.float64(0.5)}, BAD_ARG.format("nan_freq", "float", "numpy.float64"),
                 id="nan_freq_float64"),
    pytest.param({"name": "a", "nan_freq": 0}, BAD_ARG.format("nan_freq", "float", "int"), id="nan_freq_int"),
    pytest.param({"name": "a", "num_rows": True}, BAD_ARG.format("num_rows", "int", "bool"), id="num_rows_bool"),
    pytest.param({"name": "a", "num_rows": np.int64(3)}, BAD_ARG.format("num_rows", "int", "numpy.int64"),
                 id="num_rows_int64"),
    pytest.param({"name": 1, "nan_freq": 0}, BAD_ARG.format("name", "str", "int"), id="name_checked_first"),
])
def test_constructor_refuses_inexact_types(cls, kwargs, text):
    """Only exactly str / float / int (or None where optional) pass the constructor checks."""
    with pytest.raises(TypeError, match=f"^{re.escape(text)}$"):
        cls(**kwargs)


@pytest.mark.parametrize("cls", LADDER, ids=lambda c: c.__name__)
def test_constructor_accepts_exact_types_and_unchecked_arguments(cls):
    """Plain float 0.0, int rows and any children/categories are accepted unchanged."""
    m = cls("a", nan_freq=0.0, num_rows=3, children=None)
    assert (m.name, m.num_rows, m.nan_freq) == ("a", 3, 0.0)


def test_positional_order_per_class():
    """num_rows is fifth for Nominal, seventh for Ordinal; min and max are discarded."""
    assert Nominal("a", None, [1], 0.5, 7).num_rows == 7
    o = Ordinal("a", None, [2, 1], 0.5, 99, -99, 7)
    assert (o.num_rows, o.min, o.max) == (7, 2, 1)
    assert "min" not in o.to_dict() and "max" not in o.to_dict()
    u = Scale("u'")
    assert Affine("a", None, None, None, 4, u).unit_meta is u


# --- Mostrel -----------------------------------------------------------------------------

def test_worked_update_example():
    """100 rows at 0.1 plus 50 rows with 5 missing gives 150 rows at 0.1."""
    m = Mostrel("x", nan_freq=0.1, num_rows=100)
    assert m.update_meta(frame(x=[np.nan] * 5 + [1.0] * 45)) is m
    assert m.num_rows == 150
    assert m.nan_freq == pytest.approx(0.1)


def test_extract_sets_share_once():
    """The share is computed on the first extract only; an empty frame gives 0.0 without a column lookup."""
    m = Mostrel("x")
    assert m.extract(pd.DataFrame()) is m
    assert m.nan_freq == 0.0 and type(m.nan_freq) is float
    m2 = Mostrel("x").extract(frame(x=[1.0, None, None, 4.0]))
    assert m2.nan_freq == 0.5 and type(m2.nan_freq) is float
    m2.extract(frame(x=[None]))
    assert m2.nan_freq == 0.5
    assert Mostrel("x", nan_freq=0.25).extract(frame(x=[None])).to_dict()["nan_freq"] == 0.25


def test_update_meta_paths():
    """A never-extracted meta extracts; a zero share is recomputed from the new total."""
    fresh = Mostrel("x")
    assert fresh.update_meta(frame(x=[1.0, None])) is fresh
    assert (fresh.num_rows, fresh.nan_freq) == (2, 0.5)
    zero = Mostrel("x", nan_freq=0.0, num_rows=2)
    zero.update_meta(frame(x=[None, 1.0]))
    assert (zero.num_rows, zero.nan_freq) == (4, 0.25)


def test_update_meta_without_row_count_extracts():
    """A meta built with a share but no row count extracts instead of failing with TypeError."""
    m = Mostrel("x", nan_freq=0.3)
    assert m.update_meta(frame(x=[1.0, None])) is m
    assert (m.num_rows, m.nan_freq) == (2, 0.3)


def test_update_meta_other_errors_propagate():
    """Only MetaNotExtractedError turns into an extraction; a missing column propagates."""
    m = Mostrel("x", nan_freq=0.1, num_rows=10)
    with pytest.raises(KeyError):
        m.update_meta(frame(y=[1]))


def test_update_meta_of_empty_meta_with_empty_frame():
    """Folding an empty frame into a meta that has seen no rows keeps the share instead of dividing by zero."""
    m = Mostrel("x").extract(pd.DataFrame())
    assert m.update_meta(frame(x=[])) is m
    assert (m.num_rows, m.nan_freq) == (0, 0.0)


@pytest.mark.parametrize("make, call, state", [
    pytest.param(lambda: Mostrel("x"), "extract", (None, None), id="extract_runs_nothing"),
    pytest.param(lambda: Mostrel("x", nan_freq=0.1, num_rows=10), "update_meta", (11, 0.1),
                 id="update_counts_rows_keeps_share"),
    pytest.param(lambda: Nominal("x"), "create_index", (None, None), id="index_looks_up_column_first"),
])
def test_missing_column_raises_key_error(make, call, state):
    """A frame without the column raises the frame's KeyError, leaving the documented state behind."""
    m = make()
    with pytest.raises(KeyError):
        getattr(m, call)(frame(y=[1.0]))
    assert (m.num_rows, m._nan_freq) == state


@pytest.mark.parametrize("value, stored, kind", [
    pytest.param(np.float64(0.5), 0.5, float, id="float64_unwrapped"),
    pytest.param(np.float32(0.5), np.float32(0.5), np.float32, id="float32_kept"),
    pytest.param(1, 1, int, id="int_kept"),
    pytest.param(None, None, type(None), id="none"),
])
def test_nan_freq_setter(value, stored, kind):
    """The setter only turns numpy float64 into float; anything else is stored as given."""
    m = Mostrel("x")
    m.nan_freq = value
    assert type(m._nan_freq) is kind and m._nan_freq == stored


def test_unextracted_share():
    """Reading an unextracted share raises with its message; the dictionary writes None."""
    m = Mostrel("age")
    with pytest.raises(MetaNotExtractedError,
                       match=re.escape("Meta for age has not been extracted. Please call meta.extract().")):
        m.nan_freq
    d = m.to_dict()
    assert d["nan_freq"] is None
    with pytest.raises(MetaNotExtractedError):
        Mostrel.from_dict(d).nan_freq


def test_from_dict_checks_and_defaults():
    """d must be exactly a dict with a name; other keys default to None; values reach the constructor checks."""
    for bad, got in ((None, "NoneType"), (collections.OrderedDict(name="x"), "collections.OrderedDict"),
                     (collections.defaultdict(list), "collections.defaultdict")):
        with pytest.raises(TypeError, match=f"^{re.escape(BAD_ARG.format('d', 'dict', got))}$"):
            Mostrel.from_dict(bad)
    with pytest.raises(KeyError):
        Mostrel.from_dict({"nan_freq": 0.1})
    m = Mostrel.from_dict({"name": "x"})
    assert (m.num_rows, m._nan_freq) == (None, None)
    with pytest.raises(TypeError, match=re.escape(BAD_ARG.format("nan_freq", "float", "numpy.float64"))):
        Mostrel.from_dict({"name": "x", "nan_freq": np.float64(0.1)})
    assert type(Ordinal.from_dict({"name": "x"})) is Ordinal


# --- Nominal -------------------------------------------------------------------------------

@pytest.mark.parametrize("values, expected", [
    pytest.param(["b", "a", None, "b"], ["a", "b"], id="sorted_distinct"),
    pytest.param(["b", 1, "a", 1], ["b", 1, "a"], id="mixed_first_appearance"),
    pytest.param([None, None], [], id="only_missing"),
    pytest.param([3, 1, 2], [1, 2, 3], id="numbers"),
])
def test_nominal_category_order(values, expected):
    """Categories are distinct non-missing values, sorted when comparable, else in first-appearance order."""
    m = Nominal("c").extract(frame(c=pd.Series(values, dtype=object)))
    assert m.categories == expected
    assert m.to_dict()["categories"] == expected


def test_nominal_categories_are_copied_out_not_in():
    """Reads hand out new lists; a list handed in is stored itself."""
    given = ["z", "a"]
    m = Nominal("c", categories=given)
    assert m._categories is given
    got = m.categories
    got.append("q")
    assert m.categories == ["z", "a"] and m.categories is not m.categories
    m.extract(frame(c=["b"]))
    assert m.categories == ["z", "a"] and m.nan_freq == 0.0


def test_nominal_update_meta_widens():
    """Known values keep the stored order; a new value yields the sorted union; fresh equals extract."""
    m = Nominal("c", categories=["z", "a"], nan_freq=0.0, num_rows=2)
    m.update_meta(frame(c=["a", "z"]))
    assert m.categories == ["z", "a"]
    m.update_meta(frame(c=["m"]))
    assert m.categories == ["a", "m", "z"]
    df = frame(c=["b", "a", None])
    assert Nominal("c").update_meta(df).categories == Nominal("c").extract(df).categories


def test_nominal_update_meta_failure_restores_counts():
    """When the category step fails, rows and share are as before the call, so a retry counts once."""
    m = Nominal("c", nan_freq=0.5, num_rows=10)
    with pytest.raises(MetaNotExtractedError, match=re.escape("Meta 'c' hasn't been extracted yet.")):
        m.update_meta(frame(c=["a", None]))
    assert (m.num_rows, m.nan_freq) == (10, 0.5)

    class IntNominal(Nominal):
        dtype = "int64"

    n = IntNominal("c", categories=[np.int64(1)], nan_freq=0.0, num_rows=1)
    with pytest.raises(ValueError):
        n.update_meta(frame(c=["not a number"]))
    assert (n.num_rows, n.nan_freq) == (1, 0.0)


def test_nominal_dtype_decides_category_type():
    """A subclass dtype converts the extracted categories to numpy scalars of that dtype."""
    class IntNominal(Nominal):
        dtype = "int64"

    cats = IntNominal("c").extract(frame(c=[3.0, 1.0, None])).categories
    assert cats == [1, 3] and all(type(c) is np.int64 for c in cats)


def test_nominal_create_index_and_unextracted():
    """The index maps values outside the categories to missing; unextracted metas raise."""
    m = Nominal("c", categories=["a", "b"])
    idx = m.create_index(frame(c=["a", "x", "b"]))
    assert isinstance(idx, pd.CategoricalIndex) and list(idx.categories) == ["a", "b"]
    assert pd.isna(idx[1])
    with pytest.raises(MetaNotExtractedError):
        Nominal("c").create_index(frame(c=["a"]))
    d = Nominal("c").to_dict()
    assert d["categories"] is None
    assert Nominal.from_dict(d)._categories is None


# --- Ordinal -------------------------------------------------------------------------------

def test_ordinal_sorts_and_min_max():
    """Categories are re-sorted at every extract and update; min/max read the stored order."""
    unsorted = Ordinal("o", categories=[3, 1, 2])
    assert (unsorted.min, unsorted.max) == (3, 2)
    unsorted.extract(frame(o=[9]))
    assert unsorted.categories == [1, 2, 3]
    m = Ordinal("o", categories=[3, 1], nan_freq=0.0, num_rows=1)
    m.update_meta(frame(o=[1]))
    assert m.categories == [1, 3]
    empty = Ordinal("o").extract(frame(o=[None, None]))
    assert (empty.min, empty.max) == (None, None)
    with pytest.raises(MetaNotExtractedError):
        Ordinal("o").min


def test_ordinal_sort_cases():
    """sort returns the very empty input, new lists otherwise, stable for ties, lists for columns."""
    m = Ordinal("o")
    empty = []
    assert m.sort(empty) is empty
    one = [5]
    assert m.sort(one) == [5] and m.sort(one) is not one
    a, b = (1, "first"), (1, "second")

    class ByKey(Ordinal):
        def less_than(self, x, y):
            return x[0] < y[0]

        def _predicate(self, x, y):
            return 1 if self.less_than(x, y) else (0 if x[0] == y[0] else -1)

    assert ByKey("o").sort([(2, ""), a, b]) == [a, b, (2, "")]
    assert m.sort(pd.Series([3, 1])) == [1, 3]


def test_ordinal_mixed_values_raise_after_storing():
    """Incomparable values make extract raise TypeError after categories and share are stored."""
    m = Ordinal("o")
    with pytest.raises(TypeError):
        m.extract(frame(o=pd.Series(["b", 1], dtype=object)))
    assert m.categories == ["b", 1] and m.nan_freq == 0.0


def test_ordinal_predicate_is_plain_int():
    """_predicate gives 1, 0, -1 as ints, also from numpy truth values."""
    m = Ordinal("o")
    results = [m._predicate(np.int64(1), np.int64(2)), m._predicate(np.int64(2), np.int64(2)),
               m._predicate(np.int64(3), np.int64(2))]
    assert results == [1, 0, -1] and all(type(r) is int for r in results)
    assert type(m.less_than(np.int64(1), np.int64(2))) is np.bool_


def test_subclass_less_than_override_is_used():
    """The native sort calls a Python subclass's less_than through the instance."""
    class Descending(Ordinal):
        def less_than(self, x, y):
            return x > y

    assert Descending("o").extract(frame(o=[1, 3, 2])).categories == [3, 2, 1]


# --- Affine ----------------------------------------------------------------------------------

def test_affine_unit_meta_of_extract():
    """Gaps of the sorted column, ascending and distinct, with zero for repeats; two levels of unit metas."""
    m = Affine("x").extract(frame(x=[3, 1, 1, None, 6]))
    unit = m.unit_meta
    assert type(unit) is Scale and unit.name == "x'"
    assert unit.categories == [0, 2, 3]
    assert type(unit.unit_meta) is Scale and unit.unit_meta.name == "x''"
    assert unit.unit_meta._categories is None and unit.unit_meta._unit_meta is None
    assert unit._nan_freq is None and unit.num_rows is None
    assert Affine("x").extract(frame(x=[1.0, None])).unit_meta.categories == []


def test_affine_existing_unit_meta_is_left_alone():
    """extract never recomputes an existing unit meta."""
    u = Scale("x'")
    m = Affine("x", unit_meta=u).extract(frame(x=[1, 5]))
    assert m.unit_meta is u and u._categories is None
    m2 = Affine("x").extract(frame(x=[1, 2]))
    m2.extract(frame(x=[1, 10]))
    assert m2.unit_meta.categories == [1]


def test_affine_failed_extract_leaves_no_unit_meta():
    """A failed extraction stores no unit meta, so the next extraction fills one."""
    m = Affine("x")
    with pytest.raises(KeyError):
        m.extract(frame(y=[1, 2]))
    with pytest.raises(MetaNotExtractedError):
        m.unit_meta
    assert m.extract(frame(x=[1, 4])).unit_meta.categories == [3]


def test_affine_update_meta_unit_categories():
    """update widens the unit categories (kept ascending); a fresh meta with < 2 values leaves them unset."""
    m = Affine("x").update_meta(frame(x=[10, 1, 4]))
    assert m.unit_meta.categories == [3, 6]
    m.update_meta(frame(x=[0, 3]))
    assert m.unit_meta.categories == [3, 6]
    m.update_meta(frame(x=[0, 0.5, 8]))
    assert m.unit_meta.categories == [0.5, 3, 6, 7.5]
    few = Affine("x").update_meta(frame(x=[1, None]))
    with pytest.raises(MetaNotExtractedError):
        few.unit_meta.categories


def test_affine_update_meta_known_gaps_keep_order():
    """Known gaps leave a caller-supplied unit order alone; a new gap stores the ascending union."""
    m = Affine("x", categories=[], nan_freq=0.0, num_rows=1, unit_meta=Scale("x'", categories=[6, 3]))
    m.update_meta(frame(x=[0, 3]))
    assert m.unit_meta.categories == [6, 3]
    m.update_meta(frame(x=[0, 1]))
    assert m.unit_meta.categories == [1, 3, 6]


@pytest.mark.parametrize("unit_meta, unit_categories", [
    pytest.param(None, None, id="fresh"),
    pytest.param(Scale("x'", categories=[2]), [2], id="existing"),
])
def test_affine_update_meta_conversion_failure_changes_nothing(unit_meta, unit_categories):
    """A column that does not convert to dtype leaves the unit meta, row count and share untouched."""
    class Ints(Affine):
        dtype = "int64"

    m = Ints("x", categories=[], nan_freq=0.0, num_rows=1, unit_meta=unit_meta)
    with pytest.raises(ValueError):
        m.update_meta(frame(x=["a", "b"]))
    assert m._unit_meta is unit_meta and (m._unit_meta is None or m._unit_meta._categories == unit_categories)
    assert (m.num_rows, m.nan_freq) == (1, 0.0)


def test_precision_after_updates_is_smallest_gap():
    """Merged unit categories are ascending, so precision is the smallest positive gap seen."""
    m = Scale("x").extract(frame(x=[0.0, 10.0]))
    for step in (7.0, 3.0, 0.25, 5.0):
        m.update_meta(frame(x=[0.0, step]))
    assert m.unit_meta.precision == 0.25


def test_affine_sort_index_and_dtype():
    """sort goes through numpy; create_index keeps duplicates; _as_dtype falls back to numpy."""
    m = Affine("x")
    empty = []
    assert m.sort(empty) is empty
    assert m.sort([2.5, 1.0]) == [1.0, 2.5]
    idx = m.create_index(frame(x=[1, 1, 2]))
    assert type(idx) is pd.Index and list(idx) == [1, 1, 2]

    class Dates(Affine):
        dtype = "datetime64[ns]"

    sr = pd.Series(["2020-01-02", "2020-01-01"], index=[5, 6], name="d")
    out = Dates("d")._as_dtype(sr)
    assert out.dtype == "datetime64[ns]" and list(out.index) == [5, 6] and out.name == "d"
    with pytest.raises(MetaNotExtractedError) as info:
        Affine("x").unit_meta
    assert info.value.args == ()


def test_subclass_create_unit_meta_override_is_used():
    """extract and update_meta call a Python subclass's _create_unit_meta through the instance."""
    class Custom(Affine):
        def _create_unit_meta(self):
            return Ring(f"{self.name}-unit")

    m = Custom("x").extract(frame(x=[1, 3]))
    assert type(m.unit_meta) is Ring and m.unit_meta.name == "x-unit"
    assert m.unit_meta.categories == [2]
    u = Custom("y").update_meta(frame(y=[1, 4]))
    assert u.unit_meta.name == "y-unit" and u.unit_meta.categories == [3]


@pytest.mark.parametrize("name", ["age", "o'neil", "x''", "\udcff"])
def test_unit_meta_names_with_apostrophes(name):
    """Unit metas append one and two apostrophes, also to names that already hold some."""
    m = Ring(name).extract(frame(**{name: [1, 2, 4]}))
    assert m.unit_meta.name == name + "'"
    assert m.unit_meta.unit_meta.name == name + "''"
    back = Ring.from_dict(m.to_dict())
    assert back.unit_meta.name == name + "'" and back.unit_meta.unit_meta.name == name + "''"


@pytest.mark.parametrize("cls", [Affine, Scale, Ring], ids=lambda c: c.__name__)
def test_three_level_dictionary_round_trip(cls):
    """to_dict nests two unit-meta levels; from_dict rebuilds the same classes and values."""
    m = cls("x").extract(frame(x=[3.0, 1.0, None, 6.0]))
    d = m.to_dict()
    assert type(d) is dict
    assert list(d)[-3:] == ["nan_freq", "categories", "unit_meta"]
    inner = d["unit_meta"]
    assert inner["class_name"] == (Scale if cls is Affine else cls).__name__
    assert inner["unit_meta"]["unit_meta"] is None
    back = cls.from_dict(d)
    assert type(back) is cls and type(back.unit_meta) is type(m.unit_meta)
    assert back.to_dict() == d
    assert cls.from_dict(d)._categories is d["categories"]
    unextracted = cls("x").to_dict()
    assert unextracted["unit_meta"] is None
    assert cls.from_dict(unextracted)._unit_meta is None


@pytest.mark.parametrize("cls", [Nominal, Affine], ids=lambda c: c.__name__)
def test_own_from_dict_requires_exact_dict(cls):
    """Each class that declares from_dict refuses dict subclasses with the argument text."""
    text = BAD_ARG.format("d", "dict", "collections.OrderedDict")
    with pytest.raises(TypeError, match=f"^{re.escape(text)}$"):
        cls.from_dict(collections.OrderedDict(name="x"))


def test_from_dict_nested_errors():
    """A nested unit-meta dictionary without class_name is a KeyError; integer nan_freq a TypeError."""
    with pytest.raises(KeyError):
        Affine.from_dict({"name": "x", "unit_meta": {"name": "x'"}})
    with pytest.raises(TypeError, match=re.escape(BAD_ARG.format("nan_freq", "float", "int"))):
        Affine.from_dict({"name": "x", "nan_freq": 0})


# --- Scale and Ring ----------------------------------------------------------------------------

@pytest.mark.parametrize("categories, stored, expected", [
    pytest.param([-2, 0, 0.5, 3], None, 0.5, id="first_positive"),
    pytest.param([3, 0.5], None, 3, id="stored_order"),
    pytest.param([], 1.0, ValueError, id="empty_ignores_stored"),
    pytest.param([0], 1.0, ValueError, id="only_zero"),
    pytest.param(None, 2.0, 2.0, id="stored_fallback"),
    pytest.param(None, None, ValueError, id="nothing"),
])
def test_precision(categories, stored, expected):
    """precision: the first category above zero, else the stored value when there are no categories."""
    m = Scale("s", categories=categories)
    if stored is not None:
        m.precision = stored
    if expected is ValueError:
        with pytest.raises(ValueError) as info:
            m.precision
        assert info.value.args == ()
    else:
        assert m.precision == expected


def test_precision_class_level_and_none_hides_it():
    """A class-level _precision serves every instance until the setter stores another value, even None."""
    class Unit(Scale):
        _precision = 1

    m = Unit("u")
    assert m.precision == 1
    m.precision = None
    with pytest.raises(ValueError):
        m.precision
    plain = Affine("x").extract(frame(x=[1, 1.5, 3]))
    assert plain.unit_meta.categories == [0.5, 1.5] and plain.unit_meta.precision == 0.5


def test_scale_and_ring_unit_metas_of_own_class():
    """Scale-derived metas get unit metas of their own class; extract/update return the meta itself."""
    r = Ring("n")
    assert r.extract(frame(n=[1, 2])) is r and r.update_meta(frame(n=[5])) is r
    assert type(r.unit_meta) is Ring and type(r.unit_meta.unit_meta) is Ring
    assert r.unit_meta.name == "n'" and r.unit_meta.unit_meta.name == "n''"
    s = Scale("s")
    assert s.update_meta(frame(s=[1, 2])) is s and type(s.unit_meta) is Scale


# --- printed forms -------------------------------------------------------------------------------

class Json(Nominal):
    pass


class TimeDelta(Scale):
    dtype = "timedelta64[ns]"


@pytest.mark.parametrize("meta, text", [
    (Mostrel("age"), "<Generic[object]: Mostrel(name=age)>"),
    (Nominal("c"), "<Nominal[object]: Nominal(name=c)>"),
    (Json("j"), "<Nominal[object]: Json(name=j)>"),
    (Ordinal("o"), "<Ordinal[object]: Ordinal(name=o)>"),
    (Affine("age"), "<Affine[object]: Affine(name=age)>"),
    (Scale("s"), "<Scale[object]: Scale(name=s)>"),
    (TimeDelta("d'"), "<Scale[timedelta64[ns]]: TimeDelta(name=d')>"),
    (Ring("n"), "<Ring[object]: Ring(name=n)>"),
    (Mostrel("\udcff"), "<Generic[object]: Mostrel(name=\udcff)>"),
], ids=lambda x: x if isinstance(x, str) else "")
def test_printed_forms(meta, text):
    """repr uses the prefix of the nearest defining class with the instance's class name."""
    assert repr(meta) == text


# --- names and values of any text -------------------------------------------------------------

LONE = "\udcff"  # a lone surrogate, as os.fsdecode makes of a stray byte


@pytest.mark.parametrize("call, text", [
    pytest.param(lambda: Mostrel(LONE).nan_freq,
                 f"Meta for {LONE} has not been extracted. Please call meta.extract().", id="nan_freq"),
    pytest.param(lambda: Nominal(LONE).categories, f"Meta '{LONE}' hasn't been extracted yet.", id="categories"),
])
def test_messages_show_any_name(call, text):
    """Texts holding a name stay Python strings: no encoder refuses a lone surrogate."""
    with pytest.raises(MetaNotExtractedError) as info:
        call()
    assert str(info.value) == text


@pytest.mark.parametrize("values, categories", [
    pytest.param(["z", LONE, "x"], ["x", "z", LONE], id="texts"),
    pytest.param([LONE, "a", LONE, None, "a"], ["a", LONE], id="repeated_and_missing"),
    pytest.param([LONE + "b", LONE + "a", LONE + "b"], [LONE + "a", LONE + "b"], id="surrogate_prefix"),
    pytest.param([LONE, 1, LONE], [LONE, 1], id="mixed_kinds"),
])
def test_categories_of_texts_with_lone_surrogates(values, categories):
    """Distinct texts are found without pandas' string table, which reads freed memory for such texts."""
    assert Nominal("B").extract(frame(B=values)).categories == categories
