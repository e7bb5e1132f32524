"""axes_grid: shape of the result, titles, labels and scale sharing."""

import re
import subprocess
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import pytest  # noqa: E402

from tessaly.util.plotting import axes_grid  # noqa: E402


@pytest.fixture
def ax():
    fig, ax = plt.subplots()
    yield ax
    plt.close(fig)


def shares_x(a, b):
    return a.get_shared_x_axes().joined(a, b)


def shares_y(a, b):
    return a.get_shared_y_axes().joined(a, b)


def test_one_cell(ax):
    out = axes_grid(ax, ["c"], ["r"])
    assert isinstance(out, list) and len(out) == 1
    assert out[0].get_title() == "c" and out[0].get_ylabel() == "r"
    assert not ax.axison and ax in ax.figure.axes


def test_one_row_three_columns(ax):
    out = axes_grid(ax, ["a", "b", "c"], ["r"], sharey=True)
    assert [x.get_title() for x in out] == ["a", "b", "c"]
    assert [x.get_ylabel() for x in out] == ["r", "", ""]
    assert shares_y(out[0], out[1]) and shares_y(out[0], out[2])
    assert all(x.axison for x in out)


def test_three_rows_one_column(ax):
    out = axes_grid(ax, ["c"], ["r0", "r1", "r2"])
    fig = ax.figure
    heading = fig.axes[1]
    assert heading.get_title() == "c" and not heading.axison
    assert len(out) == 3 and [x.get_ylabel() for x in out] == ["r0", "r1", "r2"]
    tops = [x.get_position().y0 for x in out]
    assert tops == sorted(tops, reverse=True)
    assert shares_x(out[0], out[1]) and shares_x(out[0], out[2])
    assert not shares_y(out[0], out[1])


@pytest.mark.parametrize("sharey", [True, False])
def test_two_by_two(ax, sharey):
    out = axes_grid(ax, ["a", "b"], ["r0", "r1"], sharey=sharey)
    assert len(out) == 2 and all(len(row) == 2 for row in out)
    (a00, a01), (a10, a11) = out
    assert shares_x(a10, a00) and shares_x(a11, a01) and not shares_x(a01, a00)
    assert shares_y(a01, a00) is sharey and shares_y(a11, a10) is sharey
    assert not shares_y(a10, a00)
    assert [a00.get_ylabel(), a10.get_ylabel(), a01.get_ylabel()] == ["r0", "r1", ""]
    # column headings first, then the grid row by row
    assert ax.figure.axes[1:] == [ax.figure.axes[1], ax.figure.axes[2], a00, a01, a10, a11]
    assert [h.get_title() for h in ax.figure.axes[1:3]] == ["a", "b"]


def test_keywords_reach_the_subgrid(ax, monkeypatch):
    seen = {}
    spec = ax.get_subplotspec()
    original = type(spec).subgridspec

    def spy(self, rows, cols, **kwargs):
        seen.update(kwargs)
        return original(self, rows, cols, **kwargs)

    monkeypatch.setattr(type(spec), "subgridspec", spy)
    axes_grid(ax, ["a", "b"], ["r0", "r1"], wspace=0.0, hspace=0.0)
    assert seen == {"wspace": 0.0, "hspace": 0.0}


@pytest.mark.parametrize("cols,rows,name,got", [
    (("a",), ["r"], "col_titles", "tuple"),
    (["a"], None, "row_titles", "NoneType"),
    (None, None, "col_titles", "NoneType"),
])
def test_title_lists_must_be_lists(ax, cols, rows, name, got):
    message = f"Argument '{name}' has incorrect type (expected list, got {got})"
    with pytest.raises(TypeError, match=re.escape(message)):
        axes_grid(ax, cols, rows)
    assert len(ax.figure.axes) == 1


@pytest.mark.parametrize("cols,rows", [([], ["r"]), (["c"], [])])
def test_empty_titles_refused(ax, cols, rows):
    with pytest.raises(AssertionError):
        axes_grid(ax, cols, rows)
    assert len(ax.figure.axes) == 1


def test_empty_titles_refused_under_optimize():
    # `-O` skips assert statements; the refusal must still come before the axes is switched off
    script = (
        "import matplotlib; matplotlib.use('Agg')\n"
        "import matplotlib.pyplot as plt\n"
        "from tessaly.util.plotting import axes_grid\n"
        "fig, ax = plt.subplots()\n"
        "for cols, rows in (([], ['r']), (['c'], [])):\n"
        "    try:\n"
        "        axes_grid(ax, cols, rows)\n"
        "    except AssertionError as e:\n"
        "        if e.args:\n"
        "            raise SystemExit('refused with a message')\n"
        "    else:\n"
        "        raise SystemExit('not refused')\n"
        "if not ax.axison or len(fig.axes) != 1:\n"
        "    raise SystemExit('axes touched')\n"
        "print('ok')\n"
    )
    done = subprocess.run([sys.executable, "-O", "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0 and done.stdout.strip() == "ok", done.stderr


def test_renders_readable_grid(tmp_path):
    fig = plt.figure(figsize=(6, 4))
    ax = fig.add_subplot(1, 1, 1)
    grid = axes_grid(ax, ["entity 1", "entity 2"], ["entity 1", "entity 2"], wspace=0.3, hspace=0.3)
    for r, row in enumerate(grid):
        for c, cell in enumerate(row):
            cell.plot(range(10), [(x * (r + 1) - c) for x in range(10)])
    path = tmp_path / "grid.png"
    fig.savefig(path)
    plt.close(fig)
    assert path.stat().st_size > 1000
