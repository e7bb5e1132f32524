"""Metas of text columns."""

from ..base import Mostrel, Nominal


class String(Nominal[str, Mostrel]):
    """A column of texts, described by its categories."""

    dtype = "object"
    pd_dtype = "object"


class GroupedString(String):
    """Several text columns learned as one: each row's parts joined with "|".

    ``labels`` maps a label kind (such as "postcode" or "country") to the
    column that holds it; the joined column is named ``name``.
    """

    def __init__(self, name: str, nan_freq=None, labels=None, children=None, categories=None, num_rows=None):
        super().__init__(name, children=children, categories=categories, nan_freq=nan_freq, num_rows=num_rows)
        self.labels = dict(labels) if labels else {}

    def _joined(self, df):
        import pandas as pd

        columns = list(self.labels.values())
        parts = df[columns]
        missing = parts.isna()
        text = parts.astype(object).where(~missing, "<NA>").astype(str)
        joined = text.iloc[:, 0] if len(columns) else pd.Series("", index=df.index)
        for column in text.columns[1:]:
            joined = joined + "|" + text[column]
        return joined.astype(object).where(~missing.all(axis=1), None) if len(columns) else joined

    def fold(self, df):
        """A context under which ``df`` holds the labelled columns joined into column ``name``
        in their place; the columns come back on exit, also when the block raises."""
        from contextlib import contextmanager

        @contextmanager
        def folding():
            columns = [c for c in self.labels.values()]
            if self.name in df.columns and not all(c in df.columns for c in columns):
                # already folded: nothing to arrange
                yield df
                return
            kept = {c: df[c] for c in columns}
            positions = {c: df.columns.get_loc(c) for c in columns}
            df[self.name] = self._joined(df)
            df.drop(columns=[c for c in columns if c != self.name], inplace=True)
            try:
                yield df
            finally:
                if self.name in df.columns:
                    df.drop(columns=[self.name], inplace=True)
                for c in sorted(columns, key=lambda c: positions[c]):
                    if c not in df.columns:
                        df.insert(min(positions[c], len(df.columns)), c, kept[c])

        return folding()

    def extract(self, df):
        if self.name not in df.columns and self.labels and all(c in df.columns for c in self.labels.values()):
            frame = df[list(self.labels.values())].copy()
            with self.fold(frame):
                return super().extract(frame)
        return super().extract(df)

    def to_dict(self):
        d = super().to_dict()
        d["labels"] = dict(self.labels)
        return d

    @classmethod
    def from_dict(cls, d):
        return cls(name=d["name"], nan_freq=d.get("nan_freq"), labels=d.get("labels"),
                   categories=d.get("categories"), num_rows=d.get("num_rows"))
