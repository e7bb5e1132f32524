"""Table-level handling of column groups and entity indexes."""

import pandas as pd
import pytest

from tessaly.config import AddressLabels, AddressModelConfig
from tessaly.metadata import DataFrameMeta
from tessaly.metadata.value import Address
from tessaly.model import DataFrameModel
from tessaly.model.models.address import AddressModel


def test_sampled_address_group_comes_back_as_its_member_columns():
    labels = AddressLabels(postcode="pc", city="city", street="street")
    raw = pd.DataFrame({"pc": ["LS1 1AA", "YO1 7HH"] * 10, "city": ["Leeds", "York"] * 10,
                        "street": ["Park Row", "Stonegate"] * 10}, dtype=object)
    meta = Address("addr", labels=labels)
    meta.extract(raw)
    model = AddressModel(meta, AddressModelConfig(sample_addresses=True)).fit(raw)
    table = DataFrameModel(DataFrameMeta(name="t"))
    table.update({"addr": model})
    out = table.sample(n=12)
    assert {"pc", "city", "street"} <= set(out.columns) and "addr" not in out.columns
    assert set(zip(out["pc"], out["city"])) <= set(zip(raw["pc"], raw["city"]))


@pytest.mark.parametrize("time_index,levels", [(None, ["id", "step"]), ("t", ["id", "t"])])
def test_set_indices(time_index, levels):
    meta = DataFrameMeta(name="t")
    meta.id_index, meta.time_index = "id", time_index
    df = pd.DataFrame({"id": [2, 1, 2, 1], "t": [5, 6, 7, 8], "v": [1, 2, 3, 4]})
    out = meta.set_indices(df)
    assert list(out.index.names) == levels and out.index.is_monotonic_increasing
    assert out.loc[pd.IndexSlice[2, :], "v"].tolist() == [1, 3]
    assert "id" in out.reset_index().columns
    pd.testing.assert_frame_equal(df, pd.DataFrame({"id": [2, 1, 2, 1], "t": [5, 6, 7, 8], "v": [1, 2, 3, 4]}))
