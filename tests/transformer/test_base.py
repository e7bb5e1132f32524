"""The transformer base and the transformer errors."""

import pandas as pd
import pytest

import tessaly.transformer as package
from tessaly.transformer import base, exceptions
from tessaly.transformer.base import Transformer


@pytest.mark.parametrize("name", ["FittingError", "NonInvertibleTransformError", "TransformerNotFitError"])
def test_errors_are_plain_and_shared(name):
    cls = getattr(exceptions, name)
    assert getattr(base, name) is cls and getattr(package, name) is cls
    assert cls.__bases__ == (Exception,)
    assert cls().args == () and cls("text").args == ("text",)


def test_base_protocol():
    t = Transformer("a")
    assert Transformer(name="a").name == "a" and not t.is_fitted()
    assert str(t) == repr(t) == "Transformer(name=a)"
    df = pd.DataFrame({"a": [1]})
    assert t.fit(df) is t and t.is_fitted()
    assert t.transform(df, produce_nans=False) is df and t.inverse_transform(df, x=1) is df
    cols = t.in_columns
    cols.append("b")
    assert t.in_columns == ["a"] and t.out_columns == ["a"] and t.out_columns is not t.out_columns


class Child(Transformer):
    def __init__(self, name, k):
        super().__init__(name)
        self.k = k


def test_dictionary_form_rebuilds_without_the_constructor():
    t = Child("a", 3).fit(pd.DataFrame())
    d = t.to_dict()
    assert d["class_name"] == "Child" and d["state"] == {"name": "a", "_fitted": True, "k": 3}
    again = Transformer.from_dict(d)
    assert type(again) is Child and again.__dict__ == t.__dict__
    with pytest.raises(KeyError):
        Transformer.from_dict({"class_name": "Nope", "state": {}})


def test_frame_transformer_is_resolved_lazily():
    with pytest.raises(AttributeError):
        package.NoSuchThing
    import importlib

    try:
        data_frame_transformer = importlib.import_module("tessaly.transformer.data_frame_transformer")
    except ModuleNotFoundError:
        with pytest.raises(ModuleNotFoundError):
            package.DataFrameTransformer
    else:
        assert package.DataFrameTransformer is data_frame_transformer.DataFrameTransformer
