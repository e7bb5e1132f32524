"""The regular time-series synthesizer: every entity is a run of steps ordered by its time column.

Entities are cut or filled up to one step count (filler rows are not learned), the time column
is learned as each entity's start and the steps between its rows, and one call of ``synthesize``
generates one entity's steps.
"""

from typing import Any, List, Optional

import numpy as np
import pandas as pd
import tensorflow as tf

from .quenlar import Quenlar


def _check(name: str, value, kind, optional: bool = True) -> None:
    if (value is None and optional) or type(value) is kind:
        return
    raise TypeError(f"Argument '{name}' has incorrect type (expected {kind.__name__}, got {type(value).__name__})")


class WendleSynthesizer(Quenlar):
    """Synthesizer of regular per-entity time series on the sequence engine.

    The id column distinguishes separate entities; the time column orders each entity's rows and
    is generated as one of the time-series columns; exogenous columns must be supplied both
    during training and during synthesis.
    """

    def __init__(self, df: pd.DataFrame, id_idx: str, time_idx: str, event_cols: Optional[List[str]] = None,
                 const_cols: Optional[List[str]] = None, exog_cols: Optional[List[str]] = None,
                 config=None, associations: Optional[list] = None):
        super().__init__(df=df, id_idx=id_idx, time_idx=time_idx, event_cols=event_cols, const_cols=const_cols,
                         exog_cols=exog_cols, sample_cols=None, config=config, associations=associations)

    @classmethod
    def import_model(cls, fp) -> "WendleSynthesizer":
        """Read a synthesizer that ``export_model`` wrote (a path or a file object reading bytes).

        Example:
            >>> with open("series.tessaly", "rb") as f:
            ...     synth = WendleSynthesizer.import_model(f)
        """
        from ..common.binary_builder import ModelBinary

        variables = ModelBinary.from_file_or_path(fp).get_model_dict()
        return ModelBinary.restore(cls._from_variables, variables)

    @property
    def _origin_column(self) -> str:
        name = f"{self.time_idx}_0"
        while name in self.columns:
            name = "_" + name
        return name

    def preprocess_df(self, df: pd.DataFrame, pad: bool = True) -> pd.DataFrame:
        id_idx, time_idx = self.id_idx, self.time_idx
        rows = df[df[id_idx].notna()]
        if rows.empty:
            raise ValueError("The frame holds no entity: every value of the id column is missing")
        rows = rows.sort_values([id_idx, time_idx], kind="stable")
        groups = rows.groupby(id_idx, sort=True)
        position = groups.cumcount()
        steps = min(int(self.max_time_steps), int(groups.size().max()))
        if pad:
            keep = position < steps
            rows, position = rows[keep], position[keep]
        frame = rows.copy()
        # The time is learned as the entity's start (a constant) and the step from its previous
        # row, so that generated times go forward by generated steps.
        frame[self._origin_column] = groups[time_idx].transform("first")
        frame[time_idx] = groups[time_idx].diff()
        frame.index = pd.MultiIndex.from_arrays([frame[id_idx], position], names=[id_idx, "_step"])
        if not pad:
            return frame
        full = pd.MultiIndex.from_product([groups.size().index, range(steps)], names=[id_idx, "_step"])
        before = frame.dtypes
        # Filler rows repeat the entity's last values: training neither fits the models on them
        # nor scores them (_pad_rows marks them), so the end of an entity is not learned as data.
        self._pad_rows = ~full.isin(frame.index)
        frame = frame.reindex(full).groupby(level=0).ffill()
        frame[id_idx] = full.get_level_values(0)
        self.max_time_steps = steps
        for col in frame.columns:
            # integer and boolean columns that the reindexing made floating take their type back
            if before[col].kind in "iub" and frame[col].dtype != before[col]:
                frame[col] = (frame[col].convert_dtypes(convert_string=False, convert_floating=False)
                              if frame[col].hasnans else frame[col].astype(before[col]))
        return frame

    def _split_df_model(self, df_model):
        from ..metadata import DataFrameMeta
        from ..model import DataFrameModel

        parts = [DataFrameModel(DataFrameMeta(name=name)) for name in ("id", "const", "wendle", "exogenous")]
        events = list(self.event_cols) + ([self.time_idx] if self.time_idx not in self.event_cols else [])
        constants = list(self.const_cols) + [self._origin_column]
        for part, columns in zip(parts, ([self.id_idx], constants, events, self.exog_cols)):
            part.update({c: df_model[c] for c in columns})
        return tuple(parts)

    def _times(self, df_synth: pd.DataFrame, generated: pd.DataFrame, produce_nans: bool, workers) -> pd.Series:
        """The entity's start plus the running sum of the generated steps from the second row on.

        Only an entity's first row has no step in training: a later row generated without one
        takes the step generated for it (or the entity's typical step), so that time goes on
        instead of standing still.
        """
        time, origin = self.time_idx, self._origin_column
        steps = df_synth[time].copy()
        later_missing = steps.isna().to_numpy()
        later_missing[:1] = False
        if produce_nans and later_missing.any():
            filled = self.df_transformer_wendle.inverse_transform(generated, produce_nans=False,
                                                                  max_workers=workers)[time]
            steps = steps.mask(later_missing, filled)
        still = steps.isna().to_numpy()
        still[:1] = False
        if still.any():
            # a step that no value fills (a column of a few distinct steps has none to give) is
            # the entity's typical one
            steps = steps.mask(still, steps.iloc[1:].median())
        start = df_synth[origin].iloc[0]
        if pd.api.types.is_datetime64_any_dtype(df_synth[origin].dtype):
            if steps.dtype.kind != "m":
                steps = pd.to_timedelta(steps, unit="ns")
            steps.iloc[:1] = pd.Timedelta(0)
            return start + steps.fillna(pd.Timedelta(0)).cumsum()
        steps = pd.to_numeric(steps, errors="coerce").astype(float)
        steps.iloc[:1] = 0.0
        dtype = str(self.df_meta[origin].dtype)
        if dtype.startswith(("int", "uint")):
            # an integer time column (years, counters) goes on by whole steps and keeps its type
            times = np.round(start) + steps.fillna(0.0).round().cumsum()
            return times if times.hasnans else times.astype(dtype)
        return start + steps.fillna(0.0).cumsum()

    @staticmethod
    def _inputs(container, frame: pd.DataFrame, keep_missing: bool = False):
        out = {}
        for value in container.values():
            for v in [value, *getattr(value, "child_values", [])]:
                if v.name not in frame.columns:
                    continue
                x = frame[v.name].to_numpy(dtype="float64", na_value=np.nan)
                dtype = tf.as_dtype(v.dtype)
                if not keep_missing or dtype.is_integer:
                    x = np.nan_to_num(x, nan=0.0)
                out[v.name] = tf.cast(tf.constant(x), dtype)
        return out

    def synthesize(self, n: int, produce_nans: bool = True, id: Optional[Any] = None,
                   df_const: Optional[pd.DataFrame] = None, df_wendle: Optional[pd.DataFrame] = None,
                   df_exogenous: Optional[pd.DataFrame] = None, expression_rules: Optional[list] = None,
                   df_overwrite: Optional[pd.DataFrame] = None) -> pd.DataFrame:
        """Generate the n steps of one new entity (call it once per entity for many).

        Without an id the entity is drawn anew; with one it is generated for that id of the learned
        table, whose constant columns then come in df_const.  The result has no id column: to generate
        many entities, give each its own id, e.g.
        ``pd.concat([synth.synthesize(n).assign(id=i) for i in range(100)])``.

        Args:
            n: Number of steps to generate.
            produce_nans: Generate missing values as often as the table held them. Defaults to True.
            id: An id of the learned table to generate the entity for. Defaults to None (a new one).
            df_const: One row of the constant columns, needed with an id. Defaults to None.
            df_wendle: Not used by generation; kept for the callers of the sequence synthesizers.
            df_exogenous: The exogenous columns of all n steps, needed when the synthesizer has any.
            expression_rules: Rules the generated steps must satisfy. Defaults to None.
            df_overwrite: Time-series values to keep, one row per step (a missing cell keeps the
                generated value). Defaults to None.

        Returns:
            The n generated steps, one row each, the time column among them.

        Example:
            >>> synth = WendleSynthesizer(series, "id", "t", event_cols=["y"]); synth.learn()
            >>> steps = synth.synthesize(24)
        """
        _check("n", n, int, optional=False)
        _check("expression_rules", expression_rules, list)
        if n < 0:
            raise ValueError(f"n is the number of steps to generate and cannot be negative, got {n}")
        if n == 0:
            # the frame of one step without its row: the columns and types of any other call
            return self.synthesize(1, produce_nans, id, df_const, df_wendle, df_exogenous, expression_rules,
                                   df_overwrite).head(0)
        workers = 1 if self.config.low_memory else None
        engine = self._engine
        if id is None:
            z_id = engine.sample_id(bs=1)
        else:
            x_id = engine.df_value_id.unify_inputs(
                self._inputs(engine.df_value_id, self.df_transformer_id.transform(pd.DataFrame({self.id_idx: [id]}))))
            if engine.df_value_const.learned_input_size() != 0:
                if df_const is None and self.const_cols:
                    raise ValueError("df_const is None but df_value_const.learned_input_size != 0. Ensure that "
                                     f"df_const is supplied with the column names {list(self.const_cols)}")
                # an entity's start not given is taken as the learned typical one
                frame = pd.DataFrame(index=[0]) if df_const is None else df_const.copy()
                if self._origin_column not in frame.columns:
                    frame[self._origin_column] = np.nan
                transformed = self.df_transformer_const.transform(frame, max_workers=workers)
                x_const = engine.df_value_const.unify_inputs(self._inputs(engine.df_value_const, transformed))
                x_id = tf.concat([tf.cast(x_id, tf.float32), tf.cast(x_const, tf.float32)], axis=-1)
            mu, sigma = engine.id_encoder(tf.expand_dims(x_id, 1))
            z_id = mu + sigma * tf.random.normal([1, mu.shape[1]])
        x_exog = None
        if df_exogenous is not None:
            transformed = self.df_transformer_exog.transform(df_exogenous, max_workers=workers)
            x_exog = engine.df_value_exog.unify_inputs(self._inputs(engine.df_value_exog, transformed))
        elif self.exog_cols:
            raise ValueError("Exogenous variables used to train the model must also be provided during synthesis.")
        x_overwrite = mask = None
        if df_overwrite is not None:
            given = list(df_overwrite.columns)
            frame = df_overwrite.copy()
            for c in self.df_transformer_wendle.in_columns:
                if c not in given:
                    frame[c] = np.nan
            transformed = self.df_transformer_wendle.transform(frame, max_workers=workers)
            x_overwrite = engine.df_value_wendle.pass_inputs_to_y(
                self._inputs(engine.df_value_wendle, transformed, keep_missing=True))
            partial = [c for child in self.df_transformer_wendle if not set(child.in_columns) <= set(given)
                       for c in child.out_columns]
            mask = tf.constant([name not in partial for name, value in engine.df_value_wendle.items()
                                for _ in range(value.learned_output_size())], dtype=tf.bool)
        data = engine.synthesize(n=n, z_id=z_id, x_exog=x_exog, x_wendle=None, x_overwrite=x_overwrite,
                                 association_rules=self.df_meta.associations, mask=mask, impute=False)
        generated = pd.DataFrame({c: data[c].numpy() for c in self.df_transformer_wendle.out_columns})
        df_synth = self.df_transformer_wendle.inverse_transform(generated, produce_nans=produce_nans,
                                                                max_workers=workers)
        const = self.df_transformer_const.inverse_transform(
            pd.DataFrame({k: data[k].numpy() for k in engine.df_value_const._values}), max_workers=workers)
        for c in const.columns:
            df_synth[c] = const[c]
        if df_exogenous is not None:
            for c in df_exogenous.columns:
                df_synth[c] = df_exogenous[c]
        for c in self.const_cols:
            if c in df_synth.columns and len(df_synth) and not pd.isna(df_synth[c].iloc[0]):
                df_synth[c] = df_synth[c].fillna(df_synth[c].iloc[0])
        df_synth[self.time_idx] = self._times(df_synth, generated, produce_nans, workers)
        df_synth = df_synth.drop(columns=[self._origin_column])
        columns = list(self.columns)
        if id is not None:
            df_synth[self.id_idx] = id
        else:
            columns = [c for c in columns if c != self.id_idx]
        result = df_synth.reindex(columns=columns)
        for rule in expression_rules or []:
            result = rule.apply(result)
        return result
