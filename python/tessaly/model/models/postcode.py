"""The postcode model: postcode keys learned by the engine, real postcodes sampled back.

The engine learns the coarse key of each postcode (see
``tessaly.util.postcode``).  The model keeps how often each key occurs and,
per key, the original rows (the postcode with the grouped address columns),
so a key can be turned back into a postcode that really exists there.
"""

from dataclasses import asdict, is_dataclass
from typing import Any, Dict, List, Optional

import numpy as np
import pandas as pd

from ...metadata.exceptions import MetaNotExtractedError
from ...util.postcode import get_postcode_key_from_df

from .histogram import DiscreteModel

POSTCODE_USAGE_EXPLAINER = (
    "Postcodes are learned for one country at a time: give the address model a single locale "
    "(for example 'en_GB') or a country column whose values are country codes, and a postcode "
    "column. The engine learns the area part of each postcode (its key) and every generated key "
    "is turned back into a postcode seen in the data for that area."
)


class PostcodeModel(DiscreteModel):
    """Postcode keys with their frequencies, and the original postcodes behind each key.

    Attributes:
        postcode_label: the column holding the postcodes.
        country_label: the column holding each row's country code, or None.
        locale: the locale of the addresses, or None.
        country_to_provider_map: country to fake-data provider, set by the address model.
        full_address_label: the column holding the whole address text, or None.
        config: the configuration record it was built with.
    """

    def __init__(self, meta, postcode_label: Optional[str] = None, country_label: Optional[str] = None,
                 locale: Optional[str] = None, country_to_provider_map: Optional[Dict[str, Any]] = None,
                 full_address_label: Optional[str] = None, config: Any = None):
        super().__init__(meta)
        self.postcode_label = postcode_label if postcode_label is not None else meta.name
        self.country_label = country_label
        self.locale = locale
        self.country_to_provider_map = country_to_provider_map
        self.full_address_label = full_address_label
        self.config = config
        self._keys: Optional[List[str]] = None
        self._key_probs: Optional[np.ndarray] = None
        self._postcode_rows: Optional[pd.DataFrame] = None
        self._row_offsets: Optional[np.ndarray] = None

    # -- the grouped columns -------------------------------------------------
    @property
    def _group_labels(self) -> Dict[str, str]:
        labels = getattr(self.meta, "labels", None)
        if isinstance(labels, dict) and labels:
            return dict(labels)
        return {"postcode": self.postcode_label}

    @property
    def _columns(self) -> List[str]:
        columns = list(self._group_labels.values())
        if self.postcode_label not in columns:
            columns.insert(0, self.postcode_label)
        return columns

    def _unfolded(self, df: pd.DataFrame) -> pd.DataFrame:
        """A new frame with the grouped columns, splitting the folded column where that is what ``df`` holds."""
        columns = self._columns
        if all(c in df.columns for c in columns):
            return df[columns].copy()
        name = self.meta.name
        if name in df.columns and len(self._group_labels) > 1:
            parts = df[name].astype("string").str.split("|", n=len(self._group_labels) - 1, expand=True)
            out = pd.DataFrame(index=df.index)
            for i, column in enumerate(self._group_labels.values()):
                out[column] = parts[i].astype(object) if i in parts.columns else np.nan
            return out.where(out.notna(), np.nan)
        if name in df.columns:
            return pd.DataFrame({self.postcode_label: df[name]}, index=df.index)
        raise KeyError(self.postcode_label)

    # -- learning ----------------------------------------------------------------
    @property
    def categories(self) -> List[str]:
        """The postcode keys known to the model, in order of decreasing frequency."""
        if self._keys is None:
            postcodes = pd.DataFrame({self.postcode_label: self.meta.categories})
            if len(self._group_labels) > 1:
                postcodes = self._unfolded(pd.DataFrame({self.meta.name: self.meta.categories}))
            keys = self._key_of(postcodes).dropna()
            return list(pd.unique(keys))
        return list(self._keys)

    def _key_of(self, frame: pd.DataFrame) -> pd.Series:
        return get_postcode_key_from_df(frame, postcode_label=self.postcode_label,
                                        country_label=self.country_label, locale=self.locale,
                                        full_address_label=self.full_address_label, postcodes=None)

    def fit(self, df: pd.DataFrame) -> "PostcodeModel":
        try:
            self.meta.categories
        except MetaNotExtractedError:
            if self.meta.name in df.columns:
                self.meta.extract(df)
        rows = self._unfolded(df)
        if self.full_address_label is not None and self.full_address_label in df.columns:
            rows[self.full_address_label] = df[self.full_address_label]
        keys = self._key_of(rows)
        rows = rows.drop(columns=[c for c in rows.columns if c not in self._columns])
        known = keys.notna()
        rows, keys = rows[known], keys[known]
        counts = keys.value_counts()
        order = np.argsort(pd.Index(counts.index).get_indexer(keys), kind="stable")
        self._keys = [str(k) for k in counts.index]
        self._key_probs = (counts.to_numpy(dtype=np.float64) / max(int(counts.sum()), 1))
        self._postcode_rows = rows.iloc[order].reset_index(drop=True)
        self._row_offsets = np.concatenate([[0], np.cumsum(counts.to_numpy(dtype=np.int64))])
        self._fitted = True
        return self

    # -- sampling ----------------------------------------------------------------
    def _check_fitted(self) -> None:
        if self._postcode_rows is None:
            raise MetaNotExtractedError(f"Model for {self.name} has not been fitted. Please call model.fit().")

    def _rows_for_key_codes(self, codes: np.ndarray) -> pd.DataFrame:
        """One original row per key code (-1: any row of the data), drawn uniformly within the key."""
        n_rows = len(self._postcode_rows)
        starts = np.where(codes >= 0, self._row_offsets[np.maximum(codes, 0)], 0)
        ends = np.where(codes >= 0, self._row_offsets[np.maximum(codes, 0) + 1], n_rows)
        picks = starts + np.floor(np.random.rand(len(codes)) * (ends - starts)).astype(np.int64)
        return self._postcode_rows.iloc[np.minimum(picks, max(n_rows - 1, 0))]

    def _nan_freq(self) -> float:
        try:
            freq = self.meta.nan_freq
        except MetaNotExtractedError:
            return 0.0
        return float(freq) if freq else 0.0

    def sample(self, n: Optional[int] = None, produce_nans: bool = True, conditions: Optional[pd.DataFrame] = None,
               associations=None):
        """``n`` rows of postcodes (with the grouped columns), or the postcodes for given keys.

        With ``conditions`` holding postcodes or keys (in the postcode column or
        the model's own column), the result is a Series of real postcodes on the
        conditions' index, one per given value; a value whose key is unknown
        gets a postcode drawn from the whole data, a missing value stays missing.
        """
        self._check_fitted()
        if conditions is not None:
            column = self.postcode_label if self.postcode_label in conditions.columns else self.name
            given = conditions[column]
            keys = get_postcode_key_from_df(pd.DataFrame({self.postcode_label: given}),
                                            postcode_label=self.postcode_label, locale=self.locale)
            codes = pd.Index(self._keys).get_indexer(keys)
            drawn = self._rows_for_key_codes(codes)[self.postcode_label].to_numpy(dtype=object)
            result = pd.Series(drawn, index=conditions.index, name=self.postcode_label, dtype=object)
            return result.where(given.notna().to_numpy(), np.nan)
        n = self._rows(n, None)
        if len(self._keys) == 0:
            return pd.DataFrame(np.nan, index=pd.RangeIndex(n), columns=self._columns, dtype=object)
        codes = np.random.choice(len(self._keys), size=n, p=self._key_probs)
        df = self._rows_for_key_codes(codes).reset_index(drop=True)
        if produce_nans:
            freq = self._nan_freq()
            if freq > 0:
                df.loc[np.random.rand(n) < freq, self.postcode_label] = np.nan
        return df

    # -- dictionary form (through the base's state hooks) ------------------------------
    def _state(self) -> Dict[str, Any]:
        return {
            "postcode_label": self.postcode_label,
            "country_label": self.country_label,
            "locale": self.locale,
            "full_address_label": self.full_address_label,
            "config": asdict(self.config) if is_dataclass(self.config) else self.config,
            "keys": None if self._keys is None else list(self._keys),
            "key_probs": None if self._key_probs is None else self._key_probs.tolist(),
            "rows": None if self._postcode_rows is None else self._postcode_rows.to_dict(orient="list"),
            "row_offsets": None if self._row_offsets is None else self._row_offsets.tolist(),
        }

    def _set_state(self, d: Dict[str, Any]) -> None:
        if d.get("keys") is not None:
            self._keys = [str(k) for k in d["keys"]]
            self._key_probs = np.asarray(d["key_probs"], dtype=np.float64)
            self._postcode_rows = pd.DataFrame(d["rows"], dtype=object)
            self._row_offsets = np.asarray(d["row_offsets"], dtype=np.int64)

    @classmethod
    def _from_meta_and_dict(cls, meta, d: Dict[str, Any]) -> "PostcodeModel":
        from ...config import PostcodeModelConfig

        config = d.get("config")
        if isinstance(config, dict):
            config = PostcodeModelConfig(**config)
        return cls(meta=meta, postcode_label=d.get("postcode_label"), country_label=d.get("country_label"),
                   locale=d.get("locale"), full_address_label=d.get("full_address_label"), config=config)


__all__ = ["POSTCODE_USAGE_EXPLAINER", "PostcodeModel"]
