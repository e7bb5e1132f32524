"""Shared harness for rule texts: evaluate the pandas text on a frame and run the SQL text in sqlite3.

The SQL dialect of the rules has a few functions sqlite lacks (LEN, RIGHT,
LEFT, DATEDIFF, IS_DATE); they are registered here with their usual SQL
meaning, a NULL argument giving NULL.  sqlite reads RIGHT and LEFT as join
keywords and a bare date part as a column, so outside quoted parts of the
text those calls are renamed and the date part quoted before the text runs.
"""

import datetime as dt
import math
import re
import sqlite3

import numpy as np
import pandas as pd
import pytest

ROW_ID = "__row_id"


def _null_safe(fn):
    def wrapped(*args):
        if any(a is None for a in args):
            return None
        return fn(*args)

    return wrapped


_UNIT_SECONDS = {"hour": 3600, "minute": 60, "second": 1, "millisecond": 0.001, "day": 86400, "week": 7 * 86400}


def _datediff(part, start, end):
    if start is None or end is None:
        return None
    a, b = pd.Timestamp(start), pd.Timestamp(end)
    if part == "year":
        return float(np.timedelta64(b - a, "ns").astype("timedelta64[Y]").astype("float64"))
    if part == "month":
        return float(np.timedelta64(b - a, "ns").astype("timedelta64[M]").astype("float64"))
    return float(math.trunc((b - a).total_seconds() / _UNIT_SECONDS[part]))


def _is_date(value):
    if value is None:
        return 0
    try:
        pd.to_datetime(value, format="mixed")
    except (ValueError, TypeError, OverflowError):
        return 0
    return 1


def _sql_cell(v):
    if v is None or v is pd.NA or v is pd.NaT:
        return None
    if isinstance(v, float) and math.isnan(v):
        return None
    if isinstance(v, (pd.Timestamp, dt.datetime)):
        return v.isoformat(sep=" ")
    if isinstance(v, np.generic):
        return v.item()
    return v


_DIALECT = re.compile(r"\bRIGHT\(|\bLEFT\(|\bDATEDIFF\((\w+),")


def _sqlite_dialect(sql):
    out, i, n = [], 0, len(sql)
    while i < n:
        ch = sql[i]
        if ch in "'\"":
            j = i + 1
            while j < n:
                if sql[j] == ch:
                    if j + 1 < n and sql[j + 1] == ch:
                        j += 2
                        continue
                    break
                j += 1
            out.append(sql[i : j + 1])
            i = j + 1
            continue
        m = _DIALECT.match(sql, i)
        if m and (i == 0 or not (sql[i - 1].isalnum() or sql[i - 1] == "_")):
            word = m.group(0)
            out.append(f"DATEDIFF('{m.group(1)}'," if word.startswith("DATEDIFF") else word[:-1] + "_(")
            i = m.end()
            continue
        out.append(ch)
        i += 1
    return "".join(out)


class RuleHarness:
    """Evaluates a rule's two texts on one frame."""

    def pandas(self, rule, df):
        """The value of the rule's pandas text, with `pd` and the frame bound as the consumer binds them."""
        return eval(rule.to_pd_str(df_name="df"), {"pd": pd, "np": np}, {"df": df})  # noqa: S307

    def pandas_rows(self, rule, df):
        """The positions of the rows where the rule's pandas text is true (missing counts as false)."""
        mask = pd.Series(self.pandas(rule, df), index=df.index)
        mask = mask.astype("boolean").fillna(False).astype(bool)
        return [i for i, hit in enumerate(mask.to_list()) if hit]

    def connect(self, df):
        con = sqlite3.connect(":memory:")
        con.create_function("LEN", 1, _null_safe(lambda s: len(str(s))), deterministic=True)
        con.create_function("RIGHT_", 2, _null_safe(lambda s, n: str(s)[-n:] if n > 0 else ""), deterministic=True)
        con.create_function("LEFT_", 2, _null_safe(lambda s, n: str(s)[:n] if n > 0 else ""), deterministic=True)
        con.create_function("CONCAT", -1, _null_safe(lambda *p: "".join(str(x) for x in p)), deterministic=True)
        con.create_function("DATEDIFF", 3, _datediff, deterministic=True)
        con.create_function("IS_DATE", 1, _is_date, deterministic=True)
        cols = [ROW_ID] + list(df.columns)
        quoted = ", ".join('"' + str(c).replace('"', '""') + '"' for c in cols)
        con.execute(f"CREATE TABLE t ({quoted})")
        marks = ", ".join("?" for _ in cols)
        rows = [[i] + [_sql_cell(v) for v in row] for i, row in enumerate(df.itertuples(index=False, name=None))]
        con.executemany(f"INSERT INTO t VALUES ({marks})", rows)
        return con

    def sql_rows(self, rule, df):
        """The positions of the rows the rule's SQL text selects in sqlite3."""
        con = self.connect(df)
        try:
            got = con.execute(f'SELECT "{ROW_ID}" FROM t WHERE {_sqlite_dialect(rule.to_sql_str())} ORDER BY "{ROW_ID}"').fetchall()
        finally:
            con.close()
        return [r[0] for r in got]

    def sql_values(self, node, df):
        """The value of a node's SQL text on every row, in row order."""
        con = self.connect(df)
        try:
            got = con.execute(f'SELECT {_sqlite_dialect(node.to_sql_str())} FROM t ORDER BY "{ROW_ID}"').fetchall()
        finally:
            con.close()
        return [r[0] for r in got]

    def generate(self, augment, n, base=None):
        """n rows: `base` columns first (a dict of lists), then every driven column from its callable."""
        rows = []
        for i in range(n):
            row = {k: v[i] for k, v in (base or {}).items()}
            for col, fn in augment.items():
                row[col] = fn(pd.Series(row, dtype=object))
            rows.append(row)
        return pd.DataFrame(rows)


def pytest_configure(config):
    config.addinivalue_line("markers", "pandas_only: the SQL text has no sqlite equivalent")


@pytest.fixture
def harness():
    return RuleHarness()


@pytest.fixture
def seeded():
    """numpy's global generator at a fixed state for the test, restored afterwards."""
    state = np.random.get_state()
    np.random.seed(20261219)
    yield
    np.random.set_state(state)
