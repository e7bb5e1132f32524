"""The native runtime's guarantees, observed through the mostrel module."""

import copy
import gc
import inspect
import os
import pickle
import re
import sys

import numpy as np
import pandas as pd
import pytest

from tessaly.metadata.base import mostrel
from tessaly.metadata.base.mostrel import Affine, Mostrel, Nominal, Ordinal, Ring, Scale
from tessaly.metadata.exceptions import MetaNotExtractedError

LADDER = [Mostrel, Nominal, Ordinal, Affine, Scale, Ring]


@pytest.mark.parametrize("cls", LADDER, ids=lambda c: c.__name__)
def test_classes_are_python_classes_of_the_module(cls):
    """Classes carry the module's dotted name and their qualname, so repr and pickling find them."""
    assert cls.__module__ == "tessaly.metadata.base.mostrel"
    assert cls.__qualname__ == cls.__name__
    assert getattr(mostrel, cls.__name__) is cls
    init = cls.__dict__["__init__"]
    assert init.__name__ == "__init__"
    assert init.__qualname__ == f"{cls.__name__}.__init__"
    assert init.__module__ == "tessaly.metadata.base.mostrel"
    assert init.__globals__ is vars(mostrel)


def test_generic_bases_keep_their_parameters():
    """Without __orig_bases__ a class is 'not a generic class' and cannot be subscripted."""
    assert [p.__name__ for p in Mostrel.__parameters__] == ["DType", "MostrelType"]
    assert [p.__name__ for p in Nominal.__parameters__] == ["NType", "MostrelType"]
    assert [p.__name__ for p in Ordinal.__parameters__] == ["OType"]
    assert Ordinal[int].__origin__ is Ordinal
    assert Nominal[str, Mostrel].__args__ == (str, Mostrel)
    assert Mostrel.__orig_bases__[0].__origin__.__name__ == "Meta"


def test_signature_and_text_annotations():
    """inspect.signature reads the declared parameters, defaults and annotation texts."""
    sig = inspect.signature(Ordinal.__init__)
    assert str(sig) == (
        "(self, name: 'str', children: 'Optional[Sequence[Mostrel]]' = None, "
        "categories: 'Optional[Sequence[OType]]' = None, nan_freq: 'Optional[float]' = None, "
        "min: 'Optional[OType]' = None, max: 'Optional[OType]' = None, num_rows: 'Optional[int]' = None)")
    bound = inspect.signature(Ordinal("x").sort)
    assert list(bound.parameters) == ["sr"]
    assert bound.return_annotation == "Sequence[OType]"
    assert list(inspect.signature(Mostrel.from_dict).parameters) == ["d"]
    assert Ordinal.__init__.__defaults__ == (None,) * 6
    assert Mostrel.to_dict.__annotations__ == {"return": "Dict[str, object]"}


@pytest.mark.parametrize("call, text", [
    pytest.param(lambda: Mostrel(), "__init__() takes at least 2 positional arguments (1 given)", id="missing"),
    pytest.param(lambda: Mostrel("a", None, None, None, None),
                 "__init__() takes at most 5 positional arguments (6 given)", id="surplus"),
    pytest.param(lambda: Mostrel("a").to_dict(1), "to_dict() takes exactly 1 positional argument (2 given)",
                 id="exactly"),
    pytest.param(lambda: Mostrel("a", bogus=1), "__init__() got an unexpected keyword argument 'bogus'",
                 id="unknown_keyword"),
    pytest.param(lambda: Mostrel("a", name="b"), "__init__() got multiple values for keyword argument 'name'",
                 id="duplicate_keyword"),
    pytest.param(lambda: Mostrel(nan_freq=0.1), "__init__() takes at least 2 positional arguments (1 given)",
                 id="missing_with_keywords"),
    pytest.param(lambda: Mostrel(1), "Argument 'name' has incorrect type (expected str, got int)", id="type"),
])
def test_argument_error_texts(call, text):
    """Argument errors carry the exact texts callers match on."""
    with pytest.raises(TypeError, match=f"^{re.escape(text)}$"):
        call()


@pytest.mark.parametrize("call, text", [
    pytest.param(lambda: Mostrel(1, None, None, None, None, bogus=1),
                 "__init__() takes at most 5 positional arguments (6 given)", id="surplus_before_keywords"),
    pytest.param(lambda: Mostrel(1, bogus=1), "__init__() got an unexpected keyword argument 'bogus'",
                 id="keywords_before_types"),
    pytest.param(lambda: Mostrel(nan_freq=np.float64(0.5)),
                 "__init__() takes at least 2 positional arguments (1 given)", id="missing_before_types"),
    pytest.param(lambda: Mostrel("a", num_rows=True, nan_freq=0),
                 "Argument 'nan_freq' has incorrect type (expected float, got int)", id="types_in_parameter_order"),
    pytest.param(lambda: Mostrel.from_dict(), "from_dict() takes exactly 2 positional arguments (1 given)",
                 id="classmethod_counts_cls"),
])
def test_argument_errors_in_their_order(call, text):
    """With several faults in one call, the first in the checker's order is the one reported."""
    with pytest.raises(TypeError, match=f"^{re.escape(text)}$"):
        call()


def test_result_check_names_the_type():
    """A method annotated to return a dict refuses any other result type, subclasses included."""
    class OddDict(dict):
        pass

    class Odd(Mostrel):
        def __init__(self, name):
            super().__init__(name)

    from tessaly.metadata.base.meta import Meta
    orig = Meta.to_dict
    Meta.to_dict = lambda self: OddDict()
    try:
        with pytest.raises(TypeError, match=re.escape("Expected dict, got OddDict")):
            Odd("x").to_dict()
    finally:
        Meta.to_dict = orig


def test_python_errors_keep_traceback_and_context():
    """An error raised while handling a caught one has it as __context__, and the traceback survives."""
    m = Nominal("x", nan_freq=0.1)  # no row count: update_meta extracts instead
    with pytest.raises(KeyError) as info:
        m.update_meta(pd.DataFrame({"y": [1.0]}))
    chain, exc = [], info.value
    while exc is not None:
        chain.append(type(exc))
        exc = exc.__context__
    assert chain[-1] is MetaNotExtractedError
    assert "pandas" in str(info.traceback[-1].path)  # raised inside pandas, traceback kept


def test_subclass_override_is_called_from_native_code():
    """Hooks go through the instance, and super() reaches the native method."""
    calls = []

    class Reversed(Ordinal):
        def less_than(self, x, y):
            calls.append((x, y))
            return x > y

        def extract(self, df):
            calls.append("extract")
            return super().extract(df)

    m = Reversed("x").extract(pd.DataFrame({"x": [1, 3, 2]}))
    assert m.categories == [3, 2, 1]
    assert calls[0] == "extract" and len(calls) > 1


def test_instances_pickle_and_deepcopy():
    """Instance state lives in __dict__, so instances and methods travel like Python objects."""
    m = Affine("x").extract(pd.DataFrame({"x": [1.0, 2.5, 4.0]}))
    for clone in (pickle.loads(pickle.dumps(m)), copy.deepcopy(m)):
        assert type(clone) is Affine and clone is not m
        assert clone.to_dict() == m.to_dict()
    assert pickle.loads(pickle.dumps(Nominal.extract)) is Nominal.extract


def test_function_objects_support_decorators_and_help():
    """__dict__, __doc__ and weak references make functools and help() work."""
    import functools
    import pydoc
    import weakref

    @functools.wraps(Mostrel.extract)
    def wrapper(*a):
        return Mostrel.extract(*a)

    assert wrapper.__qualname__ == "Mostrel.extract"
    assert inspect.signature(wrapper) == inspect.signature(Mostrel.extract)
    assert weakref.ref(Mostrel.extract)() is Mostrel.extract
    assert "nan_freq: 'Optional[float]' = None" in pydoc.render_doc(Mostrel)


@pytest.mark.skipif(sys.platform != "linux", reason="reads /proc")
def test_memory_stays_flat_over_many_calls():
    """100 000 calls, including raising ones, leak neither objects nor memory (coarse)."""
    def rss_kb():
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("VmRSS"))

    m = Scale("x", categories=[0.5, 1.0])

    def run(n):
        for _ in range(n):
            m.precision
            m.to_dict()
            try:
                Mostrel(1)
            except TypeError:
                pass
            try:
                Mostrel("y").nan_freq
            except MetaNotExtractedError:
                pass

    run(5_000)
    gc.collect()
    before_objs, before_rss = len(gc.get_objects()), rss_kb()
    run(25_000)
    gc.collect()
    assert len(gc.get_objects()) - before_objs < 100
    # AddressSanitizer holds freed memory in quarantine, so RSS grows there
    if not os.environ.get("TESSALY_SANITIZED"):
        assert rss_kb() - before_rss < 8_000
